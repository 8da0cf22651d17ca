// The change records of the large-record store, the voice entries and the
// supplemental image: payloads packed by a struct oracle, applied through the
// register, and the resulting store decoded by the world-state oracle.
#include "statesync/sectionprocessors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "configsettings/configmanager.h"
#include "foundation/annotationrecords/annotationrecords.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/serialised.h"
#include "support/temphome.h"

namespace {

using StateSync::LargeRecordStore;
using StateSync::WorldState;
using Types = IStateProcessor::Types;

// Argument types decide the width written, so callers spell them out: int32_t{1} and uint32_t{1}
// take four bytes, while the literal 2.5 is a double and takes eight.
template <typename... V>
std::string Encode(const V&... values) {
  return vxtest::Serialised(values...);
}

template <typename... V>
std::string Record(uint32_t type, const V&... values) {
  return Encode(type, values...);
}

QX::FileHandle Over(const std::string& bytes) { return QX::FileHandle(new QX::MemoryFile(bytes.data(), bytes.size())); }

// A state that has not been Reset has no fixed or audio block, and AudioBlock would then build a
// string from a null pointer.
WorldState NewState() {
  WorldState state;
  state.Reset();
  return state;
}

// The form holds the section count, the offsets, the total size and the bytes, so equal forms mean
// equal section borders as well as equal content.
std::string SectionForm(const LargeRecordStore& store) {
  QX::FileHandle file(new MemoryFileAppenable());
  QX::Serialiser out(file, true, false);
  WorldState::WriteSections(out, store);
  return std::string(file.GetPointerConst(), file.GetSize());
}

std::string Section(const WorldState& state, int section) {
  const LargeRecordStore& store = state.GetLargeRecordStore();
  return store.GetBytes().substr(store.GetOffset(section), store.GetSectionSize(section));
}

std::string AudioBlock(const WorldState& state) {
  return std::string(reinterpret_cast<const char*>(state.GetAudioBlock()), WorldState::kAudioBlockSize);
}

std::string ImageBytes(const WorldState& state) {
  const QX::FileHandle& image = state.GetSupplementalImage();
  // A missing image and an empty one both come back as an empty string; a test that must tell them
  // apart asks Valid() itself.
  if (!image.Valid() || image.GetSize() == 0) return std::string();
  return std::string(image.GetPointerConst(), image.GetSize());
}

// Applies every record of the stream; true when the stream then holds
// exactly the sentinel, so each record consumed its payload and no more.
void ApplyAll(WorldState& state, const std::string& stream) {
  QX::FileHandle file = Over(stream);
  // Four bytes are held back for the sentinel: with 20 bytes of records in a 24-byte stream the
  // loop ends at position 20. A processor that consumes too little would leave the next type to be
  // read out of payload bytes.
  while (file.Tell() + 4 < stream.size()) {
    ASSERT_TRUE(StateProcessorRegister::ProcessState(&state, file, false)) << "at byte " << file.Tell();
  }
  EXPECT_EQ(stream.substr(file.Tell()), "END!");
}

// The oracle writes one .rec stream per case, the register applies it, and three dumps per case go
// back to the oracle for a verdict. Dumping the audio block and the image beside the sections
// exposes a record that also writes outside its own target.
TEST(SectionProcessors, EveryRecordLandsInItsOwnSectionAndLeavesTheOthersAlone) {
  vxtest::TempDir dir;
  ASSERT_ORACLE_OK(vxtest::RunOracle("section_records.py", {"make", dir.Path()}));
  std::vector<std::string> names;
  {
    const std::string list = vxtest::ReadFile(dir.File("cases"));
    for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1)
      names.push_back(list.substr(at, end - at));
  }
  // An empty or short list would let the loops below pass without testing much, so the count is
  // pinned.
  ASSERT_EQ(names.size(), 32u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    WorldState state = NewState();
    ApplyAll(state, vxtest::ReadFile(dir.File(name + ".rec")));
    vxtest::WriteFile(dir.File(name + ".sections"), SectionForm(state.GetLargeRecordStore()));
    vxtest::WriteFile(dir.File(name + ".audio"), AudioBlock(state));
    vxtest::WriteFile(dir.File(name + ".image"), ImageBytes(state));
  }
  const vxtest::ProcessResult result = vxtest::RunOracle("section_records.py", {"check", dir.Path()});
  ASSERT_ORACLE_OK(result);
  const std::map<std::string, std::string> verdicts = vxtest::KeyValueLines(result.output);
  // A case the oracle did not report counts as missing instead of making at() throw, so the
  // remaining names are still checked.
  for (const std::string& name : names) EXPECT_EQ(verdicts.count(name) ? verdicts.at(name) : "missing", "ok") << name;

