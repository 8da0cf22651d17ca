#version 450
// Colocal: colocalisation of two channels over a drawn block. One invocation
// per voxel, 4 x 4 x 4 per work group; the rules are in
// docs/measurement_shaders.md.
//
// A channel is present at a voxel when its value is above 0 and within the
// render's thresholds of that channel. At binding 2, entry 3 x u_listItem +
//   0 counts the voxels where both u_chn1 and u_chn2 are present,
//   1 the voxels where u_chn1 is present,
//   2 the voxels where u_chn2 is present.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(std430, binding = 2) buffer Coloc {
  uint coloc[];
};

uniform sampler3D u_voxels;
uniform sampler3D u_mask;

uniform vec3 u_bbMin;
uniform vec3 u_bbMax;
uniform mat4 u_roiITransform;
uniform int u_listItem;
uniform int u_chn1;
uniform int u_chn2;

uniform int u_useMask;
uniform uint u_maskID;
uniform float u_maskType;
uniform int u_overlapMask;

uniform vec4 u_threshold_low;
uniform vec4 u_threshold_high;

uint MaskValue(ivec3 v, ivec3 size, vec3 normalised) {
  ivec3 maskSize = textureSize(u_mask, 0);
  ivec3 m;
  if (u_maskType != 0.0) {
    m = v * maskSize / max(size, ivec3(1));
  } else {
    m = ivec3(floor((u_roiITransform * vec4(normalised, 1.0)).xyz * vec3(maskSize)));
  }
  m = clamp(m, ivec3(0), maskSize - 1);
  return uint(round(texelFetch(u_mask, m, 0).r * 65535.0));
}

bool InSelectedMask(uint value) {
  if (u_overlapMask != 0) return u_maskID >= 1u && u_maskID <= 16u && (value & (1u << (u_maskID - 1u))) != 0u;
  return value == u_maskID;
}

bool Present(vec4 raw, int c) {
  if (c < 0 || c > 3) return false;
  return raw[c] > 0.0 && raw[c] >= u_threshold_low[c] && raw[c] <= u_threshold_high[c];
}

void main() {
  ivec3 size = textureSize(u_voxels, 0);
  ivec3 v = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(v, size))) return;
  vec3 normalised = u_bbMin + (vec3(v) + 0.5) / vec3(size) * (u_bbMax - u_bbMin);
  vec3 inRoi = (u_roiITransform * vec4(normalised, 1.0)).xyz;
  if (any(lessThan(inRoi, vec3(0.0))) || any(greaterThan(inRoi, vec3(1.0)))) return;
  if (u_useMask != 0 && !InSelectedMask(MaskValue(v, size, normalised))) return;

  vec4 raw = texelFetch(u_voxels, v, 0);
  bool first = Present(raw, u_chn1);
  bool second = Present(raw, u_chn2);
  uint at = 3u * uint(u_listItem);
  if (first && second) atomicAdd(coloc[at], 1u);
  if (first) atomicAdd(coloc[at + 1u], 1u);
  if (second) atomicAdd(coloc[at + 2u], 1u);
}
