// The world-state track: when it holds, cuts and blends, the transition
// state field by field (the spin and slerp against numpy), the shader-uniform
// blend, its record in a real LevelDB database read back with the world-state
// oracle, damaged and newer records, and recording, applying and drawing in
// a session.
#include "keyframemanager/worldstatetrack.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <leveldb/options.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iomanip>
#include <limits>
#include <locale>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "configsettings/configmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "projects/cutplanemanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"
#include "vrscene/vrsession.h"

namespace {

using StateSync::LargeRecordStore;
using StateSync::WorldState;
using StateSync::WorldStateKeyFrame;
using W = WorldState;
using Frames = std::map<int32_t, WorldStateKeyFrame>;

// Reset fills in the defaults before the callback runs, so a test names just the fields it cares
// about. State() without a callback is the reference for what a default field holds.
WorldState State(const std::function<void(WorldState&)>& fill = {}) {
  WorldState state;
  state.Reset();
  if (fill) fill(state);
  return state;
}
// Two states built this way differ in the surface opacity alone, which makes that one float a
// direct reading of the blend weight.
WorldState Opacity(float opacity) {
  return State([&](WorldState& s) { s.Write(W::SURFACE_GLOBAL_OPACITY, opacity); });
}

// Serialises frames through WorldState's own list writer into memory and returns the raw bytes,
// which tests store directly or damage first. The size is passed explicitly because the bytes
// contain zeros that would end a C string early.
std::string ListBytes(const Frames& frames) {
  QX::FileHandle file(new MemoryFileAppenable());
  QX::Serialiser out(file, true, false);
  WorldState::WriteKeyFrameList(out, frames);
  return std::string(file.GetPointerConst(), file.GetSize());
}

// Copies the whole fixed block as bytes, so comparing two results checks every field at once, and
// bit for bit rather than by float equality.
std::string Block(const WorldState& state) {
  return std::string(reinterpret_cast<const char*>(state.GetFixedBlock()), W::kFixedBlockSize);
}

// Nine significant digits are enough to bring any float back exactly, and the classic locale keeps
// the decimal separator a point, so the oracle works on the same numbers as the C++ side.
std::string JsonList(const float* values, int count) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::setprecision(9) << '[';
  for (int i = 0; i < count; ++i) text << (i ? "," : "") << values[i];
  text << ']';
  return text.str();
}

std::string Uniforms(const WorldState& state, int section = LargeRecordStore::SHADER_UNIFORMS) {
  std::string text;
  state.GetLargeRecordStore().Read(section, text);
  return text;
}

// A real LevelDB database in a temporary folder; tracks without a session.
class WorldStateTrackStore : public ::testing::Test {
 protected:
  // Also called from the middle of a test after CloseDB, to reopen the same folder.
  // create_if_missing matters for the first call only; the second finds the records already there.
  void SetUp() override {
    db.SetPath(dir.File("db"));
    leveldb::Options options;
    options.create_if_missing = true;
    std::string error;
    ASSERT_TRUE(db.Open(options, &error)) << error;
  }
  // The marker text separates a key that is missing from one stored with other content, so a test
  // can tell a deleted record from an altered one.
  std::string Stored() {
    std::string bytes;
    return db.Get("default::worldStateTrack", bytes) ? bytes : std::string("<absent>");
  }
  // A track loaded from the list form of frames.
  void Load(WorldStateTrack& track, const Frames& frames) {
    // Stores the bytes before InjectDB, because the track reads its record during that call. The
    // size check catches a list that was refused, which would otherwise look like an empty track.
    // The track goes on using this database for later edits.
    ASSERT_TRUE(db.Put("default::worldStateTrack", ListBytes(frames)));
    track.InjectDB(db);
    ASSERT_EQ(track.GetKeyFrames().size(), frames.size());
  }

  // Declared before db, so C++ destroys the accessor first and the folder object outlives it.
  vxtest::TempDir dir;
  ProjectIO::DBAccessor db;
};

