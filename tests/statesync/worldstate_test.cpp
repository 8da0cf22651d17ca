#include "statesync/worldstate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

void PutFloat(std::vector<uint8_t>& block, size_t offset, float value) { std::memcpy(&block[offset], &value, 4); }
void PutInt(std::vector<uint8_t>& block, size_t offset, int32_t value) { std::memcpy(&block[offset], &value, 4); }
void PutIdentity(std::vector<uint8_t>& block, size_t offset, float last) {
  for (int i = 0; i < 4; ++i) PutFloat(block, offset + 4 * (5 * i), 1.0f);
  PutFloat(block, offset + 60, last);
}

// The defaults byte by byte, from the layout's numbers.
std::vector<uint8_t> DefaultBlock() {
  std::vector<uint8_t> block(8204, 0);
  PutIdentity(block, 4, 1.2f);
  PutIdentity(block, 68, 1.2f);
  for (size_t offset = 6440; offset < 6496; ++offset) block[offset] = 0xFF;
  PutInt(block, 6552, 28);
  PutInt(block, 6684, static_cast<int32_t>(0xFFDDDDDDu));
  block[7365] = 1;  // room on
  PutInt(block, 7366, -1);
  PutFloat(block, 7506, 1.0f);
  block[7510] = 1;  // automatic brightness
  PutInt(block, 7601, 1);
  PutIdentity(block, 8043, 1.0f);
  for (size_t slot = 0; slot < 32; ++slot) block[8172 + slot] = 6;
  return block;
}

TEST(WorldState, ResetWritesTheDefaults) {
  StateSync::WorldState state;
  EXPECT_FALSE(state.HasFixedBlock());
  EXPECT_EQ(state.GetFixedBlock(), nullptr);
  state.SetDirty(true);
  state.Reset();
  ASSERT_TRUE(state.HasFixedBlock());
  const std::vector<uint8_t> expected = DefaultBlock();
  const uint8_t* block = state.GetFixedBlock();
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(block[i], expected[i]) << "byte " << i;
  EXPECT_EQ(state.Read<int32_t>(StateSync::WorldState::SHADER_VARIANT), -1);
  EXPECT_FALSE(state.IsDirty());
  EXPECT_EQ(state.GetUserGeometry(), std::vector<std::string>(32));
}

TEST(WorldState, CopiesShareTheBlockUntilReset) {
  StateSync::WorldState state;
  state.Reset();
  StateSync::WorldState copy = state;
  state.Write<int32_t>(StateSync::WorldState::SKYBOX_ID, 7);
  EXPECT_EQ(copy.Read<int32_t>(StateSync::WorldState::SKYBOX_ID), 7);
  state.Reset();
  EXPECT_EQ(state.Read<int32_t>(StateSync::WorldState::SKYBOX_ID), -1);
  EXPECT_EQ(copy.Read<int32_t>(StateSync::WorldState::SKYBOX_ID), 7);
}

TEST(WorldState, UserGeometrySlots) {
  StateSync::WorldState state;
  state.Reset();
  state.SetUserGeometry(3, "p:");
  state.SetUserGeometry(32, "no");
  state.SetUserGeometry(-1, "no");
  EXPECT_EQ(state.GetUserGeometry()[3], "p:");
  state.SetLocalUserGeometry("l:");
  std::vector<std::string> expected(32);
  expected[0] = "l:";
  EXPECT_EQ(state.GetUserGeometry(), expected);
  // A field beyond the block is refused.
  EXPECT_EQ(state.Read<int64_t>(8200), 0);
}

}  // namespace
