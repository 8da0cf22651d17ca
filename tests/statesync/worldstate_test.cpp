/*
 * Checks how a world state is held in memory and written out. The state has a fixed block of 8204
 * bytes, an audio block and a large-record store; Reset creates the blocks and must come before
 * they are accessed. Copies share the blocks but own their store, while a clone shares neither.
 * Three forms are written and read back: the fixed form, the sections, and key-frame lists built
 * from the two. Expected bytes come from DefaultBlock or from a Python oracle, and input that is
 * refused must leave the target as it was.
 */
#include "statesync/worldstate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using StateSync::LargeRecordStore;
using StateSync::WorldState;

// Uses memcpy rather than a cast, because fields lie at places such as 7366 and 7506, which are
// not multiples of four.
void PutFloat(std::vector<uint8_t>& block, size_t offset, float value) { std::memcpy(&block[offset], &value, 4); }
void PutInt(std::vector<uint8_t>& block, size_t offset, int32_t value) { std::memcpy(&block[offset], &value, 4); }
void PutIdentity(std::vector<uint8_t>& block, size_t offset, float last) {
  // 4 * (5 * i) gives 0, 20, 40 and 60, the diagonal of 16 floats; the element at 60 is then
  // overwritten, as two of the defaults want 1.2 there.
  for (int i = 0; i < 4; ++i) PutFloat(block, offset + 4 * (5 * i), 1.0f);
  PutFloat(block, offset + 60, last);
}

// The defaults byte by byte, from the layout's numbers.
std::vector<uint8_t> DefaultBlock() {
  // Starts from zeros, so the lines below are the full set of non-zero defaults. With literal
  // offsets instead of the WorldState constants, a field that moves fails here and does not shift
  // together with the expectation.
  std::vector<uint8_t> block(8204, 0);
  PutIdentity(block, 4, 1.2f);
  PutIdentity(block, 68, 1.2f);
  for (size_t offset = 6440; offset < 6496; ++offset) block[offset] = 0xFF;
  // The layout version, in the field that the malformed key-frame test overwrites with 29.
  PutInt(block, 6552, 28);
  PutInt(block, 6684, static_cast<int32_t>(0xFFDDDDDDu));
  block[7365] = 1;  // room on
  PutInt(block, 7366, -1);
  PutFloat(block, 7506, 1.0f);
  block[7510] = 1;  // automatic brightness
  PutInt(block, 7601, 1);
  PutIdentity(block, 8043, 1.0f);
  // One byte per user slot; 8172 + 32 = 8204, so these bytes end the block.
  for (size_t slot = 0; slot < 32; ++slot) block[8172 + slot] = 6;
  return block;
}

WorldState ResetState() {
  WorldState state;
  state.Reset();
  return state;
}

std::string Block(const WorldState& state) {
  return std::string(reinterpret_cast<const char*>(state.GetFixedBlock()), WorldState::kFixedBlockSize);
}

// A serialiser over a new growable memory file, and the bytes it wrote.
struct Writer {
  // Declared before out, since members are initialised in this order and out is built from file.
  QX::FileHandle file{new MemoryFileAppenable()};
  QX::Serialiser out{file, true, false};
  std::string Bytes() const { return std::string(file.GetPointerConst(), file.GetSize()); }
};

// A reading serialiser over a copy of the bytes.
struct Reader {
  explicit Reader(const std::string& bytes) : file(new QX::MemoryFile(bytes.data(), bytes.size())) {}
  QX::FileHandle file;
  QX::Serialiser in{file, false, true};
};

std::string SectionForm(const LargeRecordStore& store) {
  Writer writer;
  WorldState::WriteSections(writer.out, store);
  return writer.Bytes();
}