// Times 0-999 hold the first state; the transition runs from the end of the
// hold (s = 0) to the next key frame with a smoothstep weight; gaps of 100 ms
// or less are cuts, and a hold reaching past the next key frame holds.
TEST_F(WorldStateTrackStore, HoldsCutsAndBlendsWithSmoothstep) {
  // At 2500 with a hold of 1000, u = 1500 / 2000 = 0.75 and the weight is 0.75 * 0.75 * (3 - 1.5)
  // = 0.84375. The pair 0/100 and 0/101 sits on both sides of the cut limit: the first jumps from
  // 0.2 at 99 to 0.6 at 100, the second is already blending at 50.
  const struct {
    int firstHold, secondTime, time;
    float opacity;  // 0.2 the first state, 0.6 the second
    bool held;      // a key frame's own state
  } cases[] = {
      {1000, 3000, -10, 0.2f, true}, {1000, 3000, 0, 0.2f, true},  {1000, 3000, 999, 0.2f, true},
      {1000, 3000, 1000, 0.2f, false}, {1000, 3000, 2000, 0.4f, false},
      {1000, 3000, 2500, 0.2f + 0.4f * 0.84375f, false}, {1000, 3000, 3000, 0.6f, true},
      {1000, 3000, 9000, 0.6f, true}, {0, 100, 0, 0.2f, true},      {0, 100, 99, 0.2f, true},
      {0, 100, 100, 0.6f, true},      {0, 101, 50, 0.39703f, false},  // u = 50/101
      {5000, 3000, 2999, 0.2f, true},  // the hold reaches past the next key frame
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.firstHold) + "/" + std::to_string(c.secondTime) + " at " +
                             std::to_string(c.time);
    Frames frames;
    frames[0] = {Opacity(0.2f), c.firstHold};
    frames[c.secondTime] = {Opacity(0.6f), 0};
    WorldStateTrack track(nullptr);
    Load(track, frames);
    const WorldState state = track.Evaluate(c.time);
    ASSERT_TRUE(state.HasFixedBlock()) << what;
    EXPECT_NEAR(state.Read<float>(W::SURFACE_GLOBAL_OPACITY), c.opacity, 1e-5f) << what;
    // The dirty flag tells a computed transition from a key frame's own state even where the
    // values agree: at 1000 the opacity is still 0.2, but the state is already a blend with weight
    // 0 and so is dirty.
    EXPECT_EQ(state.IsDirty(), !c.held) << what;
  }
  // Held states share the key frame's block (no copy while a key frame holds).
  WorldStateTrack track(nullptr);
  Load(track, {{0, {Opacity(0.2f), 1000}}, {3000, {Opacity(0.6f), 0}}});
  // These compare addresses, not contents. Both temporary states live until the end of the full
  // expression, so equal addresses mean a shared block and not memory freed by one and reused by
  // the other.
  EXPECT_EQ(track.Evaluate(10).GetFixedBlock(), track.Evaluate(20).GetFixedBlock());
  EXPECT_NE(track.Evaluate(2000).GetFixedBlock(), track.Evaluate(2001).GetFixedBlock());

  // A track without key frames answers with a state that has no fixed block, so callers have to
  // check HasFixedBlock before they read a field. The pair (-1, -1) stands for no key frame at
  // that time.
  WorldStateTrack empty(nullptr);
  EXPECT_FALSE(empty.Evaluate(0).HasFixedBlock());
  EXPECT_FALSE(empty.HasRotationAt(0));
  EXPECT_EQ(empty.GetEndTime(), 0);
  EXPECT_EQ(empty.GetKeyFrameAt(0), std::make_pair(-1, -1));
}

// ProjectTransformation: translation and scale linear, rotation slerped, then
// RotationCount whole turns about RotationDirection through RotationPoint,
// so it arrives at the later key frame's own matrix.
TEST_F(WorldStateTrackStore, SpinMakesWholeTurnsAndArrivesAtTheLaterTransform) {
  // Both matrices are built as translation * rotation * uniform scale, so they split cleanly into
  // the three parts that blend separately. The parts all differ between the two, so a mistake in
  // any of them shows in the result.
  const glm::mat4 from = glm::scale(glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)),
                                                glm::radians(30.0f), glm::vec3(0, 0, 1)),
                                    glm::vec3(2.0f));
  const glm::mat4 to = glm::scale(glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(-1, 0, 2)),
                                              glm::radians(90.0f), glm::vec3(1, 0, 0)),
                                  glm::vec3(0.5f));
  // The direction has length 3 on purpose of coverage: the angle of the spin must not depend on
  // the length of the axis.
  const glm::vec3 direction(0, 0, 3), point(0.5f, 0.5f, 0);
  Frames frames;
  frames[0] = {State([&](WorldState& s) { s.Write(W::PROJECT_TRANSFORMATION, from); }), 1000};
  // The turns are set on the later key frame, since a transition takes its spin from the key frame
  // it leads to. The earlier one keeps the default count of 0.
  frames[3000] = {State([&](WorldState& s) {
                    s.Write(W::PROJECT_TRANSFORMATION, to);
                    s.Write(W::ROTATION_COUNT, int32_t{2});
                    s.Write(W::ROTATION_DIRECTION, direction);
                    s.Write(W::ROTATION_POINT, point);
                  }),
                  0};
  WorldStateTrack track(nullptr);
  Load(track, frames);

  const int times[] = {1000, 1500, 2000, 2600, 2999};
  std::string weights;
  // The weights come from the track's own SmoothstepWeight, so the oracle checks the matrices and
  // not the easing. to_string keeps six decimals, an error of at most 5e-7; over two turns (4 pi)
  // that is about 6e-6 radians, far inside the 2e-4 tolerance below.
  for (int t : times) weights += (weights.empty() ? "" : ",") + std::to_string(SmoothstepWeight(1000, 3000, t));
  // Matrices go out as sixteen numbers in glm's memory order, column by column. The answer is read
  // back by the same flat index, so both sides have to keep that order.
  const std::string request = "{\"from\":" + JsonList(glm::value_ptr(from), 16) +
                              ",\"to\":" + JsonList(glm::value_ptr(to), 16) + ",\"count\":2,\"direction\":" +
                              JsonList(&direction.x, 3) + ",\"point\":" + JsonList(&point.x, 3) + ",\"s\":[" +
                              weights + "]}";
  const vxtest::ProcessResult result = vxtest::RunOracle("keyframes.py", {"spin", request});
  ASSERT_ORACLE_OK(result);
  const Json::Value expected = vxtest::ParseJson(result.output)["matrices"];
  // Fatal, because the loop uses the index of each expected matrix to look up times, and a longer
  // answer would read past the array.
  ASSERT_EQ(expected.size(), std::size(times));
  for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
    const glm::mat4 m = track.Evaluate(times[i]).Read<glm::mat4>(W::PROJECT_TRANSFORMATION);
    for (Json::ArrayIndex k = 0; k < 16; ++k) {
      EXPECT_NEAR(glm::value_ptr(m)[k], expected[i][k].asFloat(), 2e-4f) << times[i] << " " << k;
    }
  }
  // Just before the end it is within a hair of the later key frame's own.
  const glm::mat4 last = track.Evaluate(2999).Read<glm::mat4>(W::PROJECT_TRANSFORMATION);
  // At 2999, u = 0.9995, so 1 - s is about 3 * 0.0005 * 0.0005 = 7.5e-7. Of the two turns about
  // 1e-5 radians are left, which is why the loose bound of 1e-3 still proves arrival and would
  // expose a spin that is not a whole number of turns.
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(glm::value_ptr(last)[k], glm::value_ptr(to)[k], 1e-3f) << k;
  // The spin fields are the earlier key frame's only at the transition's start.
  EXPECT_EQ(track.Evaluate(1000).Read<int32_t>(W::ROTATION_COUNT), 0);
  // One millisecond into the transition the spin fields already carry the later key frame's
  // values: they switch and are not blended, so no count of 1 appears on the way.
  EXPECT_EQ(track.Evaluate(1001).Read<int32_t>(W::ROTATION_COUNT), 2);
  EXPECT_FALSE(track.HasRotationAt(0));
  EXPECT_TRUE(track.HasRotationAt(3000));
}

