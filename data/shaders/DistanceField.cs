#version 450
// DistanceField: one jump-flooding step. Each voxel keeps the nearest seed
// (distances weighted by u_voxelSize) among its own and those of the 26
// neighbours u_neighborStride away in u_voxels, and writes it to u_next.
// Seeds keep themselves.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(binding = 1, rgba8) uniform writeonly image3D u_next;
uniform sampler3D u_voxels;
uniform ivec3 u_resultSize;
uniform ivec3 u_neighborStride;
uniform vec3 u_voxelSize;

void main() {
  ivec3 p = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(p, u_resultSize))) return;
  // A seed is its own nearest seed: most voxels are background and stop here.
  vec4 own = texelFetch(u_voxels, p, 0);
  if (own.a > 0.5 && ivec3(round(own.rgb * 255.0)) == p) {
    imageStore(u_next, p, own);
    return;
  }
  vec4 best = vec4(0.0);
  float bestDistance = 3.0e38;
  for (int z = -1; z <= 1; ++z)
    for (int y = -1; y <= 1; ++y)
      for (int x = -1; x <= 1; ++x) {
        ivec3 q = p + ivec3(x, y, z) * u_neighborStride;
        if (any(lessThan(q, ivec3(0))) || any(greaterThanEqual(q, u_resultSize))) continue;
        vec4 seed = texelFetch(u_voxels, q, 0);
        if (seed.a < 0.5) continue;
        vec3 offset = (vec3(p) - round(seed.rgb * 255.0)) * u_voxelSize;
        float d = dot(offset, offset);
        if (d < bestDistance) {
          bestDistance = d;
          best = seed;
        }
      }
  imageStore(u_next, p, best);
}