// A section form with only the first count offsets.
std::string ShortSectionForm(const LargeRecordStore& store, uint64_t count) {
  // The offsets are cut to count but the bytes are written in full, so the last listed section
  // runs on to their end.
  Writer writer;
  writer.out.Write(count);
  for (uint64_t s = 0; s < count; ++s) writer.out.Write(store.GetOffset(static_cast<int>(s)));
  writer.out.Write(uint64_t{store.GetBytes().size()});
  writer.out.TransferBytes(const_cast<char*>(store.GetBytes().data()), store.GetBytes().size());
  return writer.Bytes();
}

// A store with something in the first, a middle and the last section.
LargeRecordStore BusyStore() {
  LargeRecordStore store;
  store.Write(LargeRecordStore::OPENED_PROJECT, std::string("brain"));
  std::vector<std::string> names(32);
  names[5] = "Ada";
  store.Write(LargeRecordStore::USER_NAMES, names);
  store.Write(LargeRecordStore::COUNTING_POINT_COLOR_MAP, std::map<int32_t, int32_t>{{1, 2}, {3, 4}});
  store.Write(LargeRecordStore::LABELS, std::string("last one"));
  return store;
}

TEST(WorldState, ResetWritesTheDefaults) {
  WorldState state;
  EXPECT_FALSE(state.HasFixedBlock());
  EXPECT_EQ(state.GetFixedBlock(), nullptr);
  EXPECT_EQ(state.GetAudioBlock(), nullptr);
  // Raised first, so that the check after Reset shows the flag being cleared and not merely unset.
  state.SetDirty(true);
  state.Reset();
  ASSERT_TRUE(state.HasFixedBlock());
  const std::vector<uint8_t> expected = DefaultBlock();
  const uint8_t* block = state.GetFixedBlock();
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(block[i], expected[i]) << "byte " << i;
  EXPECT_EQ(state.Read<int32_t>(WorldState::SHADER_VARIANT), -1);
  EXPECT_FALSE(state.IsDirty());
  EXPECT_EQ(state.GetUserGeometry(), std::vector<std::string>(32));
  // 32 voice records of 2720 bytes and the trailing int32, all zero.
  ASSERT_NE(state.GetAudioBlock(), nullptr);
  EXPECT_EQ(WorldState::kAudioBlockSize, 87044u);
  const std::string audio(reinterpret_cast<const char*>(state.GetAudioBlock()), WorldState::kAudioBlockSize);
  EXPECT_EQ(audio, std::string(WorldState::kAudioBlockSize, '\0'));
  EXPECT_EQ(state.GetSupplementalImageName(), "");
  EXPECT_FALSE(state.GetSupplementalImage().Valid());
}

TEST(WorldState, CopiesShareTheBlocksButNotTheStoreAndClonesShareNothing) {
  WorldState state = ResetState();
  state.GetAudioBlock()[5] = 9;
  // Copy construction and assignment are separate paths with the same rule, so both are tried; the
  // copies and the clone are taken before the writes below.
  WorldState copy = state;
  WorldState assigned;
  assigned = state;
  const WorldState clone = state.Clone();

  state.Write<int32_t>(WorldState::SKYBOX_ID, 7);
  state.GetAudioBlock()[6] = 3;
  state.GetLargeRecordStore().Write(LargeRecordStore::OPENED_PROJECT, std::string("later"));
  // Writes to the blocks show in both copies, the store write does not. The preset question mark
  // has to turn into an empty string, which shows that Read ran and found an empty name.
  for (const WorldState* shared : {&copy, &assigned}) {
    EXPECT_EQ(shared->Read<int32_t>(WorldState::SKYBOX_ID), 7);
    EXPECT_EQ(shared->GetAudioBlock()[6], 3);
    std::string opened = "?";
    shared->GetLargeRecordStore().Read(LargeRecordStore::OPENED_PROJECT, opened);
    EXPECT_EQ(opened, "");
  }
  EXPECT_EQ(clone.Read<int32_t>(WorldState::SKYBOX_ID), -1);
  EXPECT_EQ(clone.GetLargeRecordStore().GetBytes(), LargeRecordStore().GetBytes());
  // The clone's audio block is the fresh one, not a copy.
  EXPECT_EQ(clone.GetAudioBlock()[5], 0);

  // A clone takes the block's bytes as they are now, and the store.
  const WorldState later = state.Clone();
  EXPECT_EQ(Block(later), Block(state));
  EXPECT_EQ(later.GetLargeRecordStore().GetBytes(), state.GetLargeRecordStore().GetBytes());
  // Equal bytes at a different address: a clone that shared the block would pass the comparison
  // above too.
  EXPECT_NE(later.GetFixedBlock(), state.GetFixedBlock());

  // Reset gives the source new files; copies keep the old ones.
  state.Reset();
  // Reset replaces the blocks instead of clearing them in place; clearing would also wipe the
  // copies that still share them.
  EXPECT_EQ(state.Read<int32_t>(WorldState::SKYBOX_ID), -1);
  EXPECT_EQ(copy.Read<int32_t>(WorldState::SKYBOX_ID), 7);
}

