#version 330 compatibility
// A widget showing its first texture tinted by its proxy colour; u_focus
// dims it below 1.
in vec2 v_uv;
uniform sampler2D u_texture;
uniform vec4 u_color;
uniform float u_focus;
out vec4 o_color;

void main() {
  vec4 texel = texture(u_texture, v_uv) * u_color;
  o_color = vec4(texel.rgb * u_focus, texel.a);
}
