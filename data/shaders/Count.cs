#version 450
// Count: adds one per voxel of the mask to the counter of its value at
// binding 3. The mask is read as image unit 0 (the same texture as u_mask).
//
// Each invocation reads kRun voxels along z (4 apart, so a work group covers
// 4 x 4 x 4 kRun voxels) and adds once per run of equal values: masks are
// mostly one value over large parts, and atomics on one counter from many
// threads serialise. (Summing a group's runs in shared memory first costs
// more on the software GL than it saves: its barrier switches between the
// invocations.)

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(binding = 0, r16ui) uniform readonly uimage3D u_maskImage;
layout(std430, binding = 3) buffer Counts {
  uint counts[];
};

const int kRun = 32;

void main() {
  ivec3 size = imageSize(u_maskImage);
  ivec3 v = ivec3(gl_WorkGroupID) * ivec3(4, 4, 4 * kRun) + ivec3(gl_LocalInvocationID);
  if (any(greaterThanEqual(v.xy, size.xy)) || v.z >= size.z) return;
  uint current = imageLoad(u_maskImage, v).r;
  uint n = 1u;
  v.z += 4;
  for (int k = 1; k < kRun && v.z < size.z; ++k, v.z += 4) {
    uint value = imageLoad(u_maskImage, v).r;
    if (value != current) {
      atomicAdd(counts[current], n);
      current = value;
      n = 0u;
    }
    ++n;
  }
  atomicAdd(counts[current], n);
}
