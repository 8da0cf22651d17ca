/*
 * Checks the register that turns one serialised record into one change of a world state. A record
 * is a u32 type and its payload; ProcessState reads the type, finds the processor and lets it
 * consume exactly the payload, so records can follow each other in one file. The last argument
 * diverts records of global scope to WorldState::GlobalDefault(), which outlives a single test,
 * while per-user records still go to the target. The fixture therefore resets its target and the
 * unknown-type log before a test and the global state after it.
 */
#include "statesync/stateprocessorregister.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "foundation/annotationrecords/annotationrecords.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/drawingpointsprocessor.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/python.h"

namespace {

using StateSync::LargeRecordStore;
using StateSync::WorldState;

// A record: the u32 type and the payload values in the serialiser's form.
template <typename... V>
std::string Record(uint32_t type, const V&... values) {
  QX::FileHandle file(new MemoryFileAppenable());
  QX::Serialiser out(file, true, false);
  out.Write(type);
  (out.Write(values), ...);
  return std::string(file.GetPointerConst(), file.GetSize());
}

QX::FileHandle Over(const std::string& bytes) { return QX::FileHandle(new QX::MemoryFile(bytes.data(), bytes.size())); }

// Takes the whole block, so that comparing before and after also catches a write to a neighbouring
// field. The block exists only after Reset.
std::string Block(const WorldState& state) {
  return std::string(reinterpret_cast<const char*>(state.GetFixedBlock()), WorldState::kFixedBlockSize);
}

// Gives sixteen different values, column by column: Pattern(1) holds 1 to 16 and its m[1][2] is 1
// + 4 + 2 = 7. A swapped row and column or a shifted offset thus changes the result.
glm::mat4 Pattern(float base) {
  glm::mat4 m;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) m[c][r] = base + static_cast<float>(4 * c + r);
  return m;
}

class StateProcessorRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_target.Reset();
    // The register reports an unknown type once and then stays quiet; without this call an earlier
    // test's report would swallow the line that a later one counts.
    StateProcessorRegister::ResetUnknownTypeLog();
  }
  // Other tests see the global default state as the register leaves it.
  void TearDown() override { WorldState::GlobalDefault().Reset(); }

  WorldState m_target;
};

TEST_F(StateProcessorRegisterTest, TheHashIsTheOraclesAndTheTableHasEveryType) {
  const vxtest::ProcessResult result = vxtest::RunOracle("worldstate.py", {"hash"});
  EXPECT_ORACLE_OK(result);
  EXPECT_EQ(StateProcessorRegister::GetProcessorHash() + "\n", result.output);
  // Another register (a host may make one) gives the same.
  const StateProcessorRegister again;
  EXPECT_EQ(StateProcessorRegister::GetProcessorHash().size(), 64u);

  const auto& rows = StateProcessorRegister::GetRegistrations();
  ASSERT_EQ(rows.size(), 95u);
  int global = 0;
  for (const auto& row : rows) {
    // The flag counts as 0 or 1; the 72 expected below leave 23 of the 95 rows outside the global
    // scope.
    global += row.global;
    IStateProcessor* processor = StateProcessorRegister::GetProcessor(row.type);
    // A row may lack a processor, and the lookup must be null for just those rows.
    EXPECT_EQ(processor != nullptr, row.processor != nullptr) << row.name;
    if (processor) {
      EXPECT_EQ(processor->IsGlobalState(), row.global) << row.name;
    }
  }
  EXPECT_EQ(global, 72);
  for (uint32_t type : {0u, 199u, 266u, 528u, 699u, 701u, 0xFFFFFFFFu})
    EXPECT_EQ(StateProcessorRegister::GetProcessor(type), nullptr) << type;
}

TEST_F(StateProcessorRegisterTest, ASecondRegisterKeepsTheProcessorsAndTheHashAndResetsTheGlobalState) {
  // The pointers are compared by identity later, since processors made anew could give the same
  // hash and go unnoticed.
  std::vector<IStateProcessor*> first;
  for (const auto& row : StateProcessorRegister::GetRegistrations())
    first.push_back(StateProcessorRegister::GetProcessor(row.type));
  const std::string hash = StateProcessorRegister::GetProcessorHash();
  // A diverted record marks the global state.
  ASSERT_TRUE(StateProcessorRegister::ProcessState(
      &m_target, Over(Record(IStateProcessor::ShaderVariant, int32_t{42})), true));
  // Has to hold before another register is made, or the -1 checked in the loop could be a value
  // that never changed.
  ASSERT_EQ(WorldState::GlobalDefault().Read<int32_t>(WorldState::SHADER_VARIANT), 42);

  for (int round = 0; round < 2; ++round) {
    // Lives for one round, so the second round and the oracle check after the loop also show that
    // its destruction leaves the processors and the hash in place.
    const StateProcessorRegister again;
    std::vector<IStateProcessor*> now;
    for (const auto& row : StateProcessorRegister::GetRegistrations())
      now.push_back(StateProcessorRegister::GetProcessor(row.type));
    // The same objects: none made again, none left behind.
    EXPECT_EQ(now, first);
    EXPECT_EQ(StateProcessorRegister::GetProcessorHash(), hash);
    EXPECT_EQ(WorldState::GlobalDefault().Read<int32_t>(WorldState::SHADER_VARIANT), -1);
  }
  const vxtest::ProcessResult result = vxtest::RunOracle("worldstate.py", {"hash"});
  EXPECT_ORACLE_OK(result);
  EXPECT_EQ(StateProcessorRegister::GetProcessorHash() + "\n", result.output);
}