TEST(WorldState, UserGeometryLivesInSectionSixAndTravelsWithTheSections) {
  WorldState state = ResetState();
  // Slots run from 0 to 31; 32 and -1 are ignored without an error, as the comparison with
  // expected shows.
  state.SetUserGeometry(3, "p:1,2,3");
  state.SetUserGeometry(32, "no");
  state.SetUserGeometry(-1, "no");
  std::vector<std::string> expected(32);
  expected[3] = "p:1,2,3";
  EXPECT_EQ(state.GetUserGeometry(), expected);
  std::vector<std::string> section;
  state.GetLargeRecordStore().ReadStringList(LargeRecordStore::USER_GEOMETRY, section);
  EXPECT_EQ(section, expected);

  // Through the section form into another state.
  WorldState other = ResetState();
  Reader reader(SectionForm(state.GetLargeRecordStore()));
  ASSERT_TRUE(WorldState::ReadSections(reader.in, other.GetLargeRecordStore()));
  EXPECT_EQ(other.GetUserGeometry(), expected);

  // The local setter empties the whole list and fills slot 0, so the entry in slot 3 is gone
  // afterwards.
  state.SetLocalUserGeometry("l:");
  expected.assign(32, std::string());
  expected[0] = "l:";
  EXPECT_EQ(state.GetUserGeometry(), expected);
  // A field beyond the block is refused.
  EXPECT_EQ(state.Read<int64_t>(8200), 0);
}

TEST(WorldStateFixedForm, TheOracleDecodesOursAtVersion28) {
  WorldState state = ResetState();
  // Slots other than 0 are used so that a wrong stride would show: 64 bytes for a head matrix, 16
  // for a confetti entry with its double at 0 and a single byte at 8, and one byte for a hardware
  // type.
  state.Write(WorldState::HEAD_TRANSFORM + 3 * 64, glm::mat4(2.5f));
  state.Write<double>(WorldState::CONFETTI_BUFFER + 2 * 16, 12.75);
  state.Write<uint8_t>(WorldState::CONFETTI_BUFFER + 2 * 16 + 8, 1);
  std::memcpy(state.GetFixedBlock() + WorldState::MULTI_TRACKING_HASH, "abc", 3);
  state.Write<uint8_t>(WorldState::HARDWARE_TYPE + 31, 2);
  state.Write<uint32_t>(WorldState::SERVER_TICK, 77);
  Writer writer;
  state.WriteFixed(writer.out);
  // The form has 7980 bytes, 224 fewer than the block, so it is no plain copy and the oracle has
  // to rebuild the 8204 bytes from it.
  ASSERT_EQ(writer.Bytes().size(), WorldState::kFixedFormSize);

  vxtest::TempDir dir;
  vxtest::WriteFile(dir.File("form"), writer.Bytes());
  const vxtest::ProcessResult result = vxtest::RunOracle("worldstate.py", {"decode-fixed", dir.File("form")});
  EXPECT_ORACLE_OK(result);
  const auto values = vxtest::KeyValueLines(result.output);
  EXPECT_EQ(values.at("consumed"), "7980");
  EXPECT_EQ(values.at("version"), "28");
  EXPECT_EQ(values.at("block"), vxtest::Hex(Block(state)));
}