  // Every one of the 30 types has its processor, with the scope of its row.
  int found = 0;
  // Types 500 to 527 are 28 rows; with the audio buffer and the image outside that range they make
  // the 30 counted below.
  for (const auto& row : StateProcessorRegister::GetRegistrations()) {
    if (row.type != IStateProcessor::UserAudioBuffer && row.type != IStateProcessor::SupplementalImage &&
        (row.type < 500 || row.type > 527))
      continue;
    ++found;
    ASSERT_NE(StateProcessorRegister::GetProcessor(row.type), nullptr) << row.name;
  }
  EXPECT_EQ(found, 30);
}

glm::mat4 Scale(float s) {
  // glm::mat4(s) puts s on the whole diagonal; the last element goes back to 1, so Scale(2) has
  // the diagonal 2, 2, 2, 1 and cannot be taken for the identity, which has a meaning of its own
  // in the merge.
  glm::mat4 m(s);
  m[3][3] = 1.0f;
  return m;
}

// The map of section 20 as the table expects it: count, then name and
// matrix of each entry in name order.
std::string MeshMap(const std::map<std::string, glm::mat4>& entries) {
  std::string bytes = Encode(static_cast<int32_t>(entries.size()));
  // std::map iterates by key, so jaw precedes skull here even when skull was added first.
  for (const auto& [name, matrix] : entries) bytes += Encode(name, matrix);
  return bytes;
}

TEST(SectionProcessors, MeshTransformsMergeAndTheClientsLocalWriteGivesTheSameSection) {
  // The steps build on each other and cannot be reordered: after is the whole map once that step
  // and those before it have run.
  const struct {
    const char* name;
    glm::mat4 matrix;
    std::map<std::string, glm::mat4> after;
  } steps[] = {
      {"skull", glm::mat4(1.0f), {}},                                   // identity, absent: unchanged
      {"skull", Scale(2.0f), {{"skull", Scale(2.0f)}}},                 // added
      {"jaw", Scale(3.0f), {{"jaw", Scale(3.0f)}, {"skull", Scale(2.0f)}}},
      {"skull", Scale(4.0f), {{"jaw", Scale(3.0f)}, {"skull", Scale(4.0f)}}},  // replaced
      {"nose", glm::mat4(1.0f), {{"jaw", Scale(3.0f)}, {"skull", Scale(4.0f)}}},
      {"skull", glm::mat4(1.0f), {{"jaw", Scale(3.0f)}}},               // identity, present: removed
  };
  WorldState received = NewState();
  WorldState local = NewState();
  // This client is not put into the Connected state, so UpdateMeshTransforms changes local
  // directly; received gets the same values as records through the register.
  MultiplayerClient client(&local);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(StateProcessorRegister::ProcessState(
        &received, Over(Record(IStateProcessor::IndependentMeshTransforms, std::string(step.name), step.matrix)),
        false));
    client.UpdateMeshTransforms(step.name, step.matrix);
    EXPECT_EQ(vxtest::Hex(Section(received, LargeRecordStore::INDEPENDENT_MESH_TRANSFORMS)),
              vxtest::Hex(MeshMap(step.after)));
    // Compares the whole stores, so a write to a wrong section would show even when section 20 is
    // right.
    EXPECT_EQ(SectionForm(local.GetLargeRecordStore()), SectionForm(received.GetLargeRecordStore()));
  }
}

