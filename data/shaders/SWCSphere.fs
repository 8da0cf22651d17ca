#version 450 compatibility
// A trace sphere: the eye ray's first hit on the sphere, lit by the sun and
// the sky, with its true depth; cut by the clip planes (in the vertices'
// space, keeping the side where dot(plane, (p, 1)) >= 0).

in vec3 v_position;
flat in vec3 v_centre;
flat in float v_radius;
flat in vec4 v_color;
layout(location = 0) out vec4 o_color;

uniform mat4 u_P;
uniform mat4 u_IWV;
uniform vec3 u_sunDirectionWV;
uniform vec3 u_skyDirectionWV;
uniform vec3 u_sunLuminance;
uniform vec3 u_skyLuminance;
uniform float u_swcAlpha = 1.0;
uniform int u_planeCount;
uniform vec4 u_planeList[10];

void main() {
  vec3 ray = normalize(v_position);
  float b = dot(ray, v_centre);
  float disc = b * b - dot(v_centre, v_centre) + v_radius * v_radius;
  if (disc < 0.0) discard;
  vec3 p = ray * (b - sqrt(disc));
  vec3 local = (u_IWV * vec4(p, 1.0)).xyz;
  for (int i = 0; i < min(u_planeCount, 10); ++i) {
    if (dot(u_planeList[i], vec4(local, 1.0)) < 0.0) discard;
  }
  vec3 n = normalize(p - v_centre);
  float sun = max(dot(n, normalize(u_sunDirectionWV)), 0.0);
  float sky = 0.5 + 0.5 * dot(n, normalize(u_skyDirectionWV));
  o_color = vec4(v_color.rgb * (u_skyLuminance * sky + u_sunLuminance * sun), v_color.a * u_swcAlpha);
  vec4 clip = u_P * vec4(p, 1.0);
  gl_FragDepth = (gl_DepthRange.diff * clip.z / clip.w + gl_DepthRange.near + gl_DepthRange.far) * 0.5;
}
