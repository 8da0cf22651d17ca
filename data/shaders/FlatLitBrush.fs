#version 450 compatibility
// Flat faces lit by the sky all round and by the sun from one side; both
// faces of a ribbon are lit alike.

in vec3 v_normal;
in vec4 v_color;
layout(location = 0) out vec4 o_color;

uniform vec3 u_sunDirection;
uniform vec3 u_sunLuminance;
uniform vec3 u_skyLuminance;

void main() {
  vec3 n = normalize(v_normal);
  vec3 sun = normalize(u_sunDirection);
  float facing = abs(dot(n, sun));
  vec3 light = u_skyLuminance + u_sunLuminance * facing;
  o_color = vec4(min(v_color.rgb * light, vec3(1.0)), v_color.a);
}
