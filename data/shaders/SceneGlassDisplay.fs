#version 450 compatibility
// Glass: a faint tint that grows towards grazing angles.

in vec3 v_normal;
in vec3 v_position;
in vec4 v_color;
uniform vec3 u_eyePosition;
uniform vec3 u_tint;
uniform float u_opacity;
out vec4 o_color;

void main() {
  float facing = 1.0;
  vec3 view = u_eyePosition - v_position;
  if (dot(v_normal, v_normal) > 1e-12 && dot(view, view) > 1e-12) facing = abs(dot(normalize(v_normal), normalize(view)));
  float edge = pow(1.0 - facing, 3.0);
  o_color = vec4(u_tint * v_color.rgb, clamp(u_opacity + 0.5 * edge, 0.0, 1.0) * v_color.a);
}
