#version 330 compatibility
// A faded icon check box (a disabled option, or a palette strip): the icon
// in u_texture at half strength, framed in the proxy colour while checked.
// Panels are drawn without blending: the icon's clear parts are discarded.
in vec2 v_uv;
uniform sampler2D u_texture;
uniform vec4 u_color;
uniform float u_checked;
out vec4 o_color;

void main() {
  vec4 texel = texture(u_texture, v_uv);
  vec2 d = abs(v_uv - vec2(0.5));
  float frame = step(0.45, max(d.x, d.y)) * u_checked;
  if (texel.a < 0.5 && frame == 0.0) discard;
  vec3 rgb = mix(texel.rgb * 0.5, u_color.rgb, frame);
  o_color = vec4(rgb, 1.0);
}
