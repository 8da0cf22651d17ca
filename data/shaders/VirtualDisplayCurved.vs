#version 330 compatibility
// A grid vertex (u, v) in [0, 1]^2 placed on the panel's cylinder: angle
// (2u - 1) x u_angle from -Z towards +X, height (2v - 1) x u_size.y, radius
// u_size.x. The pointer ray test uses the same patch.
in vec2 a_uv;
uniform mat4 u_WVP;
uniform vec2 u_size;
uniform float u_angle;
out vec2 v_uv;

void main() {
  float angle = (2.0 * a_uv.x - 1.0) * u_angle;
  vec3 p = vec3(u_size.x * sin(angle), (2.0 * a_uv.y - 1.0) * u_size.y, -u_size.x * cos(angle));
  v_uv = a_uv;
  gl_Position = u_WVP * vec4(p, 1.0);
}
