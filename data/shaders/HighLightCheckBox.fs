#version 330 compatibility
// An icon check box: the icon in u_texture, dimmed while unchecked and lit in
// the proxy colour while u_checked is 1.
in vec2 v_uv;
uniform sampler2D u_texture;
uniform vec4 u_color;
uniform float u_checked;
out vec4 o_color;

void main() {
  vec4 texel = texture(u_texture, v_uv);
  // Panels are drawn without blending: the icon's clear parts stay the panel's.
  if (texel.a < 0.5) discard;
  vec3 lit = mix(texel.rgb * 0.45, texel.rgb * u_color.rgb, u_checked);
  o_color = vec4(lit, u_color.a);
}