TEST(WorldStateFixedForm, OlderFormsReadBackWithTheLaterGroupsAtTheirDefaults) {
  for (int version : {1, 20, 28}) {
    SCOPED_TRACE(version);
    vxtest::TempDir dir;
    const std::string path = dir.File("form");
    EXPECT_ORACLE_OK(vxtest::RunOracle("worldstate.py", {"encode-fixed", std::to_string(version), path}));
    const std::string form = vxtest::ReadFile(path);
    // Reset fills in version 28 and the current defaults; ReadFixed must then take the version
    // from the form and leave the groups that the form lacks at their defaults.
    WorldState state = ResetState();
    Reader reader(form);
    state.ReadFixed(reader.in);
    EXPECT_EQ(reader.file.Tell(), form.size());
    EXPECT_EQ(state.GetVersion(), version);
    EXPECT_EQ(vxtest::Hex(Block(state)), vxtest::Hex(vxtest::ReadFile(path + ".block")));
    // Written again, the block keeps its own version's groups.
    Writer writer;
    state.WriteFixed(writer.out);
    // Saving does not raise the version: a block read at version 20 gives the version 20 bytes
    // back.
    EXPECT_EQ(writer.Bytes(), form);
  }
}

TEST(WorldStateFixedForm, TruncatedFormsThrowAndKeepTheBlock) {
  WorldState source = ResetState();
  source.Write<int32_t>(WorldState::SKYBOX_ID, 4);
  Writer writer;
  source.WriteFixed(writer.out);
  const std::string form = writer.Bytes();
  // The cuts leave nothing at all, a part of the first fields, everything up to the end of the
  // version number at 6552 to 6555, and all but the last of the 7980 bytes.
  for (size_t cut : {size_t{0}, size_t{100}, size_t{6556}, form.size() - 1}) {
    WorldState state = ResetState();
    const std::string before = Block(state);
    Reader reader(form.substr(0, cut));
    EXPECT_THROW(state.ReadFixed(reader.in), std::runtime_error) << cut;
    // The block may be changed only after the whole form has been read; reading field by field
    // into the live block would leave it half new.
    EXPECT_EQ(Block(state), before) << cut;
  }
  // And a raw block must be whole.
  WorldState state = ResetState();
  vxtest::LogCapture log;
  // One byte too few and one too many around 8204; had either been installed, its bytes of 1 would
  // show in the version read below.
  EXPECT_FALSE(state.InstallFixedBlock(std::string(8203, '\1')));
  EXPECT_FALSE(state.InstallFixedBlock(std::string(8205, '\1')));
  EXPECT_EQ(log.Count("fixed block of"), 2);
  EXPECT_EQ(state.GetVersion(), 28);
  const WorldState copy = state;
  ASSERT_TRUE(state.InstallFixedBlock(Block(source)));
  EXPECT_EQ(state.Read<int32_t>(WorldState::SKYBOX_ID), 4);
  EXPECT_EQ(copy.Read<int32_t>(WorldState::SKYBOX_ID), -1);  // a new file, not written into the shared one
}

