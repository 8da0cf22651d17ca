/*
 * Maps component kind and channel count to raster types through one table, searched backwards for
 * the inverse, and scans a raster for its value range. The scan addresses interleaved components
 * by byte offset within each scan line.
 */
#include "projectfileio/datatypes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ProjectIO {
namespace {

// Rows: DataType 0..4; columns: channels 1..4.
constexpr Raster::DataType kRasterTypes[5][4] = {
    {Raster::R8, Raster::RG8, Raster::RGB8, Raster::RGBA8},
    {Raster::R16, Raster::RG16, Raster::RGB16, Raster::RGBA16},
    {Raster::R32, Raster::RG32, Raster::RGB32, Raster::RGBA32},
    {Raster::RHF, Raster::RGHF, Raster::RGBHF, Raster::RGBAHF},
    {Raster::RF, Raster::RGF, Raster::RGBF, Raster::RGBAF},
};

constexpr auto kInvalidRasterType = static_cast<Raster::DataType>(-1);

}  // namespace

Raster::DataType DataTypeAndChannelToRasterType(DataType dataType, Channels channels) {
  return DataTypeAndChannelToRasterType(dataType, static_cast<int>(channels));
}

Raster::DataType DataTypeAndChannelToRasterType(DataType dataType, int channels) {
  const int kind = static_cast<int>(dataType);
  // Checked before indexing, since an enum parameter can hold any cast integer. UINT16 with 3
  // channels reads row 1, column 2: RGB16.
  if (kind < 0 || kind > 4 || channels < 1 || channels > 4) return kInvalidRasterType;
  return kRasterTypes[kind][channels - 1];
}

void RasterTypeToDataTypeAndChannel(Raster::DataType type, DataType& dataType, Channels& channels) {
  // Searching the same table keeps both directions in step: RG32 is found at kind 2, c 1, giving
  // UINT32 and TwoChannels.
  for (int kind = 0; kind < 5; ++kind) {
    for (int c = 0; c < 4; ++c) {
      if (kRasterTypes[kind][c] == type) {
        dataType = static_cast<DataType>(kind);
        channels = static_cast<Channels>(c + 1);
        return;
      }
    }
  }
  dataType = static_cast<DataType>(-1);
  channels = static_cast<Channels>(-1);
}

std::string GetDataTypeAsString(DataType dataType) {
  switch (dataType) {
    case UINT8: return "8-Bit";
    case UINT16: return "16-Bit";
    case UINT32: return "32-Bit";
    case HALF_FLOAT: return "Half-Float";
    case FLOAT: return "Float";
  }
  // Reached by values cast from integers outside the enum.
  return "";
}

bool GetValueRange(const Raster& raster, DataType dataType, int channels, bool firstChannelOnly, double& low,
                   double& high) {
  // Stays 0 for a value outside the enum, which is then refused like an invalid raster. These
  // early returns leave `low` and `high` untouched.
  size_t bytes = 0;
  switch (dataType) {
    case UINT8: bytes = 1; break;
    case UINT16: bytes = 2; break;
    case UINT32:
    case FLOAT: bytes = 4; break;
    case HALF_FLOAT: return false;
  }
  if (!raster.Valid() || bytes == 0) return false;
  const glm::ivec3 size = raster.GetSize();
  // A channel count below 1 is treated as 1, so the offset still advances from voxel to voxel.
  const size_t stride = size_t(std::max(channels, 1));
  const size_t counted = firstChannelOnly ? 1 : stride;
  bool any = false;
  low = 0.0;
  high = 0.0;
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      const unsigned char* line = raster.GetScanLinePtr(y, z);
      for (int x = 0; x < size.x; ++x) {
        for (size_t c = 0; c < counted; ++c) {
          // With 4 channels of 2 bytes, channel 1 of voxel 3 lies at (3 * 4 + 1) * 2 = 26.
          const unsigned char* at = line + (size_t(x) * stride + c) * bytes;
          // A double holds every uint32 and float value exactly, so one comparison serves all
          // kinds.
          double v = 0.0;
          switch (dataType) {
            case UINT8: v = *at; break;
            case UINT16: {
              uint16_t u;
              // memcpy makes no demand on the alignment of `at`.
              std::memcpy(&u, at, sizeof(u));
              v = u;
              break;
            }
            case UINT32: {
              uint32_t u;
              std::memcpy(&u, at, sizeof(u));
              v = u;
              break;
            }
            // Just FLOAT gets here; half floats and unknown kinds have already returned.
            default: {
              float f;
              std::memcpy(&f, at, sizeof(f));
              v = f;
              break;
            }
          }
          // The first value sets both bounds; otherwise the initial 0 would pass for the minimum
          // of all-positive data.
          if (!any || v < low) low = v;
          if (!any || v > high) high = v;
          any = true;
        }
      }
    }
  }
  // Still false when a dimension is 0; both bounds are then 0.
  return any;
}

}  // namespace ProjectIO
