#version 450 compatibility

out vec4 o_color;

uniform vec4 u_highlightColor;
uniform float u_mode;

void main() { o_color = u_highlightColor; }