TEST(WorldStateSections, TheDefaultStoreIsTheOraclesAndRoundTrips) {
  vxtest::TempDir dir;
  const vxtest::ProcessResult result = vxtest::RunOracle("worldstate.py", {"default-store", dir.File("store")});
  EXPECT_ORACLE_OK(result);
  EXPECT_EQ(vxtest::Hex(SectionForm(LargeRecordStore())), vxtest::Hex(vxtest::ReadFile(dir.File("store"))));
  const LargeRecordStore fresh;
  std::string sizes;
  for (int s = 0; s < LargeRecordStore::kSectionCount; ++s)
    sizes += (s ? "," : "") + std::to_string(fresh.GetSectionSize(s));
  EXPECT_EQ(sizes, vxtest::KeyValueLines(result.output).at("sizes"));
  // A four-byte count and 32 nodes of 50 bytes: 4 + 1600.
  EXPECT_EQ(fresh.GetSectionSize(LargeRecordStore::DRAWING_POINTS), 1604u);

  const LargeRecordStore busy = BusyStore();
  const std::string form = SectionForm(busy);
  LargeRecordStore read;
  Reader reader(form);
  ASSERT_TRUE(WorldState::ReadSections(reader.in, read));
  EXPECT_EQ(reader.file.Tell(), form.size());
  EXPECT_EQ(read.GetBytes(), busy.GetBytes());
  // Equal bytes could still be divided differently, so the section borders are compared too.
  for (int s = 0; s < LargeRecordStore::kSectionCount; ++s) EXPECT_EQ(read.GetOffset(s), busy.GetOffset(s));
  // The handle-based pair reads and writes the same form.
  QX::FileHandle file(new MemoryFileAppenable());
  QXSerialisation::WriteWorldStateSections(file, busy);
  EXPECT_EQ(std::string(file.GetPointerConst(), file.GetSize()), form);
  // Writing leaves the position at the end, where a read would find nothing.
  file.Seek(0);
  LargeRecordStore again;
  ASSERT_TRUE(QXSerialisation::ReadWorldStateSections(file, again));
  EXPECT_EQ(again.GetBytes(), busy.GetBytes());
}

TEST(WorldStateSections, FewerSectionsLeaveTheLaterOnesEmpty) {
  const LargeRecordStore busy = BusyStore();
  // 27 stops short of the last two of the 29 sections and 0 lists no section at all; both are
  // valid input.
  for (uint64_t count : {uint64_t{27}, uint64_t{0}}) {
    SCOPED_TRACE(count);
    LargeRecordStore store;
    Reader reader(ShortSectionForm(busy, count));
    ASSERT_TRUE(WorldState::ReadSections(reader.in, store));
    for (int s = 0; s < LargeRecordStore::kSectionCount; ++s) {
      // A section's size is the next offset minus its own. With 27 offsets that works for sections
      // 0 to 25; section 26 stretches to the end of the bytes and is left unchecked, and 27 and 28
      // must be empty.
      if (static_cast<uint64_t>(s) + 1 < count) {
        EXPECT_EQ(store.GetSectionSize(s), busy.GetSectionSize(s)) << s;
      } else if (static_cast<uint64_t>(s) >= count) {
        EXPECT_EQ(store.GetSectionSize(s), 0u) << s;
      }
    }
    std::string opened = "kept";
    store.Read(LargeRecordStore::OPENED_PROJECT, opened);
    EXPECT_EQ(opened, count ? "brain" : "kept");
    std::string label = "kept";
    store.Read(LargeRecordStore::LABELS, label);
    EXPECT_EQ(label, "kept");  // an empty section leaves the value alone
  }
}

