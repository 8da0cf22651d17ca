#version 450 compatibility
// A glow cylinder: brightest along its axis, darker towards the silhouette as
// a round tube would be, with a soft rim.

in float v_across;
in vec4 v_color;
layout(location = 0) out vec4 o_color;

void main() {
  float t = abs(v_across);
  if (t > 1.0) discard;
  float facing = sqrt(1.0 - t * t);
  float rim = t < 0.85 ? 1.0 : (1.0 - t) / 0.15;
  o_color = vec4(v_color.rgb * (0.35 + 0.65 * facing), v_color.a * rim);
}
