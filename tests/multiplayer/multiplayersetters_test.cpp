// The session client's setters against tests/oracles/records.py: every row
// of the setters' table, its record's bytes in a session, its local write
// alone and its narration rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "configsettings/configmanager.h"
#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/largerecordstore.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using C = MultiplayerClient;
using StateSync::WorldState;

// Elements 1 to 16 column by column, times k (records.py's mat).
glm::mat4 Mat(float k) {
  // GLM indexes the column first, so the inner loop runs down one column. Mat(2)[1][0] is 2 * (1 *
  // 4 + 0 + 1) = 10, the fifth element times two. The values differ from each other, so a
  // transposed or shifted matrix shows up in a byte comparison.
  glm::mat4 m;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) m[c][r] = k * static_cast<float>(c * 4 + r + 1);
  return m;
}

// Wraps bytes in a readable handle on a growing in-memory file. An empty string gives an empty
// file, which is how one case below starts a recording.
QX::FileHandle Memory(const std::string& bytes) {
  auto* file = new MemoryFileAppenable();
  QX::FileHandle handle(file, std::string());
  handle.Write(bytes.data(), bytes.size());
  // Writing leaves the position at the end, so without this a reader would start after the last
  // byte.
  handle.Seek(0);
  return handle;
}

// Each setter called with records.py's sample values.
const std::map<std::string, std::function<void(C&)>>& SampleCalls() {
  // Built once, on the first call. The keys must be the setter names the oracle prints, because
  // the tests look calls up with at(), which throws on a missing name. The arguments must match
  // the sample values in records.py, because the expected bytes come from there.
  static const std::map<std::string, std::function<void(C&)>> calls = {
      {"UpdateAngleMeasurements", [](C& c) { c.UpdateAngleMeasurements({}); }},
      {"UpdateAreLeftRadialMenusOpen", [](C& c) { c.UpdateAreLeftRadialMenusOpen(true); }},
      {"UpdateAreMenusOpen", [](C& c) { c.UpdateAreMenusOpen(1, true); }},
      {"UpdateAreRightRadialMenusOpen", [](C& c) { c.UpdateAreRightRadialMenusOpen(false); }},
      {"UpdateArrowDecorations", [](C& c) { c.UpdateArrowDecorations({}); }},
      {"UpdateAttachedColorMatrix", [](C& c) { c.UpdateAttachedColorMatrix({5, 6, 7, 8}); }},
      {"UpdateAttachedColorPalette", [](C& c) { c.UpdateAttachedColorPalette(-1); }},
      {"UpdateAttachedFrameHz", [](C& c) { c.UpdateAttachedFrameHz(4); }},
      {"UpdateAttachedMeshTransform", [](C& c) { c.UpdateAttachedMeshTransform(Mat(3)); }},
      {"UpdateAttachedProject", [](C& c) { c.UpdateAttachedProject("atlas"); }},
      {"UpdateAttachedProjectTransform", [](C& c) { c.UpdateAttachedProjectTransform(Mat(2)); }},
      {"UpdateAttachedRasterPalette",
       [](C& c) { c.UpdateAttachedRasterPalette(Raster::ConstructEmpty(Raster::R8, {3, 2, 1})); }},
      {"UpdateAttachedShaderRenderID", [](C& c) { c.UpdateAttachedShaderRenderID(12); }},
      {"UpdateAttachedShaderUniforms", [](C& c) { c.UpdateAttachedShaderUniforms("{}"); }},
      {"UpdateAttachedShaderVariant", [](C& c) { c.UpdateAttachedShaderVariant(2); }},
      {"UpdateAttachedTimepointID", [](C& c) { c.UpdateAttachedTimepointID(17); }},
      {"UpdateAutoBrightness", [](C& c) { c.UpdateAutoBrightness(true); }},
      {"UpdateAvatarEmotion", [](C& c) { c.UpdateAvatarEmotion(3); }},
      {"UpdateBoxDecorations", [](C& c) { c.UpdateBoxDecorations({}); }},
      {"UpdateChairCount", [](C& c) { c.UpdateChairCount(6); }},
      {"UpdateColorMatrix", [](C& c) { c.UpdateColorMatrix({1, 2, 3, 4}); }},
      {"UpdateColorPalette", [](C& c) { c.UpdateColorPalette(5); }},
      {"UpdateConferenceTableID", [](C& c) { c.UpdateConferenceTableID(2); }},
      {"UpdateConfetti", [](C& c) { c.UpdateConfetti({2.5, true}); }},
      {"UpdateCountingPointColorMap", [](C& c) { c.UpdateCountingPointColorMap({{2, 1}}); }},
      {"UpdateCountingPointUniqueID", [](C& c) { c.UpdateCountingPointUniqueID(41); }},
      {"UpdateCountingPoints", [](C& c) { c.UpdateCountingPoints({{{1.5f, -2.0f, 3.25f}, 1, 7}}); }},
      {"UpdateCutMeshes", [](C& c) { c.UpdateCutMeshes(true); }},
      {"UpdateCutplaneAngleOffset", [](C& c) { c.UpdateCutplaneAngleOffset(0.75f); }},
      {"UpdateCutplanes",
       [](C& c) {
         std::vector<glm::vec4> planes;
         // Each plane has its index as the x component, so planes that swap places or go missing
         // change the bytes.
         for (int i = 0; i < 10; ++i) planes.emplace_back(static_cast<float>(i), 0.0f, 0.0f, 1.0f);
         c.UpdateCutplanes(planes);
       }},
      {"UpdateDrawingPoints",
       [](C& c) {
         Annotation::DrawingNode node;
         node.position = {1, 2, 3};
         node.normal = {0, 0, 1};
         node.color = {255, 77, 0};
         node.width = 0.01f;
         node.strokeId = 9;
         node.action = 1;
         c.UpdateDrawingPoints(node);
       }},
      {"UpdateDroneCameraTransform", [](C& c) { c.UpdateDroneCameraTransform(Mat(5)); }},
      {"UpdateFrameHz", [](C& c) { c.UpdateFrameHz(30); }},
      {"UpdateHandleTransforms", [](C& c) { c.UpdateHandleTransforms(Mat(1), Mat(2)); }},
      {"UpdateHardwareType", [](C& c) { c.UpdateHardwareType(2); }},
      {"UpdateHeadTransform", [](C& c) { c.UpdateHeadTransform(Mat(1)); }},
      {"UpdateIsAttachedMoviePlaying", [](C& c) { c.UpdateIsAttachedMoviePlaying(true); }},
      {"UpdateIsMirrorModeEnabled", [](C& c) { c.UpdateIsMirrorModeEnabled(true); }},
      {"UpdateIsMoviePlaying", [](C& c) { c.UpdateIsMoviePlaying(true); }},
      {"UpdateIsMuted",
       [](C& c) {
         // UpdateIsMuted takes no argument and works from the client's own flag, so the flag has
         // to be set first.
         c.SetIsMuted(true);
         c.UpdateIsMuted();
       }},
      {"UpdateIsRayCasterSaved", [](C& c) { c.UpdateIsRayCasterSaved(true); }},
      {"UpdateIsRoomOn", [](C& c) { c.UpdateIsRoomOn(0); }},
      {"UpdateLabels", [](C& c) { c.UpdateLabels({{{1, 2, 3}, "nucleus", 1.5f}}); }},
      {"UpdateLeftRadialSelection", [](C& c) { c.UpdateLeftRadialSelection(5); }},
      {"UpdateLengthMeasurements", [](C& c) { c.UpdateLengthMeasurements({}); }},
      {"UpdateMVDAxisIndex", [](C& c) { c.UpdateMVDAxisIndex({0, 1, 2, 3}); }},
      {"UpdateMVDSource", [](C& c) { c.UpdateMVDSource(1); }},
      {"UpdateMVDTransform", [](C& c) { c.UpdateMVDTransform(Mat(4)); }},
      {"UpdateMeshCutDistance", [](C& c) { c.UpdateMeshCutDistance(0.125f); }},
      {"UpdateMeshTransform", [](C& c) { c.UpdateMeshTransform(Mat(6)); }},
      {"UpdateMeshTransforms", [](C& c) { c.UpdateMeshTransforms("skull", Mat(2)); }},
      {"UpdateMultiTrackingHash", [](C& c) { c.UpdateMultiTrackingHash("c0ffee"); }},
      {"UpdateMultiTrackingSeries", [](C& c) { c.UpdateMultiTrackingSeries({}); }},
      {"UpdateNarrationMenuState", [](C& c) { c.UpdateNarrationMenuState(0x0102); }},
      {"UpdateNarrationMenuTransform", [](C& c) { c.UpdateNarrationMenuTransform(Mat(7)); }},
      {"UpdateNarrationState", [](C& c) { c.UpdateNarrationState(2); }},
      {"UpdateNarrationViewerLookDirection", [](C& c) { c.UpdateNarrationViewerLookDirection({0, 0, -1}); }},
      {"UpdateNarrationViewerPosition", [](C& c) { c.UpdateNarrationViewerPosition({1, 2, 3}); }},
      {"UpdateNewAttachedColorPalette", [](C& c) { c.UpdateNewAttachedColorPalette("beef"); }},
      {"UpdateNewColorPalette", [](C& c) { c.UpdateNewColorPalette("c0ffee"); }},
      {"UpdateOpenedProject", [](C& c) { c.UpdateOpenedProject("brain.vxp"); }},
      {"UpdatePartyMode", [](C& c) { c.UpdatePartyMode(2.25); }},
      {"UpdateProjectTransform", [](C& c) { c.UpdateProjectTransform(Mat(1)); }},
      {"UpdateROI", [](C& c) { c.UpdateROI({{1, 2, 3}, {4, 5, 6}}, true, true); }},
      {"UpdateRasterPalette", [](C& c) { c.UpdateRasterPalette(Raster::ConstructEmpty(Raster::R8, {4, 1, 1})); }},
      {"UpdateRayCasterTransform", [](C& c) { c.UpdateRayCasterTransform(Mat(8)); }},
      {"UpdateRightRadialSelection", [](C& c) { c.UpdateRightRadialSelection(6); }},
      {"UpdateRoiMask",
       [](C& c) {
         StrokeRecord stroke;
         stroke.position = {1, 2, 3};
         stroke.radius = 0.5f;
         stroke.flags = 0x203;
         c.UpdateRoiMask(stroke);
       }},
      {"UpdateRoomBrightnessValue", [](C& c) { c.UpdateRoomBrightnessValue(0.5f); }},
      {"UpdateRotationCount", [](C& c) { c.UpdateRotationCount(3); }},
      {"UpdateRotationDirection", [](C& c) { c.UpdateRotationDirection({0, 0, 1}); }},
      {"UpdateRotationPoint", [](C& c) { c.UpdateRotationPoint({1, 1, 1}); }},
      {"UpdateShaderRenderID", [](C& c) { c.UpdateShaderRenderID(11); }},
      {"UpdateShaderUniforms", [](C& c) { c.UpdateShaderUniforms("{\"gain\":2}"); }},
      {"UpdateShaderVariant", [](C& c) { c.UpdateShaderVariant(9); }},
      {"UpdateShouldClearWhiteboard", [](C& c) { c.UpdateShouldClearWhiteboard(true); }},
      {"UpdateShowHideMasks", [](C& c) { c.UpdateShowHideMasks(1); }},
      {"UpdateSkyboxID", [](C& c) { c.UpdateSkyboxID(9); }},
      {"UpdateSpinData", [](C& c) { c.UpdateSpinData(true); }},
      {"UpdateSupplementalImage", [](C& c) { c.UpdateSupplementalImage("slide.png", Memory("\x89PNG")); }},
      {"UpdateSurfaceGlobalOpacity", [](C& c) { c.UpdateSurfaceGlobalOpacity(0.5f); }},
      {"UpdateSurfaceTagOpacities", [](C& c) { c.UpdateSurfaceTagOpacities({{"a", 0.25f}}); }},
      {"UpdateTimepointID", [](C& c) { c.UpdateTimepointID(13); }},
      {"UpdateToolNames", [](C& c) { c.UpdateToolNames("RoiTool", "CutplaneTool"); }},
      {"UpdateTransferFunctionColors", [](C& c) { c.UpdateTransferFunctionColors({{0.0f, {1, 0, 0}}}); }},
      {"UpdateTransferFunctionOpacity", [](C& c) { c.UpdateTransferFunctionOpacity({{1.0f, 0.5f}}); }},
      {"UpdateUserAffiliation", [](C& c) { c.UpdateUserAffiliation("Lab"); }},
      {"UpdateUserAvatarInfo", [](C& c) { c.UpdateUserAvatarInfo("https://example.org/a.glb", 7, false); }},
      {"UpdateUserColor", [](C& c) { c.UpdateUserColor(-2236963); }},
      {"UpdateUserGeometry", [](C& c) { c.UpdateUserGeometry("l:1,2"); }},
      {"UpdateUserName", [](C& c) { c.UpdateUserName("Ada"); }},
      {"UpdateWhiteboardStrokes",
       [](C& c) {
         WhiteboardStroke stroke;
         stroke.from = {1, 2};
         stroke.to = {3, 4};
         stroke.colour = {255, 128, 1, 255};
         stroke.radius = 0.75f;
         c.UpdateWhiteboardStrokes(stroke);
       }},
  };
  return calls;
}

