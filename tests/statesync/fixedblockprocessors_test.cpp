/*
 * Runs change records made by a Python oracle through StateProcessorRegister and compares the
 * world state's fixed block with the oracle's, byte for byte. The suite calls the oracle once and
 * shares the parsed cases among its tests. Each check starts from a reset state and reads from a
 * memory file, whose position afterwards tells how many bytes a processor took. The tests cover
 * whole records, truncated ones, records followed by garbage, and global records diverted to
 * WorldState::GlobalDefault().
 */
#include "statesync/fixedblockprocessors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qxframework/qxfilesystem/memoryfile.h"
#include "statesync/stateprocessorregister.h"
#include "statesync/worldstate.h"
#include "support/python.h"

namespace {

using StateSync::WorldState;

// One case of the oracle: its records followed by a sentinel record, where
// the sentinel starts, and the block the records leave in a reset state.
struct OracleCase {
  // A name without "-" marks the plain case of a record type, and one with "-" is a variant, such
  // as "HeadTransform-slot40". The diversion test relies on this to pick one case for each type.
  std::string name;
  std::string buffer;
  size_t sentinel = 0;
  std::string block;

  // The buffer without its sentinel. A case may hold several records, so this is not necessarily a
  // single one.
  std::string Records() const { return buffer.substr(0, sentinel); }
  // The type is the first four bytes of a record. The copy avoids reading a uint32_t through a
  // pointer that may not be aligned for it. The buffer must hold at least four bytes.
  uint32_t FirstType() const {
    uint32_t type = 0;
    std::memcpy(&type, buffer.data(), 4);
    return type;
  }
};

// Two digits make one byte, so "0a5a" becomes 0x0a 0x5a. An odd last digit is dropped, and
// std::stoi throws if a pair does not start with a hex digit.
std::string Unhex(const std::string& hex) {
  std::string bytes(hex.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return bytes;
}

QX::FileHandle Over(const std::string& bytes) {
  return QX::FileHandle(new QX::MemoryFile(bytes.data(), bytes.size()));
}

// A copy of the bytes, so a block taken before a record is processed still shows the old contents
// afterwards.
std::string Block(const WorldState& state) {
  return std::string(reinterpret_cast<const char*>(state.GetFixedBlock()), WorldState::kFixedBlockSize);
}

// Where two blocks first differ, for a readable failure.
std::string FirstDifference(const std::string& got, const std::string& want) {
  // Stops at the shorter of the two, so unequal sizes are reported at the end and not read past.
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] != want[i]) {
      // The cast to uint8_t makes the byte 0xff print as 255, where a signed char would print as
      // -1.
      return "first difference at byte " + std::to_string(i) + ": " + std::to_string(uint8_t(got[i])) +
             " for " + std::to_string(uint8_t(want[i]));
    }
  }
  return got.size() == want.size() ? "equal" : "sizes differ";
}

WorldState Fresh() {
  WorldState state;
  state.Reset();
  return state;
}

class FixedBlockProcessorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const vxtest::ProcessResult result = vxtest::RunOracle("worldstate.py", {"records"});
    ASSERT_ORACLE_OK(result);
    for (const auto& [key, value] : vxtest::KeyValueLines(result.output)) {
      // The key "case.Cutplanes-12" yields the name "Cutplanes-12", as the prefix has five
      // characters. Its value is three words: the records in hex, the sentinel's offset in
      // decimal, and the expected block in hex. Lines with other keys are skipped.
      if (key.rfind("case.", 0) != 0) continue;
      std::istringstream in(value);
      std::string buffer, block;
      OracleCase c;
      in >> buffer >> c.sentinel >> block;
      c.name = key.substr(5);
      c.buffer = Unhex(buffer);
      c.block = Unhex(block);
      s_cases.push_back(std::move(c));
    }
  }
  static void TearDownTestSuite() { s_cases.clear(); }
  // GlobalDefault is shared by the whole process, so what a diverted record wrote there must not
  // reach the next test.
  void TearDown() override { WorldState::GlobalDefault().Reset(); }

  // The cases of one record each.
  static std::vector<const OracleCase*> SingleRecords() {
    // Found by trial: one call is made for each case, and the case counts as single if the handle
    // then stands on the sentinel. With two records it would stop earlier. The pointers lead into
    // s_cases and hold as long as that vector is left unchanged.
    std::vector<const OracleCase*> single;
    for (const OracleCase& c : s_cases) {
      WorldState state = Fresh();
      QX::FileHandle file = Over(c.buffer);
      StateProcessorRegister::ProcessState(&state, file, false);
      if (file.Tell() == c.sentinel) single.push_back(&c);
    }
    return single;
  }

  static const OracleCase& Case(const std::string& name) {
    for (const OracleCase& c : s_cases) {
      if (c.name == name) return c;
    }
    // An unknown name fails the test but still has to return a reference, hence the static empty
    // case, which outlives the call.
    ADD_FAILURE() << "the oracle has no case " << name;
    static const OracleCase none;
    return none;
  }

  static std::vector<OracleCase> s_cases;
};

