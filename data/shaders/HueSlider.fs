#version 330 compatibility
// The hue slider's track: every hue at full saturation and value, red at the
// left (0 degrees) round to red again at the right (360 degrees).
in vec2 v_uv;
out vec4 o_color;

void main() {
  float h = clamp(v_uv.x, 0.0, 1.0) * 6.0;
  vec3 rgb = clamp(abs(mod(h + vec3(0.0, 4.0, 2.0), 6.0) - 3.0) - 1.0, 0.0, 1.0);
  o_color = vec4(rgb, 1.0);
}
