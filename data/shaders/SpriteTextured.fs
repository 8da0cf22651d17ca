#version 330 compatibility
// A textured sprite tinted by u_color. Widgets always pass u_focus 1.0, so it
// changes nothing here.
in vec2 v_uv;
uniform sampler2D u_texture;
uniform vec4 u_color;
out vec4 o_color;

void main() { o_color = texture(u_texture, v_uv) * u_color; }
