/*
 * Drives MultiplayerClient's setters against a WorldState and checks which of two roads each call
 * takes. In a session state a setter queues a serialised record, a four-byte type followed by its
 * payload, and leaves the world state alone; when disconnected or paused, most setters write the
 * value straight into the world state and queue nothing. A playing narration blocks the setters,
 * with a few exceptions that are tested separately. State, user id and narration flag persist in
 * the client between calls, so tests clear the queue or reset the world before they count or
 * compare. The last test ties the roads together by replaying queued records into a second world
 * state and comparing it with a local write.
 */
#include "multiplayer/multiplayerclient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <map>
#include <vector>

#include <glm/mat4x4.hpp>

#include "foundation/annotationrecords/annotationrecords.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"

namespace {

// A new client starts disconnected with user id -1 and no occupied slots, so this covers the local
// road before any SetState call.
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

  // Slot 7 is filled first to show that the local write replaces the whole list: afterwards only
  // slot 0 holds text, and the "p:" in slot 7 is gone.
  world.SetUserGeometry(7, "p:");
  client.UpdateUserGeometry("l:");
  std::vector<std::string> expected(32);
  expected[0] = "l:";
  EXPECT_EQ(world.GetUserGeometry(), expected);

  // While a narration plays neither setter touches the state outside a session.
  client.SetIsNarrationPlaying(true);
  // Both calls use values that differ from the stored 5 and "l:", so a write that slipped through
  // would show in the checks below.
  client.UpdateShaderVariant(9);
  client.UpdateUserGeometry("p:");
  EXPECT_EQ(world.Read<int32_t>(StateSync::WorldState::SHADER_VARIANT), 5);
  EXPECT_EQ(world.GetUserGeometry()[0], "l:");
}

// Runs without a session, so each setter must land at its own offset in the fixed block. The user
// id is still -1 here, and the head transform then goes to slot 0.
TEST(MultiplayerClient, PlacementsHeadAndRoomGoToTheirFields) {
  using StateSync::WorldState;
  WorldState world;
  world.Reset();
  MultiplayerClient client(&world);
  const glm::mat4 m(2.0f);
  // Pointers to member functions let one loop call setters that share a signature; each row pairs
  // a setter with the offset where its matrix must appear.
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
    // The offset is added to the failure message because it is what tells the rows apart.
    EXPECT_EQ(world.Read<glm::mat4>(c.offset), m) << c.offset;
  }
  client.UpdateIsRoomOn(0);
  EXPECT_EQ(world.Read<uint8_t>(WorldState::IS_ROOM_ON), 0);
  // Nothing else moved: the head went to slot 0 only.
  EXPECT_EQ(world.Read<glm::mat4>(WorldState::HEAD_TRANSFORM + 64), glm::mat4(0.0f));
  client.SetIsNarrationPlaying(true);
  // Asks for 1 while the field holds 0, so an ignored call can be told from a performed one.
  client.UpdateIsRoomOn(1);
  EXPECT_EQ(world.Read<uint8_t>(WorldState::IS_ROOM_ON), 0);
}

// Without Reset the world state has no fixed block. A setter must then return without creating
// one, and a client built on a null world state must accept calls as well.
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

