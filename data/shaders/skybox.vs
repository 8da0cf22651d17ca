#version 330
// The skybox cube around the viewer. u_VP holds the view with its translation
// scaled down, so the sky follows the viewer slowly. Depth is put just inside
// the far plane: the sky stays behind everything and still passes against a
// depth buffer holding its clear value.
layout(location = 0) in vec3 a_pos;
uniform mat4 u_VP;
out vec3 v_direction;
void main() {
  v_direction = a_pos;
  vec4 clip = u_VP * vec4(a_pos, 1.0);
  gl_Position = vec4(clip.xy, clip.w * 0.99999, clip.w);
}
