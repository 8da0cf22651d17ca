#version 450 compatibility
// A glow line: solid along the middle, fading out towards the edges.

in float v_across;
in vec4 v_color;
layout(location = 0) out vec4 o_color;

void main() {
  float t = abs(v_across);
  float glow = t < 0.4 ? 1.0 : pow((1.0 - t) / 0.6, 2.0);
  o_color = vec4(v_color.rgb, v_color.a * glow);
}
