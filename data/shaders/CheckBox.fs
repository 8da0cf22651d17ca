#version 330 compatibility
// A check box: a frame in the proxy colour around a square that is filled
// when u_checked is 1; a disabled box (u_enabled 0) is faded.
in vec2 v_uv;
uniform vec4 u_color;
uniform float u_checked;
uniform float u_enabled;
out vec4 o_color;

void main() {
  vec2 d = abs(v_uv - vec2(0.5));
  float edge = max(d.x, d.y);
  float frame = step(0.38, edge);
  float mark = (1.0 - step(0.25, edge)) * u_checked;
  vec4 colour = u_color * max(frame, mark);
  o_color = vec4(colour.rgb, colour.a * mix(0.4, 1.0, u_enabled));
}