// What a setter writes alone equals what its queued record makes of a new
// state: one processor behind both.
TEST(SectionProcessors, LocalWritesEqualTheRecordsASessionWouldSend) {
  Annotation::ColorPoint point;
  point.position = glm::vec3(1, 2, 3);
  Annotation::PlacedLabelInfo label;
  label.text = "nucleus";
  Annotation::OnionPointSeries series;
  series.m_color = glm::ivec3(0, 0, 255);
  series.m_framePositions[4] = glm::vec3(1, 1, 1);
  // Each setter runs twice, on a lone client and on a connected one, so it must pass the same
  // values both times. The [&] lambdas refer to point, label and series above, which outlive the
  // vector.
  const std::vector<std::function<void(MultiplayerClient&)>> setters = {
      [](MultiplayerClient& c) { c.UpdateOpenedProject("brain"); },
      [](MultiplayerClient& c) { c.UpdateNewColorPalette("c0ffee"); },
      [&](MultiplayerClient& c) { c.UpdateCountingPoints({point, point}); },
      [](MultiplayerClient& c) { c.UpdateCountingPointColorMap({{1, 2}, {3, 4}}); },
      [&](MultiplayerClient& c) { c.UpdateLabels({label}); },
      [](MultiplayerClient& c) { c.UpdateLengthMeasurements({{Annotation::Anchor{}}, {}}); },
      [](MultiplayerClient& c) { c.UpdateTransferFunctionColors({{0.5f, glm::vec3(1, 0, 0)}}); },
      [](MultiplayerClient& c) { c.UpdateTransferFunctionOpacity({{0.5f, 0.25f}}); },
      [](MultiplayerClient& c) { c.UpdateSurfaceTagOpacities({{"a", 0.5f}}); },
      [&](MultiplayerClient& c) { c.UpdateMultiTrackingSeries({{7, series}}); },
      [](MultiplayerClient& c) { c.UpdateToolNames("RoiTool", "CutplaneTool"); },
  };
  for (size_t i = 0; i < setters.size(); ++i) {
    SCOPED_TRACE(i);
    WorldState local = NewState();
    MultiplayerClient alone(&local);
    setters[i](alone);
    WorldState remote = NewState();
    WorldState sent = NewState();
    MultiplayerClient connected(&sent);
    connected.SetState(MultiplayerClient::Connected);
    // A lone client writes its tool names to slot 0, so the connected one has to be user 0 for the
    // stores of the last setter to match.
    connected.SetUserId(0);
    setters[i](connected);
    // An empty queue would leave remote at its defaults, and the loop below would pass without
    // applying a record.
    ASSERT_FALSE(connected.GetQueuedRecords().empty());
    for (const std::string& record : connected.GetQueuedRecords())
      ASSERT_TRUE(StateProcessorRegister::ProcessState(&remote, Over(record), false));
    // Rules out a setter that writes nothing: two untouched stores would also satisfy the
    // comparison below.
    EXPECT_NE(SectionForm(local.GetLargeRecordStore()), SectionForm(LargeRecordStore()));
    EXPECT_EQ(SectionForm(local.GetLargeRecordStore()), SectionForm(remote.GetLargeRecordStore()));
  }
}

// Alone the tool names land in slot 0 and leave the other users' entries.
TEST(SectionProcessors, LocalToolNamesKeepTheOtherUsersEntries) {
  // Slot 9 is filled by a record before the client writes, so a setter that rebuilt the lists from
  // scratch would lose DrawTool and Pen.
  WorldState state = NewState();
  ASSERT_TRUE(StateProcessorRegister::ProcessState(
      &state, Over(Record(IStateProcessor::ToolNames, uint32_t{9}, std::string("DrawTool"), std::string("Pen"))),
      false));
  MultiplayerClient client(&state);
  client.UpdateToolNames("RoiTool", "CutplaneTool");
  std::vector<std::string> left;
  std::vector<std::string> right;
  state.GetLargeRecordStore().ReadStringList(LargeRecordStore::LEFT_TOOL_NAMES, left);
  state.GetLargeRecordStore().ReadStringList(LargeRecordStore::RIGHT_TOOL_NAMES, right);
  ASSERT_EQ(left.size(), 32u);
  ASSERT_EQ(right.size(), 32u);
  EXPECT_EQ(left[0], "RoiTool");
  EXPECT_EQ(right[0], "CutplaneTool");
  EXPECT_EQ(left[9], "DrawTool");
  EXPECT_EQ(right[9], "Pen");
}