namespace {

// The annotation setters: queued records in the session states, the world
// state when disconnected or paused, nothing while a narration plays.
TEST(MultiplayerClient, AnnotationSettersQueueInSessionsAndWriteLocallyOtherwise) {
  using StateSync::LargeRecordStore;
  using StateSync::WorldState;
  WorldState world;
  world.Reset();
  MultiplayerClient client(&world);
  // One point: position (1, 2, 3), then 4, then the unique id 5 that is read back further down. It
  // takes 20 bytes when packed.
  const std::vector<Annotation::ColorPoint> points{{{1, 2, 3}, 4, 5}};
  Annotation::Arrow arrow;
  arrow.id = 3;
  Annotation::Box box;
  box.id = 4;

  // Recording, the large records go straight into the recording as chunks
  // of their own; the small ones wait in the pending datagram.
  {
    // The raw pointer is kept beside the handle so that the size can be read while the recorder is
    // still in scope.
    auto* file = new MemoryFileAppenable();
    MultiplayerClient recorder(&world);
    recorder.Record(QX::FileHandle(file, std::string()));
    recorder.UpdateCountingPoints(points);
    recorder.UpdateCountingPointColorMap({{2, 1}});
    recorder.UpdateCountingPointUniqueID(6);
    recorder.UpdateArrowDecorations({arrow});
    recorder.UpdateBoxDecorations({box});
    // The two waiting records are the colour map and the unique id; points, arrows and boxes have
    // already gone to the file.
    ASSERT_EQ(recorder.GetQueuedRecords().size(), 2u);
    // Three chunks with 12 bytes of overhead each, plus records made of type, count and one
    // element: 36 + 28 + 96 + 80 = 240 bytes.
    EXPECT_EQ(file->GetSize(), 3 * 12u + (4 + 4 + 20) + (4 + 4 + 88) + (4 + 4 + 72));
  }

  for (auto state : {MultiplayerClient::Initialised, MultiplayerClient::Connected}) {
    // The client is shared by both passes, so the first pass's five records must go before the
    // second is counted.
    client.ClearQueuedRecords();
    client.SetState(state);
    client.UpdateCountingPoints(points);
    client.UpdateCountingPointColorMap({{2, 1}});
    client.UpdateCountingPointUniqueID(6);
    client.UpdateArrowDecorations({arrow});
    client.UpdateBoxDecorations({box});
    const std::vector<std::string>& queued = client.GetQueuedRecords();
    ASSERT_EQ(queued.size(), 5u) << state;
    // Expected types and sizes in call order. A list record is type, count and elements, so the
    // map with one pair takes 4 + 4 + 8 = 16 bytes; the unique id has no count and takes 4 + 4 =
    // 8.
    const struct {
      uint32_t type;
      size_t bytes;
    } want[] = {{506, 4 + 4 + 20}, {507, 4 + 4 + 8}, {214, 4 + 4}, {508, 4 + 4 + 88}, {509, 4 + 4 + 72}};
    for (size_t i = 0; i < 5; ++i) {
      uint32_t type = 0;
      // The type is copied out with memcpy because the string's bytes carry no alignment guarantee
      // for a uint32_t.
      std::memcpy(&type, queued[i].data(), 4);
      EXPECT_EQ(type, want[i].type);
      EXPECT_EQ(queued[i].size(), want[i].bytes) << want[i].type;
    }
    // Skips type and count to reach the position. The length 12 is passed explicitly because the
    // literal contains zero bytes, at which the plain constructor would stop.
    EXPECT_EQ(queued[0].substr(8, 12), std::string("\0\0\x80?\0\0\0@\0\0@@", 12));  // 1, 2, 3 as f32
  }
  // Initialised keeps the pending datagram at the tick: its records leave
  // with the first tick after joining.
  client.SetState(MultiplayerClient::Initialised);
  client.ClearQueuedRecords();
  // Two small records are enough here: if the tick sent or dropped the pending datagram, the count
  // after Update would no longer be 2.
  client.UpdateCountingPointUniqueID(6);
  client.UpdateCountingPointColorMap({{2, 1}});
  client.Update(0.016f);
  EXPECT_EQ(client.GetQueuedRecords().size(), 2u);
  client.ClearQueuedRecords();
  // Four bytes are the count of an empty list, so none of the session calls above reached the
  // store. One stored point would make it 24.
  EXPECT_EQ(world.GetLargeRecordStore().GetSectionSize(LargeRecordStore::COUNTING_POINTS), 4u);

  for (auto state : {MultiplayerClient::Disconnected, MultiplayerClient::Paused}) {
    client.SetState(state);
    // Each pass starts from a reset world; otherwise the paused pass could succeed on values left
    // by the disconnected one.
    world.Reset();
    client.UpdateCountingPoints(points);
    client.UpdateCountingPointColorMap({{2, 1}});
    client.UpdateCountingPointUniqueID(6);
    // Two arrows show that the size grows per element: 4 + 2 * 88 = 180 bytes.
    client.UpdateArrowDecorations({arrow, arrow});
    client.UpdateBoxDecorations({box});
    EXPECT_TRUE(client.GetQueuedRecords().empty());
    std::vector<Annotation::ColorPoint> shared;
    world.GetLargeRecordStore().ReadPacked(LargeRecordStore::COUNTING_POINTS, shared);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].uniqueID, 5);
    std::map<int, int> counts;
    world.GetLargeRecordStore().Read(LargeRecordStore::COUNTING_POINT_COLOR_MAP, counts);
    EXPECT_EQ(counts, (std::map<int, int>{{2, 1}}));
    EXPECT_EQ(world.Read<int32_t>(WorldState::COUNTING_POINT_UNIQUE_ID), 6);
    EXPECT_EQ(world.GetLargeRecordStore().GetSectionSize(LargeRecordStore::ARROW_DECORATIONS), 4u + 2 * 88u);
    EXPECT_EQ(world.GetLargeRecordStore().GetSectionSize(LargeRecordStore::BOX_DECORATIONS), 4u + 72u);
    // A local write must not mark the world state as dirty.
    EXPECT_FALSE(world.IsDirty());
  }

  // The client is still paused from the last pass, a state in which these calls wrote a moment
  // ago, so the flag alone makes the difference.
  client.SetIsNarrationPlaying(true);
  client.UpdateCountingPointUniqueID(9);
  // An empty list would shrink the section to 4 bytes; 24, the count plus one 20-byte point,
  // proves that the call was ignored.
  client.UpdateCountingPoints({});
  EXPECT_EQ(world.Read<int32_t>(WorldState::COUNTING_POINT_UNIQUE_ID), 6);
  EXPECT_EQ(world.GetLargeRecordStore().GetSectionSize(LargeRecordStore::COUNTING_POINTS), 24u);
  // The flag also holds in a session: these annotation records are not queued even when connected,
  // unlike the confetti, party and avatar records tested below.
  client.SetState(MultiplayerClient::Connected);
  client.UpdateCountingPointUniqueID(9);
  EXPECT_TRUE(client.GetQueuedRecords().empty());
}

}  // namespace

