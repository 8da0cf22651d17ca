#version 330
// The glyph atlas holds the outline coverage in its first channel and the
// glyph coverage in its second. Outlines are drawn in black under the glyph.
uniform sampler2D u_texture;
in vec2 v_uv;
in vec4 v_color;
out vec4 fragColor;
void main() {
  vec2 coverage = texture(u_texture, v_uv).rg;
  vec3 color = v_color.rgb * coverage.g;
  float alpha = max(coverage.r, coverage.g) * v_color.a;
  fragColor = vec4(color, alpha);
}
