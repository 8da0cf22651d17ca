#version 450
// Dilate: one step of growing the painted mask, one invocation per voxel.
//
// With u_dilate 0 (copy step) the volume at image unit 0 is copied into the
// one at unit 1.
//
// With u_dilate 1 (growth) the mask is read at unit 1 and every voxel it
// claims is written into the copy at unit 0, so the result does not depend on
// the order of the voxels. An empty voxel (value 0) of the block u_bbMin..
// u_bbMax (the volume's normalised coordinates; u_roiTransform takes the
// mask's unit cube there) whose data in channel u_channel of u_voxels lies
// within u_thresholds takes the value of a face neighbour (the structuring
// element is the 6-connected cross: -x, +x, -y, +y, -z, +z, first match
// wins). With a non-zero u_maskID only neighbours of that value grow.
// u_dirLock 1, 2 or 3 keeps the growth off the x, y or z axis. With
// u_hasCountLimit a value grows only while its voxel count (the counts at
// binding 4, raised here as voxels are claimed) is below u_countLimit.
// Nothing beyond u_maxCoords is read or written.
//
// Each invocation takes kRun voxels along z, 4 apart: a work group covers
// 4 x 4 x 4 kRun voxels (fewer, larger groups run much faster on the software
// GL). The renderer dispatches accordingly.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(binding = 0, r16ui) uniform uimage3D u_first;
layout(binding = 1, r16ui) uniform uimage3D u_second;
layout(std430, binding = 4) buffer Counts {
  uint counts[];
};

uniform sampler3D u_voxels;
uniform int u_dilate;
uniform ivec3 u_maxCoords;
uniform mat4 u_roiTransform;
uniform vec3 u_bbMin;
uniform vec3 u_bbMax;
uniform vec2 u_thresholds;
uniform int u_channel;
uniform uint u_maskID;
uniform int u_dirLock;
uniform uint u_countLimit;
uniform int u_hasCountLimit;

const int kRun = 16;
const ivec3 kNeighbours[6] = ivec3[6](ivec3(-1, 0, 0), ivec3(1, 0, 0), ivec3(0, -1, 0), ivec3(0, 1, 0),
                                      ivec3(0, 0, -1), ivec3(0, 0, 1));

void Step(ivec3 v) {
  if (u_dilate == 0) {
    imageStore(u_second, v, imageLoad(u_first, v));
    return;
  }
  if (imageLoad(u_second, v).r != 0u) return;
  vec3 normalised = (u_roiTransform * vec4((vec3(v) + 0.5) / vec3(u_maxCoords + 1), 1.0)).xyz;
  vec3 inBlock = (normalised - u_bbMin) / (u_bbMax - u_bbMin);
  if (!(all(greaterThanEqual(inBlock, vec3(0.0))) && all(lessThan(inBlock, vec3(1.0))))) return;
  float data = textureLod(u_voxels, inBlock, 0.0)[clamp(u_channel, 0, 3)];
  if (!(data >= u_thresholds.x && data <= u_thresholds.y)) return;
  for (int k = 0; k < 6; ++k) {
    if (u_dirLock >= 1 && u_dirLock <= 3 && k / 2 == u_dirLock - 1) continue;
    ivec3 n = v + kNeighbours[k];
    if (any(lessThan(n, ivec3(0))) || any(greaterThan(n, u_maxCoords))) continue;
    uint value = imageLoad(u_second, n).r;
    if (value == 0u || (u_maskID != 0u && value != u_maskID)) continue;
    if (u_hasCountLimit != 0 && atomicAdd(counts[value], 1u) >= u_countLimit) continue;
    imageStore(u_first, v, uvec4(value));
    return;
  }
}

void main() {
  ivec3 v = ivec3(gl_WorkGroupID) * ivec3(4, 4, 4 * kRun) + ivec3(gl_LocalInvocationID);
  if (any(greaterThan(v.xy, u_maxCoords.xy))) return;
  for (int k = 0; k < kRun && v.z <= u_maxCoords.z; ++k, v.z += 4) Step(v);
}
