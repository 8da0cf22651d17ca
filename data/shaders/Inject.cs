#version 450
// Inject: marks the mask voxel of each point with mask id 1 (image unit 2,
// R16: the stored value 1 / 65535).
//
// The points are u_pointCount float triples at binding 3, in project
// coordinates; u_iTransform takes a point into the voxel indices of the mask.
// Work groups are 4 x 4 x 4 invocations and the global invocation (x, y, z)
// stands for point x + 512 y + 512^2 z; invocations past the last point and
// points outside the mask do nothing.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(binding = 2, r16) uniform writeonly image3D u_mask;
layout(std430, binding = 3) readonly buffer Points {
  float points[];
};

uniform uint u_pointCount;
uniform mat4 u_iTransform;

void main() {
  uvec3 g = gl_GlobalInvocationID;
  uint index = g.x + 512u * g.y + 262144u * g.z;
  if (g.x >= 512u || g.y >= 512u || index >= u_pointCount) return;
  vec3 p = vec3(points[3u * index], points[3u * index + 1u], points[3u * index + 2u]);
  ivec3 voxel = ivec3(floor((u_iTransform * vec4(p, 1.0)).xyz));
  if (any(lessThan(voxel, ivec3(0))) || any(greaterThanEqual(voxel, imageSize(u_mask)))) return;
  imageStore(u_mask, voxel, vec4(1.0 / 65535.0));
}