// One line of the script's table. A setter can have several rows. For path "N" there is no record,
// and type is then a byte offset into the world state's fixed block, with alone holding the raw
// bytes to find there.
struct OracleRow {
  std::string setter;
  uint32_t type = 0;
  std::string path, narration, local;
  // Bytes expected from a client in a session, and bytes expected to describe the local write.
  // Both can contain zeros, so they must be handled by size and not as C strings.
  std::string sent, alone;  // bytes
};

// Turns pairs of hex digits into bytes: "2a00" becomes 0x2a and 0x00.
std::string Unhex(const std::string& hex) {
  std::string out;
  // A lone dash stands for no bytes, since an empty column could not be read back by
  // whitespace-separated extraction.
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Runs the script for one user slot and parses its output. The slot matters because some records
// and local writes depend on it, so the fixture asks for two tables.
std::vector<OracleRow> Oracle(int slot) {
  const vxtest::ProcessResult result = vxtest::RunOracle("records.py", {"table", std::to_string(slot)});
  EXPECT_ORACLE_OK(result);
  std::vector<OracleRow> rows;
  std::istringstream lines(result.output);
  std::string sent, alone;
  OracleRow row;
  // Seven columns separated by whitespace. Line ends count as plain whitespace here, so a missing
  // column or one with a space in it would shift every row after it. An incomplete row at the end
  // stops the loop and is not added.
  while (lines >> row.setter >> row.type >> row.path >> row.narration >> row.local >> sent >> alone) {
    row.sent = Unhex(sent);
    row.alone = Unhex(alone);
    rows.push_back(row);
  }
  return rows;
}

// Gives the letter the script uses for the path, so that the client's table and the oracle's can
// be compared as text.
const char* PathName(C::RecordPath path) {
  switch (path) {
    case C::RecordPath::Small: return "S";
    case C::RecordPath::Large: return "L";
    case C::RecordPath::Stream: return "T";
    case C::RecordPath::NoRecord: return "N";
  }
  // Reached only for a value outside the enumerators above. It matches none of their letters, so
  // the comparison fails with a readable message.
  return "?";
}

const char* NarrationName(C::NarrationRule rule) {
  switch (rule) {
    case C::NarrationRule::Ignored: return "Ignored";
    case C::NarrationRule::ConnectedOrPaused: return "ConnectedOrPaused";
    case C::NarrationRule::Free: return "Free";
  }
  return "?";
}

// These names are also what Expected and the narration test branch on, so renaming one means
// changing those string comparisons and the script together.
const char* LocalName(C::LocalWrite local) {
  switch (local) {
    case C::LocalWrite::Record: return "Record";
    case C::LocalWrite::OwnSlot: return "OwnSlot";
    case C::LocalWrite::Field: return "Field";
    case C::LocalWrite::Image: return "Image";
    case C::LocalWrite::None: return "None";
  }
  return "?";
}

// A world state's fixed block and sections, for comparing.
std::string Snapshot(const WorldState& world) {
  // The raw pointer is kept so that the written bytes can be read back below. The handle stays in
  // scope until the returned string is built, so the file is still there when it is read.
  auto* file = new MemoryFileAppenable();
  QX::FileHandle handle(file, std::string());
  QX::Serialiser out(handle, true, false);
  WorldState::WriteSections(out, world.GetLargeRecordStore());
  // The fixed block comes first, so a WorldState offset is also an index into the snapshot, which
  // the hostile-value case relies on. Of the supplemental image only the name is appended here,
  // not its contents.
  return std::string(reinterpret_cast<const char*>(world.GetFixedBlock()), WorldState::kFixedBlockSize) +
         std::string(file->GetPointerConst(), file->GetSize()) + world.GetSupplementalImageName();
}

// What the processors make of the records, on a new world state.
std::string Expected(const std::vector<const OracleRow*>& rows) {
  // Starts from a reset world, as the tests do, so that the two snapshots differ only by what the
  // setter wrote. The rows are applied in order to the same world, because one setter may write
  // several records.
  WorldState world;
  world.Reset();
  for (const OracleRow* row : rows) {
    // "None" rows write nothing locally. "Image" rows have no processor step here and are handled
    // after the loop.
    if (row->local == "None" || row->local == "Image") continue;
    if (row->path == "N") {
      // No record and so no processor: the bytes go straight to the fixed block, at the offset
      // held in type.
      std::memcpy(world.GetFixedBlock() + row->type, row->alone.data(), row->alone.size());
      continue;
    }
    QX::FileHandle file(new QX::MemoryFile(row->alone.data(), row->alone.size()));
    EXPECT_TRUE(StateProcessorRegister::ProcessState(&world, file, false)) << row->setter;
  }
  // Must use the same name and bytes as the UpdateSupplementalImage entry in SampleCalls. Looking
  // at the first row is enough to recognise an image setter.
  if (!rows.empty() && rows[0]->local == "Image") world.SetSupplementalImage("slide.png", Memory("\x89PNG"));
  return Snapshot(world);
}

// The rows of each setter, in the table's order.
std::map<std::string, std::vector<const OracleRow*>> BySetter(const std::vector<OracleRow>& rows) {
  // The result points into the vector passed in, so that vector must outlive the map and must not
  // grow or be reassigned meanwhile. Setters come out sorted by name, while the rows within a
  // group keep the table's order.
  std::map<std::string, std::vector<const OracleRow*>> out;
  for (const OracleRow& row : rows) out[row.setter].push_back(&row);
  return out;
}

// Loads the oracle's tables for slot 3 and slot 0 before each test. The second serves clients that
// have no slot of their own, whose local writes go to slot 0.
class MultiplayerSetters : public ::testing::Test {
 protected:
  static constexpr int kSlot = 3;
  void SetUp() override {
    rows = Oracle(kSlot);
    slotZeroRows = Oracle(0);
    // These must stop the test: with empty tables the loops below would run zero times and pass
    // without checking anything.
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(rows.size(), slotZeroRows.size());
    reset.Reset();
  }
  std::vector<OracleRow> rows, slotZeroRows;
  // Reset once and then left alone. Its snapshot is the baseline for "nothing was written".
  WorldState reset;
};

TEST_F(MultiplayerSetters, TableMatchesTheOracleAndEverySetterHasACall) {
  const auto table = MultiplayerClient::SetterRecords();
  // Has to be fatal, because the loop indexes both tables with the same counter. The comparison is
  // by position, so a new setter must be inserted at the same place in the client's table and in
  // the script.
  ASSERT_EQ(table.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].setter);
    EXPECT_EQ(table[i].setter, rows[i].setter);
    EXPECT_EQ(table[i].type, rows[i].type);
    EXPECT_STREQ(PathName(table[i].path), rows[i].path.c_str());
    EXPECT_STREQ(NarrationName(table[i].narration), rows[i].narration.c_str());
    EXPECT_STREQ(LocalName(table[i].local), rows[i].local.c_str());
    EXPECT_TRUE(SampleCalls().count(rows[i].setter));
  }
  // Together with the lookup in the loop this makes the two sets of names equal: each setter in
  // the table has a call, and equal counts leave no room for a call without a row.
  EXPECT_EQ(BySetter(rows).size(), SampleCalls().size());
}

