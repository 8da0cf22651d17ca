#version 450
// Carve: one pass over the dense painted mask (image unit 0).
//
// The mask covers the region-of-interest box: voxel v sits at (v + 0.5) / size
// in the box's unit cube, u_roiTransform takes that into the volume's
// normalised coordinates (0..1), and the volume's local ("world") coordinates
// are those centred on the origin and divided by u_scale.
//
// What a pass does, first match wins:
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
//   whose data (u_voxels, the whole volume) lies inside the native
//   thresholds of some channel are painted.
//
// The brush: offsets from u_position are turned into the brush's frame by the
// upper 3 x 3 of u_iCubeRotation; element (3, 3) is the shape, 2 a cylinder of
// radius u_radius and half-height u_radius along the brush's z axis, anything
// else a ball of radius u_radius. A non-zero u_flatStrokeScale keeps only the
// voxels within half of it of the centre along the volume's z axis. A NaN or
// negative radius, or a volume of unknown size, takes in no voxel.
//
// Compiled with STROKE the program only paints (u_paintVisible is then
// VISIBLE defined or not; PLAIN: a non-zero id, neither erasing nor
// overlapping), covers the voxels from u_origin on (the renderer
// dispatches it over the brush's box alone) and takes the brush from
// u_voxelToBrush (voxel index to the offset from the centre in the brush's
// frame), u_voxelToFlat (voxel index to the offset along the volume's z) and
// u_voxelToVolume (voxel index to the volume's normalised coordinates), all
// made by the renderer from the uniforms above. The software GL runs every
// branch of a program, so the painting of every frame leaves out what it
// does not need.
//
// Each invocation takes kRun voxels along z, 4 apart: a work group covers
// 4 x 4 x 4 kRun voxels (fewer, larger groups run much faster on the software
// GL). The renderer dispatches accordingly.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(binding = 0, r16ui) uniform uimage3D u_maskImage;
#ifndef STROKE
layout(std430, binding = 5) buffer ProbeCounts {
  uint probeCounts[];
};
#endif

const int kRun = 16;

uniform sampler3D u_voxels;
uniform int u_overlap;
uniform int u_clear;
uniform int u_probe;
uniform int u_erase;
uniform int u_eraseCurrent;
uniform int u_paintVisible;
uniform uint u_maskID;
uniform uvec3 u_idPair;
uniform vec3 u_position;
uniform vec3 u_scale;
uniform float u_radius;
uniform float u_flatStrokeScale;
uniform mat4 u_roiTransform;
uniform mat4 u_iCubeRotation;
uniform vec4 u_nativeThresholdLow;
uniform vec4 u_nativeThresholdHigh;
uniform ivec3 u_origin;
#ifdef STROKE
uniform mat4 u_voxelToBrush;
uniform vec4 u_voxelToFlat;
uniform mat4 u_voxelToVolume;
#endif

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

#ifdef STROKE
void main() {
  ivec3 size = imageSize(u_maskImage);
  ivec3 v = u_origin + ivec3(gl_WorkGroupID) * ivec3(4, 4, 4 * kRun) + ivec3(gl_LocalInvocationID);
  if (any(greaterThanEqual(v.xy, size.xy))) return;
  // Along the run the offsets change by four steps in z each time.
  vec3 b = (u_voxelToBrush * vec4(vec3(v), 1.0)).xyz;
  vec3 bStep = 4.0 * u_voxelToBrush[2].xyz;
  float flatOffset = dot(u_voxelToFlat, vec4(vec3(v), 1.0));
  float flatStep = 4.0 * u_voxelToFlat.z;
  float r2 = u_radius * u_radius;
  bool cylinder = u_iCubeRotation[3][3] == 2.0;
  float halfFlat = 0.5 * abs(u_flatStrokeScale);
  for (int k = 0; k < kRun && v.z < size.z; ++k) {
    bool inside = cylinder ? dot(b.xy, b.xy) <= r2 && b.z * b.z <= r2 : dot(b, b) <= r2;
    if (u_flatStrokeScale != 0.0) inside = inside && abs(flatOffset) <= halfFlat;
#ifdef VISIBLE
    if (inside && u_erase == 0) inside = DataVisible((u_voxelToVolume * vec4(vec3(v), 1.0)).xyz);
#endif
#ifdef PLAIN
    // A plain id painted: the old value does not matter (reading it costs as
    // much as the writing).
    if (inside) imageStore(u_maskImage, v, uvec4(u_maskID));
#else
    if (inside) {
      uint value = imageLoad(u_maskImage, v).r;
      uint result = Stroked(value);
      if (result != value) imageStore(u_maskImage, v, uvec4(result & 0xFFFFu));
    }
#endif
    v.z += 4;
    b += bStep;
    flatOffset += flatStep;
  }
}
#else
void Pass(ivec3 v, ivec3 size) {
  vec3 normalised = (u_roiTransform * vec4((vec3(v) + 0.5) / vec3(size), 1.0)).xyz;
  uint value = imageLoad(u_maskImage, v).r;
  uint result = value;
  bool pair = u_idPair.x != 0u && u_idPair.y != 0u;
  if (u_clear != 0) {
    result = Cleared(value);
  } else if (u_probe != 0) {
    if (InsideBrush(normalised)) atomicAdd(probeCounts[value], 1u);
    if (pair) result = Paired(value);
  } else if (pair) {
    result = Paired(value);
  } else if (InsideBrush(normalised) && (u_erase != 0 || u_paintVisible == 0 || DataVisible(normalised))) {
    result = Stroked(value);
  }
  if (result != value) imageStore(u_maskImage, v, uvec4(result & 0xFFFFu));
}

void main() {
  ivec3 size = imageSize(u_maskImage);
  ivec3 v = u_origin + ivec3(gl_WorkGroupID) * ivec3(4, 4, 4 * kRun) + ivec3(gl_LocalInvocationID);
  if (any(greaterThanEqual(v.xy, size.xy))) return;
  for (int k = 0; k < kRun && v.z < size.z; ++k, v.z += 4) Pass(v, size);
}
#endif
