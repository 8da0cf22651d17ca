// Free-hand drawings: the stored record (read back by the plyvel/struct
// oracle), undo and redo, the brush colours, the nodes shared with a session
// and rebuilt from the world state, the frame's brush geometry, and strokes
// drawn through the brush program on the headless context.
#include "foundation/drawingmanager/drawingmanager.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/annotationrecords/annotationfixture.h"
#include "narration/narrationplayer.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxframestatistics.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "statesync/drawingpointsprocessor.h"
#include "support/glcontext.h"
#include "support/glscene.h"
#include "support/logcapture.h"

namespace {

using Node = DrawingManager::DrawingNode;
using Stroke = DrawingManager::Stroke;

// The defaults make an ordinary drawn point. In the tests below action 1 adds a point, 2 erases
// and 3 clears a slot. Colour components are floats in the range 0 to 255.
Node MakeNode(glm::vec3 position, uint16_t strokeId, int action = 1, glm::vec3 color = glm::vec3(255, 0, 15),
              float width = 0.5f, int brushMode = 1) {
  Node n;
  n.position = position;
  n.normal = glm::vec3(0, 0, 1);
  n.color = color;
  n.width = width;
  n.strokeId = strokeId;
  n.action = action;
  n.brushMode = brushMode;
  return n;
}

// A stroke of points along x at height id (so strokes tell apart by their y).
Stroke MakeStroke(int id, int points = 2) {
  Stroke s;
  // Neighbouring points are 1 apart in x, which the expected positions and erase distances build
  // on.
  for (int i = 0; i < points; ++i) s.push_back(MakeNode(glm::vec3(float(i), float(id), 0), uint16_t(id)));
  return s;
}

// Names each stroke by its first node, so a list must not contain an empty stroke: front() on one
// is undefined.
std::vector<int> Ids(const DrawingManager::StrokeList& list) {
  std::vector<int> ids;
  for (const Stroke& s : list) ids.push_back(s.front().strokeId);
  return ids;
}

// Builds the shared form of a node: slot 4 bytes, three vectors of 12, width 4, stroke id 2,
// action and brush mode 4 each, 54 bytes in all. The fields are appended one by one because
// copying the whole struct could bring in padding after the 2-byte stroke id.
std::string Payload(int32_t slot, const Node& node) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &slot, 4);
  auto put = [&bytes](const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); };
  put(&node.position, 12);
  put(&node.normal, 12);
  put(&node.color, 12);
  put(&node.width, 4);
  put(&node.strokeId, 2);
  put(&node.action, 4);
  put(&node.brushMode, 4);
  return bytes;
}

// A project (its parts need the GL context) as the session's current one,
// with the shipped shaders.
class DrawingTest : public vxtest::AnnotationTest {
 protected:
  void SetUp() override {
    AnnotationTest::SetUp();
    std::string why;
    // GTEST_SKIP returns from this function, so m_project stays null in a skipped test. A derived
    // SetUp still goes on after the call and has to ask IsSkipped() itself.
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    QX::FileSystem::ResetResources();
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
    // Empties the queue of GL errors left in the shared context, so that a later glGetError
    // reports what happened since.
    while (glGetError() != GL_NO_ERROR) {
    }
    m_project = new VoxelProject(m_core.get());
    m_project->Init();
    m_core->SetProject(m_project);
  }
  void TearDown() override {
    // m_core is checked because the base SetUp may have ended before creating it.
    if (m_core) m_core->SetProject(nullptr);
    AnnotationTest::TearDown();
  }
  // Injects the store on the first call only. Injecting again would reload the strokes and forget
  // what undo and redo can bring back, so repeated calls inside a test must leave the manager
  // alone.
  DrawingManager& Manager() {
    DrawingManager& manager = *m_project->GetDrawingManager();
    if (!m_injected) manager.InjectDB(m_db);
    m_injected = true;
    return manager;
  }
  // The record's strokes as stroke ids (null when absent), read by the oracle.
  Json::Value Stored() {
    // The oracle is another process and LevelDB allows one at a time, so the store is closed
    // around the run. Reopening renews m_db, which is why it is injected here directly, past the
    // m_injected flag. The manager's strokes are therefore reloaded from the record, and its undo
    // state is gone after each call.
    Close();
    const vxtest::ProcessResult result = vxtest::RunOracle("drawing_records.py", {"dump", m_dbPath, "default"});
    EXPECT_ORACLE_OK(result);
    Reopen();
    m_project->GetDrawingManager()->InjectDB(m_db);
    return Parse(result.output);
  }
  static std::vector<int> StoredIds(const Json::Value& strokes) {
    std::vector<int> ids;
    // Reads the first node of each stroke. A node's values are position 0 to 2, normal 3 to 5,
    // colour 6 to 8, width 9, stroke id 10, action 11 and brush mode 12. An absent record is null
    // and gives an empty list.
    for (const Json::Value& s : strokes) ids.push_back(s[0][10].asInt());
    return ids;
  }

