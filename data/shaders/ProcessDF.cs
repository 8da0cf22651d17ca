#version 450
// ProcessDF: the two ends of the distance field of automatic counting.
//
// u_preProcess 1: every voxel of u_field below u_threshold is background and
// becomes a seed naming itself in u_seeds (x, y, z as bytes, alpha 1); other
// voxels hold no seed (alpha 0).
// u_preProcess 0: u_seeds holds each voxel's nearest seed after flooding;
// u_field receives 0 for background and 124 + 4 d (at most 255) inside, d the
// distance to the seed in units of the smallest voxel edge, so every voxel
// inside an object holds 128 or more. With no seed at all: 255.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(binding = 1, r8) uniform image3D u_field;
layout(binding = 2, rgba8) uniform image3D u_seeds;
uniform ivec3 u_resultSize;
uniform float u_threshold;
uniform int u_preProcess;
uniform vec3 u_voxelSize;

void main() {
  ivec3 p = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(p, u_resultSize))) return;
  if (u_preProcess == 1) {
    float v = imageLoad(u_field, p).r;
    vec4 seed = v < u_threshold ? vec4(vec3(p) / 255.0, 1.0) : vec4(0.0);
    imageStore(u_seeds, p, seed);
    return;
  }
  vec4 seed = imageLoad(u_seeds, p);
  float value = 1.0;
  if (seed.a > 0.5) {
    vec3 unit = max(u_voxelSize, vec3(1e-30));
    float edge = min(unit.x, min(unit.y, unit.z));
    vec3 q = round(seed.rgb * 255.0);
    float d = length((vec3(p) - q) * unit) / edge;
    value = d == 0.0 ? 0.0 : min(255.0, 124.0 + 4.0 * d) / 255.0;
  }
  imageStore(u_field, p, vec4(value));
}
