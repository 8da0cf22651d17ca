#version 450
// Mask: turns one block of the volume, with its one-voxel border, into what
// marching cubes walks. One invocation per voxel, 4 x 4 x 4 per work group.
//
// Voxel v of the block (u_rasterSize voxels, the border included) lies at
// u_bbMin + (v + 0.5) / u_rasterSize * (u_bbMax - u_bbMin) in the volume's
// normalised coordinates; u_roiITransform takes that into the mesh region's
// unit cube. A voxel is kept when it lies in the region and, on each axis with
// a range limit (not -1), strictly between u_rangeMin and u_rangeMax: those
// limits are the first and last voxel layers the cell walk reaches, so
// making them outside closes the surface at the region's faces.
//
// What a kept voxel is:
// - u_cullOnly (the data are labels): its data value as a 16-bit label (the
//   raw bits of a half float, u_halfFloat), or with u_positiveMask only where
//   the painted mask is set;
// - else u_positiveMask (meshing the painted mask): the mask value (an id,
//   or in overlapping mode the set of ids as bits);
// - else (meshing intensities): inside when the meshed channel lies within
//   u_nativeThreshold and, with u_useColorMap, shows through the render's
//   threshold, window, contrast, intensity and colour map.
// Split by id (u_splitByID) the answer goes as a 16-bit value per voxel to
// u_labels (image unit 2); otherwise the bytes of the meshed channel in the
// byte view u_bytes (image unit 1, u_channelCount channels of u_bpChn bytes
// per voxel) become 255 for inside and 0 for outside. Dropped voxels get 0.
//
// The painted mask (unit 6, 16-bit values): with u_maskType the block's own
// mask block, covering the block without its border; else the dense mask,
// covering the mesh region.
//
// With u_cullPaint the program turns thresholded voxels into mask values
// instead: a kept voxel whose value lies within the native thresholds of a
// channel (u_nativeThresholdLow/High, lanes with high above low) writes
// u_cullValue into the mask at u_labels (with u_maskType the block's mask
// block, else the dense mask over the region of interest); in overlapping
// mode the value joins the bits the voxel already has (read through unit 6).
// Other voxels keep their mask value.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(binding = 1, r8) writeonly uniform image3D u_bytes;
layout(binding = 2, r16) writeonly uniform image3D u_labels;

uniform sampler2D u_colormap;
uniform sampler3D u_mask;
uniform sampler3D u_voxels;

uniform mat4 u_roiITransform;
uniform ivec3 u_rasterSize;
uniform int u_channelCount;
uniform vec3 u_bbMin;
uniform vec3 u_bbMax;
uniform ivec3 u_rangeMin;
uniform ivec3 u_rangeMax;
uniform float u_positiveMask;
uniform int u_channel;
uniform int u_bpChn;
uniform int u_splitByID;
uniform int u_cullOnly;
uniform float u_maskType;
uniform int u_halfFloat;
uniform int u_cullPaint;
uniform int u_cullValue;
uniform int u_overlapMask;
// Where this dispatch's part of the block starts, in voxels: a block whose
// byte view is wider than a 3-D texture is passed in slabs along x, and
// u_voxels and the output image then hold the slab alone.
uniform ivec3 u_offset;
uniform vec4 u_nativeThresholdLow;
uniform vec4 u_nativeThresholdHigh;

// Set by the caller from the current render.
uniform int u_useColorMap;
uniform vec2 u_nativeThreshold;
uniform vec2 u_threshold;
uniform vec2 u_window;
uniform float u_contrast;
uniform float u_intensity;

bool Kept(ivec3 v) {
  vec3 p = u_bbMin + (vec3(v) + 0.5) / vec3(u_rasterSize) * (u_bbMax - u_bbMin);
  vec3 q = (u_roiITransform * vec4(p, 1.0)).xyz;
  if (any(lessThan(q, vec3(0.0))) || any(greaterThan(q, vec3(1.0)))) return false;
  for (int a = 0; a < 3; ++a) {
    if (u_rangeMin[a] >= 0 && v[a] <= u_rangeMin[a]) return false;
    if (u_rangeMax[a] >= 0 && v[a] >= u_rangeMax[a]) return false;
  }
  return true;
}