  VoxelProject* m_project = nullptr;
  bool m_injected = false;
};

TEST_F(DrawingTest, RecordKeepsLocalStrokesInProjectUnits) {
  // With no stroke added yet there is no record at all, rather than an empty one.
  EXPECT_TRUE(Stored().isNull());
  EXPECT_TRUE(Manager().GetStrokes().empty());

  // Positions are stored as they are, whatever the voxel size, also in demo mode.
  m_db.PutVec3("voxelSize", glm::vec3(2.0f, 3.0f, 4.0f));
  // The variable is shared by the whole process, so it is set back after the two strokes;
  // otherwise tests running later would see demo mode.
  ConfigManager::SetVariable("demoMode", true);
  Stroke first = MakeStroke(1, 3);
  first[2].position = glm::vec3(1.5f, -2.25f, 7.0f);
  first[2].width = 0.125f;
  Manager().AddStroke(first);
  Manager().AddStroke(MakeStroke(2, 1));
  ConfigManager::SetVariable("demoMode", false);

  const Json::Value strokes = Stored();
  ASSERT_EQ(strokes.size(), 2u);
  ASSERT_EQ(strokes[0].size(), 3u);
  EXPECT_EQ(strokes[1].size(), 1u);
  // The third node of the first stroke in record order. The position is the one given, not divided
  // by the voxel size (2, 3, 4), and the last three values are stroke id, action and brush mode.
  const double expected[] = {1.5, -2.25, 7, 0, 0, 1, 255, 0, 15, 0.125, 1, 1, 1};
  for (int i = 0; i < 13; ++i) EXPECT_DOUBLE_EQ(strokes[0][2][i].asDouble(), expected[i]) << i;

  // Reopened: the same strokes.
  DrawingManager& manager = *m_project->GetDrawingManager();
  ASSERT_EQ(Ids(manager.GetStrokes()), (std::vector<int>{1, 2}));
  EXPECT_EQ(manager.GetStrokes()[0][2].position, glm::vec3(1.5f, -2.25f, 7.0f));

  // A bad index changes nothing; a good one rewrites the record.
  manager.DeleteStroke(2);
  manager.DeleteStroke(-1);
  // Removes stroke 1, leaving stroke 2 alone in the list and, after the rewrite, in the record.
  manager.DeleteStroke(0);
  EXPECT_EQ(StoredIds(Stored()), (std::vector<int>{2}));
}

TEST_F(DrawingTest, ConnectedStrokesStayInTheUsersSlot) {
  Manager().AddStroke(MakeStroke(1));
  Client().SetState(MultiplayerClient::Connected);
  // The user id chooses the slot: from here on new strokes go to slot 5 and GetStrokes() returns
  // that slot, while stroke 1 stays in slot 0.
  Client().SetUserId(5);
  Manager().AddStroke(MakeStroke(2));
  Manager().AddStroke(MakeStroke(3));
  EXPECT_EQ(Ids(Manager().GetSlotStrokes(5)), (std::vector<int>{2, 3}));
  EXPECT_EQ(Ids(Manager().GetStrokes()), (std::vector<int>{2, 3}));
  // The index counts within the user's own slot, so 0 removes stroke 2 there and not stroke 1 of
  // slot 0.
  Manager().DeleteStroke(0);
  EXPECT_EQ(Ids(Manager().GetStrokes()), (std::vector<int>{3}));
  EXPECT_EQ(Ids(Manager().GetSlotStrokes(0)), (std::vector<int>{1}));

  // Clearing empties the own slot only and tells the session.
  Client().ClearQueuedRecords();
  Manager().Clear(false);
  EXPECT_TRUE(Manager().GetStrokes().empty());
  EXPECT_EQ(Manager().GetSlotStrokes(0).size(), 1u);
  ASSERT_EQ(Client().GetQueuedRecords().size(), 1u);

  Client().SetState(MultiplayerClient::Disconnected);
  Client().SetUserId(-1);
  // The record still holds just stroke 1: strokes drawn while connected did not reach it, and
  // neither did the clear.
  EXPECT_EQ(StoredIds(Stored()), (std::vector<int>{1}));
}