// At time 50 between 0 and 100 the smoothstep weight is exactly 0.5, so each blended word is the
// mean of its pair. The number of words follows the earlier text: "1 2" with "3 4 5" gives "2 3"
// and drops the 5. Texts of five or sixteen words come out empty even when both sides are equal.
TEST(BlendShaderUniforms, EachMemberBlendsWordByWord) {
  const struct {
    const char* from;
    const char* to;  // nullptr: no such member in the later key frame
    const char* blended;
  } cases[] = {
      {"1 0 0", "0 0 1", "0.5 0 0.5"},
      {"0.2", "0.6", "0.4"},
      {"1 2 3 4", "5 6 7 8", "3 4 5 6"},
      {"1 2", "3 4 5", "2 3"},
      {"abc", "1", "0.5"},  // a text that is no number reads as 0
      {"1 2", "3", "1 2"},  // fewer words later: the earlier text stays
      {"1 2", nullptr, "1 2"},
      {"0.5", nullptr, "0.5"},
      {"", "1", ""},
      {"1 2 3 4 5", "1 2 3 4 5", ""},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0", ""},
      {"nan", "1", "0.5"},
  };
  Json::Value from(Json::objectValue), to(Json::objectValue);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each case gets its own member name, so one call blends them all and a case cannot affect
    // another's result.
    from["u" + std::to_string(i)] = cases[i].from;
    if (cases[i].to) to["u" + std::to_string(i)] = cases[i].to;
  }
  // The result is built from the earlier object's members, so one that exists only in the later
  // object must not appear halfway through.
  to["onlyLater"] = "7";
  const Json::Value blended = BlendShaderUniforms(0, from, 100, to, 50);
  ASSERT_TRUE(blended.isObject());
  EXPECT_FALSE(blended.isMember("onlyLater"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(blended["u" + std::to_string(i)].asString(), cases[i].blended) << cases[i].from;
  }
  // Numbers as JSON numbers read as their text; an absent side gives the other.
  Json::Value number(Json::objectValue);
  // An integer on one side and a text on the other: both read as words, so 1 and "3" meet at "2",
  // and the result is a text.
  number["a"] = 1;
  Json::Value text(Json::objectValue);
  text["a"] = "3";
  EXPECT_EQ(BlendShaderUniforms(0, number, 100, text, 50)["a"].asString(), "2");
  EXPECT_EQ(BlendShaderUniforms(0, Json::Value(), 100, text, 50), text);
  // With one side absent the other is returned untouched rather than rewritten: the member is
  // still the JSON integer 1, which would compare unequal to the text "1".
  EXPECT_EQ(BlendShaderUniforms(0, number, 100, Json::Value(), 50), number);
  EXPECT_TRUE(BlendShaderUniforms(0, Json::Value(), 100, Json::Value(), 50).isNull());
}

