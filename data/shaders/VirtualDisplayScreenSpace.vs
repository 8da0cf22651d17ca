#version 330 compatibility
// The grid spread over the whole window: the menu surface on the monitor.
in vec2 a_uv;
out vec2 v_uv;

void main() {
  v_uv = a_uv;
  gl_Position = vec4(2.0 * a_uv - 1.0, 0.0, 1.0);
}
