/*
 * Checks the numeric codes and names of the voxel data types, and the mapping between a type with
 * its channel count and a single raster type. The mapping runs in both directions over one table,
 * and input outside it yields -1.
 */
#include "projectfileio/datatypes.h"

#include <gtest/gtest.h>

namespace {

using namespace ProjectIO;

// For the integer kinds the raster type is kind + 3 * (channels - 1), so UINT16 with 3 channels
// gives 1 + 6 = 7. FLOAT starts at 12 and HALF_FLOAT at 16, the reverse of their enum order.
struct MappingCase {
  DataType kind;
  int channels;
  int rasterType;
};

// The table rows by kind, columns by channel count; note HALF_FLOAT is 3, FLOAT 4.
const MappingCase kMapping[] = {
    {UINT8, 1, 0},       {UINT8, 2, 3},       {UINT8, 3, 6},       {UINT8, 4, 9},
    {UINT16, 1, 1},      {UINT16, 2, 4},      {UINT16, 3, 7},      {UINT16, 4, 10},
    {UINT32, 1, 2},      {UINT32, 2, 5},      {UINT32, 3, 8},      {UINT32, 4, 11},
    {FLOAT, 1, 12},      {FLOAT, 2, 13},      {FLOAT, 3, 14},      {FLOAT, 4, 15},
    {HALF_FLOAT, 1, 16}, {HALF_FLOAT, 2, 17}, {HALF_FLOAT, 3, 18}, {HALF_FLOAT, 4, 19},
};

TEST(DataTypes, EnumValuesAreFixed) {
  EXPECT_EQ(UINT8, 0);
  EXPECT_EQ(UINT16, 1);
  EXPECT_EQ(UINT32, 2);
  EXPECT_EQ(HALF_FLOAT, 3);
  EXPECT_EQ(FLOAT, 4);
  EXPECT_EQ(SingleChannel, 1);
  EXPECT_EQ(FourChannels, 4);
}

TEST(DataTypes, MappingBothWays) {
  for (const auto& c : kMapping) {
    SCOPED_TRACE(testing::Message() << c.kind << "/" << c.channels);
    EXPECT_EQ(DataTypeAndChannelToRasterType(c.kind, static_cast<Channels>(c.channels)), c.rasterType);
    // The channel count must give the same result as a plain int and as the enum.
    EXPECT_EQ(DataTypeAndChannelToRasterType(c.kind, c.channels), c.rasterType);
    DataType kind;
    Channels channels;
    RasterTypeToDataTypeAndChannel(static_cast<Raster::DataType>(c.rasterType), kind, channels);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(channels, c.channels);
  }
}

TEST(DataTypes, InvalidPairsAndTypesGiveMinusOne) {
  EXPECT_EQ(DataTypeAndChannelToRasterType(UINT8, 5), -1);
  EXPECT_EQ(DataTypeAndChannelToRasterType(UINT8, 0), -1);
  EXPECT_EQ(DataTypeAndChannelToRasterType(static_cast<DataType>(5), 1), -1);
  EXPECT_EQ(DataTypeAndChannelToRasterType(static_cast<DataType>(-1), SingleChannel), -1);
  // 20 is the first value past the table's last raster type, 19.
  for (int bad : {20, -1, 1000}) {
    // Both outputs start out valid, so the checks fail unless the call overwrites them with -1.
    DataType kind = UINT8;
    Channels channels = SingleChannel;
    RasterTypeToDataTypeAndChannel(static_cast<Raster::DataType>(bad), kind, channels);
    EXPECT_EQ(kind, -1);
    EXPECT_EQ(channels, -1);
  }
}

TEST(DataTypes, Names) {
  EXPECT_EQ(GetDataTypeAsString(UINT8), "8-Bit");
  EXPECT_EQ(GetDataTypeAsString(UINT16), "16-Bit");
  EXPECT_EQ(GetDataTypeAsString(UINT32), "32-Bit");
  EXPECT_EQ(GetDataTypeAsString(HALF_FLOAT), "Half-Float");
  EXPECT_EQ(GetDataTypeAsString(FLOAT), "Float");
  // An unknown type gives an empty text instead of an error.
  EXPECT_EQ(GetDataTypeAsString(static_cast<DataType>(7)), "");
}

}  // namespace