// An entry has 2720 bytes, of which the first 2708 take samples. The record announces 5440, so the
// copy is cut at 2708 while the file position still moves over all 5440; otherwise the user-name
// record behind it would be read from the middle of the samples.
TEST(SectionProcessorsHostile, VoiceCountAboveOneEntryNeverRunsIntoTheNextEntryOrPastTheBlock) {
  WorldState state = NewState();
  // The last entry: an unchecked copy would run past the audio block.
  const std::string samples(WorldState::kVoiceRecordSize * 2, '\x5A');
  const std::string stream = Record(IStateProcessor::UserAudioBuffer, uint32_t{31}, 2.5,
                                    static_cast<uint32_t>(samples.size())) +
                             samples + Record(IStateProcessor::UserNames, uint32_t{1}, std::string("Bo"));
  QX::FileHandle file = Over(stream);
  ASSERT_TRUE(StateProcessorRegister::ProcessState(&state, file, false));
  ASSERT_TRUE(StateProcessorRegister::ProcessState(&state, file, false));  // the next record reads from its start
  EXPECT_EQ(file.Tell(), stream.size());
  const std::string audio = AudioBlock(state);
  // 31 * 2720 = 84320 is the start of the last entry; 2708 sample bytes and four zero bytes leave
  // eight of its 2720.
  const size_t entry = 31 * WorldState::kVoiceRecordSize;
  EXPECT_EQ(audio.substr(entry, 2708), std::string(2708, '\x5A'));
  EXPECT_EQ(audio.substr(entry + 2708, 4), std::string(4, '\0'));
  double time = 0;
  std::memcpy(&time, audio.data() + entry + WorldState::kVoiceTimeOffset, sizeof(time));
  EXPECT_EQ(time, 2.5);
  // This check and the next look on both sides of the entry: slots 0 to 30 before it, and the
  // trailing four bytes from 32 * 2720 = 87040 after it.
  EXPECT_EQ(audio.substr(0, entry), std::string(entry, '\0'));
  EXPECT_EQ(audio.substr(WorldState::kUserSlots * WorldState::kVoiceRecordSize), std::string(4, '\0'));
  std::vector<std::string> names;
  state.GetLargeRecordStore().ReadStringList(LargeRecordStore::USER_NAMES, names);
  EXPECT_EQ(names.at(1), "Bo");
}

