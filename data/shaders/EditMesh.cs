#version 450
// EditMesh: marks (u_hide 1) the vertices within u_stroke.w of u_stroke.xyz,
// or clears every mark (u_reset 1), in the interleaved vertex buffer at
// binding 3. The mark is the top bit of word 3 (the packed normal); the
// counter at binding 2 follows the number of marked vertices.
//
// The dispatch is n x n x n groups of 64, flattened to one vertex index.

layout(local_size_x = 64) in;

layout(std430, binding = 3) buffer Vertices {
  uint words[];
};
layout(binding = 2, offset = 0) uniform atomic_uint u_counter;

uniform uint u_vertexCount;
uniform uint u_stride;
uniform uint u_hide;
uniform vec4 u_stroke;
uniform uint u_reset;

const uint kMark = 0x80000000u;

void main() {
  uvec3 groups = gl_NumWorkGroups;
  uint group = (gl_WorkGroupID.z * groups.y + gl_WorkGroupID.y) * groups.x + gl_WorkGroupID.x;
  uint vertex = group * 64u + gl_LocalInvocationIndex;
  if (vertex >= u_vertexCount) return;
  uint base = vertex * u_stride;
  uint normal = words[base + 3u];
  if (u_reset != 0u) {
    if ((normal & kMark) != 0u) {
      words[base + 3u] = normal & ~kMark;
      atomicCounterDecrement(u_counter);
    }
    return;
  }
  if (u_hide == 0u || (normal & kMark) != 0u) return;
  vec3 position = uintBitsToFloat(uvec3(words[base], words[base + 1u], words[base + 2u]));
  if (distance(position, u_stroke.xyz) <= u_stroke.w) {
    words[base + 3u] = normal | kMark;
    atomicCounterIncrement(u_counter);
  }
}
