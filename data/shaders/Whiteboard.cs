#version 450
// The tablet's whiteboard: u_clear 1 paints every texel white; otherwise
// every texel within u_radius of the segment u_lineSegmentPoint1 to
// u_lineSegmentPoint2 (texel coordinates) gets u_color. The dispatch covers
// the groups from u_groupOffset on; texels outside the image are skipped.
layout(local_size_x = 4, local_size_y = 4) in;
layout(rgba8ui, binding = 0) uniform uimage2D u_board;

uniform ivec2 u_lineSegmentPoint1;
uniform ivec2 u_lineSegmentPoint2;
uniform float u_radius;
uniform ivec4 u_color;
uniform int u_clear;
uniform ivec2 u_groupOffset;

void main() {
  ivec2 texel = ivec2(gl_GlobalInvocationID.xy) + u_groupOffset * 4;
  ivec2 size = imageSize(u_board);
  if (texel.x < 0 || texel.y < 0 || texel.x >= size.x || texel.y >= size.y) return;
  if (u_clear == 1) {
    imageStore(u_board, texel, uvec4(255u));
    return;
  }
  vec2 a = vec2(u_lineSegmentPoint1);
  vec2 b = vec2(u_lineSegmentPoint2);
  vec2 p = vec2(texel);
  vec2 ab = b - a;
  float length2 = dot(ab, ab);
  float t = length2 > 0.0 ? clamp(dot(p - a, ab) / length2, 0.0, 1.0) : 0.0;
  vec2 d = p - (a + t * ab);
  if (dot(d, d) <= u_radius * u_radius) imageStore(u_board, texel, uvec4(clamp(u_color, 0, 255)));
}
