#version 450
// Count: adds one per voxel of the mask to the counter of its value at
// binding 3. The mask is read as image unit 0 (the same texture as u_mask).
//
// Each invocation reads kRun voxels along z (4 apart, so a work group covers
// 4 x 4 x 4 kRun voxels) and adds once per run of equal values; masks are
// mostly one value over large parts, and atomics on one counter from many
// threads serialise, so the group then adds once per distinct value its
// invocations ended on: the first invocation holding a value adds the counts
// of every invocation that ended on it.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(binding = 0, r16ui) uniform readonly uimage3D u_maskImage;
layout(std430, binding = 3) buffer Counts {
  uint counts[];
};

const int kRun = 16;
const uint kNone = 0xFFFFFFFFu;
shared uint s_values[64];
shared uint s_counts[64];

void main() {
  ivec3 size = imageSize(u_maskImage);
  ivec3 v = ivec3(gl_WorkGroupID) * ivec3(4, 4, 4 * kRun) + ivec3(gl_LocalInvocationID);
  uint current = kNone;
  uint n = 0u;
  if (all(lessThan(v.xy, size.xy))) {
    for (int k = 0; k < kRun && v.z < size.z; ++k, v.z += 4) {
      uint value = imageLoad(u_maskImage, v).r;
      if (value != current) {
        if (n != 0u) atomicAdd(counts[current], n);
        current = value;
        n = 0u;
      }
      ++n;
    }
  }
  uint i = gl_LocalInvocationIndex;
  s_values[i] = current;
  s_counts[i] = n;
  barrier();
  if (current == kNone) return;
  for (uint j = 0u; j < i; ++j) {
    if (s_values[j] == current) return;
  }
  uint total = n;
  for (uint j = i + 1u; j < 64u; ++j) total += s_values[j] == current ? s_counts[j] : 0u;
  atomicAdd(counts[current], total);
}