std::vector<OracleCase> FixedBlockProcessorsTest::s_cases;

TEST_F(FixedBlockProcessorsTest, EveryRecordOfTheOracleLandsAtItsBytesAndLeavesTheHandleOnTheNext) {
  std::set<uint32_t> types;
  for (const OracleCase& c : s_cases) {
    SCOPED_TRACE(c.name);
    types.insert(c.FirstType());
    WorldState state = Fresh();
    QX::FileHandle file = Over(c.buffer);
    while (file.Tell() < c.sentinel) ASSERT_TRUE(StateProcessorRegister::ProcessState(&state, file, false));
    // Checked together with the block before the sentinel is processed, because the sentinel
    // changes the block too.
    EXPECT_EQ(file.Tell(), c.sentinel);
    EXPECT_TRUE(Block(state) == c.block) << FirstDifference(Block(state), c.block);
    EXPECT_TRUE(state.IsDirty());
    // The next record is read from its start.
    ASSERT_TRUE(StateProcessorRegister::ProcessState(&state, file, false));
    // The sentinel writes 0x5a to this field. It would hardly arrive there if the previous record
    // had left the handle a few bytes off.
    EXPECT_EQ(state.Read<uint8_t>(WorldState::NARRATION_STATE), 0x5a);
    EXPECT_EQ(file.Tell(), c.buffer.size());
  }
  // Together the three checks leave no gap: 201 to 265 are 65 numbers, and 65 distinct types were
  // seen.
  EXPECT_EQ(types.size(), 65u);
  EXPECT_EQ(*types.begin(), 201u);
  EXPECT_EQ(*types.rbegin(), 265u);

  // The examples of the record catalogue, on the oracle's blocks.
  const std::string reset = Block(Fresh());
  EXPECT_EQ(Case("ProjectTransformation-zero").block, reset);
  EXPECT_EQ(Case("HeadTransform-slot40").block, reset);
  // The block stays as reset, yet the type and the 68 bytes of payload are consumed, 72 in all.
  // Stopping earlier would make the next record start in the middle of this one.
  EXPECT_EQ(Case("HeadTransform-slot40").sentinel, 4u + 68u);
  // Type, count and twelve entries of 16 bytes: 4 + 4 + 192 = 200.
  EXPECT_EQ(Case("Cutplanes-12").sentinel, 4u + 4u + 12u * 16u);
  const std::string& muted = Case("MutedUsers-clear3").block;
  // 0x22 has bits 1 and 5 set and bit 3 clear. The length is given because the literal contains
  // zero bytes, at which a plain C string would end.
  EXPECT_EQ(muted.substr(WorldState::MUTED_USERS, 4), std::string("\x22\0\0\0", 4));
  const std::string& confetti = Case("ConfettiBuffer-slot2").block;
  double when = 0;
  // Offset 6885 is odd, so the double cannot be read in place. It takes 8 bytes, which puts the
  // flag at 6893.
  std::memcpy(&when, confetti.data() + 6885, 8);
  EXPECT_EQ(when, 2.5);
  EXPECT_EQ(confetti[6893], 1);
  const std::string& menu = Case("NarrationMenuState-773").block;
  // 773 is 3 * 256 + 5, stored with the low byte first.
  EXPECT_EQ(menu[7416], 5);
  EXPECT_EQ(menu[7417], 3);
}

