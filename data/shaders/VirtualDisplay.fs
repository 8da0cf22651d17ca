#version 330 compatibility
// A menu surface tinted by the panel colour (brightness and fade in alpha).
in vec2 v_uv;
uniform sampler2D u_texture;
uniform vec4 u_color;
out vec4 o_color;

void main() {
  o_color = texture(u_texture, v_uv) * u_color;
}
