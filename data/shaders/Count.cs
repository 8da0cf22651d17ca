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
//
// With u_blockCount the program counts one drawn block of the volume for the
// octree driver instead: one invocation per voxel of the block (u_voxels),
// 4 x 4 x 4 per work group; a voxel inside the region of interest adds one to
// entry 65536 x u_listItem + its mask value, the mask read through unit 6
// (u_mask): with u_maskType the block's own mask block, else the dense mask
// over the region of interest.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(binding = 0, r16ui) uniform readonly uimage3D u_maskImage;
layout(std430, binding = 3) buffer Counts {
  uint counts[];
};

uniform int u_blockCount;
uniform int u_listItem;
uniform sampler3D u_voxels;
uniform sampler3D u_mask;
uniform float u_maskType;
uniform vec3 u_bbMin;
uniform vec3 u_bbMax;
uniform mat4 u_roiITransform;

const int kRun = 32;

void CountBlockVoxel() {
  ivec3 size = textureSize(u_voxels, 0);
  ivec3 v = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(v, size))) return;
  vec3 normalised = u_bbMin + (vec3(v) + 0.5) / vec3(size) * (u_bbMax - u_bbMin);
  vec3 inRoi = (u_roiITransform * vec4(normalised, 1.0)).xyz;
  if (any(lessThan(inRoi, vec3(0.0))) || any(greaterThan(inRoi, vec3(1.0)))) return;
  ivec3 maskSize = textureSize(u_mask, 0);
  ivec3 m = u_maskType != 0.0 ? v * maskSize / max(size, ivec3(1)) : ivec3(floor(inRoi * vec3(maskSize)));
  m = clamp(m, ivec3(0), maskSize - 1);
  uint value = uint(round(texelFetch(u_mask, m, 0).r * 65535.0));
  atomicAdd(counts[65536u * uint(u_listItem) + value], 1u);
}

void main() {
  if (u_blockCount != 0) {
    CountBlockVoxel();
    return;
  }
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
