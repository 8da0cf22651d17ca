#include "projectfileio/datatypes.h"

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
  if (kind < 0 || kind > 4 || channels < 1 || channels > 4) return kInvalidRasterType;
  return kRasterTypes[kind][channels - 1];
}

void RasterTypeToDataTypeAndChannel(Raster::DataType type, DataType& dataType, Channels& channels) {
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
  return "";
}

}  // namespace ProjectIO
