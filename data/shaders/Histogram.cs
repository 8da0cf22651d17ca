#version 450
// Histogram: the shown intensity of every voxel of a drawn block, per
// channel, into 256 bins (or the raw values into 65,536 bins for the list of
// intensities present). Work groups of 4 x 4 x 4 invocations, each taking a
// run of kRun voxels along z (4 apart); the rules are in
// docs/measurement_shaders.md.
//
// With 256 bins a work group counts into shared memory and adds its non-zero
// bins to the buffer once: atomics on the same few global counters from
// every thread are what a histogram costs on the software GL.
//
// Layout at binding 4: entry u_listItem x u_channelCount x u_resolution +
// c x u_resolution + bin counts the voxels of the block in that bin of
// channel c; entry u_offset + u_listItem counts the block's empty voxels
// (channel 0 exactly zero), the porosity's numerator.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

const int kRun = 64;
shared uint localBins[4 * 256];
shared uint localEmpty;

layout(std430, binding = 4) buffer Bins {
  uint bins[];
};

uniform sampler3D u_voxels;
uniform sampler3D u_mask;

uniform vec3 u_bbMin;
uniform vec3 u_bbMax;
uniform mat4 u_roiITransform;
uniform int u_listItem;
uniform int u_channelCount;
uniform uint u_offset;
uniform int u_resolution;
// Data value 1.0 lands in bin u_valueScale (255 for 8-bit data, else
// u_resolution - 1).
uniform float u_valueScale;

uniform int u_useMask;
uniform uint u_maskID;
uniform float u_maskType;
uniform int u_overlapMask;

uniform vec4 u_intensity;
uniform vec4 u_contrast;
uniform vec4 u_threshold_low;
uniform vec4 u_threshold_high;
uniform vec4 u_window_low;
uniform vec4 u_window_high;

float Ramp(float v, int c) {
  if (v < u_threshold_low[c] || v > u_threshold_high[c]) return 0.0;
  float x = clamp((v - u_window_low[c]) / max(u_window_high[c] - u_window_low[c], 1e-6), 0.0, 1.0);
  return clamp(u_intensity[c] * (u_contrast[c] == 1.0 ? x : pow(x, max(u_contrast[c], 1e-3))), 0.0, 1.0);
}

// The painted mask at the voxel: the block's own mask block, or the dense
// mask over the region of interest.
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

bool Counted(ivec3 v, ivec3 size) {
  vec3 normalised = u_bbMin + (vec3(v) + 0.5) / vec3(size) * (u_bbMax - u_bbMin);
  vec3 inRoi = (u_roiITransform * vec4(normalised, 1.0)).xyz;
  if (any(lessThan(inRoi, vec3(0.0))) || any(greaterThan(inRoi, vec3(1.0)))) return false;
  return u_useMask == 0 || InSelectedMask(MaskValue(v, size, normalised));
}

void main() {
  bool local = u_resolution <= 256;
  uint index = gl_LocalInvocationIndex;
  if (local) {
    for (uint k = index; k < 4u * 256u; k += 64u) localBins[k] = 0u;
    if (index == 0u) localEmpty = 0u;
  }
  barrier();

  ivec3 size = textureSize(u_voxels, 0);
  ivec3 start = ivec3(gl_WorkGroupID) * ivec3(4, 4, 4 * kRun) + ivec3(gl_LocalInvocationID);
  int channels = min(u_channelCount, 4);
  uint first = uint(u_listItem) * uint(u_channelCount) * uint(u_resolution);
  uint empty = 0u;
  // The whole volume and no mask: every voxel counts (and the mask is not
  // read, which the software GL would do for every voxel otherwise).
  bool everywhere = u_useMask == 0 && u_roiITransform == mat4(1.0);
  if (u_resolution > 0 && all(lessThan(start.xy, size.xy))) {
    for (int k = 0; k < kRun; ++k) {
      ivec3 v = start + ivec3(0, 0, 4 * k);
      if (v.z >= size.z) break;
      if (!everywhere && !Counted(v, size)) continue;
      vec4 raw = texelFetch(u_voxels, v, 0);
      for (int c = 0; c < channels; ++c) {
        uint bin = uint(clamp(round(Ramp(raw[c], c) * u_valueScale), 0.0, float(u_resolution - 1)));
        uint at = uint(c) * uint(u_resolution) + bin;
        if (local) {
          atomicAdd(localBins[at], 1u);
        } else {
          atomicAdd(bins[first + at], 1u);
        }
      }
      if (raw[0] == 0.0) ++empty;
    }
  }
  if (local) {
    if (empty != 0u) atomicAdd(localEmpty, empty);
  } else if (empty != 0u) {
    atomicAdd(bins[u_offset + uint(u_listItem)], empty);
  }
  barrier();

  if (local) {
    for (uint k = index; k < uint(channels) * uint(u_resolution); k += 64u) {
      uint n = localBins[k];
      if (n != 0u) atomicAdd(bins[first + k], n);
    }
    if (index == 0u && localEmpty != 0u) atomicAdd(bins[u_offset + uint(u_listItem)], localEmpty);
  }
}