TEST_F(DrawingTest, DamagedRecordKeepsTheStrokesBeforeTheDamage) {
  Close();
  // Runs between Close and Reopen because the oracle has to open the store itself to write the
  // record.
  EXPECT_ORACLE_OK(vxtest::RunOracle("drawing_records.py", {"write-damaged", m_dbPath, "default"}));
  Reopen();
  vxtest::LogCapture log;
  // This is the test's first call of Manager(), so the damaged record is read here, inside the
  // check for exceptions and with the log capture already in place.
  ASSERT_NO_THROW(Manager());
  ASSERT_EQ(Manager().GetStrokes().size(), 1u);
  EXPECT_EQ(Manager().GetStrokes()[0][0].position, glm::vec3(1, 2, 3));
  EXPECT_TRUE(log.Contains("drawings end early")) << log.Text();
}

TEST_F(DrawingTest, UndoAndRedoSequences) {
  enum Step { ADD, UNDO, REDO, CLEAR };
  // Undo sets strokes aside one at a time, and a single redo appends all of them in the order they
  // were taken. Adding 1, 2, 3 and undoing three times takes 3, then 2, then 1, so the redo gives
  // 3, 2, 1. After a clear, undo and redo both bring the strokes back in their old order.
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> expected;  // list 0 after the steps, also in the record
  } cases[] = {
      {"three undone, one redo brings all back newest first", {ADD, ADD, ADD, UNDO, UNDO, UNDO, REDO}, {3, 2, 1}},
      {"undo then redo", {ADD, ADD, UNDO, REDO}, {1, 2}},
      {"clear then undo restores", {ADD, ADD, CLEAR, UNDO}, {1, 2}},
      {"clear then redo restores", {ADD, ADD, CLEAR, REDO}, {1, 2}},
      {"undo of the last", {ADD, UNDO}, {}},
      {"redo with nothing undone", {ADD, REDO}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrawingManager& manager = Manager();
    // Both calls are needed: Clear empties the list and the record left by the previous case, but
    // keeps its strokes for an undo. The injection then drops those, so they can't come back in
    // this case's UNDO or REDO.
    manager.Clear(false);
    manager.InjectDB(m_db);  // forgets what the clear took away
    int next = 1;
    for (const Step& step : c.steps) {
      // The last step rewrites the record also when it changes nothing.
      if (&step == &c.steps.back()) m_db.Put("default::drawings", std::string(4, '\0'));
      switch (step) {
        case ADD: manager.AddStroke(MakeStroke(next++)); break;
        case UNDO: manager.Undo(); break;
        case REDO: manager.Redo(); break;
        case CLEAR: manager.Clear(false); break;
      }
    }
    // Checked before Stored(), which reloads the manager from the record and would hide a
    // difference between the list in memory and the stored one.
    EXPECT_EQ(Ids(manager.GetStrokes()), c.expected);
    EXPECT_EQ(StoredIds(Stored()), c.expected);
  }
}

TEST_F(DrawingTest, ClearTakesEverySlotButUndoBringsBackOnlyTheLocalOnes) {
  Manager().AddStroke(MakeStroke(1));
  Client().SetState(MultiplayerClient::Connected);
  // A bit mask of occupied slots, here slot 3. Nodes of a slot whose bit is missing are not
  // applied.
  Client().SetClientSlots(1u << 3);
  ASSERT_TRUE(StateSync::ProcessDrawingPoints(World(), Payload(3, MakeNode({0, 0, 0}, 9))));
  // ProcessDrawingPoints puts the node into the world state; the stroke in slot 3 appears when
  // Update reads it from there.
  Manager().Update(0.0f);
  ASSERT_EQ(Manager().GetSlotStrokes(3).size(), 1u);
  // Clear depends on the connection: a connected user empties the own slot, while without a
  // session every slot is emptied, as checked for slot 3 here.
  Client().SetState(MultiplayerClient::Disconnected);
  Manager().Clear(false);
  EXPECT_TRUE(Manager().GetSlotStrokes(3).empty());
  // Brings back stroke 1 of the local slot. The stroke of slot 3 came from another user and stays
  // gone.
  Manager().Undo();
  EXPECT_EQ(Ids(Manager().GetStrokes()), (std::vector<int>{1}));
  EXPECT_TRUE(Manager().GetSlotStrokes(3).empty());
}

