#version 450 compatibility
// Avatar models: the base colour texture as it is; with a normal map the
// colour is shaded by the bent normal as seen from the viewer.

in vec3 v_worldPos;
in vec3 v_normal;
in vec2 v_uv;

uniform sampler2D u_texture;
uniform sampler2D u_normalTexture;
uniform int u_useNormalTexture;
uniform vec3 u_eyePosition;

out vec4 fragColor;

void main() {
  vec4 base = texture(u_texture, v_uv);
  if (u_useNormalTexture == 1) {
    vec3 normal = length(v_normal) > 0.0 ? normalize(v_normal) : vec3(0.0, 0.0, 1.0);
    vec3 bend = texture(u_normalTexture, v_uv).xyz * 2.0 - 1.0;
    normal = normalize(normal + 0.5 * bend);
    vec3 toEye = u_eyePosition - v_worldPos;
    float light = length(toEye) > 0.0 ? abs(dot(normal, normalize(toEye))) : 1.0;
    base.rgb *= 0.6 + 0.4 * light;
  }
  fragColor = base;
}
