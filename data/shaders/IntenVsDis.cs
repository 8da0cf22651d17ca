#version 450
// IntenVsDis: intensity against distance along the ray caster's rays. One
// invocation per voxel of a drawn block, 4 x 4 x 4 per work group.
//
// Voxel v of the block lies at u_bbMin + (v + 0.5) / size * (u_bbMax - u_bbMin)
// in the volume's normalised coordinates, and at (that - 0.5) times
// u_objectDimensions in the volume's centred frame; u_boxITransform takes it
// into the box's cube [-1, 1]^3. Rays run along the box's y axis from +1
// (sample 0) to -1; the plane of rays spans x (columns) and z (rows) with
// u_planeRes rays. A voxel inside the box adds to its ray's sample
//   [0] its shown intensity (the render's ramp, the channels mixed by
//       u_weights) times 255,
//   [1] 1 when that intensity is above 0,
//   [2] 1 (the weight),
// each times u_voxelWeight, the full-resolution voxels it stands for. Every
// block adds into the same table at binding 1: entry (ray x intervals + k) x 3.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(std430, binding = 1) buffer Profiles {
  uint profiles[];
};

uniform sampler3D u_voxels;

uniform vec3 u_bbMin;
uniform vec3 u_bbMax;
uniform vec3 u_objectDimensions;
uniform mat4 u_boxITransform;
uniform mat4 u_roiITransform;
uniform vec2 u_planeRes;
uniform int u_disIntervalCount;
uniform uint u_voxelWeight;
uniform vec4 u_weights;

uniform vec4 u_intensity;
uniform vec4 u_contrast;
uniform vec4 u_threshold_low;
uniform vec4 u_threshold_high;
uniform vec4 u_window_low;
uniform vec4 u_window_high;

float Ramp(float v, int c) {
  if (v < u_threshold_low[c] || v > u_threshold_high[c]) return 0.0;
  float x = clamp((v - u_window_low[c]) / max(u_window_high[c] - u_window_low[c], 1e-6), 0.0, 1.0);
  return u_intensity[c] * (u_contrast[c] == 1.0 ? x : pow(x, max(u_contrast[c], 1e-3)));
}

void main() {
  ivec3 size = textureSize(u_voxels, 0);
  ivec3 v = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(v, size)) || u_disIntervalCount <= 0) return;
  vec3 normalised = u_bbMin + (vec3(v) + 0.5) / vec3(size) * (u_bbMax - u_bbMin);
  vec3 inRoi = (u_roiITransform * vec4(normalised, 1.0)).xyz;
  if (any(lessThan(inRoi, vec3(0.0))) || any(greaterThan(inRoi, vec3(1.0)))) return;
  vec3 q = (u_boxITransform * vec4((normalised - 0.5) * u_objectDimensions, 1.0)).xyz;
  if (any(greaterThan(abs(q), vec3(1.0)))) return;

  ivec2 res = max(ivec2(u_planeRes), ivec2(1));
  int column = clamp(int(floor((q.x + 1.0) * 0.5 * float(res.x))), 0, res.x - 1);
  int row = clamp(int(floor((q.z + 1.0) * 0.5 * float(res.y))), 0, res.y - 1);
  int k = clamp(int(floor((1.0 - q.y) * 0.5 * float(u_disIntervalCount))), 0, u_disIntervalCount - 1);

  vec4 raw = texelFetch(u_voxels, v, 0);
  float value = 0.0;
  for (int c = 0; c < 4; ++c) {
    if (u_weights[c] != 0.0) value += u_weights[c] * Ramp(raw[c], c);
  }
  uint index = uint((row * res.x + column) * u_disIntervalCount + k) * 3u;
  atomicAdd(profiles[index], uint(round(clamp(value, 0.0, 256.0) * 255.0)) * u_voxelWeight);
  if (value > 0.0) atomicAdd(profiles[index + 1u], u_voxelWeight);
  atomicAdd(profiles[index + 2u], u_voxelWeight);
}