// The transition state halfway, field by field.
TEST(InterpolateWorldState, BlendsCopiesAndDefaultsEachField) {
  // Each plane is a normal in xyz and a distance in w. The five pairs take one case each, in the
  // order of the expected planes further down.
  const glm::vec4 planesFrom[] = {{0, 0, 1, 0.5f}, {0, 0, 0, 0}, {0, 1, 0, 0.3f}, {0, 0, -1, 0.2f}, {1, 0, 0, 0.4f}};
  const glm::vec4 planesTo[] = {{0, 0, 1, 0.1f}, {1, 0, 0, 0.2f}, {0, 0, 0, 0}, {1, 0, 0, 0.2f}, {0, 1, 0, 0.4f}};
  const WorldState from = State([&](WorldState& s) {
    // Field positions are byte offsets. A vec4 takes 16 bytes, so plane i starts at CUTPLANES + 16
    // * i; for the head matrices below the step is 64.
    for (size_t i = 0; i < std::size(planesFrom); ++i) s.Write(W::CUTPLANES + 16 * i, planesFrom[i]);
    s.Write(W::ROI, std::array<float, 6>{0, 0, 0, 1, 1, 1});
    s.Write(W::SHADER_VARIANT, int32_t{3});
    s.Write(W::ATTACHED_COLOR_PALETTE, int32_t{5});
    // Set to a value other than the default so that the result can show this field is neither
    // blended nor copied, but goes back to its default during a transition.
    s.Write(W::COUNTING_POINT_UNIQUE_ID, int32_t{77});
    // The scale of 3 exists to be lost: the blended head must have axes of unit length although
    // this one does not.
    s.Write(W::HEAD_TRANSFORM, glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 2)), glm::vec3(3.0f)));
    s.Write(W::HEAD_TRANSFORM + 64, glm::mat4(5.0f));  // slot 1
    LargeRecordStore& store = s.GetLargeRecordStore();
    store.Write(LargeRecordStore::OPENED_PROJECT, std::string("brain"));
    store.Write(LargeRecordStore::LABELS, std::string("label record"));
    store.Write(LargeRecordStore::SURFACE_TAG_OPACITIES, std::map<std::string, float>{{"skin", 0.5f}});
    store.Write(LargeRecordStore::SHADER_UNIFORMS, std::string("{\"a\":\"1 0 0\",\"b\":\"0.25\"}"));
    store.Write(LargeRecordStore::TRANSFER_FUNCTION_COLORS,
                std::vector<glm::vec4>{glm::vec4(0.0f), glm::vec4(1.0f), glm::vec4(2.0f)});
    store.Write(LargeRecordStore::TRANSFER_FUNCTION_OPACITY,
                std::vector<glm::vec2>{glm::vec2(1.0f), glm::vec2(2.0f), glm::vec2(3.0f), glm::vec2(4.0f), glm::vec2(5.0f)});
  });
  const WorldState to = State([&](WorldState& s) {
    for (size_t i = 0; i < std::size(planesTo); ++i) s.Write(W::CUTPLANES + 16 * i, planesTo[i]);
    s.Write(W::ROI, std::array<float, 6>{2, 2, 2, 3, 3, 3});
    s.Write(W::SHADER_VARIANT, int32_t{9});
    s.Write(W::HEAD_TRANSFORM, glm::translate(glm::mat4(1.0f), glm::vec3(4, 0, 2)));
    LargeRecordStore& store = s.GetLargeRecordStore();
    store.Write(LargeRecordStore::LABELS, std::string("later label"));
    store.Write(LargeRecordStore::SHADER_UNIFORMS, std::string("{\"a\":\"0 0 1\"}"));
    // The colour list is longer on the later side and the opacity list on the earlier side, so
    // both directions of unequal length are covered.
    store.Write(LargeRecordStore::TRANSFER_FUNCTION_COLORS,
                std::vector<glm::vec4>{glm::vec4(2.0f), glm::vec4(3.0f), glm::vec4(4.0f), glm::vec4(7.0f), glm::vec4(8.0f)});
    store.Write(LargeRecordStore::TRANSFER_FUNCTION_OPACITY,
                std::vector<glm::vec2>{glm::vec2(3.0f), glm::vec2(4.0f), glm::vec2(5.0f)});
  });
  const WorldState o = InterpolateWorldState(0, from, 100, to, 50);  // s = 0.5

  // The distance is not blended by itself: it is the halfway point dotted with the resulting
  // normal. For the fourth plane the points (0, 0, -0.2) and (0.2, 0, 0) meet at (0.1, 0, -0.1),
  // and with the normal (0, 0, -1) that gives 0.1.
  const glm::vec4 planes[] = {
      {0, 0, 1, 0.3f},             // the same normal: the distance halves
      {0, 0, 0, 0},                // all zero before: kept
      {0, 1, 0, 0.3f},             // all zero after: the earlier plane
      {0, 0, -1, 0.1f},            // (0, 0, -1) has no axis: the normal keeps its side
      // +x to +y: the frames turn 90 degrees about +y and about -x; halfway
      // between those turns +Z goes to (2, 2, 1) / 3, the point to (0.2, 0.2, 0).
      {2.0f / 3, 2.0f / 3, 1.0f / 3, 0.8f / 3},
  };
  for (size_t i = 0; i < std::size(planes); ++i) {
    const glm::vec4 plane = o.Read<glm::vec4>(W::CUTPLANES + 16 * i);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(plane[k], planes[i][k], 1e-5f) << "plane " << i << " " << k;
  }
  const auto roi = o.Read<std::array<float, 6>>(W::ROI);
  EXPECT_EQ(roi, (std::array<float, 6>{1, 1, 1, 2, 2, 2}));
  // Discrete fields come from the earlier key frame. Blending 3 and 9 would give 6, a variant that
  // neither key frame asked for.
  EXPECT_EQ(o.Read<int32_t>(W::SHADER_VARIANT), 3);
  EXPECT_EQ(o.Read<int32_t>(W::ATTACHED_COLOR_PALETTE), 5);
  EXPECT_EQ(o.Read<int32_t>(W::COUNTING_POINT_UNIQUE_ID), State().Read<int32_t>(W::COUNTING_POINT_UNIQUE_ID));
  // The key-frame camera blends without its scale; other heads keep their defaults.
  const glm::mat4 head = o.Read<glm::mat4>(W::HEAD_TRANSFORM);
  // The mean of (0, 0, 2) and (4, 0, 2), which floats represent exactly, so the comparison needs
  // no tolerance.
  EXPECT_EQ(glm::vec3(head[3]), glm::vec3(2, 0, 2));
  EXPECT_NEAR(glm::length(head[0]), 1.0f, 1e-6f);
  EXPECT_EQ(o.Read<glm::mat4>(W::HEAD_TRANSFORM + 64), State().Read<glm::mat4>(W::HEAD_TRANSFORM + 64));
  EXPECT_TRUE(o.IsDirty());

  const LargeRecordStore& store = o.GetLargeRecordStore();
  std::string text;
  store.Read(LargeRecordStore::OPENED_PROJECT, text);
  // The earlier state names "brain" as its opened project, yet the transition state carries an
  // empty name, whereas the labels and tag opacities below are copied from the earlier state.
  EXPECT_EQ(text, "");
  store.Read(LargeRecordStore::LABELS, text);
  EXPECT_EQ(text, "label record");
  std::map<std::string, float> tags;
  store.Read(LargeRecordStore::SURFACE_TAG_OPACITIES, tags);
  EXPECT_EQ(tags, (std::map<std::string, float>{{"skin", 0.5f}}));
  // "a" is blended word by word, while "b", which the later state lacks, keeps its earlier text.
  // The comparison is on the raw text, so it also fixes the compact JSON form without spaces.
  EXPECT_EQ(Uniforms(o), "{\"a\":\"0.5 0 0.5\",\"b\":\"0.25\"}");
  std::vector<glm::vec4> colors;
  store.Read(LargeRecordStore::TRANSFER_FUNCTION_COLORS, colors);
  // Entries present on both sides are averaged by index: 0 and 2 give 1, 1 and 3 give 2, 2 and 4
  // give 3. The remaining 7 and 8 are taken as they are from the longer list.
  EXPECT_EQ(colors, (std::vector<glm::vec4>{glm::vec4(1.0f), glm::vec4(2.0f), glm::vec4(3.0f), glm::vec4(7.0f),
                                            glm::vec4(8.0f)}));
  std::vector<glm::vec2> opacities;
  store.Read(LargeRecordStore::TRANSFER_FUNCTION_OPACITY, opacities);
  // Here the tail comes from the earlier list: the means are 2, 3 and 4, followed by its own
  // fourth and fifth entries, 4 and 5. The list therefore never shrinks to the shorter side during
  // a transition.
  EXPECT_EQ(opacities, (std::vector<glm::vec2>{glm::vec2(2.0f), glm::vec2(3.0f), glm::vec2(4.0f), glm::vec2(4.0f),
                                               glm::vec2(5.0f)}));
}

