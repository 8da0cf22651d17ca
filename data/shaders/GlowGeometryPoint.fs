#version 450 compatibility
// A glow point: a solid core of half the radius fading out to the rim.

in vec2 v_offset;
in vec4 v_color;
layout(location = 0) out vec4 o_color;

void main() {
  float r = length(v_offset);
  if (r > 1.0) discard;
  float glow = r < 0.5 ? 1.0 : pow(2.0 - 2.0 * r, 2.0);
  o_color = vec4(v_color.rgb, v_color.a * glow);
}
