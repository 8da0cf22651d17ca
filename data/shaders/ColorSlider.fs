#version 330 compatibility
// The colour slider's track: the transfer function's colours (u_colors, 256
// entries) from left to right, opaque.
in vec2 v_uv;
uniform vec4 u_colors[256];
out vec4 o_color;

void main() {
  int entry = clamp(int(v_uv.x * 256.0), 0, 255);
  o_color = vec4(u_colors[entry].rgb, 1.0);
}
