// Voxel component kinds and channel counts of projects, readers and raster
// operations, and their mapping to Raster::DataType. The values are stored in
// block file headers and exchanged with hosts: never renumber.
#pragma once

#include <string>

#include "foundation/voxels/raster.h"

namespace ProjectIO {

// Note the order: half float is 3, float is 4.
enum DataType : int {
  UINT8 = 0,
  UINT16 = 1,
  UINT32 = 2,
  HALF_FLOAT = 3,
  FLOAT = 4,
};

// The value is the channel count.
enum Channels : int {
  SingleChannel = 1,
  TwoChannels = 2,
  ThreeChannels = 3,
  FourChannels = 4,
};

// The raster type of a kind and a channel count; -1 (all bits set) for any
// pair outside UINT8..FLOAT x 1..4.
Raster::DataType DataTypeAndChannelToRasterType(DataType dataType, Channels channels);
// For callers that hold a plain channel count (1 to 4).
Raster::DataType DataTypeAndChannelToRasterType(DataType dataType, int channels);

// The inverse of the mapping above; both outputs become -1 for a type outside R8..RGBAHF.
void RasterTypeToDataTypeAndChannel(Raster::DataType type, DataType& dataType, Channels& channels);

// The lowest and highest value of a raster of that kind with that many
// interleaved channels: of every channel, or of the first alone. False for
// an empty raster and for half floats.
bool GetValueRange(const Raster& raster, DataType dataType, int channels, bool firstChannelOnly, double& low,
                   double& high);

// "8-Bit", "16-Bit", "32-Bit", "Half-Float", "Float"; "" for other values.
std::string GetDataTypeAsString(DataType dataType);

}  // namespace ProjectIO
