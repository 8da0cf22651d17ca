#version 450
// SeparableConv: one axis of the smoothing of automatic counting (u_pass 0:
// x, 1: y, 2: z). A normalised Gaussian of u_kernelSize taps along the axis
// (sigma = taps / 4) over u_voxels, read at u_min + the result voxel, with
// coordinates clamped into u_inputSize so nothing outside the input is read.
// Pass 0 takes channel u_channel and counts values below u_threshold as 0.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(binding = 1, r8) uniform writeonly image3D u_result;
uniform sampler3D u_voxels;
uniform ivec3 u_kernelSize;
uniform ivec3 u_resultSize;
uniform ivec3 u_inputSize;
uniform ivec3 u_min;
uniform int u_channel;
uniform int u_pass;
uniform float u_threshold;

float Sample(ivec3 p) {
  p = clamp(p, ivec3(0), max(u_inputSize - 1, ivec3(0)));
  vec4 texel = texelFetch(u_voxels, p, 0);
  float v = texel[clamp(u_channel, 0, 3)];
  if (u_pass != 0) v = texel.r;
  if (u_pass == 0 && v < u_threshold) v = 0.0;
  return v;
}

void main() {
  ivec3 g = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(g, u_resultSize))) return;
  int axis = clamp(u_pass, 0, 2);
  int taps = max(u_kernelSize[axis], 1);
  int half_ = taps / 2;
  float sigma = float(taps) / 4.0;
  ivec3 dir = ivec3(0);
  dir[axis] = 1;
  float sum = 0.0;
  float weights = 0.0;
  for (int i = -half_; i <= half_; ++i) {
    float w = exp(-float(i * i) / (2.0 * sigma * sigma));
    sum += w * Sample(u_min + g + dir * i);
    weights += w;
  }
  imageStore(u_result, g, vec4(sum / weights));
}
