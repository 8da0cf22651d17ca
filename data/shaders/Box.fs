#version 450 compatibility
// A box face: the colour its geometry stage lit.

in vec4 v_color;
layout(location = 0) out vec4 o_color;

void main() { o_color = v_color; }
