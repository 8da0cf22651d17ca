#version 330 compatibility
// A histogram of 256 bins over the widget's width. Each bin holds up to four
// channel heights (0..1 of the widget's height); the channels lit at this
// height are mixed into a colour by u_colorMatrix (column c is the colour of
// channel c). Bins outside u_xThresholds (fractions of the width) are dimmed;
// the background is the proxy colour.
in vec2 v_uv;
uniform vec4 u_histogram[256];
uniform mat4 u_colorMatrix;
uniform vec2 u_xThresholds;
uniform vec4 u_color;
out vec4 o_color;

void main() {
  int bin = clamp(int(v_uv.x * 256.0), 0, 255);
  float height = 1.0 - v_uv.y;  // the quad's top edge carries v 0
  vec4 lit = step(vec4(height), u_histogram[bin]);
  vec4 bar = u_colorMatrix * lit;
  bool inside = v_uv.x >= u_xThresholds.x && v_uv.x <= u_xThresholds.y;
  vec3 colour = max(bar.rgb * (inside ? 1.0 : 0.35), u_color.rgb);
  o_color = vec4(colour, max(u_color.a, clamp(bar.a, 0.0, 1.0)));
}
