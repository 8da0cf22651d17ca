/*
 * Writes confetti records into the world state of a full session and counts the bursts that a
 * single manager update adds. Receive and Stream fill in fields and mark the state changed; Frame
 * then updates with zero elapsed time, clears the mark and returns the growth of the burst list.
 * So a test writes first, calls Frame second, and marks the state changed again when a later frame
 * is to read it. The cannon test goes round the world state and hands the manager an emitter
 * directly.
 */
#include "vrscene/confettimanager.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "interactiveobject/interactiveobject.h"
#include "multiplayer/multiplayerclient.h"
#include "statesync/worldstate.h"
#include "vrscene/vrsession.h"

namespace {

using StateSync::WorldState;

class ConfettiTest : public vxtest::VRSession {
 protected:
  ConfettiManager& Confetti() { return *Core().GetConfettiManager(); }
  WorldState& World() { return *Core().GetWorldState(); }
  // A received record: the field written and the world state marked changed.
  void Receive(const std::function<void(WorldState&)>& write) {
    write(World());
    World().SetDirty(true);
  }
  // A slot owns 16 bytes: the timestamp in the first eight, the hand in the ninth. Slot 5 thus
  // starts 80 bytes into the buffer and has its hand byte at 88.
  void Stream(int slot, double timestamp, bool secondHand) {
    Receive([&](WorldState& world) {
      const size_t entry = WorldState::CONFETTI_BUFFER + 16 * static_cast<size_t>(slot);
      world.Write<double>(entry, timestamp);
      world.Write<uint8_t>(entry + 8, secondHand ? 1 : 0);
    });
  }
  // One frame that moves nothing: the bursts started in it stay.
  size_t Frame() {
    // The count is unsigned, so a frame that dropped more bursts than it started would give a huge
    // number, not a negative one.
    const size_t before = Confetti().GetBurstCount();
    Confetti().Update(0.0f);
    World().SetDirty(false);
    return Confetti().GetBurstCount() - before;
  }
};

TEST_F(ConfettiTest, APartyTimestampShowersOnceAndZeroNever) {
  Receive([](WorldState& world) { world.Write<double>(WorldState::PARTY_MODE, 0.0); });
  EXPECT_EQ(Frame(), 0u);
  Receive([](WorldState& world) { world.Write<double>(WorldState::PARTY_MODE, 12.5); });
  EXPECT_EQ(Frame(), static_cast<size_t>(ConfettiManager::kBorderBursts));
  // The state is marked changed but the timestamp is the old one, so it is the value that decides
  // about a new shower, not the mark.
  Receive([](WorldState& world) { world.Write<double>(WorldState::PARTY_MODE, 12.5); });
  EXPECT_EQ(Frame(), 0u);
  // Unchanged world state: not read at all.
  World().Write<double>(WorldState::PARTY_MODE, 13.0);
  EXPECT_EQ(Frame(), 0u);
  // Every offset of every burst in [-0.25, 0.25), the top particle's z 0.25.
  for (const ConfettiBurst& burst : Confetti().GetBursts()) {
    for (int j = 0; j < ConfettiBurst::kParticleCount; ++j) {
      for (int axis = 0; axis < 3; ++axis) {
        // The top particle's z is exactly 0.25, which the half-open range excludes; it is checked
        // by itself after the loop.
        if (j == ConfettiBurst::kParticleCount - 1 && axis == 2) continue;
        EXPECT_GE(burst.GetOffset(j)[axis], -0.25f);
        EXPECT_LT(burst.GetOffset(j)[axis], 0.25f);
      }
    }
    EXPECT_EQ(burst.GetOffset(ConfettiBurst::kParticleCount - 1).z, 0.25f);
  }
}

TEST_F(ConfettiTest, StreamRecordsTurnOneHandOnAndOff) {
  // The tilt keeps the hand's third axis off the world axes, so a direction taken from the wrong
  // column would fail below.
  glm::mat4 hand = glm::rotate(glm::mat4(1.0f), 0.5f, glm::vec3(1.0f, 0.0f, 0.0f));
  hand[3] = glm::vec4(0.3f, 0.2f, 1.4f, 1.0f);
  // A matrix takes 64 bytes, so slot 5 lies 320 bytes in.
  World().Write(WorldState::HANDLE_TRANSFORMS_SECOND + 64 * 5, hand);

  Stream(5, 3.0, true);
  EXPECT_EQ(Frame(), 1u);
  EXPECT_TRUE(Confetti().IsStreaming(5, true));
  EXPECT_FALSE(Confetti().IsStreaming(5, false));
  const ConfettiBurst& burst = Confetti().GetBursts().back();
  EXPECT_NEAR(glm::distance(burst.GetParticlePosition(0), glm::vec3(hand[3])), 0.0f, 1e-6f);
  EXPECT_NEAR(glm::distance(burst.GetDirection(), -glm::vec3(hand[2])), 0.0f, 1e-6f);
  // The stream goes on without further records, one burst a frame (a
  // session applies a state every frame).
  World().SetDirty(true);
  EXPECT_EQ(Frame(), 1u);
  Stream(5, 0.0, true);
  EXPECT_EQ(Frame(), 0u);
  EXPECT_FALSE(Confetti().IsStreaming(5, true));
  World().SetDirty(true);
  EXPECT_EQ(Frame(), 0u);

  // Both hands on: only the second shoots; turning the second off leaves the first.
  World().Write(WorldState::HANDLE_TRANSFORMS_FIRST + 64 * 5, glm::mat4(1.0f));
  Stream(5, 5.0, false);
  EXPECT_EQ(Frame(), 1u);
  Stream(5, 6.0, true);
  EXPECT_EQ(Frame(), 1u);
  EXPECT_TRUE(Confetti().IsStreaming(5, false));
  EXPECT_NEAR(glm::distance(Confetti().GetBursts().back().GetParticlePosition(0), glm::vec3(hand[3])), 0.0f, 1e-6f);
  Stream(5, 0.0, true);
  EXPECT_EQ(Frame(), 1u);
  EXPECT_FALSE(Confetti().IsStreaming(5, true));
  EXPECT_TRUE(Confetti().IsStreaming(5, false));
  EXPECT_EQ(Confetti().GetBursts().back().GetParticlePosition(0), glm::vec3(0.0f));
}

TEST_F(ConfettiTest, TheOwnSlotNeverShootsFromTheWorldStateWhileConnected) {
  MultiplayerClient& client = *Core().GetMultiplayerClient();
  client.SetUserId(2);
  client.SetState(MultiplayerClient::Connected);
  Stream(2, 7.0, false);
  EXPECT_EQ(Frame(), 0u);
  // The record is still taken in and the stream counts as on; only the shooting is held back for
  // the own slot.
  EXPECT_TRUE(Confetti().IsStreaming(2, false));
  // Recording, the own stream is read back like any other.
  client.SetState(MultiplayerClient::Recording);
  World().SetDirty(true);
  EXPECT_EQ(Frame(), 1u);
}

TEST_F(ConfettiTest, TheCannonShootsEveryFrameAlongItsNegativeThirdAxis) {
  auto cannon = std::make_shared<InteractivePoint>();
  cannon->SetPositionAndRotation(glm::vec3(0.1f, 0.2f, 0.3f), glm::mat4(1.0f));
  Confetti().SetEmitter(cannon);
  EXPECT_EQ(Confetti().GetEmitter(), cannon);
  EXPECT_EQ(Frame(), 1u);
  // Nothing was received since the last frame, so the cannon needs no changed world state.
  EXPECT_EQ(Frame(), 1u);
  EXPECT_NEAR(glm::distance(Confetti().GetBursts().back().GetDirection(), glm::vec3(0.0f, 0.0f, -1.0f)), 0.0f,
              1e-6f);
  Confetti().SetEmitter(nullptr);
  EXPECT_EQ(Frame(), 0u);
}

}  // namespace
