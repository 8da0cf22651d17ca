#version 450 compatibility
// A box: its transform arrives as four columns (tangent, binormal, normal,
// position) and its colour as 0-255; the geometry stage builds the faces.

in vec4 a_tangent;
in vec4 a_binormal;
in vec4 a_normal;
in vec4 a_pos;
in vec4 a_color;

out mat4 vg_transform;
out vec4 vg_color;

void main() {
  vg_transform = mat4(a_tangent, a_binormal, a_normal, a_pos);
  vg_color = a_color / 255.0;
  gl_Position = a_pos;
}
