#version 450
// MaskOctree.cs: one pass over the mask block of one octree node (image unit
// 0), one invocation per voxel.
//
// u_sampleMode 0 paints. The block covers u_bbMin..u_bbMax of the volume's
// normalised coordinates (0..1); strokes reach only the voxels inside the
// region u_roibbMin..u_roibbMax (same coordinates); the volume's local
// ("world") coordinates are those centred on the origin and divided by
// u_scale.
//
// u_sampleMode 1 rebuilds a parent block (image unit 0) from its children,
// one invocation per parent voxel: child i (bit 0 the upper half in x, bit 1
// in y, bit 2 in z; with u_treeK 4, z is not divided) is u_mask<i>, and only
// children with bit i of u_bitMask set take part: the parent's voxels over
// any other child keep their value. A parent voxel takes the most frequent
// non-zero value of the 2 x 2 x 2 child voxels (2 x 2 in the plane for
// u_treeK 4), the smaller value on a tie, so thin strokes stay visible; 0
// when all are 0.
//
// What a painting pass does, first match wins:
// - u_clear: the value u_maskID goes from every voxel (in overlapping mode
//   its bit).
// - u_probe: the voxels under the brush are counted per value into
//   probeCounts; a pair in u_idPair is applied as below.
// - a pair (first, second, both non-zero) in u_idPair: every voxel of the
//   second value takes the first (in overlapping mode: voxels holding all bits
//   of the second trade them for the first).
// - otherwise the stroke: inside the brush u_maskID is painted (or its bit
//   added), or with u_erase the voxel is cleared (u_eraseCurrent: only of
//   u_maskID). A value of 0 paints nothing. With u_paintVisible only voxels
//   whose data (u_voxels, this block's) lies inside the native thresholds of
//   some channel are painted.
//
// The brush: offsets from u_position are turned into the brush's frame by the
// upper 3 x 3 of u_iCubeRotation; element (3, 3) is the shape, 2 a cylinder of
// radius u_radius and half-height u_radius along the brush's z axis, anything
// else a ball of radius u_radius. A non-zero u_flatStrokeScale keeps only the
// voxels within half of it of the centre along the volume's z axis. A NaN or
// negative radius, or a volume of unknown size, takes in no voxel.
//
// Each invocation takes kRun voxels along z, 4 apart: a work group covers
// 4 x 4 x 4 kRun voxels (fewer, larger groups run much faster on the software
// GL). The renderer dispatches accordingly.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(binding = 0, r16ui) uniform uimage3D u_maskImage;
layout(std430, binding = 5) buffer ProbeCounts {
  uint probeCounts[];
};

const int kRun = 16;

uniform sampler3D u_voxels;
uniform int u_overlap;
uniform int u_clear;
uniform int u_probe;
uniform int u_erase;
uniform int u_eraseCurrent;
uniform int u_paintVisible;
uniform uint u_maskID;
uniform uvec2 u_idPair;
uniform uint u_sampleMode;
uniform vec3 u_bbMin;
uniform vec3 u_bbMax;
uniform vec3 u_roibbMin;
uniform vec3 u_roibbMax;
uniform vec3 u_position;
uniform vec3 u_scale;
uniform float u_radius;
uniform float u_flatStrokeScale;
uniform mat4 u_iCubeRotation;
uniform vec4 u_nativeThresholdLow;
uniform vec4 u_nativeThresholdHigh;
uniform uint u_bitMask;
uniform int u_treeK;
uniform sampler3D u_mask0;
uniform sampler3D u_mask1;
uniform sampler3D u_mask2;
uniform sampler3D u_mask3;
uniform sampler3D u_mask4;
uniform sampler3D u_mask5;
uniform sampler3D u_mask6;
uniform sampler3D u_mask7;

bool InsideBrush(vec3 normalised) {
  if (!all(greaterThan(u_scale, vec3(0.0))) || any(isinf(u_scale))) return false;
  vec3 d = (normalised - 0.5) / u_scale - u_position;
  if (u_flatStrokeScale != 0.0 && !(abs(d.z) <= 0.5 * abs(u_flatStrokeScale))) return false;
  vec3 b = mat3(u_iCubeRotation) * d;
  if (u_iCubeRotation[3][3] == 2.0) return length(b.xy) <= u_radius && abs(b.z) <= u_radius;
  return length(b) <= u_radius;
}

bool DataVisible(vec3 normalised) {
  vec4 v = textureLod(u_voxels, normalised, 0.0);
  for (int c = 0; c < 4; ++c) {
    if (u_nativeThresholdHigh[c] > u_nativeThresholdLow[c] && v[c] >= u_nativeThresholdLow[c] &&
        v[c] <= u_nativeThresholdHigh[c])
      return true;
  }
  return false;
}