TEST_F(DrawingTest, BrushStatePerHand) {
  DrawingManager& m = Manager();
  // An index past either end of 0 to 7 jumps to the opposite end and is not taken modulo 8: 100
  // gives 0, where the remainder would be 4, and -50 gives 7.
  const struct {
    int given, expected;
  } wraps[] = {{8, 0}, {-1, 7}, {3, 3}, {100, 0}, {-50, 7}};
  for (const auto& w : wraps) {
    m.SetColorIndex(w.given, true);
    EXPECT_EQ(m.GetColorIndex(true), w.expected) << w.given;
  }
  // The other hand keeps its own index, untouched by the values set in the loop.
  EXPECT_EQ(m.GetColorIndex(false), 0);
  m.SetColorIndex(1, false);
  EXPECT_EQ(m.GetColor(false), glm::ivec3(255, 127, 0));
  EXPECT_EQ(m.GetBrushMode(true), 1);
  m.SetRefreshFlags(0x0100);
  EXPECT_EQ(m.GetRefreshFlags(), 0x0100);
}

// What the session receives of a node in each client state.
TEST_F(DrawingTest, NodesQueuedForTheSession) {
  const Node node = MakeNode({1.5f, -2, 3}, 7, 1, {0, 240, 15}, 0.25f, 0);
  // A node is queued in the Initialised, Connected and Recording states. Disconnected and Paused
  // drop it, and so does a playing narration, even while connected.
  const struct {
    MultiplayerClient::State state;
    bool narration;
    bool queued;
  } cases[] = {{MultiplayerClient::Disconnected, false, false}, {MultiplayerClient::Initialised, false, true},
               {MultiplayerClient::Connected, false, true},     {MultiplayerClient::Recording, false, true},
               {MultiplayerClient::Paused, false, false},       {MultiplayerClient::Connected, true, false}};
  Client().SetUserId(4);
  for (const auto& c : cases) {
    // Taken anew in each round, so the comparison covers this call of UpdateDrawingPoints and the
    // state changes before it.
    const std::string before = World().GetLargeRecordStore().GetBytes();
    Client().ClearQueuedRecords();
    Client().SetState(c.state);
    Client().SetIsNarrationPlaying(c.narration);
    Client().UpdateDrawingPoints(node);
    EXPECT_EQ(Client().GetQueuedRecords().size(), c.queued ? 1u : 0u) << c.state;
    EXPECT_EQ(World().GetLargeRecordStore().GetBytes(), before) << "the local state is never written";
  }
  // The last case left the narration playing, and with that nothing would be queued and at(0)
  // would throw.
  Client().SetIsNarrationPlaying(false);
  Client().SetState(MultiplayerClient::Connected);
  Client().ClearQueuedRecords();
  Client().UpdateDrawingPoints(node);
  const std::string record = Client().GetQueuedRecords().at(0);
  // A 4-byte record type followed by the 54 bytes that Payload() also builds.
  ASSERT_EQ(record.size(), 58u);
  Close();
  const vxtest::ProcessResult result =
      vxtest::RunOracle("drawing_records.py", {"decode", vxtest::Hex(record.substr(4))});
  EXPECT_ORACLE_OK(result);
  Reopen();
  const Json::Value decoded = Parse(result.output);
  uint32_t type = 0;
  std::memcpy(&type, record.data(), 4);
  EXPECT_EQ(type, 526u);
  // The sender's user id travels as the slot, which is how receivers know whose stroke the node
  // extends.
  EXPECT_EQ(decoded["slot"].asInt(), 4);
  const double expected[] = {1.5, -2, 3, 0, 0, 1, 0, 240, 15, 0.25, 7, 1, 0};
  for (int i = 0; i < 13; ++i) EXPECT_DOUBLE_EQ(decoded["node"][i].asDouble(), expected[i]) << i;
}