// Shader settings that do not parse, or are too large, blend as absent.
TEST(InterpolateWorldState, UnreadableUniformsCountAsAbsent) {
  const auto with = [](const std::string& uniforms) {
    return State([&](WorldState& s) { s.GetLargeRecordStore().Write(LargeRecordStore::SHADER_UNIFORMS, uniforms); });
  };
  const std::string good = "{\"a\":\"1\"}";
  // Valid JSON, but with a value of 10 * 2^20 = 10485760 digits, so that it is turned away for its
  // size and not for its syntax.
  const std::string big = "{\"a\":\"" + std::string(10 << 20, '1') + "\"}";
  vxtest::LogCapture log;
  // In the first three calls one side is unusable, and the readable side comes through whole. If
  // the bad text were taken as an empty object instead, the first and third calls would lose "a",
  // because members come from the earlier side.
  EXPECT_EQ(Uniforms(InterpolateWorldState(0, with("{not json"), 100, with(good), 50)), good);
  EXPECT_EQ(Uniforms(InterpolateWorldState(0, with(good), 100, with("[[[[[[[[[[[[[[[["), 50)), good);
  EXPECT_EQ(Uniforms(InterpolateWorldState(0, with(big), 100, with(good), 50)), good);
  // With both sides absent there is nothing to pass on, and the section holds the JSON text for
  // null rather than an empty object.
  EXPECT_EQ(Uniforms(InterpolateWorldState(0, with(""), 100, with(""), 50)), "null");
  EXPECT_TRUE(log.Contains("not JSON"));
  EXPECT_TRUE(log.Contains("too large"));
}

TEST_F(WorldStateTrackStore, MovesAndDeletesAreStoredInTheKeyFrameListForm) {
  WorldStateTrack track(nullptr);
  Load(track, {{1000, {Opacity(0.1f), 100}}, {2000, {Opacity(0.2f), 0}}});
  // A move is refused when the new time plus hold would pass the next key frame, and it then
  // changes nothing: the following call still finds the key frame at 1000. A hold that ends
  // exactly on the next one (1500 + 500 = 2000) is accepted.
  EXPECT_FALSE(track.MoveKeyFrame(1000, 1500, 600));  // 1500 + 600 passes 2000
  EXPECT_TRUE(track.MoveKeyFrame(1000, 1500, 500));
  EXPECT_EQ(track.GetKeyFrames(), (std::map<int, int>{{1500, 500}, {2000, 0}}));
  EXPECT_EQ(track.GetEndTime(), 2000);
  // A key frame with a hold of 0 is still found at its own time, but no longer one millisecond
  // later.
  EXPECT_EQ(track.GetKeyFrameAt(2000), std::make_pair(2000, 0));
  EXPECT_EQ(track.GetKeyFrameAt(2001), std::make_pair(-1, -1));

  // LevelDB locks an open database to a single process, so it has to be closed before Python can
  // open it.
  db.CloseDB();
  // Reads the record with an independent unpacker. Its assertion that the last offset equals the
  // record's length shows that the bytes hold the two key frames and nothing after them.
  const vxtest::ProcessResult result = vxtest::RunPython(R"(
import sys
sys.path.insert(0, sys.argv[1])
import plyvel
import worldstate
db = plyvel.DB(sys.argv[2])
data = db.get(b"default::worldStateTrack")
frames, at = worldstate.unpack_keyframes(data)
assert at == len(data), (at, len(data))
print("frames=" + ";".join("%d/%d/%d/%g" % (k, hold, v["Version"][0], v["SurfaceGlobalOpacity"][0])
                           for k, v, store, hold in frames))
)",
                                                         {VOXENTA_ORACLES_DIR, dir.File("db")});
  ASSERT_ORACLE_OK(result);
  // Each entry reads time/hold/version/opacity. %g prints six significant digits, so the float
  // nearest to 0.1 appears as 0.1.
  EXPECT_EQ(vxtest::KeyValueLines(result.output)["frames"], "1500/500/28/0.1;2000/0/28/0.2");

  // Reopens the folder through the same accessor. The second track then reads from disk what the
  // first still holds in memory, and the two are compared byte for byte, the large records
  // included.
  SetUp();
  WorldStateTrack again(nullptr);
  again.InjectDB(db);
  ASSERT_EQ(again.GetKeyFrames(), track.GetKeyFrames());
  for (int t : {1500, 2000}) {
    EXPECT_EQ(Block(again.Evaluate(t)), Block(track.Evaluate(t)));
    EXPECT_EQ(again.Evaluate(t).GetLargeRecordStore().GetBytes(), track.Evaluate(t).GetLargeRecordStore().GetBytes());
  }
  // 1700 is not the start of a key frame but lies within the hold from 1500 to 2000, and the key
  // frame that holds there is the one deleted.
  again.DeleteKeyFrame(1700);
  EXPECT_EQ(again.GetKeyFrames(), (std::map<int, int>{{2000, 0}}));
  again.DeleteAllKeyFrames();
  // Deleting the last key frames removes the record itself; an empty list is not stored in its
  // place.
  EXPECT_EQ(Stored(), "<absent>");
}

