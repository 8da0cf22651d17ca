#version 330 compatibility
// Saturation (left to right) and value (bottom to top) of the pure hue
// u_color: the colour HSV(hue, s, v).
in vec2 v_uv;
uniform vec4 u_color;
out vec4 o_color;

void main() {
  float s = clamp(v_uv.x, 0.0, 1.0);
  float v = clamp(1.0 - v_uv.y, 0.0, 1.0);  // the quad's top edge carries v 0
  o_color = vec4(v * mix(vec3(1.0), u_color.rgb, s), 1.0);
}
