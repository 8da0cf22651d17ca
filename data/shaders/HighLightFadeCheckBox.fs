#version 330 compatibility
// A faded icon check box (a disabled option, or a palette strip): the icon
// in u_texture, half transparent while unchecked, framed while checked.
in vec2 v_uv;
uniform sampler2D u_texture;
uniform vec4 u_color;
uniform float u_checked;
out vec4 o_color;

void main() {
  vec4 texel = texture(u_texture, v_uv);
  vec2 d = abs(v_uv - vec2(0.5));
  float frame = step(0.46, max(d.x, d.y)) * u_checked;
  vec3 rgb = mix(texel.rgb, u_color.rgb, frame);
  o_color = vec4(rgb, mix(texel.a * 0.5, 1.0, max(frame, u_checked * 0.5)));
}