TEST(WorldStateSections, MalformedFormsAreRefusedWholeAndKeepTheStore) {
  const LargeRecordStore busy = BusyStore();
  const std::string good = SectionForm(busy);
  // The form is a u64 count, 29 u64 offsets, a u64 size and the bytes; the offset of section s
  // thus lies at 8 + 8 * s, and the size at 8 + 8 * 29 = 240.
  auto withOffset = [&](int section, uint64_t value) {
    std::string form = good;
    std::memcpy(form.data() + 8 + 8 * section, &value, 8);
    return form;
  };
  auto withSize = [&](uint64_t value) {
    std::string form = good;
    std::memcpy(form.data() + 8 + 8 * 29, &value, 8);
    return form;
  };
  std::string newer = good;
  newer[0] = 30;
  std::string huge = good;
  // Sets the highest byte of the little-endian count, which makes it so large that multiplying it
  // by eight would wrap around in 64 bits.
  huge[7] = '\x7f';
  const struct {
    const char* name;
    std::string form;
    const char* message;
  } cases[] = {
      {"count 30", newer, "Cannot read this WorldState, which is from a newer version of Voxenta"},
      {"count 2^63", huge, "Cannot read this WorldState, which is from a newer version of Voxenta"},
      {"decreasing offsets", withOffset(12, busy.GetOffset(11) - 1), "decrease or pass"},
      {"offset past the size", withOffset(28, busy.GetBytes().size() + 1), "decrease or pass"},
      {"size beyond the bytes", withSize(busy.GetBytes().size() + 1), "are left"},
      {"size of 2^64 - 1", withSize(~uint64_t{0}), "are left"},
  };
  for (const auto& c : cases) {
    LargeRecordStore store;
    // With content of its own, a store that was emptied on refusal can be told from one that was
    // kept.
    store.Write(LargeRecordStore::OPENED_PROJECT, std::string("mine"));
    const std::string before = store.GetBytes();
    vxtest::LogCapture log;
    Reader reader(c.form);
    EXPECT_FALSE(WorldState::ReadSections(reader.in, store)) << c.name;
    EXPECT_EQ(log.Count(c.message), 1) << c.name << ": " << log.Text();
    EXPECT_EQ(store.GetBytes(), before) << c.name;
    // Section 0 holds a four-byte length and the four letters of mine, so section 1 starts at 8.
    EXPECT_EQ(store.GetOffset(1), 8u) << c.name;
  }
  // The newer-version refusal leaves the input right after the count.
  Reader reader(newer);
  LargeRecordStore store;
  vxtest::LogCapture log;
  EXPECT_FALSE(WorldState::ReadSections(reader.in, store));
  EXPECT_EQ(reader.file.Tell(), 8u);
  // A form cut short throws, and also keeps the store.
  for (size_t cut : {size_t{4}, size_t{8 + 8 * 10}, good.size() - 1}) {
    LargeRecordStore kept;
    Reader cutReader(good.substr(0, cut));
    // With the last cut the header is complete and the announced size exceeds what is left, which
    // is refused with false; the cuts inside the count and the offsets make the serialiser throw.
    // Callers have to handle both.
    if (cut == good.size() - 1) {
      EXPECT_FALSE(WorldState::ReadSections(cutReader.in, kept)) << cut;  // size beyond the bytes
    } else {
      EXPECT_THROW(WorldState::ReadSections(cutReader.in, kept), std::runtime_error) << cut;
    }
    EXPECT_EQ(kept.GetBytes(), LargeRecordStore().GetBytes()) << cut;
  }
}

