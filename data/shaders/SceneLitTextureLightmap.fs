#version 450 compatibility
// Textured model parts whose light is baked into a lightmap (second UV set).

in vec2 v_uv;
in vec2 v_uv2;
uniform sampler2D u_texture;
uniform sampler2D u_lightmap;
uniform vec4 u_color;
out vec4 o_color;

void main() {
  vec4 albedo = texture(u_texture, v_uv) * u_color;
  o_color = vec4(albedo.rgb * texture(u_lightmap, v_uv2).rgb, albedo.a);
}