// Damaged records never throw out of the opening: the track starts empty and
// the record stays until an edit; a newer program's record is never written
// over or deleted.
TEST_F(WorldStateTrackStore, DamagedAndNewerRecordsStartEmptyAndAreKept) {
  const std::string good = ListBytes({{0, {Opacity(0.1f), 100}}, {500, {Opacity(0.2f), 0}}});
  // The list is a 4-byte count followed by its entries. Both entries differ only in values and so
  // have the same length, which puts the second one halfway through the bytes after the count.
  const size_t second = 4 + (good.size() - 4) / 2;
  // Overwrites sizeof(value) bytes in a copy and leaves the length alone, so the type of the
  // argument matters: a count has to be passed as int32_t and the section number as uint64_t.
  const auto with = [&](size_t offset, const auto& value) {
    std::string bytes = good;
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
    return bytes;
  };
  // An entry is a 4-byte time, the fixed form, the large records and a 4-byte hold. So second - 4
  // is the first entry's hold, and second + 4 + 6552 is the version inside the second entry's
  // fixed form. The last two cases damage only the second entry, so a track that kept the first
  // one would fail the check for an empty track.
  const struct {
    const char* name;
    std::string bytes;
    bool newer;
  } cases[] = {
      {"cut short", good.substr(0, good.size() - 3), false},
      {"count past the bytes", with(0, int32_t{3}), false},
      {"2^30 key frames", with(0, int32_t{1} << 30), false},
      {"trailing bytes", good + "x", false},
      {"NaN transform", with(4 + 4 + 8 + 4, std::numeric_limits<float>::quiet_NaN()), false},
      {"negative hold", with(second - 4, int32_t{-5}), false},
      {"newer fixed block", with(second + 4 + 6552, int32_t{29}), true},
      {"newer sections", with(second + 4 + W::kFixedFormSize, uint64_t{30}), true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.Put("default::worldStateTrack", c.bytes));
    WorldStateTrack track(nullptr);
    // A new capture for each case, so a message logged by an earlier record cannot satisfy the
    // check for this one.
    vxtest::LogCapture log;
    EXPECT_NO_THROW(track.InjectDB(db)) << c.name;
    EXPECT_TRUE(log.Contains("cannot be read")) << c.name << ": " << log.Text();
    EXPECT_TRUE(track.GetKeyFrames().empty()) << c.name;
    EXPECT_EQ(track.IsStoredRecordKept(), c.newer) << c.name;
    // Moving a key frame that does not exist fails and must not save either, or the empty track
    // would replace the record still in the database.
    EXPECT_FALSE(track.MoveKeyFrame(0, 10, 0));
    EXPECT_EQ(Stored(), c.bytes) << c.name;
    track.DeleteAllKeyFrames();
    // An explicit delete does clear a damaged record, since nothing can be read from it, but
    // leaves a newer one in place byte for byte.
    EXPECT_EQ(Stored(), c.newer ? c.bytes : "<absent>") << c.name;
  }
}

// A session: Core's world state, camera, world turn and a volume project.
class WorldStateTrackScene : public vxtest::VRSession {
 protected:
  WorldState& World() { return *Core().GetWorldState(); }
  KeyFrameManager& Manager() { return *Core().GetKeyFrameManager(); }
  // Init runs before the project is handed to the Core. Nothing here deletes the project: the
  // returned pointer is for looking only, and tests must not free it.
  VoxelProject* AddProject() {
    auto* project = new VoxelProject(&Core(), false);
    project->Init();
    Core().SetProject(project);
    return project;
  }
  glm::mat4 Head(const WorldState& state) { return state.Read<glm::mat4>(W::HEAD_TRANSFORM); }
  // The camera looks along its own -z, so 0 degrees looks straight down. Turning by 90 degrees
  // about +x takes (0, 0, -1) to (0, 1, 0), a level view along +y.
  static glm::mat4 Look(const glm::vec3& position, float degrees) {
    return glm::rotate(glm::translate(glm::mat4(1.0f), position), glm::radians(degrees), glm::vec3(1, 0, 0));
  }
};