// Nodes fed through the record processor, one update after each.
TEST_F(DrawingTest, PeersStrokesRebuiltFromSharedNodes) {
  Client().SetState(MultiplayerClient::Connected);
  // The local user has slot 0, and the mask below marks slots 0 to 3 as occupied, so the nodes for
  // slots 2 and 3 are applied.
  Client().SetUserId(0);
  Client().SetClientSlots(0b1111);
  Manager().AddStroke(MakeStroke(1));
  // The steps build on each other. Before the erase slot 2 has stroke 10 with points at x 0 and 1,
  // and stroke 11 at x 5 and 6. Erasing at x 1.5 with width 1 reaches the point at x 1, and all of
  // stroke 10 goes, also its point at x 0. Stroke 11 is left with two points. Slot 3's erase and
  // slot 0's clear don't touch slot 2.
  const struct {
    const char* name;
    int slot;
    Node node;
    std::vector<size_t> slot2;  // stroke sizes of slot 2 after the update
  } steps[] = {
      {"a point starts a stroke", 2, MakeNode({0, 0, 0}, 10), {1}},
      {"the same id extends it", 2, MakeNode({1, 0, 0}, 10), {2}},
      {"a repeated node is ignored", 2, MakeNode({1, 0, 0}, 10), {2}},
      {"a new id starts a stroke", 2, MakeNode({5, 0, 0}, 11), {2, 1}},
      {"", 2, MakeNode({6, 0, 0}, 11), {2, 2}},
      {"another slot's erase leaves slot 2", 3, MakeNode({0, 0, 0}, 65535, 2, {255, 255, 255}, 2.0f), {2, 2}},
      {"an erase removes whole strokes within the width", 2, MakeNode({1.5f, 0, 0}, 65535, 2, {}, 1.0f), {2}},
      {"an erase out of reach removes nothing", 2, MakeNode({20, 0, 0}, 65535, 2, {}, 1.0f), {2}},
      {"own slot never rebuilt", 0, MakeNode({0, 0, 0}, 3, 3), {2}},
      {"a clear empties the slot", 2, MakeNode({0, 0, 0}, 0, 3), {}},
      {"a point after a clear", 2, MakeNode({0, 0, 0}, 11), {1}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(StateSync::ProcessDrawingPoints(World(), Payload(s.slot, s.node)));
    // The world state holds one node per slot, so a second node for a slot would replace the first
    // before it was seen. Hence the update after each one.
    Manager().Update(0.0f);
    std::vector<size_t> sizes;
    for (const Stroke& stroke : Manager().GetSlotStrokes(2)) sizes.push_back(stroke.size());
    EXPECT_EQ(sizes, s.slot2);
  }
  // The clear sent for slot 0 was ignored, because a connected user's own slot isn't rebuilt from
  // shared nodes; stroke 1 is still there.
  EXPECT_EQ(Ids(Manager().GetStrokes()), (std::vector<int>{1}));
  Manager().ClearGeometry();
}

TEST_F(DrawingTest, ClearSlotBitsAndNarrationPlayback) {
  Client().SetState(MultiplayerClient::Connected);
  Client().SetUserId(0);
  // No slot is occupied, so the node for slot 6 arrives in the world state but makes no stroke.
  Client().SetClientSlots(0);
  ASSERT_TRUE(StateSync::ProcessDrawingPoints(World(), Payload(6, MakeNode({0, 0, 0}, 1))));
  Manager().Update(0.0f);
  EXPECT_TRUE(Manager().GetSlotStrokes(6).empty());
  // Remembered: the same node is not applied once the slot is occupied.
  Client().SetClientSlots(1u << 6);
  Manager().Update(0.0f);
  EXPECT_TRUE(Manager().GetSlotStrokes(6).empty());
  // The position differs from the remembered node, which makes it count as new. The stroke holds
  // this point alone.
  ASSERT_TRUE(StateSync::ProcessDrawingPoints(World(), Payload(6, MakeNode({1, 0, 0}, 1))));
  Manager().Update(0.0f);
  EXPECT_EQ(Manager().GetSlotStrokes(6).size(), 1u);

  // A narration playing back applies every slot, also the local user's.
  Client().SetState(MultiplayerClient::Disconnected);
  Client().SetUserId(-1);
  // No session is connected here; the playing narration is what makes Update read the shared
  // nodes.
  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Playing);
  ASSERT_TRUE(StateSync::ProcessDrawingPoints(World(), Payload(0, MakeNode({0, 0, 0}, 4))));
  Manager().Update(0.0f);
  EXPECT_EQ(Manager().GetSlotStrokes(0).size(), 1u);
  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Idle);

  // Without a current project every list empties.
  m_core->SetProject(nullptr);
  // Cleared together with the core's project, so that nothing in the rest of the test reaches for
  // it. The orphan below is a manager of its own that uses just the core.
  m_project = nullptr;
  DrawingManager orphan(m_core.get());
  orphan.InjectDB(m_db);
  orphan.AddStroke(MakeStroke(1));
  // The stroke was added without a current project, and this update drops it instead of building
  // geometry for it.
  orphan.Update(0.0f);
  EXPECT_TRUE(orphan.GetStrokes().empty());
  EXPECT_TRUE(orphan.GetVertexLists().empty());
}