// Three key frames: the oracle reads our list and writes it again.
TEST(WorldStateKeyFrames, AListOfThreeRoundTripsThroughTheOracle) {
  std::map<int32_t, StateSync::WorldStateKeyFrame> frames;
  for (int32_t i = 0; i < 3; ++i) {
    // Creates the frames under the keys 250, 1250 and 2250. Transform, geometry slot and hold
    // differ between them, so frames that were swapped or merged would show.
    StateSync::WorldStateKeyFrame& frame = frames[1000 * i + 250];
    frame.state.Reset();
    frame.state.Write(WorldState::PROJECT_TRANSFORMATION, glm::mat4(1.0f + static_cast<float>(i)));
    frame.state.SetUserGeometry(i, "frame " + std::to_string(i));
    frame.hold = 100 * i;
  }
  // Makes the third frame's sections longer than the others', so a reader that assumed one frame
  // size would go wrong on it.
  frames[2250].state.GetLargeRecordStore().Write(LargeRecordStore::LABELS, std::string("label"));
  Writer writer;
  WorldState::WriteKeyFrameList(writer.out, frames);

  vxtest::TempDir dir;
  vxtest::WriteFile(dir.File("ours"), writer.Bytes());
  const vxtest::ProcessResult result =
      vxtest::RunOracle("worldstate.py", {"keyframes", dir.File("ours"), dir.File("theirs")});
  EXPECT_ORACLE_OK(result);
  EXPECT_EQ(vxtest::KeyValueLines(result.output)["frames"], "250/0/28;1250/100/28;2250/200/28");
  const std::string theirs = vxtest::ReadFile(dir.File("theirs"));
  EXPECT_EQ(vxtest::Hex(theirs), vxtest::Hex(writer.Bytes()));

  std::map<int32_t, StateSync::WorldStateKeyFrame> read;
  read[9].hold = 5;  // kept: reading adds to the map
  Reader reader(theirs);
  ASSERT_TRUE(WorldState::ReadKeyFrameList(reader.in, read));
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[9].hold, 5);
  for (const auto& [key, frame] : frames) {
    EXPECT_EQ(read[key].hold, frame.hold);
    EXPECT_EQ(Block(read[key].state), Block(frame.state));
    EXPECT_EQ(read[key].state.GetLargeRecordStore().GetBytes(), frame.state.GetLargeRecordStore().GetBytes());
  }
}

TEST(WorldStateKeyFrames, MalformedListsAreRefusedWholeSoNobodySavesOverThem) {
  std::map<int32_t, StateSync::WorldStateKeyFrame> frames;
  for (int32_t key : {0, 500}) frames[key].state.Reset();
  Writer writer;
  WorldState::WriteKeyFrameList(writer.out, frames);
  const std::string good = writer.Bytes();
  // A list is an int32 count and then, per frame, a four-byte key, the 7980-byte fixed form, the
  // sections and a four-byte hold; second is where the second frame's key starts.
  const size_t second = 4 + (4 + 7980 + SectionForm(LargeRecordStore()).size() + 4);

  std::string newerBlock = good;  // the second frame's version field
  const int32_t v29 = 29;
  // Skips the key and then 6552 bytes of the fixed form to reach its version. The damage sits in
  // the second frame, so an intact first frame precedes it and still must not be added.
  std::memcpy(newerBlock.data() + second + 4 + 6552, &v29, 4);
  std::string newerSections = good;  // the second frame's section count
  newerSections[second + 4 + 7980] = 30;
  std::string manyFrames = good;
  const int32_t many = 1 << 30;
  // Replaces the leading count of 2 with 2^30, far more frames than these bytes can hold.
  std::memcpy(manyFrames.data(), &many, 4);
  const struct {
    const char* name;
    std::string list;
    const char* message;
  } cases[] = {
      {"block version 29", newerBlock, "world state version 29 is from a newer version"},
      {"30 sections", newerSections, "Cannot read this WorldState"},
      {"2^30 frames", manyFrames, "does not fit"},
  };
  for (const auto& c : cases) {
    std::map<int32_t, StateSync::WorldStateKeyFrame> read;
    read[7].hold = 3;
    vxtest::LogCapture log;
    Reader reader(c.list);
    EXPECT_FALSE(WorldState::ReadKeyFrameList(reader.in, read)) << c.name;
    EXPECT_TRUE(log.Contains(c.message)) << c.name << ": " << log.Text();
    ASSERT_EQ(read.size(), 1u) << c.name;  // nothing added, the first frame neither
    EXPECT_EQ(read[7].hold, 3);
  }
  // Cut short: thrown, and nothing added either.
  std::map<int32_t, StateSync::WorldStateKeyFrame> read;
  // The two bytes are missing from the last frame's hold, so both states are complete in the
  // input, and still neither frame may be added.
  Reader reader(good.substr(0, good.size() - 2));
  EXPECT_THROW(WorldState::ReadKeyFrameList(reader.in, read), std::runtime_error);
  EXPECT_TRUE(read.empty());
}

}  // namespace