TEST_F(WorldStateTrackScene, RecordingTakesTheSceneAndEarlierKeyFrameCameras) {
  WorldStateTrack track(&Core());
  const glm::mat4 h1 = Look(glm::vec3(1, 0, 0), 10), h2 = Look(glm::vec3(2, 0, 0), 20), h3 = Look(glm::vec3(3, 0, 0), 30);

  // The flag on an empty track: cleared, nothing recorded.
  Manager().SetUsePrevCamera(true);
  // The flag asks for the camera of an earlier key frame and there is none, so the call records
  // nothing. It still uses up the flag, so the same call further down records normally with the
  // live camera.
  track.AddKeyFrame(0, 1000, true);
  EXPECT_FALSE(Manager().GetUsePrevCamera());
  EXPECT_TRUE(track.GetKeyFrames().empty());

  World().Write(W::HEAD_TRANSFORM, h1);
  World().Write(W::SURFACE_GLOBAL_OPACITY, 0.3f);
  track.AddKeyFrame(0, 1000, true);
  World().Write(W::SURFACE_GLOBAL_OPACITY, 0.9f);  // a snapshot: later changes stay out
  EXPECT_EQ(track.Evaluate(0).Read<float>(W::SURFACE_GLOBAL_OPACITY), 0.3f);
  EXPECT_EQ(track.GetLastDrawnTime(), -1);

  // liveCamera false: the camera of the key frame at or before the time.
  World().Write(W::HEAD_TRANSFORM, h2);
  // Only the camera comes from the earlier key frame; the rest is taken from the live world, so
  // the opacity is the 0.9 written after the first recording.
  track.AddKeyFrame(3000, 0, false);
  EXPECT_EQ(Head(track.Evaluate(3000)), h1);
  EXPECT_EQ(track.Evaluate(3000).Read<float>(W::SURFACE_GLOBAL_OPACITY), 0.9f);
  // The copy-previous flag: the camera of the key frame strictly before.
  World().Write(W::HEAD_TRANSFORM, h3);
  // Recording at the exact time of an existing key frame replaces its state, which is why the
  // camera at 3000 changes from h1 to h3 while the number of key frames stays the same.
  track.AddKeyFrame(3000, 0, true);
  EXPECT_EQ(Head(track.Evaluate(3000)), h3);
  Manager().SetUsePrevCamera(true);
  track.AddKeyFrame(5000, 0, true);
  EXPECT_FALSE(Manager().GetUsePrevCamera());
  EXPECT_EQ(Head(track.Evaluate(5000)), h3);
  // Inside a hold the key frame's state is replaced, its time and hold stay.
  World().Write(W::SURFACE_GLOBAL_OPACITY, 0.5f);
  // 200 lies within the hold from 0 to 1000, so this updates the key frame at 0. The requested
  // time 200 and hold 100 are both ignored; a new key frame there would cut the existing hold in
  // two.
  track.AddKeyFrame(200, 100, true);
  EXPECT_EQ(track.GetKeyFrames(), (std::map<int, int>{{0, 1000}, {3000, 0}, {5000, 0}}));
  EXPECT_EQ(track.Evaluate(0).Read<float>(W::SURFACE_GLOBAL_OPACITY), 0.5f);

  // The matrix form is not this track's.
  vxtest::LogCapture log;
  track.AddKeyFrame(7000, 0, glm::mat4(1.0f));
  EXPECT_TRUE(log.Contains("Attempt to use not implemented keyframe addition."));
  EXPECT_EQ(track.GetKeyFrames().size(), 3u);
}

TEST_F(WorldStateTrackScene, ApplyWritesTheStateAndMovesTheCameraOnlyWhileCapturing) {
  VoxelProject* project = AddProject();
  WorldStateTrack track(&Core());
  track.Apply(0);  // nothing without key frames
  EXPECT_FALSE(World().IsDirty());

  World().Write(W::HEAD_TRANSFORM, Look(glm::vec3(0, 0, 0), 0));
  World().Write(W::SURFACE_GLOBAL_OPACITY, 0.2f);
  track.AddKeyFrame(0, 1000, true);
  World().Write(W::HEAD_TRANSFORM, Look(glm::vec3(4, 0, 2), 90));  // looking along +y
  World().Write(W::SURFACE_GLOBAL_OPACITY, 0.6f);
  track.AddKeyFrame(3000, 0, true);

  const glm::vec3 cameraBefore = Core().GetCamera()->GetPosition();
  // Both flags and the dirty flag are cleared first, so that finding them set afterwards can only
  // be the work of Apply.
  project->GetCutPlaneManager()->SetRefreshFlags({false, false});
  World().SetDirty(false);
  // 2000 is halfway between the end of the hold at 1000 and the key frame at 3000: the opacity is
  // the mean of 0.2 and 0.6, and the head, passed to the octree, the mean of (0, 0, 0) and (4, 0,
  // 2).
  track.Apply(2000);
  EXPECT_TRUE(World().IsDirty());
  EXPECT_NEAR(World().Read<float>(W::SURFACE_GLOBAL_OPACITY), 0.4f, 1e-6f);
  EXPECT_NE(World().GetFixedBlock(), track.Evaluate(2000).GetFixedBlock());
  EXPECT_EQ(project->GetOctree()->GetFakeHeadPosition(), glm::vec3(2, 0, 1));
  EXPECT_EQ(project->GetCutPlaneManager()->GetRefreshFlags(), std::make_pair(true, true));
  // Outside a capture the track changes the world state but leaves the user's own camera where it
  // is.
  EXPECT_EQ(Core().GetCamera()->GetPosition(), cameraBefore);

  // A held state is cloned into the world: later writes leave the key frame alone.
  track.Apply(3000);
  // Evaluate hands out the key frame's shared block while it holds, so Apply must clone it.
  // Without the clone the write of 0.0 below would go into the recorded key frame.
  EXPECT_NE(World().GetFixedBlock(), track.Evaluate(3000).GetFixedBlock());
  World().Write(W::SURFACE_GLOBAL_OPACITY, 0.0f);
  EXPECT_EQ(track.Evaluate(3000).Read<float>(W::SURFACE_GLOBAL_OPACITY), 0.6f);

  Manager().SetIsCapturing(true);
  ConfigManager::SetVariable("videoCaptureMode", std::string("Stereo for PC"));
  // A turn other than the expected result, so the check below shows that Apply really set it.
  Core().GetVRWorldTransform()->SetRotation(0.3f);
  track.Apply(3000);
  EXPECT_EQ(Core().GetCamera()->GetPosition(), glm::vec3(4, 0, 2));
  const glm::vec3 d = Core().GetCamera()->GetDirection();
  EXPECT_NEAR(d.y, 1.0f, 1e-5f);
  EXPECT_NEAR(Core().GetVRWorldTransform()->GetRotation(), 0.0f, 1e-5f);  // atan2(1, 0) - pi/2
  // Looking straight down: the world keeps its turn.
  track.AddKeyFrame(0, 1000, true);  // the live head is still the one looking along +y
  // Seen from straight above, the view direction has no horizontal part and so gives no heading.
  // Apply then leaves the turn at 0.3 instead of deriving an arbitrary one from atan2(0, 0).
  World().Write(W::HEAD_TRANSFORM, Look(glm::vec3(0, 0, 5), 0));
  track.AddKeyFrame(6000, 0, true);
  Core().GetVRWorldTransform()->SetRotation(0.3f);
  track.Apply(6000);
  EXPECT_EQ(Core().GetVRWorldTransform()->GetRotation(), 0.3f);
  Manager().SetIsCapturing(false);
}

