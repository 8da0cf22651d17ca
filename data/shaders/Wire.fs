#version 330 compatibility
// A channel wire: a smooth curve in the proxy colour from the left edge of
// the box at height u_splineParam.x to (u_splineParam.z, u_splineParam.y);
// heights count from the box's top (0) to its bottom (1), x from its left.
in vec2 v_uv;
uniform vec4 u_color;
uniform vec3 u_splineParam;
out vec4 o_color;

void main() {
  float x = v_uv.x;
  float fromTop = v_uv.y;  // the quad's top edge carries v 0
  float endX = max(u_splineParam.z, 1e-3);
  if (x > endX) discard;
  float curve = mix(u_splineParam.x, u_splineParam.y, smoothstep(0.0, endX, x));
  float line = 1.0 - smoothstep(0.006, 0.014, abs(fromTop - curve));
  if (line <= 0.0) discard;
  o_color = vec4(u_color.rgb, u_color.a * line);
}
