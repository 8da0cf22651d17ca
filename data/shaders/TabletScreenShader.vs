#version 450 compatibility
// A controller's readout screen: the model's "display" node with the
// readout's framebuffer as its texture (unit 0). The framebuffer's first row
// is the bottom of the text, so v is turned over.

in vec3 a_pos;
in vec2 a_uv;

uniform mat4 u_WVP;

out vec2 v_uv;

void main() {
  v_uv = vec2(a_uv.x, 1.0 - a_uv.y);
  gl_Position = u_WVP * vec4(a_pos, 1.0);
}