TEST_F(WorldStateTrackScene, DrawRebuildsAndAppliesOnlyWhenTheTimeMovesOrAfterAnEdit) {
  AddProject();
  WorldStateTrack track(&Core());
  World().Write(W::HEAD_TRANSFORM, Look(glm::vec3(1, 0, 0), 0));
  track.AddKeyFrame(0, 1000, true);
  World().Write(W::HEAD_TRANSFORM, Look(glm::vec3(3, 0, 0), 0));
  track.AddKeyFrame(3000, 0, true);
  // The third head has a scale and a tilt, so the marker comparison below covers more than
  // positions.
  World().Write(W::HEAD_TRANSFORM, glm::scale(Look(glm::vec3(5, 0, 0), 40), glm::vec3(2.0f)));
  track.AddKeyFrame(6000, 0, true);

  const GeometryRenderer& renderer = *Core().GetGeometryRenderer();
  // The renderer is not cleared between the draws in this test, so counts are taken relative to
  // this baseline.
  const size_t before = renderer.GetVertices().size();
  World().SetDirty(false);
  track.Draw(2000);
  EXPECT_EQ(track.GetLastDrawnTime(), 2000);
  ASSERT_EQ(track.GetMarkers().size(), 3u);
  EXPECT_EQ(track.GetMarkers()[1].position, glm::vec3(3, 0, 0));
  // Each marker is the camera the track evaluates at its key frame's time
  // (3000 starts a transition there).
  int i = 0;
  // The markers are in time order, the order in which the map is walked, so the running index
  // pairs each marker with its key frame.
  for (const auto& [start, hold] : track.GetKeyFrames()) {
    const WorldStateTrack::Pose pose = WorldStateTrack::KeyFrameCamera(track.Evaluate(start));
    const WorldStateTrack::Pose& marker = track.GetMarkers()[size_t(i++)];
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(marker.position[k], pose.position[k], 1e-6f) << start;
    // A quaternion and its negative describe the same rotation, so the dot product may be 1 or -1
    // and only its size is compared.
    EXPECT_NEAR(std::fabs(glm::dot(marker.rotation, pose.rotation)), 1.0f, 1e-6f) << start;
  }
  EXPECT_EQ(track.GetCurrentCamera().position, glm::vec3(2, 0, 0));
  EXPECT_TRUE(World().IsDirty());
  const size_t drawn = renderer.GetVertices().size() - before;
  // Four cameras are drawn, the three markers and the current one, each with at least 13 vertices.
  EXPECT_GE(drawn, 4u * 13u);

  World().SetDirty(false);
  track.Draw(2000);
  EXPECT_FALSE(World().IsDirty()) << "the same time again: drawn, not applied";
  // The second draw adds the same number of vertices again: the cameras are drawn on every call,
  // and only the writing into the world is skipped while the time stands still.
  EXPECT_EQ(renderer.GetVertices().size() - before, 2 * drawn);

  EXPECT_TRUE(track.MoveKeyFrame(3000, 2500, 0));
  track.Draw(2000);
  EXPECT_TRUE(World().IsDirty()) << "an edit applies again at the same time";
  // Moving a key frame changes its time and not its state, so its rebuilt marker stays at the same
  // place.
  EXPECT_EQ(track.GetMarkers()[1].position, glm::vec3(3, 0, 0));
}

TEST_F(WorldStateTrackScene, NewerRecordIsNeverSavedOver) {
  vxtest::TempDir dir;
  ProjectIO::DBAccessor db;
  db.SetPath(dir.File("db"));
  leveldb::Options options;
  options.create_if_missing = true;
  ASSERT_TRUE(db.Open(options));
  std::string newer = ListBytes({{0, {Opacity(0.1f), 100}}});
  const int32_t v29 = 29;
  // Offset 8 skips the 4-byte count and the 4-byte time of the only entry; 6552 is the version
  // field within the fixed form, as in the damaged records above.
  std::memcpy(newer.data() + 8 + 6552, &v29, 4);
  ASSERT_TRUE(db.Put("default::worldStateTrack", newer));
  WorldStateTrack track(&Core());
  track.InjectDB(db);
  vxtest::LogCapture log;
  track.AddKeyFrame(0, 100, true);
  // The edit is kept in memory and the user can go on working with it; only the save is refused,
  // with a message in the log. The stored bytes must then be identical to the ones put in.
  EXPECT_EQ(track.GetKeyFrames().size(), 1u);
  EXPECT_TRUE(log.Contains("not saved"));
  std::string stored;
  ASSERT_TRUE(db.Get("default::worldStateTrack", stored));
  EXPECT_EQ(stored, newer);
}

}  // namespace
