#version 450
// Climber: one climber per result texel, started at texel x
// u_climberSpacingStride in u_voxels (inRasterSize voxels, the 8-bit
// filtered volume in .r). It steps to the highest of its 26 neighbours while
// that is higher, at most 201 steps and never more than u_kernelSize voxels
// from its seed. The result texel holds the end voxel and a keep flag: the
// climber stopped on a local maximum of value 128 or more.

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(binding = 1, rgba16) uniform writeonly image3D u_result;
uniform sampler3D u_voxels;
uniform ivec3 u_resultSize;
uniform ivec3 u_climberSpacingStride;
uniform ivec3 u_kernelSize;
uniform ivec3 inRasterSize;
uniform int u_channel;  // the filtered volume has one channel

float Value(ivec3 p) { return texelFetch(u_voxels, p, 0).r; }

void main() {
  ivec3 t = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(t, u_resultSize))) return;
  ivec3 seed = t * u_climberSpacingStride;
  ivec3 p = seed;
  float v = Value(p);
  bool top = false;
  for (int step = 0; step <= 200; ++step) {
    ivec3 bestP = p;
    float bestV = v;
    for (int z = -1; z <= 1; ++z)
      for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x) {
          ivec3 q = p + ivec3(x, y, z);
          if (any(lessThan(q, ivec3(0))) || any(greaterThanEqual(q, inRasterSize))) continue;
          float w = Value(q);
          if (w > bestV) {
            bestV = w;
            bestP = q;
          }
        }
    if (bestP == p) {
      top = true;
      break;
    }
    p = bestP;
    v = bestV;
    if (any(greaterThan(abs(p - seed), u_kernelSize))) break;
  }
  float keep = top && v * 255.0 > 127.5 ? 1.0 : 0.0;
  imageStore(u_result, t, vec4(vec3(p), keep) / 65535.0);
}