uint MaskValue(ivec3 v) {
  ivec3 maskSize = textureSize(u_mask, 0);
  ivec3 m;
  if (u_maskType != 0.0) {
    ivec3 blockSize = max(u_rasterSize - 1, ivec3(1));
    m = v * maskSize / blockSize;
  } else {
    vec3 p = u_bbMin + (vec3(v) + 0.5) / vec3(u_rasterSize) * (u_bbMax - u_bbMin);
    m = ivec3(floor((u_roiITransform * vec4(p, 1.0)).xyz * vec3(maskSize)));
  }
  m = clamp(m, ivec3(0), maskSize - 1);
  return uint(round(texelFetch(u_mask, m, 0).r * 65535.0));
}

float DataValue(ivec3 v) {
  return texelFetch(u_voxels, v - u_offset, 0)[clamp(u_channel, 0, 3)];
}

uint DataLabel(ivec3 v) {
  float value = DataValue(v);
  if (u_halfFloat != 0) return packHalf2x16(vec2(value, 0.0)) & 0xFFFFu;
  return uint(round(clamp(value, 0.0, 1.0) * 65535.0));
}

bool Shown(ivec3 v) {
  float value = DataValue(v);
  if (!(value >= u_nativeThreshold.x && value <= u_nativeThreshold.y)) return false;
  if (u_useColorMap == 0) return true;
  if (value < u_threshold.x || value > u_threshold.y) return false;
  float x = clamp((value - u_window.x) / max(u_window.y - u_window.x, 1e-6), 0.0, 1.0);
  float ramp = u_intensity * (u_contrast == 1.0 ? x : pow(x, max(u_contrast, 1e-3)));
  vec3 colour = texture(u_colormap, vec2(0.5, 1.0 - x)).rgb * ramp;
  return max(colour.r, max(colour.g, colour.b)) > 0.0;
}

bool WithinNativeThresholds(ivec3 v) {
  vec4 value = texelFetch(u_voxels, v - u_offset, 0);
  for (int c = 0; c < 4; ++c) {
    if (u_nativeThresholdHigh[c] > u_nativeThresholdLow[c] && value[c] >= u_nativeThresholdLow[c] &&
        value[c] <= u_nativeThresholdHigh[c])
      return true;
  }
  return false;
}

void CullPaint(ivec3 v) {
  if (!Kept(v) || !WithinNativeThresholds(v)) return;
  ivec3 maskSize = imageSize(u_labels);
  ivec3 m;
  if (u_maskType != 0.0) {
    m = v * maskSize / max(u_rasterSize, ivec3(1));
  } else {
    vec3 p = u_bbMin + (vec3(v) + 0.5) / vec3(u_rasterSize) * (u_bbMax - u_bbMin);
    m = ivec3(floor((u_roiITransform * vec4(p, 1.0)).xyz * vec3(maskSize)));
  }
  if (any(lessThan(m, ivec3(0))) || any(greaterThanEqual(m, maskSize))) return;
  uint value = uint(u_cullValue) & 0xFFFFu;
  if (u_overlapMask != 0) value |= uint(round(texelFetch(u_mask, m, 0).r * 65535.0));
  // A quarter step above the value: the software GL truncates when it
  // turns the float into 16 bits, others round; both give the value.
  imageStore(u_labels, m, vec4((float(value) + 0.25) / 65535.0));
}

void main() {
  ivec3 local = ivec3(gl_GlobalInvocationID);
  ivec3 v = local + u_offset;
  if (any(greaterThanEqual(local, textureSize(u_voxels, 0))) || any(greaterThanEqual(v, u_rasterSize))) return;
  if (u_cullPaint != 0) {
    CullPaint(v);
    return;
  }
  bool kept = Kept(v);
  uint label = 0u;
  if (kept) {
    if (u_cullOnly != 0) {
      label = DataLabel(v);
      if (u_positiveMask != 0.0 && MaskValue(v) == 0u) label = 0u;
    } else if (u_positiveMask != 0.0) {
      label = MaskValue(v);
    } else {
      label = Shown(v) ? 1u : 0u;
    }
  }
  if (u_splitByID != 0) {
    imageStore(u_labels, local, vec4(float(label) / 65535.0));
    return;
  }
  float answer = label != 0u ? 1.0 : 0.0;
  int first = (local.x * u_channelCount + u_channel) * u_bpChn;
  for (int k = 0; k < u_bpChn; ++k) imageStore(u_bytes, ivec3(first + k, local.y, local.z), vec4(answer));
}