// Connected, the records are the oracle's bytes, small ones in the pending
// datagram and large ones in datagrams of their own; the world state stays.
TEST_F(MultiplayerSetters, ConnectedSendsTheOraclesBytesByTheirPath) {
  const std::string untouched = Snapshot(reset);
  for (const auto& [setter, group] : BySetter(rows)) {
    SCOPED_TRACE(setter);
    if (group[0]->path == "T") continue;  // the stream link: session tests
    // A new world and client for each setter, so that queued records and earlier writes cannot
    // leak into the next comparison.
    WorldState world;
    world.Reset();
    C client(&world);
    client.SetState(C::Connected);
    client.SetUserId(kSlot);
    SampleCalls().at(setter)(client);
    std::vector<std::string> want;
    // Path "N" rows describe a local write only. For a setter with no other rows the expected list
    // stays empty, and the queue must be empty too.
    for (const OracleRow* row : group)
      if (row->path != "N") want.push_back(row->sent);
    EXPECT_EQ(client.GetQueuedRecords(), want);
    // Zero because a small record still waits in the pending datagram, which is not counted as
    // outgoing until it is closed.
    if (group[0]->path == "S") { EXPECT_EQ(client.GetOutgoingCount(), 0u); }
    // A lower bound only, since a large record may be split over several datagrams.
    if (group[0]->path == "L") { EXPECT_GE(client.GetOutgoingCount(), 1u); }
    // In a session the setter only sends. A local write here would show up as a changed snapshot.
    EXPECT_EQ(Snapshot(world), untouched);
  }
}