namespace {

// Cut planes: a session always gets ten; alone, the field takes at most ten.
TEST(MultiplayerClient, CutPlanesAreTenInASessionAndNeverWritePastTheField) {
  StateSync::WorldState world;
  world.Reset();
  MultiplayerClient client(&world);
  // The start of the head field serves as a marker: it must read the same after twelve planes are
  // offered to a field of ten.
  const glm::vec4 head = world.Read<glm::vec4>(StateSync::WorldState::HEAD_TRANSFORM);
  std::vector<glm::vec4> planes(12, glm::vec4(1, 2, 3, 4));
  client.UpdateCutplanes(planes);
  // Index 9 is the last plane that fits, at byte 9 * 16 = 144 of the field.
  EXPECT_EQ(world.Read<glm::vec4>(StateSync::WorldState::CUTPLANES + 9 * 16), glm::vec4(1, 2, 3, 4));
  EXPECT_EQ(world.Read<glm::vec4>(StateSync::WorldState::HEAD_TRANSFORM), head);

  client.SetState(MultiplayerClient::Connected);
  std::vector<glm::vec4> three(3, glm::vec4(5.0f));
  client.UpdateCutplanes(three);
  // In a session the setter takes the vector by reference and resizes it, so the caller's own
  // three planes have become ten. Callers must pass a vector they can let change.
  EXPECT_EQ(three.size(), 10u);
  ASSERT_EQ(client.GetQueuedRecords().size(), 1u);
  const std::string& record = client.GetQueuedRecords()[0];
  ASSERT_EQ(record.size(), 4u + 4u + 10u * 16u);
  int32_t type = 0, count = 0;
  std::memcpy(&type, record.data(), 4);
  std::memcpy(&count, record.data() + 4, 4);
  EXPECT_EQ(type, 203);
  EXPECT_EQ(count, 10);
  // Starts at one so that the zeros compared below must come from the record. Plane 9 begins at
  // byte 8 + 9 * 16 = 152 and is padding, since only three planes were given.
  glm::vec4 last(1.0f);
  std::memcpy(&last, record.data() + 8 + 9 * 16, 16);
  EXPECT_EQ(last, glm::vec4(0.0f));
}

// User id 6 is set so that records naming the sender can be told from those that name slot 0.
TEST(MultiplayerClient, ConfettiPartyAndAvatarRecords) {
  using StateSync::WorldState;
  WorldState world;
  world.Reset();
  MultiplayerClient client(&world);
  client.SetUserId(6);
  // Reads the first two words of a record. The slot stays -1 if the record is too short to hold
  // one, which avoids reading past its end.
  auto head = [](const std::string& record) {
    uint32_t type = 0;
    int32_t slot = -1;
    std::memcpy(&type, record.data(), 4);
    if (record.size() >= 8) std::memcpy(&slot, record.data() + 4, 4);
    return std::make_pair(type, slot);
  };

  client.SetState(MultiplayerClient::Connected);
  client.UpdateConfetti({2.5, true});
  client.UpdatePartyMode(9.0);
  client.UpdateUserAvatarInfo("https://a.example/me.glb", 7, false);
  client.UpdateUserAvatarInfo("", 0, true);
  const std::vector<std::string>& queued = client.GetQueuedRecords();
  // Confetti and party mode queue one record each, and each avatar call queues two, the URL and
  // the version: 1 + 1 + 2 + 2 = 6.
  ASSERT_EQ(queued.size(), 6u);
  EXPECT_EQ(head(queued[0]), std::make_pair(223u, 6));
  EXPECT_EQ(queued[0].size(), 4u + 4 + 8 + 1);
  double timestamp = 0;
  std::memcpy(&timestamp, queued[0].data() + 8, 8);
  EXPECT_EQ(timestamp, 2.5);
  // Byte 16 is the flag, after the type (4), the slot (4) and the timestamp (8).
  EXPECT_EQ(queued[0][16], 1);
  // Party mode carries no slot, only the type and a double.
  EXPECT_EQ(queued[1].size(), 4u + 8);
  EXPECT_EQ(head(queued[2]), std::make_pair(525u, 6));
  // The URL text begins at byte 12, after the type, the slot and four more bytes.
  EXPECT_EQ(queued[2].substr(12), "https://a.example/me.glb");
  EXPECT_EQ(head(queued[3]), std::make_pair(253u, 6));
  EXPECT_EQ(queued[3].size(), 4u + 4 + 1);
  EXPECT_EQ(queued[3][8], 7);
  // With true as the last argument both avatar records name slot 0, although the client's user id
  // is 6.
  EXPECT_EQ(head(queued[4]), std::make_pair(525u, 0));
  EXPECT_EQ(head(queued[5]), std::make_pair(253u, 0));
  EXPECT_TRUE(world.GetUserAvatarURLs()[6].empty());

  // Alone: confetti and party go into the world state (confetti as slot 0),
  // the avatar info nowhere.
  client.ClearQueuedRecords();
  client.SetState(MultiplayerClient::Disconnected);
  client.UpdateConfetti({4.0, true});
  client.UpdatePartyMode(11.0);
  client.UpdateUserAvatarInfo("https://a.example/me.glb", 7, false);
  EXPECT_TRUE(client.GetQueuedRecords().empty());
  // The user id is still 6, yet the disconnected write lands at the start of the buffer, which is
  // slot 0: the timestamp in bytes 0 to 7 and the flag in byte 8.
  EXPECT_EQ(world.Read<double>(WorldState::CONFETTI_BUFFER), 4.0);
  EXPECT_EQ(world.Read<uint8_t>(WorldState::CONFETTI_BUFFER + 8), 1);
  EXPECT_EQ(world.Read<double>(WorldState::PARTY_MODE), 11.0);
  EXPECT_EQ(world.GetUserAvatarVersion(6), 0);

  // While a narration plays only connected or paused clients send them.
  client.SetIsNarrationPlaying(true);
  for (auto [state, sends] : {std::make_pair(MultiplayerClient::Recording, false),
                              std::make_pair(MultiplayerClient::Initialised, false),
                              std::make_pair(MultiplayerClient::Connected, true)}) {
    client.ClearQueuedRecords();
    client.SetState(state);
    client.UpdateConfetti({1.0, false});
    client.UpdatePartyMode(1.0);
    client.UpdateUserAvatarInfo("https://a.example/me.glb", 1, false);
    // Four is one confetti, one party and two avatar records. Recording and initialised clients
    // stay silent although they queue other records when no narration plays.
    EXPECT_EQ(client.GetQueuedRecords().size(), sends ? 4u : 0u) << state;
  }
}

// Versions take one byte per slot. The value 200 shows that they are read as unsigned, and slots
// outside 0 to 31 give 0 instead of reading neighbouring bytes.
TEST(WorldState, AvatarVersionsAndUrlsPerSlot) {
  StateSync::WorldState world;
  world.Reset();
  world.Write<uint8_t>(StateSync::WorldState::USER_AVATAR_VERSIONS + 31, 200);
  EXPECT_EQ(world.GetUserAvatarVersion(31), 200);
  EXPECT_EQ(world.GetUserAvatarVersion(32), 0);
  EXPECT_EQ(world.GetUserAvatarVersion(-1), 0);
  EXPECT_EQ(world.GetUserAvatarURLs(), std::vector<std::string>(32));
  // A peer's list of another length still gives one entry per slot.
  world.GetLargeRecordStore().Write(StateSync::LargeRecordStore::USER_AVATAR_URLS,
                                    std::vector<std::string>{"https://a.example/x.glb"});
  const std::vector<std::string> urls = world.GetUserAvatarURLs();
  // The stored list has one entry, so the other 31 have to be filled in with empty strings;
  // callers may index by slot whatever length arrived.
  ASSERT_EQ(urls.size(), 32u);
  EXPECT_EQ(urls[0], "https://a.example/x.glb");
  EXPECT_FALSE(world.IsActive());
}

}  // namespace