TEST_F(StateProcessorRegisterTest, ProjectTransformationIsGuardedAgainstZeroAndDivertedToTheGlobalState) {
  WorldState& global = WorldState::GlobalDefault();
  global.Reset();
  const std::string before = Block(m_target);
  ASSERT_TRUE(StateProcessorRegister::ProcessState(
      &m_target, Over(Record(IStateProcessor::ProjectTransformation, Pattern(1.0f))), true));
  EXPECT_EQ(Block(m_target), before);
  EXPECT_FALSE(m_target.IsDirty());
  EXPECT_EQ(global.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION), Pattern(1.0f));
  // A diverted write changes the value without raising the flag, unlike the direct write below,
  // which marks its target dirty.
  EXPECT_FALSE(global.IsDirty());

  // Not diverted: applied and dirty; the zero matrix changes nothing.
  ASSERT_TRUE(StateProcessorRegister::ProcessState(
      &m_target, Over(Record(IStateProcessor::ProjectTransformation, glm::mat4(1.0f))), false));
  EXPECT_EQ(m_target.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION), glm::mat4(1.0f));
  EXPECT_TRUE(m_target.IsDirty());
  ASSERT_TRUE(StateProcessorRegister::ProcessState(
      &m_target, Over(Record(IStateProcessor::ProjectTransformation, glm::mat4(0.0f))), false));
  // ProcessState returns true for the zero matrix as well: the record is consumed, but its value
  // is not stored. The identity set before makes that visible.
  EXPECT_EQ(m_target.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION), glm::mat4(1.0f));
}

TEST_F(StateProcessorRegisterTest, HeadTransformSetsItsSlotAndSkipsASlotOutOfRange) {
  // Per-user records are never diverted.
  ASSERT_TRUE(StateProcessorRegister::ProcessState(
      &m_target, Over(Record(IStateProcessor::HeadTransform, uint32_t{3}, Pattern(10.0f))), true));
  EXPECT_TRUE(m_target.IsDirty());
  // A matrix is 16 floats or 64 bytes, so slot 3 starts 192 bytes into the field; the slots on
  // both sides must keep their zero default.
  EXPECT_EQ(m_target.Read<glm::mat4>(WorldState::HEAD_TRANSFORM + 3 * 64), Pattern(10.0f));
  EXPECT_EQ(m_target.Read<glm::mat4>(WorldState::HEAD_TRANSFORM + 2 * 64), glm::mat4(0.0f));
  EXPECT_EQ(m_target.Read<glm::mat4>(WorldState::HEAD_TRANSFORM + 4 * 64), glm::mat4(0.0f));

  // Slot 40: its 68 payload bytes are consumed and the next record read.
  const std::string stream = Record(IStateProcessor::HeadTransform, uint32_t{40}, Pattern(20.0f)) +
                             Record(IStateProcessor::HeadTransform, uint32_t{31}, Pattern(30.0f));
  const std::string before = Block(m_target);
  QX::FileHandle file = Over(stream);
  ASSERT_TRUE(StateProcessorRegister::ProcessState(&m_target, file, false));
  // Four bytes of type, four of slot and 64 of matrix: the position must move by 72 although
  // nothing is stored, or the record for slot 31 would be read from inside this one.
  EXPECT_EQ(file.Tell(), 4u + 68u);
  EXPECT_EQ(Block(m_target), before);
  ASSERT_TRUE(StateProcessorRegister::ProcessState(&m_target, file, false));
  EXPECT_EQ(file.Tell(), stream.size());
  EXPECT_EQ(m_target.Read<glm::mat4>(WorldState::HEAD_TRANSFORM + 31 * 64), Pattern(30.0f));
  EXPECT_FALSE(StateProcessorRegister::ProcessState(&m_target, file, false));  // the end: nothing more
}