uint Cleared(uint value) {
  if (u_overlap != 0) return value & ~u_maskID;
  return value == u_maskID ? 0u : value;
}

uint Paired(uint value) {
  uint first = u_idPair.x;
  uint second = u_idPair.y;
  if (u_overlap != 0) return (value & second) == second ? ((value & ~second) | first) : value;
  return value == second ? first : value;
}

uint Stroked(uint value) {
  if (u_erase != 0) return u_eraseCurrent != 0 ? Cleared(value) : 0u;
  if (u_maskID == 0u) return value;
  return u_overlap != 0 ? (value | u_maskID) : u_maskID;
}

void Pass(ivec3 v, ivec3 size) {
  uint value = imageLoad(u_maskImage, v).r;
  uint result = value;
  bool pair = u_idPair.x != 0u && u_idPair.y != 0u;
  if (u_clear != 0) {
    result = Cleared(value);
  } else {
    vec3 inBlock = (vec3(v) + 0.5) / vec3(size);
    vec3 normalised = mix(u_bbMin, u_bbMax, inBlock);
    bool inRegion = all(greaterThanEqual(normalised, u_roibbMin)) && all(lessThanEqual(normalised, u_roibbMax));
    if (u_probe != 0) {
      if (inRegion && InsideBrush(normalised)) atomicAdd(probeCounts[value], 1u);
      if (pair) result = Paired(value);
    } else if (pair) {
      result = Paired(value);
    } else if (inRegion && InsideBrush(normalised) &&
               (u_erase != 0 || u_paintVisible == 0 || DataVisible(inBlock))) {
      result = Stroked(value);
    }
  }
  if (result != value) imageStore(u_maskImage, v, uvec4(result & 0xFFFFu));
}

uint ChildValue(int child, ivec3 at) {
  float v = 0.0;
  switch (child) {
    case 0: v = texelFetch(u_mask0, at, 0).r; break;
    case 1: v = texelFetch(u_mask1, at, 0).r; break;
    case 2: v = texelFetch(u_mask2, at, 0).r; break;
    case 3: v = texelFetch(u_mask3, at, 0).r; break;
    case 4: v = texelFetch(u_mask4, at, 0).r; break;
    case 5: v = texelFetch(u_mask5, at, 0).r; break;
    case 6: v = texelFetch(u_mask6, at, 0).r; break;
    default: v = texelFetch(u_mask7, at, 0).r; break;
  }
  return uint(v * 65535.0 + 0.5);
}

void DownSample(ivec3 v, ivec3 size) {
  ivec3 half_ = size / 2;
  bool divideZ = u_treeK != 4;
  ivec3 upper = ivec3(v.x >= half_.x ? 1 : 0, v.y >= half_.y ? 1 : 0, divideZ && v.z >= half_.z ? 1 : 0);
  int child = upper.x | (upper.y << 1) | (upper.z << 2);
  if ((u_bitMask & (1u << uint(child))) == 0u) return;
  ivec3 base = (v - upper * half_) * 2;
  if (!divideZ) base.z = v.z;
  uint values[8];
  int count = divideZ ? 8 : 4;
  for (int i = 0; i < count; ++i) {
    ivec3 at = base + ivec3(i & 1, (i >> 1) & 1, (i >> 2) & 1);
    values[i] = ChildValue(child, at);
  }
  uint best = 0u;
  int bestCount = 0;
  for (int i = 0; i < count; ++i) {
    if (values[i] == 0u) continue;
    int n = 0;
    for (int j = 0; j < count; ++j) n += values[j] == values[i] ? 1 : 0;
    if (n > bestCount || (n == bestCount && values[i] < best)) {
      best = values[i];
      bestCount = n;
    }
  }
  imageStore(u_maskImage, v, uvec4(best));
}

void main() {
  if (u_sampleMode == 1u) {
    ivec3 size = imageSize(u_maskImage);
    ivec3 v = ivec3(gl_GlobalInvocationID);
    if (all(lessThan(v, size))) DownSample(v, size);
    return;
  }
  if (u_sampleMode != 0u) return;
  ivec3 size = imageSize(u_maskImage);
  ivec3 v = ivec3(gl_WorkGroupID) * ivec3(4, 4, 4 * kRun) + ivec3(gl_LocalInvocationID);
  if (any(greaterThanEqual(v.xy, size.xy))) return;
  for (int k = 0; k < kRun && v.z < size.z; ++k, v.z += 4) Pass(v, size);
}