namespace {

// The room and mesh-cut setters: one small record each in a session, the
// world state's field alone, nothing while a narration plays.
TEST(MultiplayerClient, RoomSettersQueueTheirRecordOrWriteTheirField) {
  using StateSync::WorldState;
  WorldState world;
  world.Reset();
  MultiplayerClient client(&world);
  const struct {
    // The closures capture the client by reference, so every row acts on the same client in
    // whatever state the loop has just set.
    std::function<void()> set;
    uint32_t type;
    size_t offset;
    // The bytes serve twice, as the record's payload and as the field's content. For example, -9
    // is 0xFFFFFFF7 and is stored as f7 ff ff ff, and 0.5f is 0x3F000000, whose last byte prints
    // as '?'. Payloads with zero bytes are built with an explicit length.
    std::string payload;  // little-endian bytes
  } cases[] = {
      {[&] { client.UpdateSkyboxID(-9); }, 225, WorldState::SKYBOX_ID, std::string("\xf7\xff\xff\xff", 4)},
      {[&] { client.UpdateRoomBrightnessValue(0.5f); }, 235, WorldState::ROOM_BRIGHTNESS, std::string("\0\0\0?", 4)},
      {[&] { client.UpdateAutoBrightness(false); }, 236, WorldState::USE_AUTO_BRIGHTNESS, std::string(1, '\0')},
      {[&] { client.UpdateCutMeshes(true); }, 242, WorldState::CUT_MESHES, "\x01"},
      {[&] { client.UpdateMeshCutDistance(2.0f); }, 243, WorldState::MESH_CUT_DISTANCE, std::string("\0\0\0@", 4)},
      {[&] { client.UpdateConferenceTableID(3); }, 251, WorldState::FURNITURE_SETTING_ID, "\x03"},
      {[&] { client.UpdateChairCount(12); }, 252, WorldState::CHAIR_COUNT, "\x0c"},
      {[&] { client.UpdateIsMirrorModeEnabled(true); }, 262, WorldState::IS_MIRROR_MODE_ENABLED, "\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Reads as many raw bytes at the offset as the payload has, so one comparison serves integers,
    // floats and flags.
    auto field = [&] {
      return std::string(reinterpret_cast<const char*>(world.GetFixedBlock()) + c.offset, c.payload.size());
    };
    const std::string before = field();
    // Guards the row itself: if the reset value already equalled the payload, the final check
    // would pass without any write. A new row needs a value that differs from the default.
    ASSERT_NE(before, c.payload);
    client.SetState(MultiplayerClient::Connected);
    client.ClearQueuedRecords();
    c.set();
    ASSERT_EQ(client.GetQueuedRecords().size(), 1u);
    // Builds the whole expected record from the type's four bytes and the payload, so an extra or
    // missing byte fails too.
    std::string expected(4, '\0');
    std::memcpy(expected.data(), &c.type, 4);
    EXPECT_EQ(client.GetQueuedRecords()[0], expected + c.payload);
    EXPECT_EQ(field(), before);

    client.SetState(MultiplayerClient::Disconnected);
    // The blocked call comes before the permitted one, because the field must still hold its old
    // value for the check. The flag is cleared again before the next row, which needs it off to
    // queue a record.
    client.SetIsNarrationPlaying(true);
    c.set();
    EXPECT_EQ(field(), before);
    client.SetIsNarrationPlaying(false);
    c.set();
    EXPECT_EQ(field(), c.payload);
  }
}

}  // namespace

// The flags for open menus have no local road: outside a session the call leaves the field at 0.
// The selections do, and are stored per slot and per hand.
TEST(MultiplayerClient, RadialMenuRecordsQueueInSessionsAndOnlyTheSelectionWritesLocally) {
  StateSync::WorldState world;
  world.Reset();
  MultiplayerClient client(&world);
  client.UpdateAreRightRadialMenusOpen(true);
  client.UpdateLeftRadialSelection(3);  // outside a session: slot 0
  EXPECT_TRUE(client.GetQueuedRecords().empty());
  EXPECT_EQ(world.GetRadialSelection(0, false), 3);
  EXPECT_EQ(world.Read<uint32_t>(StateSync::WorldState::ARE_RIGHT_RADIAL_MENUS_OPEN), 0u);

  client.SetUserId(6);
  // A paused client still writes to the slot of its own user id, here 6, while the call above
  // without a user id went to slot 0.
  client.SetState(MultiplayerClient::Paused);
  client.UpdateRightRadialSelection(2);
  EXPECT_EQ(world.GetRadialSelection(6, true), 2);

  client.SetState(MultiplayerClient::Connected);
  client.UpdateAreLeftRadialMenusOpen(true);
  client.UpdateAreRightRadialMenusOpen(false);
  client.UpdateLeftRadialSelection(4);
  client.UpdateRightRadialSelection(5);
  ASSERT_EQ(client.GetQueuedRecords().size(), 4u);
  // The left selection of slot 6 was never written locally, so it would read 4 if the connected
  // call had touched the world state.
  EXPECT_EQ(world.GetRadialSelection(6, false), 0);  // a session's records do not write locally
}

// The image shown on the room's screen: record 700 in a session (its bytes
// left out while recording), the world state's supplemental image alone,
// nothing while a narration plays.
TEST(MultiplayerClient, SupplementalImageGoesToTheSessionOrTheWorldState) {
  StateSync::WorldState world;
  world.Reset();
  EXPECT_EQ(world.GetSupplementalImageName(), "");
  EXPECT_FALSE(world.GetSupplementalImage().Valid());
  MultiplayerClient client(&world);
  auto* file = new MemoryFileAppenable();
  QX::FileHandle image(file, std::string());
  // The one handle is passed in every case below, so the setter must work wherever an earlier case
  // left it.
  image.Write("PNGBYTES", 8);
  struct Case {
    MultiplayerClient::State state;
    bool narration;
    // Layout after the type: a four-byte name length, the name, an eight-byte image size and the
    // image bytes.
    std::string record;  // after the type; empty: none queued
    const char* local;   // the world state's name afterwards
  };
  // The length prefix 0x0b is 11, the number of characters in "TVImage.png". While recording, the
  // size that follows is 0 and no image bytes come after it.
  const std::string name = std::string("\x0b\0\0\0", 4) + "TVImage.png";
  const Case cases[] = {
      {MultiplayerClient::Connected, false, name + std::string("\x08\0\0\0\0\0\0\0", 8) + "PNGBYTES", ""},
      {MultiplayerClient::Recording, false, name + std::string(8, '\0'), ""},
      {MultiplayerClient::Connected, true, "", ""},
      {MultiplayerClient::Disconnected, true, "", ""},
      {MultiplayerClient::Paused, false, "", "TVImage.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << " narration " << c.narration);
    // Clears the image as well as the fixed block, so a name seen at the end of a case was set by
    // that case.
    world.Reset();
    client.ClearQueuedRecords();
    client.SetState(c.state);
    client.SetIsNarrationPlaying(c.narration);
    client.UpdateSupplementalImage("TVImage.png", image);
    if (c.record.empty()) {
      EXPECT_TRUE(client.GetQueuedRecords().empty());
    } else {
      ASSERT_EQ(client.GetQueuedRecords().size(), 1u);
      const std::string& queued = client.GetQueuedRecords()[0];
      uint32_t type = 0;
      std::memcpy(&type, queued.data(), 4);
      EXPECT_EQ(type, 700u);
      EXPECT_EQ(queued.substr(4), c.record);
    }
    EXPECT_EQ(world.GetSupplementalImageName(), c.local);
    // The first character of an empty name is the terminating zero, so the expected size is 0
    // there and the image's 8 bytes otherwise.
    EXPECT_EQ(world.GetSupplementalImage().GetSize(), *c.local ? 8u : 0u);
  }
}

namespace {

// The fixed-block setters that have both roads: the records they queue in a
// session, applied by their processors to a reset world state, leave the
// block that the same setter's local write leaves alone (the same user, slot
// 0, both ways).
TEST(MultiplayerClient, FixedBlockSettersWriteAloneWhatTheirRecordsWriteInASession) {
  using StateSync::WorldState;
  // The sixteen elements of each matrix differ (1.5 to 16.5 in m, 0 to -30 in n), so a transposed
  // matrix or swapped handles would change the block.
  glm::mat4 m(0.0f), n(0.0f);
  for (int i = 0; i < 16; ++i) {
    m[i / 4][i % 4] = 1.5f + static_cast<float>(i);
    n[i / 4][i % 4] = -2.0f * static_cast<float>(i);
  }
  using C = MultiplayerClient;
  const struct {
    const char* name;
    std::function<void(C&)> set;
  } setters[] = {
      {"CountingPointUniqueID", [](C& c) { c.UpdateCountingPointUniqueID(77); }},
      {"ROI", [](C& c) { c.UpdateROI({{1, 2, 3}, {4, 5, 6}}, true, true); }},
      {"Confetti", [](C& c) { c.UpdateConfetti({3.5, true}); }},
      {"PartyMode", [](C& c) { c.UpdatePartyMode(12.25); }},
      {"ShaderVariant", [](C& c) { c.UpdateShaderVariant(5); }},
      {"AttachedShaderVariant", [](C& c) { c.UpdateAttachedShaderVariant(6); }},
      {"ShaderRenderID", [](C& c) { c.UpdateShaderRenderID(7); }},
      {"AttachedShaderRenderID", [](C& c) { c.UpdateAttachedShaderRenderID(8); }},
      {"ColorMatrix", [](C& c) { c.UpdateColorMatrix({1, 2, 3, 4}); }},
      {"AttachedColorMatrix", [](C& c) { c.UpdateAttachedColorMatrix({5, 6, 7, 8}); }},
      {"ColorPalette", [](C& c) { c.UpdateColorPalette(9); }},
      {"AttachedColorPalette", [](C& c) { c.UpdateAttachedColorPalette(10); }},
      {"Cutplanes3",
       [](C& c) {
         // The setter needs a named vector because it may resize it. Three planes test the
         // padding: the local write must leave the same ten planes as the padded record.
         std::vector<glm::vec4> planes(3, glm::vec4(1, 2, 3, 4));
         c.UpdateCutplanes(planes);
       }},
      {"Cutplanes12",
       [](C& c) {
         std::vector<glm::vec4> planes;
         // The first component numbers the planes, so the two roads must agree on which ten of the
         // twelve they keep.
         for (int i = 0; i < 12; ++i) planes.emplace_back(float(i), 1, 2, 3);
         c.UpdateCutplanes(planes);
       }},
      {"SurfaceGlobalOpacity", [](C& c) { c.UpdateSurfaceGlobalOpacity(0.5f); }},
      {"TimepointID", [](C& c) { c.UpdateTimepointID(11); }},
      {"AttachedTimepointID", [](C& c) { c.UpdateAttachedTimepointID(12); }},
      {"IsMoviePlaying", [](C& c) { c.UpdateIsMoviePlaying(true); }},
      {"IsAttachedMoviePlaying", [](C& c) { c.UpdateIsAttachedMoviePlaying(true); }},
      {"FrameHz", [](C& c) { c.UpdateFrameHz(3); }},
      {"AttachedFrameHz", [](C& c) { c.UpdateAttachedFrameHz(4); }},
      {"RayCasterTransform", [&](C& c) { c.UpdateRayCasterTransform(m); }},
      {"IsRayCasterSaved", [](C& c) { c.UpdateIsRayCasterSaved(true); }},
      {"MultiTrackingHash", [](C& c) { c.UpdateMultiTrackingHash(std::string(70, 'd')); }},
      {"MVDSource", [](C& c) { c.UpdateMVDSource(2); }},
      {"MVDAxisIndex", [](C& c) { c.UpdateMVDAxisIndex({1, 0, 2, 3}); }},
      {"MVDTransform", [&](C& c) { c.UpdateMVDTransform(m); }},
      {"SkyboxID", [](C& c) { c.UpdateSkyboxID(9); }},
      {"RoomBrightness", [](C& c) { c.UpdateRoomBrightnessValue(0.75f); }},
      {"AutoBrightness", [](C& c) { c.UpdateAutoBrightness(false); }},
      {"ConferenceTableID", [](C& c) { c.UpdateConferenceTableID(2); }},
      {"ChairCount", [](C& c) { c.UpdateChairCount(12); }},
      {"IsMirrorModeEnabled", [](C& c) { c.UpdateIsMirrorModeEnabled(true); }},
      {"SpinData", [](C& c) { c.UpdateSpinData(true); }},
      {"CutMeshes", [](C& c) { c.UpdateCutMeshes(true); }},
      {"MeshCutDistance", [](C& c) { c.UpdateMeshCutDistance(1.5f); }},
      {"HandleTransforms", [&](C& c) { c.UpdateHandleTransforms(m, n); }},
      {"HardwareType", [](C& c) { c.UpdateHardwareType(3); }},
      {"LeftRadialSelection", [](C& c) { c.UpdateLeftRadialSelection(4); }},
      {"RightRadialSelection", [](C& c) { c.UpdateRightRadialSelection(5); }},
      {"CutplaneAngleOffset", [](C& c) { c.UpdateCutplaneAngleOffset(30.0f); }},
  };
  // Copies the whole fixed block, so a write to a wrong neighbouring field is caught as well as a
  // missing one.
  auto block = [](const WorldState& w) {
    return std::string(reinterpret_cast<const char*>(w.GetFixedBlock()), WorldState::kFixedBlockSize);
  };
  for (const auto& setter : setters) {
    SCOPED_TRACE(setter.name);
    WorldState reset;
    reset.Reset();

    WorldState own;
    own.Reset();
    MultiplayerClient session(&own);
    // User 0 is chosen because a disconnected client writes per-user values to slot 0; another id
    // would put the two blocks' values in different slots.
    session.SetUserId(0);
    session.SetState(MultiplayerClient::Connected);
    setter.set(session);
    EXPECT_EQ(block(own), block(reset));  // in a session only the records go
    ASSERT_FALSE(session.GetQueuedRecords().empty());
    WorldState peer;
    peer.Reset();
    // Applies the records in queue order to a second world state, as a receiver would, since one
    // setter may queue several.
    for (const std::string& record : session.GetQueuedRecords()) {
      uint32_t type = 0;
      std::memcpy(&type, record.data(), 4);
      // Keeps the table to records of the fixed block. The list records seen earlier have types
      // from 506 up and go to the large record store, which this comparison does not cover.
      EXPECT_GE(type, 201u);
      EXPECT_LE(type, 265u);
      QX::FileHandle file(new QX::MemoryFile(record.data(), record.size()));
      ASSERT_TRUE(StateProcessorRegister::ProcessState(&peer, file, false));
      // The processor must consume the record to its last byte; otherwise a record following in
      // the same stream would be read from the wrong position.
      EXPECT_EQ(file.Tell(), record.size());
    }
    // Ensures that the setter's value differs from the default, without which two untouched blocks
    // would compare equal and prove nothing.
    EXPECT_NE(block(peer), block(reset));

    for (auto alone : {MultiplayerClient::Disconnected, MultiplayerClient::Paused}) {
      // A fresh world and client for each state, so neither pass can borrow the other's writes.
      WorldState local;
      local.Reset();
      MultiplayerClient client(&local);
      client.SetUserId(0);
      client.SetState(alone);
      setter.set(client);
      EXPECT_TRUE(client.GetQueuedRecords().empty());
      // Compared inside EXPECT_TRUE so that a mismatch reports the state and the setter's name but
      // does not print two binary blocks.
      EXPECT_TRUE(block(local) == block(peer)) << alone;
      EXPECT_FALSE(local.IsDirty());
    }
  }
}

}  // namespace