// Alone, the world state holds what the record's processor makes of the
// same bytes (slot 0, or the user's own slot where the row says so); the
// setters without local write change nothing and nothing is queued.
TEST_F(MultiplayerSetters, DisconnectedAndPausedWriteWhatTheProcessorWrites) {
  // Disconnected is paired with -1, meaning no slot. Paused keeps slot 3, so rows marked as
  // writing to the user's own slot are checked away from slot 0.
  for (const auto& [state, slot] : {std::make_pair(C::Disconnected, -1), std::make_pair(C::Paused, kSlot)}) {
    // Both operands are lvalues of one type, so the conditional yields a reference to the
    // fixture's vector. A copy made here would be gone after this statement and leave the row
    // pointers dangling.
    const auto groups = BySetter(slot < 0 ? slotZeroRows : rows);
    for (const auto& [setter, group] : groups) {
      SCOPED_TRACE(setter + (state == C::Paused ? " paused" : " disconnected"));
      WorldState world;
      world.Reset();
      C client(&world);
      client.SetState(state);
      client.SetUserId(slot);
      SampleCalls().at(setter)(client);
      EXPECT_TRUE(client.GetQueuedRecords().empty());
      EXPECT_EQ(Snapshot(world), Expected(group));
      // A local write must not leave the world marked as changed.
      EXPECT_FALSE(world.IsDirty());
    }
  }
}

