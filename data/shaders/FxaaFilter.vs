#version 330
// Full-screen quad of the post-processing passes. The quad gives its top edge
// the texture's first row; the filtered image is a framebuffer texture with
// its first row at the bottom, so v is turned over.
in vec2 a_pos;
in vec2 a_uv;
out vec2 v_uv;
void main() {
  v_uv = vec2(a_uv.x, 1.0 - a_uv.y);
  gl_Position = vec4(a_pos, 0.0, 1.0);
}
