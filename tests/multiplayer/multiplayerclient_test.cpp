#include "multiplayer/multiplayerclient.h"

#include <gtest/gtest.h>

#include "statesync/worldstate.h"

namespace {

TEST(MultiplayerClient, OutsideASessionSettersWriteTheWorldState) {
  StateSync::WorldState world;
  world.Reset();
  MultiplayerClient client(&world);
  EXPECT_EQ(client.GetState(), MultiplayerClient::Disconnected);
  EXPECT_FALSE(client.IsActiveState());
  EXPECT_EQ(client.GetUserId(), -1);
  EXPECT_EQ(client.GetClientSlots(), 0u);

  client.UpdateShaderVariant(5);
  EXPECT_EQ(world.Read<int32_t>(StateSync::WorldState::SHADER_VARIANT), 5);

  world.SetUserGeometry(7, "p:");
  client.UpdateUserGeometry("l:");
  std::vector<std::string> expected(32);
  expected[0] = "l:";
  EXPECT_EQ(world.GetUserGeometry(), expected);

  // While a narration plays neither setter touches the state outside a session.
  client.SetIsNarrationPlaying(true);
  client.UpdateShaderVariant(9);
  client.UpdateUserGeometry("p:");
  EXPECT_EQ(world.Read<int32_t>(StateSync::WorldState::SHADER_VARIANT), 5);
  EXPECT_EQ(world.GetUserGeometry()[0], "l:");
}

TEST(MultiplayerClient, AWorldStateWithoutBlockIsLeftAlone) {
  StateSync::WorldState world;
  MultiplayerClient client(&world);
  client.UpdateShaderVariant(3);
  EXPECT_FALSE(world.HasFixedBlock());
  MultiplayerClient none(nullptr);
  none.UpdateShaderVariant(3);
  none.UpdateUserGeometry("l:");
}

}  // namespace