// While a narration plays: "Ignored" setters do nothing in any state,
// "ConnectedOrPaused" ones act only when connected (send) or paused (local
// write), the rest as without narration.
TEST_F(MultiplayerSetters, NarrationRuleByState) {
  const std::string untouched = Snapshot(reset);
  const auto groups = BySetter(rows);
  const auto slotZeroGroups = BySetter(slotZeroRows);
  for (const auto& [setter, group] : groups) {
    const OracleRow& row = *group[0];
    for (bool narration : {false, true}) {
      for (C::State state : {C::Disconnected, C::Initialised, C::Connected, C::Recording, C::Paused}) {
        SCOPED_TRACE(setter + " state " + std::to_string(state) + (narration ? " narrating" : ""));
        WorldState world;
        world.Reset();
        C client(&world);
        // Kept as a raw pointer to read the file's size later. The recording is opened in every
        // state, so the test also shows that bytes reach it only when they should.
        auto* recording = new MemoryFileAppenable();
        client.Record(QX::FileHandle(recording, std::string()));
        // Set after Record, so that the setter sees the state under test whatever Record does to
        // it.
        client.SetState(state);
        // No slot when disconnected, slot 0 when recording and slot 3 otherwise. The expected rows
        // below are chosen to agree with this.
        client.SetUserId(state == C::Disconnected ? -1 : state == C::Recording ? 0 : kSlot);
        client.SetIsNarrationPlaying(narration);
        SampleCalls().at(setter)(client);
        const bool alone = state == C::Disconnected || state == C::Paused;
        // Without a narration, a client that is alone acts if the row has a local write, and one
        // in any other state acts if the row has a record.
        bool acts = alone ? row.local != "None" : row.path != "N";
        if (narration && row.narration == "Ignored") acts = false;
        // Example: such a setter in the Recording state has a record, so acts starts true, but
        // with a narration playing it turns false, and both the file and the world must stay as
        // they were.
        if (narration && row.narration == "ConnectedOrPaused")
          acts = acts && (state == C::Connected || state == C::Paused);
        // A record counts as sent whether it is in the queue or in the recording, as the place
        // depends on the state.
        const bool sent = !client.GetQueuedRecords().empty() || recording->GetSize() > 0;
        EXPECT_EQ(sent, acts && !alone);
        const auto& mine = state == C::Disconnected ? slotZeroGroups.at(setter) : group;
        // The world may change only when the setter acts and the client is alone. When it acts
        // otherwise the result is a record and the world keeps its reset content.
        EXPECT_EQ(Snapshot(world), acts && alone ? Expected(mine) : untouched);
      }
    }
  }
}