// A voice record naming a slot past the last is consumed whole with a log
// line and writes nothing; the record after it is read from its start.
TEST(SectionProcessorsHostile, VoiceForASlotPastTheLastIsIgnoredWithALogLine) {
  // 32 is the first value past the last slot; 0xFFFFFFFF would be -1 as a signed int and would
  // pass a signed check for slot < 32.
  for (const uint32_t slot : {32u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(slot);
    WorldState state = NewState();
    const std::string samples(2708, '\x5A');
    const std::string stream = Record(IStateProcessor::UserAudioBuffer, slot, 2.5, uint32_t{2708}) + samples +
                               Record(IStateProcessor::UserNames, uint32_t{1}, std::string("Bo"));
    QX::FileHandle file = Over(stream);
    vxtest::LogCapture log;
    ASSERT_TRUE(StateProcessorRegister::ProcessState(&state, file, false));
    ASSERT_TRUE(StateProcessorRegister::ProcessState(&state, file, false));
    EXPECT_EQ(file.Tell(), stream.size());
    EXPECT_EQ(log.Count("names user slot"), 1);
    EXPECT_EQ(AudioBlock(state), std::string(WorldState::kAudioBlockSize, '\0'));
    std::vector<std::string> names;
    state.GetLargeRecordStore().ReadStringList(LargeRecordStore::USER_NAMES, names);
    EXPECT_EQ(names.at(1), "Bo");
  }
}

// Counts and sizes chosen by a peer: each is refused before anything is
// allocated for it, and the store, the audio block and the image stay.
TEST(SectionProcessorsHostile, CountsAndSizesBeyondThePayloadAreRefusedWithTheStateUnchanged) {
  const std::string png = "\x89PNG tiny";
  // The cases announce more than the payload holds, or a negative number. For the overflowing
  // raster, 2^30 * 2^30 * 2^30 = 2^90 is 0 modulo 2^64, so a plain 64-bit product would look small
  // enough. The attached raster announces 10 * 10 * 10 = 1000 elements, and four bytes follow.
  const struct {
    const char* what;
    std::string record;
  } cases[] = {
      {"list count 2^31-1 in 12 bytes", Record(Types::CountingPoints, int32_t{0x7FFFFFFF}, int32_t{1}, int32_t{2})},
      {"negative list count", Record(Types::AngleMeasurements, int32_t{-1})},
      {"label count past the bytes", Record(Types::Labels, int32_t{1000}, 1.0f, 2.0f)},
      {"inner anchor count past the bytes", Record(Types::LengthMeasurements, int32_t{1}, int32_t{50000}, 1.0f)},
      {"colour points past the bytes", Record(Types::TransferFunctionColors, int32_t{4096}, 1.0f)},
      {"map count past the bytes", Record(Types::SurfaceTagOpacities, int32_t{100000}, std::string("a"), 1.0f)},
      {"string length past the bytes", Record(Types::OpenedProject, int32_t{200000}, std::string("abc"))},
      {"tool name past the bytes", Record(Types::ToolNames, uint32_t{3}, std::string("a"), int32_t{100000})},
      {"raster size overflows", Record(Types::PaletteRaster, int32_t{11}, int32_t{1 << 30}, int32_t{1 << 30},
                                        int32_t{1 << 30})},
      {"raster bytes beyond the payload", Record(Types::AttachedPaletteRaster, int32_t{0}, int32_t{10}, int32_t{10},
                                                  int32_t{10}, int32_t{0})},
      {"negative raster size", Record(Types::PaletteRaster, int32_t{0}, int32_t{-4}, int32_t{1}, int32_t{1})},
      {"image size beyond the rest", Record(Types::SupplementalImage, std::string("a.png"), uint64_t{1} << 40) + png},
      {"voice count of 100000", Record(Types::UserAudioBuffer, uint32_t{3}, 1.0, uint32_t{100000}) + "short"},
      {"series count past its record", Record(Types::MultiTrackingSeries, int32_t{1}, int32_t{2}, int32_t{255},
                                              int32_t{0}, int32_t{0}, int32_t{1000}, int32_t{1}, 1.0f, 2.0f, 3.0f)},
      {"series map count past the bytes", Record(Types::MultiTrackingSeries, int32_t{5000}, int32_t{1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WorldState state = NewState();
    const std::string before = SectionForm(state.GetLargeRecordStore());
    // These refusals throw, unlike a voice slot out of range or an image over the limit, which are
    // consumed and return true so that the stream can go on.
    EXPECT_THROW(StateProcessorRegister::ProcessState(&state, Over(c.record), false), std::runtime_error);
    EXPECT_EQ(SectionForm(state.GetLargeRecordStore()), before);
    EXPECT_EQ(AudioBlock(state), std::string(WorldState::kAudioBlockSize, '\0'));
    EXPECT_FALSE(state.GetSupplementalImage().Valid());
    // The flag may be raised only once a record has been applied; raised before the parse, it
    // would announce a change that did not happen.
    EXPECT_FALSE(state.IsDirty());
  }
}

class SectionProcessorsSettings : public vxtest::SettingsHomeTest {};

TEST_F(SectionProcessorsSettings, HostileImageAboveTheSizeSettingIsConsumedAndIgnored) {
  // With the setting at 1, an image of 1000 bytes passes and one of 2^20 + 1 = 1048577 bytes does
  // not. The accepted one comes first, which shows that the refused one leaves it in place.
  ConfigManager::SetTransientInt(StateSync::kSupplementalImageMaxSetting, 1);
  WorldState state = NewState();
  const std::string small(1000, 'i');
  const std::string large((1 << 20) + 1, 'L');
  const std::string stream =
      Record(Types::SupplementalImage, std::string("ok.png"), static_cast<uint64_t>(small.size())) + small +
      Record(Types::SupplementalImage, std::string("big.png"), static_cast<uint64_t>(large.size())) + large;
  QX::FileHandle file = Over(stream);
  vxtest::LogCapture log;
  ASSERT_TRUE(StateProcessorRegister::ProcessState(&state, file, false));
  ASSERT_TRUE(StateProcessorRegister::ProcessState(&state, file, false));
  // The transient value is set through a static call and not tied to this state, so it is cleared
  // as soon as both records are through.
  ConfigManager::ClearTransientInt(StateSync::kSupplementalImageMaxSetting);
  EXPECT_EQ(file.Tell(), stream.size());
  EXPECT_EQ(state.GetSupplementalImageName(), "ok.png");
  EXPECT_EQ(ImageBytes(state), small);
  EXPECT_EQ(log.Count("passes the limit"), 1) << log.Text();
}

}  // namespace
