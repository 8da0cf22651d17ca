#include "multiplayer/multiplayerclient.h"

#include <gtest/gtest.h>

#include <glm/mat4x4.hpp>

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

TEST(MultiplayerClient, PlacementsHeadAndRoomGoToTheirFields) {
  using StateSync::WorldState;
  WorldState world;
  world.Reset();
  MultiplayerClient client(&world);
  const glm::mat4 m(2.0f);
  const struct {
    void (MultiplayerClient::*setter)(const glm::mat4&);
    size_t offset;
  } cases[] = {{&MultiplayerClient::UpdateProjectTransform, WorldState::PROJECT_TRANSFORMATION},
               {&MultiplayerClient::UpdateAttachedProjectTransform, WorldState::ATTACHED_PROJECT_TRANSFORMATION},
               {&MultiplayerClient::UpdateMeshTransform, WorldState::MESH_TRANSFORMATION},
               {&MultiplayerClient::UpdateAttachedMeshTransform, WorldState::ATTACHED_MESH_TRANSFORMATION},
               {&MultiplayerClient::UpdateHeadTransform, WorldState::HEAD_TRANSFORM}};
  for (const auto& c : cases) {
    (client.*c.setter)(m);
    EXPECT_EQ(world.Read<glm::mat4>(c.offset), m) << c.offset;
  }
  client.UpdateIsRoomOn(0);
  EXPECT_EQ(world.Read<uint8_t>(WorldState::IS_ROOM_ON), 0);
  // Nothing else moved: the head went to slot 0 only.
  EXPECT_EQ(world.Read<glm::mat4>(WorldState::HEAD_TRANSFORM + 64), glm::mat4(0.0f));
  client.SetIsNarrationPlaying(true);
  client.UpdateIsRoomOn(1);
  EXPECT_EQ(world.Read<uint8_t>(WorldState::IS_ROOM_ON), 0);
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