TEST_F(FixedBlockProcessorsTest, TruncatedRecordsThrowTheSerialisersErrorAndLeaveTheBlockAsItWas) {
  const std::vector<const OracleCase*> single = SingleRecords();
  // More single records than the 65 types, so the loop below cannot pass by having next to nothing
  // to do.
  ASSERT_GT(single.size(), 65u);
  for (const OracleCase* c : single) {
    const std::string record = c->Records();
    // Tries every cut from no bytes at all to one byte short of the whole record.
    for (size_t length = 0; length < record.size(); ++length) {
      SCOPED_TRACE(c->name + " cut to " + std::to_string(length) + " bytes");
      WorldState state = Fresh();
      const std::string before = Block(state);
      QX::FileHandle file = Over(record.substr(0, length));
      if (length < 4) {
        // Inside the type: no record at all.
        EXPECT_FALSE(StateProcessorRegister::ProcessState(&state, file, false));
      } else {
        try {
          StateProcessorRegister::ProcessState(&state, file, false);
          // This records a failure without throwing, so the handler below does not swallow it.
          ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
          // rfind with position 0 can match at the very start and nowhere else, which makes this a
          // prefix test.
          EXPECT_EQ(std::string(error.what()).rfind("IO Error. Failed on ", 0), 0u) << error.what();
        }
      }
      // A processor has to read its whole payload before it writes. Storing field by field would
      // leave the first part of a cut record in the block.
      EXPECT_TRUE(Block(state) == before) << FirstDifference(Block(state), before);
      EXPECT_FALSE(state.IsDirty());
    }
  }
}

TEST_F(FixedBlockProcessorsTest, GarbageAfterAWholeRecordNeverReachesItsField) {
  // The fixed seed gives the same noise in each run, so a failure can be repeated.
  std::mt19937 random(151);
  std::string noise(96, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  // Three tails, because a single one might happen to equal the bytes already in the field and
  // hide an overlong read.
  const std::string tails[] = {std::string(96, '\xff'), std::string(96, '\0'), noise};
  for (const OracleCase* c : SingleRecords()) {
    for (const std::string& tail : tails) {
      SCOPED_TRACE(c->name);
      WorldState state = Fresh();
      QX::FileHandle file = Over(c->Records() + tail);
      ASSERT_TRUE(StateProcessorRegister::ProcessState(&state, file, false));
      EXPECT_EQ(file.Tell(), c->sentinel);
      EXPECT_TRUE(Block(state) == c->block) << FirstDifference(Block(state), c->block);
    }
  }
}

TEST_F(FixedBlockProcessorsTest, DivertedGlobalRecordsLeaveTheTargetAloneAndUserRecordsApply) {
  int global = 0, user = 0;
  for (const OracleCase& c : s_cases) {
    if (c.name.find('-') != std::string::npos) continue;  // one case per type
    SCOPED_TRACE(c.name);
    WorldState& diverted = WorldState::GlobalDefault();
    // Needed in each round, as the previous case may have written to this shared state.
    diverted.Reset();
    WorldState target = Fresh();
    // Also serves as the expected content of the untouched diverted state further down, since both
    // states were just reset.
    const std::string before = Block(target);
    QX::FileHandle file = Over(c.Records());
    ASSERT_TRUE(StateProcessorRegister::ProcessState(&target, file, true));
    // Diversion changes where a record is stored, not how much of the file it takes.
    EXPECT_EQ(file.Tell(), c.sentinel);
    if (StateProcessorRegister::GetProcessor(c.FirstType())->IsGlobalState()) {
      ++global;
      EXPECT_TRUE(Block(target) == before) << FirstDifference(Block(target), before);
      EXPECT_FALSE(target.IsDirty());
      EXPECT_TRUE(Block(diverted) == c.block) << FirstDifference(Block(diverted), c.block);
      // The diverted write reaches the block without marking that state dirty, unlike the same
      // record applied to its target.
      EXPECT_FALSE(diverted.IsDirty());
    } else {
      ++user;
      EXPECT_TRUE(Block(target) == c.block) << FirstDifference(Block(target), c.block);
      EXPECT_TRUE(target.IsDirty());
      EXPECT_TRUE(Block(diverted) == before);
    }
  }
  // 48 and 17 add up to the 65 types of the first test, so each type was seen once.
  EXPECT_EQ(global, 48);
  EXPECT_EQ(user, 17);
}

}  // namespace