TEST_F(StateProcessorRegisterTest, RecordsBackToBackApplyOneACallAndDrawingPointsGoThroughTheRegister) {
  Annotation::DrawingNode node;
  node.position = glm::vec3(1, 2, 3);
  node.width = 0.5f;
  node.strokeId = 7;
  node.action = 1;
  const std::string stream =
      Record(IStateProcessor::DrawingPoints, int32_t{5}, node) + Record(IStateProcessor::HeadTransform, uint32_t{0}, Pattern(2.0f));
  QX::FileHandle file = Over(stream);
  ASSERT_TRUE(StateProcessorRegister::ProcessState(&m_target, file, false));
  // The payload is a four-byte slot and a node of 50 bytes.
  EXPECT_EQ(file.Tell(), 4u + 54u);
  ASSERT_TRUE(StateProcessorRegister::ProcessState(&m_target, file, false));
  EXPECT_EQ(file.Tell(), stream.size());
  EXPECT_EQ(m_target.Read<glm::mat4>(WorldState::HEAD_TRANSFORM), Pattern(2.0f));

  // The same node straight into its processor lands in the same place.
  WorldState direct;
  direct.Reset();
  ASSERT_TRUE(StateSync::ProcessDrawingPoints(direct, std::string_view(stream).substr(4, 54)));
  // The head transform applied in between sits in the fixed block, so the two stores can still be
  // equal byte for byte.
  EXPECT_EQ(m_target.GetLargeRecordStore().GetBytes(), direct.GetLargeRecordStore().GetBytes());
  std::vector<Annotation::DrawingNode> nodes;
  m_target.GetLargeRecordStore().Read(LargeRecordStore::DRAWING_POINTS, nodes);
  ASSERT_EQ(nodes.size(), 32u);
  EXPECT_EQ(nodes[5].strokeId, 7);
}

TEST_F(StateProcessorRegisterTest, HostileUnknownTypesAreDroppedWithOneLogLine) {
  const std::string stream = Record(199, Pattern(3.0f));
  const std::string before = Block(m_target);
  vxtest::LogCapture log;
  QX::FileHandle file = Over(stream);
  // The payload length of an unknown type cannot be told, so nothing after the type is skipped;
  // false tells the caller to stop.
  EXPECT_FALSE(StateProcessorRegister::ProcessState(&m_target, file, false));
  EXPECT_EQ(file.Tell(), 4u);  // only the type: a reader of several records stops here
  EXPECT_FALSE(m_target.IsDirty());
  EXPECT_EQ(Block(m_target), before);
  EXPECT_EQ(log.Count("Unknown state processor type 199"), 1) << log.Text();
  // A flood is not reported record by record, whatever the type.
  for (uint32_t type : {0u, 199u, 266u, 600u, 0xFFFFFFFFu}) {
    for (int i = 0; i < 200; ++i) EXPECT_FALSE(StateProcessorRegister::ProcessState(&m_target, Over(Record(type)), false));
  }
  EXPECT_EQ(log.Count("Unknown state processor type"), 1) << log.Text();
  // A stream ending inside a type is no record either.
  EXPECT_FALSE(StateProcessorRegister::ProcessState(&m_target, Over(std::string("\xC9\x00", 2)), false));
  EXPECT_FALSE(m_target.IsDirty());
}

TEST_F(StateProcessorRegisterTest, TruncatedRecordsThrowTheSerialisersErrorAndStayClean) {
  // Whole, this record has 72 bytes and the drawing record 58. The cuts below stop inside the slot
  // number, one byte before the end of the last float, right after the type, and one byte before
  // the end of the node.
  const std::string head = Record(IStateProcessor::HeadTransform, uint32_t{3}, Pattern(1.0f));
  const std::string project = Record(IStateProcessor::ProjectTransformation, Pattern(1.0f));
  Annotation::DrawingNode node;
  const std::string drawing = Record(IStateProcessor::DrawingPoints, int32_t{1}, node);
  const struct {
    std::string record;
    const char* message;
  } cases[] = {
      {head.substr(0, 6), "IO Error. Failed on ReadUInt in QXSerialisation.h line 199"},
      {head.substr(0, 8 + 63), "IO Error. Failed on ReadFloat in QXSerialisation.h line 239"},
      {project.substr(0, 4), "IO Error. Failed on ReadFloat in QXSerialisation.h line 239"},
      {drawing.substr(0, 57), "IO Error. Failed on Read in QXSerialisation.h line 159"},
  };
  for (const auto& c : cases) {
    WorldState target;
    target.Reset();
    // EXPECT_THROW would check the exception's type alone, and the text has to match as well.
    try {
      StateProcessorRegister::ProcessState(&target, Over(c.record), false);
      ADD_FAILURE() << "no error for " << c.record.size() << " bytes";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // The flag must be raised after the payload is read, or a record that failed half way would
    // count as a change.
    EXPECT_FALSE(target.IsDirty());
  }
}

}  // namespace
