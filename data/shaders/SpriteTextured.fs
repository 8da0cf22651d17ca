#version 330 compatibility
// A textured sprite tinted by u_color; u_focus brightens it towards white.
in vec2 v_uv;
uniform sampler2D u_texture;
uniform vec4 u_color;
uniform float u_focus;
out vec4 o_color;

void main() {
  vec4 texel = texture(u_texture, v_uv) * u_color;
  o_color = vec4(mix(texel.rgb, vec3(1.0), clamp(u_focus, 0.0, 1.0)), texel.a);
}