TEST_F(DrawingTest, HostileRecordsAreRefused) {
  // The node itself is ordinary. The first three cases are refused for their slot, where 0 to 31
  // is valid, or for being cut to 30 of 54 bytes.
  Node bad = MakeNode({0, 0, 0}, 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"slot -1", Payload(-1, bad)},
      {"slot 32", Payload(32, bad)},
      {"short payload", Payload(1, bad).substr(0, 30)},
      {"NaN position", Payload(1, MakeNode({nan, 0, 0}, 1))},
      {"infinite width", Payload(1, MakeNode({0, 0, 0}, 1, 1, {255, 0, 0}, inf))},
      {"action 4", Payload(1, MakeNode({0, 0, 0}, 1, 4))},
      {"action -1", Payload(1, MakeNode({0, 0, 0}, 1, -1))},
  };
  // A refusal must leave the shared state as it was, byte for byte. The comparison after the loop
  // covers all the cases at once.
  const std::string before = World().GetLargeRecordStore().GetBytes();
  for (const auto& c : cases) {
    // A new capture for each case, so every refusal has to write a message of its own.
    vxtest::LogCapture log;
    EXPECT_FALSE(StateSync::ProcessDrawingPoints(World(), c.payload)) << c.name;
    EXPECT_FALSE(log.Text().empty()) << c.name;
  }
  EXPECT_EQ(World().GetLargeRecordStore().GetBytes(), before);

  // A bad node that reached the section another way (a replayed state) is
  // skipped by the update, the others applied.
  std::vector<Node> nodes(32);
  nodes[1] = MakeNode({0, 0, 0}, 1, 9);
  nodes[2] = MakeNode({0, nan, 0}, 1);
  nodes[3] = MakeNode({0, 0, 0}, 1);
  World().GetLargeRecordStore().Write(StateSync::LargeRecordStore::DRAWING_POINTS, nodes);
  Client().SetState(MultiplayerClient::Connected);
  Client().SetUserId(0);
  // Every slot counts as occupied, so slots 1 and 2 stay empty because of their nodes and not
  // because of the mask.
  Client().SetClientSlots(~0u);
  vxtest::LogCapture log;
  ASSERT_NO_THROW(Manager().Update(0.0f));
  EXPECT_TRUE(Manager().GetSlotStrokes(1).empty());
  EXPECT_TRUE(Manager().GetSlotStrokes(2).empty());
  EXPECT_EQ(Manager().GetSlotStrokes(3).size(), 1u);
  EXPECT_FALSE(log.Text().empty());
}

