#version 330 compatibility
// A textured sprite whose texels were stored gamma-encoded: back to linear.
in vec2 v_uv;
uniform sampler2D u_texture;
uniform vec4 u_color;
out vec4 o_color;

void main() {
  vec4 texel = texture(u_texture, v_uv);
  o_color = vec4(pow(texel.rgb, vec3(2.2)), texel.a) * u_color;
}
