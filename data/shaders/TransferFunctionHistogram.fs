#version 330 compatibility
// The transfer-function editor's histogram: 256 bins (the first channel's
// height, 0..1 of the widget's height) coloured by the transfer function's
// table u_colors, the opacity curve through the opacity anchors (position,
// opacity) and a dot on each anchor in u_opacityColor. The background is the
// proxy colour.
in vec2 v_uv;
uniform vec4 u_histogram[256];
uniform vec4 u_colors[256];
uniform vec2 u_opacityAnchors[64];
uniform int u_numOpacityAnchors;
uniform vec4 u_opacityColor;
uniform vec4 u_color;
out vec4 o_color;

void main() {
  int bin = clamp(int(v_uv.x * 256.0), 0, 255);
  float height = 1.0 - v_uv.y;  // the quad's top edge carries v 0
  vec4 entry = u_colors[bin];
  vec4 colour = u_color;
  if (height <= u_histogram[bin].x) colour = vec4(entry.rgb, 1.0);
  // The table's opacity as a line.
  if (abs(height - entry.a) < 0.01) colour = u_opacityColor;
  int n = min(u_numOpacityAnchors, 64);
  for (int i = 0; i < n; ++i) {
    vec2 d = vec2(v_uv.x, height) - u_opacityAnchors[i];
    if (length(d) < 0.02) colour = u_opacityColor;
  }
  o_color = colour;
}
