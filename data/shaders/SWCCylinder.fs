#version 450 compatibility
// A trace cylinder: round shading across the ribbon, lit by the sun and the
// sky, the depth of its near surface; cut by the clip planes like the spheres.

in vec3 v_position;
in float v_across;
in float v_radius;
flat in vec3 v_side;
in vec4 v_color;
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
  float t = clamp(v_across, -1.0, 1.0);
  float facing = sqrt(1.0 - t * t);
  vec3 toEye = normalize(-v_position);
  vec3 p = v_position + toEye * v_radius * facing;
  vec3 local = (u_IWV * vec4(p, 1.0)).xyz;
  for (int i = 0; i < min(u_planeCount, 10); ++i) {
    if (dot(u_planeList[i], vec4(local, 1.0)) < 0.0) discard;
  }
  vec3 n = normalize(v_side * t + toEye * facing);
  float sun = max(dot(n, normalize(u_sunDirectionWV)), 0.0);
  float sky = 0.5 + 0.5 * dot(n, normalize(u_skyDirectionWV));
  o_color = vec4(v_color.rgb * (u_skyLuminance * sky + u_sunLuminance * sun), v_color.a * u_swcAlpha);
  vec4 clip = u_P * vec4(p, 1.0);
  gl_FragDepth = (gl_DepthRange.diff * clip.z / clip.w + gl_DepthRange.near + gl_DepthRange.far) * 0.5;
}