// Reads the type from the first four bytes of a record, in the machine's byte order. The record
// must have at least four bytes. Copying avoids a misaligned read.
uint32_t TypeOf(const std::string& record) {
  uint32_t type = 0;
  std::memcpy(&type, record.data(), 4);
  return type;
}

TEST(MultiplayerSetterCases, SmallAndLargePathsInEachState) {
  WorldState world;
  world.Reset();
  C client(&world);
  client.SetState(C::Connected);
  client.SetUserId(2);
  client.UpdateProjectTransform(Mat(1));
  ASSERT_EQ(client.GetQueuedRecords().size(), 1u);
  // Four bytes of type and sixteen floats: 4 + 64 = 68. There is no slot in it, although the
  // client has one.
  EXPECT_EQ(client.GetQueuedRecords()[0].size(), 68u);
  EXPECT_EQ(client.GetOutgoingCount(), 0u);

  // A 3000-byte label list: three fragments of one group in a session...
  client.ClearQueuedRecords();
  // The text length is chosen to make a round total: 2972 characters and 28 bytes of everything
  // else give 3000.
  const std::vector<Annotation::PlacedLabelInfo> labels{{{1, 2, 3}, std::string(2972, 'x'), 1.0f}};
  client.UpdateLabels(labels);
  EXPECT_EQ(client.GetOutgoingCount(), 3u);
  // The queue lists whole records, not fragments, so three datagrams still count as one entry of
  // full size.
  ASSERT_EQ(client.GetQueuedRecords().size(), 1u);
  EXPECT_EQ(client.GetQueuedRecords()[0].size(), 3000u);
  // ...and one chunk of the recording.
  auto* file = new MemoryFileAppenable();
  C recorder(&world);
  recorder.Record(QX::FileHandle(file, std::string()));
  recorder.UpdateLabels(labels);
  // The recording puts 12 bytes before the record and does not fragment it. The last four of those
  // 12, at offset 8, hold the record's length.
  ASSERT_EQ(file->GetSize(), 12u + 3000u);
  uint32_t length = 0;
  std::memcpy(&length, file->GetPointerConst() + 8, 4);
  EXPECT_EQ(length, 3000u);

  // Paused, the field is written and nothing queued.
  client.ClearQueuedRecords();
  // The same client changes from sending to writing locally, and the next call must follow the new
  // state at once.
  client.Pause();
  client.UpdateProjectTransform(Mat(2));
  EXPECT_EQ(world.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION), Mat(2));
  EXPECT_TRUE(client.GetQueuedRecords().empty());
}

TEST(MultiplayerSetterCases, SpecialRules) {
  WorldState world;
  world.Reset();
  C client(&world);
  // The identity erases the mesh's entry alone.
  client.UpdateMeshTransforms("skull", Mat(2));
  // The client has had no state set, so its setters write into the world directly and the section
  // can be measured there.
  const size_t withEntry = world.GetLargeRecordStore().GetSectionSize(StateSync::LargeRecordStore::INDEPENDENT_MESH_TRANSFORMS);
  client.UpdateMeshTransforms("skull", glm::mat4(1.0f));
  EXPECT_GT(withEntry, 4u);
  // An empty section still takes four bytes, so this is the size with no entries left.
  EXPECT_EQ(world.GetLargeRecordStore().GetSectionSize(StateSync::LargeRecordStore::INDEPENDENT_MESH_TRANSFORMS), 4u);

  // No slot yet: no mute record.
  client.SetState(C::Connected);
  client.UpdateIsMuted();
  EXPECT_TRUE(client.GetQueuedRecords().empty());

  // "\n" (no project) is sent but not kept among the recorded projects.
  client.Record(Memory(""));
  client.UpdateOpenedProject("\n");
  client.UpdateAttachedProject("atlas");
  EXPECT_EQ(client.GetQueuedRecords().size(), 2u);
  // Both project setters add to this set. Comparing the whole set also shows that the newline was
  // left out.
  EXPECT_EQ(client.GetRecordedProjects(), std::set<std::string>{"atlas"});
}

