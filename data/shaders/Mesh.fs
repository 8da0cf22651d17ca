#version 450 compatibility
// Surface meshes lit by the sun and the sky, cut by up to ten planes, with
// vertex colours or a stack of material images.

in vec3 v_worldPos;
in vec3 v_normal;
in vec3 v_cutPos;
in vec3 v_vertexColor;
in vec2 v_uv;
flat in float v_material;
flat in float v_painted;
out vec4 o_color;

uniform vec4 u_color;
uniform vec4 u_eyePosition;
uniform vec3 u_sunDirection;
uniform vec3 u_sunLuminance;
uniform vec3 u_skyLuminance;
uniform float u_rimlight;
uniform float u_hasColor;
uniform float u_hasTexture;
uniform float u_texLuminanceOff;
uniform float u_specularOff;
uniform float u_mtlCount;
uniform sampler3D u_texture;
uniform float u_cutOffset;
uniform vec4 u_planeDirections[10];
uniform vec4 u_planePoints[10];
uniform int u_planeCount;

void main() {
  for (int i = 0; i < min(u_planeCount, 10); ++i) {
    if (dot(v_cutPos - u_planePoints[i].xyz, u_planeDirections[i].xyz) + u_cutOffset < 0.0) discard;
  }
  vec3 toEye = u_eyePosition.xyz - v_worldPos;
  toEye = dot(toEye, toEye) > 0.0 ? normalize(toEye) : vec3(0.0, 0.0, 1.0);
  vec3 normal = dot(v_normal, v_normal) > 1e-12 ? normalize(v_normal) : toEye;
  // The inside of a cut or open mesh faces the eye as well.
  if (!gl_FrontFacing) normal = -normal;

  vec3 base = u_color.rgb;
  if (u_hasColor > 0.5) base = v_vertexColor;
  bool lit = true;
  if (u_hasTexture > 0.5 && u_mtlCount > 0.0) {
    vec3 uvw = vec3(v_uv, (v_material + 0.5) / u_mtlCount);
    base = texture(u_texture, uvw).rgb;
    lit = u_texLuminanceOff < 0.5;
  }
  if (v_painted > 0.5) base = mix(base, vec3(1.0, 0.2, 0.2), 0.6);

  vec3 color = base;
  if (lit) {
    vec3 sun = normalize(u_sunDirection);
    float diffuse = max(dot(normal, sun), 0.0);
    color = base * (u_skyLuminance + u_sunLuminance * diffuse);
    if (u_specularOff < 0.5) {
      vec3 halfway = normalize(sun + toEye);
      color += u_sunLuminance * pow(max(dot(normal, halfway), 0.0), 32.0) * 0.5;
    }
    color += vec3(u_rimlight) * pow(1.0 - max(dot(normal, toEye), 0.0), 3.0);
  }
  o_color = vec4(color, u_color.a);
}
