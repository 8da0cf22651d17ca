#version 330 compatibility
// A widget filled with its proxy colour (panels, bars, tick marks).
uniform vec4 u_color;
out vec4 o_color;

void main() { o_color = u_color; }