// Values from peers, settings or files: nothing written past a field, no
// exception, an over-long small record leaves in fragments with one log line.
TEST(MultiplayerSetterCases, HostileValuesStayInTheirFields) {
  WorldState world;
  world.Reset();
  C client(&world);
  // Taken before any setter runs, to compare single bytes and ranges against afterwards.
  const std::string before = Snapshot(world);
  client.UpdateMultiTrackingHash(std::string(100, 'h'));
  const char* hash = reinterpret_cast<const char*>(world.GetFixedBlock()) + WorldState::MULTI_TRACKING_HASH;
  // The field takes 65 bytes: of the 100 characters 64 are kept, and a terminating zero follows.
  EXPECT_EQ(std::string(hash, 65), std::string(64, 'h') + '\0');
  // The first byte after the field must still be the reset world's.
  EXPECT_EQ(world.Read<uint8_t>(WorldState::MULTI_TRACKING_HASH + 65), before[WorldState::MULTI_TRACKING_HASH + 65]);
  // Four more planes than the sample call passes, to see whether the surplus spills into other
  // fields.
  std::vector<glm::vec4> planes(14, glm::vec4(7.0f));
  client.UpdateCutplanes(planes);
  EXPECT_EQ(planes.size(), 14u);  // alone the caller's vector stays
  // The 16 floats at HEAD_TRANSFORM must have survived the planes.
  EXPECT_EQ(before.substr(WorldState::HEAD_TRANSFORM, 64),
            Snapshot(world).substr(WorldState::HEAD_TRANSFORM, 64));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  client.SetState(C::Connected);
  client.SetUserId(4);
  // This constructor fills the diagonal only, so four elements are NaN and the others zero. The
  // value is sent as it is and not rejected.
  client.UpdateHeadTransform(glm::mat4(nan));
  ASSERT_EQ(client.GetQueuedRecords().size(), 1u);
  // Four bytes more than the project transform, as this record also carries the user's slot: 4 + 4
  // + 64 = 72.
  EXPECT_EQ(client.GetQueuedRecords()[0].size(), 72u);

  // Must exist before the first over-long record, or its log line would be missed.
  vxtest::LogCapture log;
  client.ClearQueuedRecords();
  const std::string name(2000, '\xff');  // not UTF-8 either
  std::map<int, int> colours;
  for (int i = 0; i < 200; ++i) colours[i] = i;
  // Repeated as a client would do frame after frame, to show that the log does not grow with the
  // number of calls.
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_NO_THROW(client.UpdateUserName(name));
    EXPECT_NO_THROW(client.UpdateCountingPointColorMap(colours));
  }
  const std::vector<std::string>& queued = client.GetQueuedRecords();
  // Three rounds of two setters. The first two entries are enough for the checks that follow.
  ASSERT_EQ(queued.size(), 6u);
  EXPECT_EQ(TypeOf(queued[0]), 510u);
  // Three four-byte fields come before the name, which therefore starts at byte 12. The name is
  // neither shortened nor altered.
  EXPECT_EQ(queued[0].size(), 4u + 4u + 4u + 2000u);
  EXPECT_EQ(queued[0].substr(12), name);
  EXPECT_EQ(TypeOf(queued[1]), 507u);
  // Each of the 200 map entries takes two four-byte integers, so the record has 8 + 1600 = 1608
  // bytes.
  EXPECT_EQ(queued[1].size(), 4u + 4u + 200u * 8u);
  // Six over-long records but two lines: one for each kind of record, not one for each send.
  EXPECT_EQ(log.Count("sent in fragments"), 2);
}

// The tick publishes the user's avatar every connected frame; an over-long
// name from the settings does not stop it.
class MultiplayerSetterTick : public vxtest::SettingsHomeTest {};

TEST_F(MultiplayerSetterTick, AvatarEveryConnectedFrame) {
  // The settings have to be in place before the first tick, which takes the avatar from them.
  ConfigManager::SetVariable("avatarName", std::string(2000, 'n'));
  ConfigManager::SetVariable("avatarAffiliation", "Lab");
  // As a signed integer this is 0xFF0000FF, opaque blue when read as ARGB.
  ConfigManager::SetVariable("avatarColorARGB", -16776961);
  ConfigManager::SetVariable("avatarGlbURL", "https://example.org/a.glb");
  ConfigManager::SetVariable("avatarGlbVersion", 7);
  WorldState world;
  world.Reset();
  C client(&world);
  client.SetState(C::Connected);
  client.SetUserId(5);
  client.SetIsMuted(true);
  for (int frame = 0; frame < 2; ++frame) EXPECT_NO_THROW(client.Update(0.016f));
  std::vector<uint32_t> types;
  for (const std::string& record : client.GetQueuedRecords()) types.push_back(TypeOf(record));
  // The record types of one frame, in the order they are queued. 510 is the user name, as the case
  // above shows. A change in the order of publishing fails this test.
  const std::vector<uint32_t> once{510, 511, 218, 228, 525, 253};
  std::vector<uint32_t> twice = once;
  // Two equal rounds show that the records are repeated each frame, even though no value has
  // changed.
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(types, twice);
  // Paused or initialised the tick publishes nothing.
  client.ClearQueuedRecords();
  client.Pause();
  client.Update(0.016f);
  EXPECT_TRUE(client.GetQueuedRecords().empty());
}

