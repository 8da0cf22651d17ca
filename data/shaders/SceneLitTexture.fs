#version 450 compatibility
// Textured model parts, lit by the sun and the sky.

in vec3 v_normal;
in vec2 v_uv;
uniform sampler2D u_texture;
uniform vec4 u_color;
out vec4 o_color;

uniform vec3 u_sunDirection;
uniform vec3 u_sunLuminance;
uniform vec3 u_skyLuminance;
uniform float u_fullyLit;

// Sky plus sun on the normal; parts without normals are shown fully lit.
vec3 Lighting(vec3 normal) {
  if (u_fullyLit > 0.5 || dot(normal, normal) < 1e-12 || dot(u_sunDirection, u_sunDirection) < 1e-12) return vec3(1.0);
  float sun = max(dot(normalize(normal), normalize(u_sunDirection)), 0.0);
  return u_skyLuminance + u_sunLuminance * sun;
}

void main() {
  vec4 albedo = texture(u_texture, v_uv) * u_color;
  o_color = vec4(albedo.rgb * Lighting(v_normal), albedo.a);
}