TEST_F(DrawingTest, GeometryFollowsTheCurrentProject) {
  ITransformation* placement = m_project->GetTransformation();
  placement->SetPosition(glm::vec3(2, 0, 0));
  // The scale also applies to the brush: a width of 0.5 becomes 1.5 in the vertex.
  placement->SetScale(3.0f);
  Stroke one = MakeStroke(1, 1);
  // Fractions are cut off, not rounded: 127.9 becomes 127 and 0.5 becomes 0. Alpha is not part of
  // a node and is set to 255.
  one[0].color = glm::vec3(127.9f, 0.5f, 255.0f);
  one[0].width = 0.5f;
  Manager().AddStroke(one);
  Manager().AddStroke(MakeStroke(2, 4));

  // An attached project's strokes are placed like the current project's.
  auto* attached = new VoxelProject(m_core.get(), true);
  attached->Init();
  // Far from the current project's x of 2, so using the wrong transform would shift the vertices
  // visibly in the checks below.
  attached->GetTransformation()->SetPosition(glm::vec3(-9, 0, 0));
  attached->SetIsCurrent(false);
  m_core->SetAttachedProject(attached);
  DrawingManager& other = *attached->GetDrawingManager();
  // A default accessor instead of m_db, so the attached project doesn't load the strokes recorded
  // by the first manager.
  other.InjectDB(ProjectIO::DBAccessor());
  other.AddStroke(MakeStroke(3, 2));

  Manager().Update(0.0f);
  other.Update(0.0f);
  const glm::mat4 model = placement->GetCorrectedTransform();
  ASSERT_EQ(Manager().GetVertexLists().size(), 2u);
  ASSERT_EQ(Manager().GetVertexLists()[0].size(), 1u);
  // Indices start at 0 for every stroke and run up to its number of points less one, because each
  // stroke has a vertex list of its own.
  EXPECT_EQ(Manager().GetIndexLists()[0], (std::vector<uint32_t>{0}));
  const DrawingManager::BrushVertex& v = Manager().GetVertexLists()[0][0];
  EXPECT_EQ(v.color[0], 127);
  EXPECT_EQ(v.color[1], 0);
  EXPECT_EQ(v.color[2], 255);
  EXPECT_EQ(v.color[3], 255);
  EXPECT_FLOAT_EQ(v.width, 1.5f);
  // Stroke 1 has its single point at (0, 1, 0), since MakeStroke uses the id as y.
  const glm::vec3 p = glm::vec3(model * glm::vec4(0, 1, 0, 1));
  EXPECT_NEAR(v.position[0], p.x, 1e-5f);
  EXPECT_NEAR(v.position[1], p.y, 1e-5f);
  EXPECT_EQ(Manager().GetIndexLists()[1], (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(Manager().GetBrushModes(), (std::vector<int32_t>{1, 1}));

  // The second point of stroke 3, (1, 3, 0), placed with the current project's matrix although the
  // stroke belongs to the attached one.
  const glm::vec3 q = glm::vec3(model * glm::vec4(1, 3, 0, 1));
  ASSERT_EQ(other.GetVertexLists().size(), 1u);
  EXPECT_NEAR(other.GetVertexLists()[0][1].position[0], q.x, 1e-5f);
  EXPECT_NEAR(other.GetVertexLists()[0][1].position[1], q.y, 1e-5f);

  Manager().ClearGeometry();
  other.ClearGeometry();
  EXPECT_TRUE(Manager().GetVertexLists().empty());
  EXPECT_TRUE(Manager().GetIndexLists().empty());
  EXPECT_TRUE(Manager().GetBrushModes().empty());
}

// Strokes drawn through the brush program into a framebuffer.
class DrawingPictureTest : public DrawingTest {
 protected:
  static constexpr int kSize = 128;
  void SetUp() override {
    DrawingTest::SetUp();
    // Without a context the base SetUp has skipped the test, and the GL calls below would have
    // nothing to work on.
    if (IsSkipped()) return;
    vxtest::LookAtOrigin(m_camera);
    vxtest::BindClearedTarget(m_fbo, kSize);
  }
  void TearDown() override {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The context is shared with other tests, so the default framebuffer and face culling are put
    // back for them.
    glEnable(GL_CULL_FACE);
    DrawingTest::TearDown();
  }
  // Column and row (top row 0) of a scene point.
  glm::ivec2 Pixel(const glm::vec3& p) const {
    // Divides by w, maps -1 to 1 onto 0 to 128 and flips the row, as GL counts rows from the
    // bottom. A point in the middle of the view lands on column 64 and row 63.
    const glm::vec4 clip = m_camera.GetProjectionMatrix() * m_camera.GetViewMatrix() * glm::vec4(p, 1.0f);
    const glm::vec2 ndc = glm::vec2(clip) / clip.w;
    return glm::ivec2(int((ndc.x * 0.5f + 0.5f) * kSize), kSize - 1 - int((ndc.y * 0.5f + 0.5f) * kSize));
  }

  QX::Camera m_camera;
  QX::FBO m_fbo;
};

TEST_F(DrawingPictureTest, StrokesShowTheirColoursWhereTheyAre) {
  // Made straight from the core, without a store or an Update, so the test feeds the brush
  // geometry by hand.
  DrawingManager manager(m_core.get());
  const struct {
    float y;
    glm::ivec3 color;
    int mode;
  } strokes[] = {{1.0f, {255, 0, 15}, 1}, {0.0f, {0, 240, 15}, 0}, {-1.0f, {0, 0, 255}, 1}};
  for (const auto& s : strokes) {
    // Six points from x -1.5 to 1.5 in steps of 0.6. With a width of 0.3 and strokes 1 apart in y,
    // background stays visible between them.
    for (int i = 0; i < 6; ++i) {
      manager.AddVertex(glm::vec3(-1.5f + 0.6f * float(i), s.y, 0.0f), 0.3f, s.color, glm::vec3(0, 1, 0));
    }
    // Closes the stroke: the vertices added since the last call become one list. One brush mode
    // has to follow each time, because modes and lists are matched by position.
    manager.BuildIndices();
    manager.AddBrushMode(s.mode);
  }
  // One point alone: built, not drawn.
  manager.AddVertex(glm::vec3(0, 1.6f, 0), 0.3f, glm::ivec3(255), glm::vec3(0, 1, 0));
  manager.BuildIndices();
  manager.AddBrushMode(1);

  const int drawCalls = QX::FrameStatistics::Get().GetLastDrawCalls();
  // Ends the frame counted so far, so that the next EndFrame reports the draw calls of Draw alone.
  // Three are expected for four strokes, since a single point makes no segment. The earlier count
  // is just printed on failure.
  QX::FrameStatistics::Get().EndFrame(0.0f);
  manager.Draw(m_camera);
  QX::FrameStatistics::Get().EndFrame(0.0f);
  EXPECT_EQ(QX::FrameStatistics::Get().GetLastDrawCalls(), 3) << drawCalls;
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  // The state the draw leaves.
  GLint depthFunc = 0, blendSrc = 0, blendDst = 0, equation = 0, array = -1, elements = -1;
  GLboolean depthMask = GL_FALSE;
  glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
  glGetIntegerv(GL_BLEND_SRC_RGB, &blendSrc);
  glGetIntegerv(GL_BLEND_DST_RGB, &blendDst);
  glGetIntegerv(GL_BLEND_EQUATION_RGB, &equation);
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &array);
  glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &elements);
  glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
  EXPECT_EQ(depthFunc, GL_LEQUAL);
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_TRUE(glIsEnabled(GL_FRAMEBUFFER_SRGB));
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  EXPECT_EQ(blendSrc, GL_SRC_ALPHA);
  EXPECT_EQ(blendDst, GL_ONE_MINUS_SRC_ALPHA);
  EXPECT_EQ(equation, GL_FUNC_ADD);
  EXPECT_EQ(array, 0);
  EXPECT_EQ(elements, 0);
  EXPECT_EQ(depthMask, GL_TRUE);

  std::vector<unsigned char> pixels(size_t(kSize) * kSize * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  std::vector<unsigned char> topDown(pixels.size());
  // glReadPixels delivers the bottom row first, while the PNG and Pixel() count from the top: row
  // 0 of the copy is row 127 of the pixels read.
  for (int y = 0; y < kSize; ++y) {
    std::memcpy(&topDown[size_t(y) * kSize * 4], &pixels[size_t(kSize - 1 - y) * kSize * 4], kSize * 4);
  }
  const std::string png = vxtest::TestPicturePath("drawing_strokes");
  ASSERT_TRUE(vxtest::WritePng(png, kSize, kSize, topDown.data()));
  // Inner points (the strip's ends are only neighbours), and the lone point
  // and the gap between strokes stay black.
  std::vector<std::string> args = {"picture", png};
  for (const auto& s : strokes) {
    // These are the third and fourth of the six points, -1.5 + 0.6 * 2 and -1.5 + 0.6 * 3. Each
    // sample adds column, row and the expected red, green and blue to the arguments.
    for (const float x : {-0.3f, 0.3f}) {
      const glm::ivec2 at = Pixel(glm::vec3(x, s.y, 0.0f));
      for (const int v : {at.x, at.y, s.color.r, s.color.g, s.color.b}) args.push_back(std::to_string(v));
    }
  }
  EXPECT_ORACLE_OK(vxtest::RunOracle("drawing_records.py", args));
  for (const glm::vec3& p : {glm::vec3(0, 1.6f, 0), glm::vec3(0, 0.5f, 0)}) {
    const glm::ivec2 at = Pixel(p);
    // Four bytes per pixel in the flipped copy, which matches the row order of Pixel().
    const unsigned char* px = &topDown[(size_t(at.y) * kSize + at.x) * 4];
    // The sum of the three channels has a little room above zero, far less than a stroke's colour
    // would give.
    EXPECT_LT(px[0] + px[1] + px[2], 30) << p.y;
  }

  // Cleared geometry draws nothing.
  manager.ClearGeometry();
  // The counter was restarted by the EndFrame after the first Draw, so the 0 below is about this
  // call.
  manager.Draw(m_camera);
  QX::FrameStatistics::Get().EndFrame(0.0f);
  EXPECT_EQ(QX::FrameStatistics::Get().GetLastDrawCalls(), 0);
}

}  // namespace