// A voice block by the client's state: in a session two fragments of one
// record (scrambled; zeros while muted) and the loudness record; recorded
// plain into slot 0; alone the world state's slot 0 voice; nothing from an
// initialised client while a narration plays.
TEST_F(MultiplayerSetterTick, VoiceBlockByState) {
  ConfigManager::SetVariable("voiceAudioKey", std::string("a test key of thirty-two letters"));
  constexpr size_t kSamples = WorldState::kVoiceSamples;
  std::vector<int16_t> voice(kSamples);
  // A ramp with alternating signs: 0, 1, -2, 3 and so on up to 299, then from 0 again. The signs
  // nearly cancel in a plain sum, so a loudness computed without absolute values would be clearly
  // different.
  for (size_t i = 0; i < kSamples; ++i) voice[i] = static_cast<int16_t>((i % 2 ? 1 : -1) * int(i % 300));
  int32_t sum = 0;
  for (int16_t v : voice) sum += std::abs(int32_t{v});
  // Integer division drops the remainder. The 2728-byte record below leaves 2708 bytes, or 1354
  // samples, after its 20-byte head. Their absolute values sum to 191181, and 191181 / 1354 gives
  // 141.
  const int32_t mean = sum / int32_t(kSamples);
  const std::string plain(reinterpret_cast<const char*>(voice.data()), kSamples * 2);
  // Cuts off the 20-byte head, which holds the type, the slot at byte 4 and the time at byte 8.
  // Scrambling a second time with the same key restores the samples, so the key must be the one
  // set in the settings above.
  auto samplesOf = [](const std::string& record, bool unscramble) {
    std::string bytes = record.substr(20);
    if (unscramble) QX::ScrambleWithKey(bytes.data(), bytes.size(), "a test key of thirty-two letters");
    return bytes;
  };
  // Builds the loudness record expected for a slot: type, slot and mean, four bytes each.
  auto meanRecord = [&mean](int32_t slot) {
    std::string bytes(12, '\0');
    const uint32_t type = 254;
    std::memcpy(bytes.data(), &type, 4);
    std::memcpy(bytes.data() + 4, &slot, 4);
    std::memcpy(bytes.data() + 8, &mean, 4);
    return bytes;
  };

  WorldState world;
  world.Reset();
  for (const bool muted : {false, true}) {
    C client(&world);
    client.SetState(C::Connected);
    client.SetUserId(4);
    client.SetIsMuted(muted);
    // The size is given in bytes, two for each sample.
    client.UpdateAudioBuffer(voice.data(), kSamples * 2, 2.5);
    const std::vector<std::string>& records = client.GetQueuedRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(TypeOf(records[0]), 400u);
    EXPECT_EQ(records[0].size(), 2728u);
    // The loudness record is small and waits in the pending datagram, so it adds nothing to this
    // count.
    EXPECT_EQ(client.GetOutgoingCount(), 2u) << "two full datagrams";
    int32_t slot = 0;
    double time = 0.0;
    std::memcpy(&slot, records[0].data() + 4, 4);
    std::memcpy(&time, records[0].data() + 8, 8);
    EXPECT_EQ(slot, 4);
    EXPECT_EQ(time, 2.5);
    // The samples must not appear on the wire as they are. That holds for the muted case too: the
    // zeros are scrambled, so silence does not show as a run of zeros.
    EXPECT_NE(samplesOf(records[0], false), muted ? std::string(kSamples * 2, '\0') : plain);
    // While muted the samples are replaced by zeros before scrambling, so undoing it gives silence
    // and not the voice.
    EXPECT_EQ(samplesOf(records[0], true), muted ? std::string(kSamples * 2, '\0') : plain);
    EXPECT_EQ(records[1], meanRecord(4)) << "the loudness of the samples, muted or not";
  }

  auto* file = new MemoryFileAppenable();
  C recorder(&world);
  recorder.Record(QX::FileHandle(file, std::string()));
  recorder.UpdateAudioBuffer(voice.data(), kSamples * 2, 1.0);
  recorder.Update(0.0f);
  // A lower bound, because other records may follow the voice in the file. It also guards the read
  // of the first chunk below.
  ASSERT_GE(file->GetSize(), 12u + 2728u);
  const std::string chunk(file->GetPointerConst() + 12, 2728);
  // Read without unscrambling: a recording holds the samples as they were given, although a key is
  // set.
  EXPECT_EQ(samplesOf(chunk, false), plain);
  EXPECT_EQ(chunk.substr(4, 4), std::string(4, '\0')) << "slot 0";

  C alone(&world);
  alone.UpdateAudioBuffer(voice.data(), kSamples * 2, 7.0);
  EXPECT_TRUE(alone.GetQueuedRecords().empty());
  // Slot 0's samples are at the very start of the audio block, so no offset is needed.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(world.GetAudioBlock()), kSamples * 2), plain);
  double time = 0.0;
  // The time is kept at its own offset in the block. It is copied out because the address need not
  // be aligned for a double.
  std::memcpy(&time, world.GetAudioBlock() + WorldState::kVoiceTimeOffset, 8);
  EXPECT_EQ(time, 7.0);
  // The first integer of the array of means belongs to slot 0. The local path must compute the
  // same loudness as the record does.
  EXPECT_EQ(world.Read<int32_t>(WorldState::USER_AUDIO_BUFFER_MEANS), mean);

  C initialised(&world);
  initialised.SetState(C::Initialised);
  // With the narration playing the block must be dropped before it reaches the queue.
  initialised.SetIsNarrationPlaying(true);
  initialised.UpdateAudioBuffer(voice.data(), kSamples * 2, 8.0);
  EXPECT_TRUE(initialised.GetQueuedRecords().empty());
}

}  // namespace
