// Shared helpers of the raster tests: the twenty voxel types with their numpy
// names, deterministic voxel contents, and buffer files for numpy oracles.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/voxels/raster.h"

namespace vxtest {

struct RasterTypeInfo {
  Raster::DataType type;
  const char* name;
  const char* dtype;  // numpy component type
  int channels;
  int bytesPerVoxel;
};

// Written from the type table, independently of the code under test.
inline const std::vector<RasterTypeInfo>& AllRasterTypes() {
  static const std::vector<RasterTypeInfo> types = {
      {Raster::R8, "R8", "uint8", 1, 1},          {Raster::R16, "R16", "uint16", 1, 2},
      {Raster::R32, "R32", "uint32", 1, 4},       {Raster::RG8, "RG8", "uint8", 2, 2},
      {Raster::RG16, "RG16", "uint16", 2, 4},     {Raster::RG32, "RG32", "uint32", 2, 8},
      {Raster::RGB8, "RGB8", "uint8", 3, 3},      {Raster::RGB16, "RGB16", "uint16", 3, 6},
      {Raster::RGB32, "RGB32", "uint32", 3, 12},  {Raster::RGBA8, "RGBA8", "uint8", 4, 4},
      {Raster::RGBA16, "RGBA16", "uint16", 4, 8}, {Raster::RGBA32, "RGBA32", "uint32", 4, 16},
      {Raster::RF, "RF", "float32", 1, 4},        {Raster::RGF, "RGF", "float32", 2, 8},
      {Raster::RGBF, "RGBF", "float32", 3, 12},   {Raster::RGBAF, "RGBAF", "float32", 4, 16},
      {Raster::RHF, "RHF", "float16", 1, 2},      {Raster::RGHF, "RGHF", "float16", 2, 4},
      {Raster::RGBHF, "RGBHF", "float16", 3, 6},  {Raster::RGBAHF, "RGBAHF", "float16", 4, 8},
  };
  return types;
}

inline const RasterTypeInfo& InfoOf(Raster::DataType type) {
  for (const auto& info : AllRasterTypes()) {
    if (info.type == type) return info;
  }
  return AllRasterTypes()[0];
}

// Fills every voxel byte (not the padding) with random bytes. Float components
// get finite values in [lo, hi]; integer components use `valueRange` values
// (0 = the full range) so that majority tests see ties.
inline void FillVoxels(Raster& r, unsigned seed, float lo = -0.5f, float hi = 1.5f, unsigned valueRange = 0) {
  std::mt19937 rng(seed);
  const RasterTypeInfo& info = InfoOf(r.GetDataType());
  const glm::ivec3 s = r.GetSize();
  const std::string dtype = info.dtype;
  const int components = s.x * info.channels;
  std::uniform_real_distribution<float> real(lo, hi);
  for (int z = 0; z < s.z; ++z) {
    for (int y = 0; y < s.y; ++y) {
      unsigned char* row = r.GetScanLinePtr(y, z);
      for (int i = 0; i < components; ++i) {
        if (dtype == "float32") {
          float v = valueRange ? static_cast<float>(rng() % valueRange) : real(rng);
          std::memcpy(row + 4 * i, &v, 4);
        } else if (dtype == "float16") {
          // binary16 of small whole numbers or random finite values (exponent < 31)
          uint16_t v = valueRange ? static_cast<uint16_t>(0x3C00 + (rng() % valueRange) * 0x400)
                                  : static_cast<uint16_t>(rng() & 0x7BFF);
          std::memcpy(row + 2 * i, &v, 2);
        } else {
          const int bytes = info.bytesPerVoxel / info.channels;
          uint32_t v = valueRange ? rng() % valueRange : rng();
          std::memcpy(row + bytes * i, &v, bytes);
        }
      }
    }
  }
}

inline void SaveBuffer(const Raster& r, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(r.GetScanLinePtr(0, 0)), static_cast<std::streamsize>(r.GetDataSize()));
}

inline std::string LoadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string BufferOf(const Raster& r) {
  if (r.GetDataSize() == 0) return {};
  return std::string(reinterpret_cast<const char*>(r.GetScanLinePtr(0, 0)), r.GetDataSize());
}

// Python helpers for oracles: load(path, dtype, channels, w, h, d) gives a
// (d, h, w, c) array from a buffer with rows padded to 4 bytes (or packed);
// save(array, path) writes one padded buffer.
inline const char* kNumpyRasterPrelude = R"PY(
import numpy as np, sys, os
def stride(w, bpv): return (w * bpv + 3) // 4 * 4
def load(path, dt, ch, w, h, d, packed=False):
    dt = np.dtype(dt); bpv = dt.itemsize * ch
    s = w * bpv if packed else stride(w, bpv)
    raw = np.fromfile(path, dtype=np.uint8)[:s * h * d].reshape(d, h, s)[:, :, :w * bpv]
    return np.ascontiguousarray(raw).view(dt).reshape(d, h, w, ch)
def save(a, path, packed=False):
    d, h, w, ch = a.shape; bpv = ch * a.dtype.itemsize
    b = np.ascontiguousarray(a).view(np.uint8).reshape(d, h, w * bpv)
    out = np.zeros((d, h, w * bpv if packed else stride(w, bpv)), np.uint8); out[:, :, :w * bpv] = b
    if packed:
        full = np.zeros(stride(w, bpv) * h * d, np.uint8); full[:out.size] = out.ravel(); out = full
    out.tofile(path)
)PY";

}  // namespace vxtest
