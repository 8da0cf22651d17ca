// The camera track: its timeline rules, its blend against numpy's slerp, its
// record in a real LevelDB database read back with plyvel, damaged records,
// and what Apply and Draw do to a session's camera, world and renderer.
#include "keyframemanager/cameratrack.h"

#include <gtest/gtest.h>
#include <leveldb/options.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>
#include <limits>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/cameraglyph.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"
#include "vrscene/vrsession.h"

namespace {

glm::mat4 Camera(const glm::vec3& position, float degrees, const glm::vec3& axis) {
  return glm::translate(glm::mat4(1.0f), position) * glm::rotate(glm::mat4(1.0f), glm::radians(degrees), axis);
}
const glm::mat4 kA = Camera(glm::vec3(1, 2, 3), 30.0f, glm::vec3(0, 0, 1));
const glm::mat4 kB = Camera(glm::vec3(5, -2, 1), 120.0f, glm::vec3(1, 1, 0));

glm::quat Rotation(const glm::mat4& m) { return glm::normalize(glm::quat_cast(glm::mat3(m))); }

// Quaternions q and -q are the same rotation.
void ExpectSameRotation(const glm::quat& a, const glm::quat& b, const std::string& what) {
  EXPECT_NEAR(std::fabs(glm::dot(a, b)), 1.0f, 1e-5f) << what;
}
void ExpectPose(const CameraKeyFrame& pose, const glm::mat4& camera, const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(pose.position[i], camera[3][i], 1e-5f) << what;
  ExpectSameRotation(pose.rotation, Rotation(camera), what);
  EXPECT_EQ(pose.scale, 1.0f) << what;
  EXPECT_EQ(pose.position2, glm::vec3(0.0f)) << what;
  EXPECT_EQ(pose.rotation2, glm::quat(1, 0, 0, 0)) << what;
}

// Numbers as JSON, whatever the session's locale.
std::string JsonList(const float* values, int count) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::setprecision(9) << '[';
  for (int i = 0; i < count; ++i) text << (i ? "," : "") << values[i];
  text << ']';
  return text.str();
}
std::string Json(const glm::quat& q) {
  const float xyzw[4] = {q.x, q.y, q.z, q.w};
  return JsonList(xyzw, 4);
}

TEST(CameraTrack, EmptyTrackHasNoKeyFramesAndIdentityPoses) {
  CameraTrack track(nullptr);
  EXPECT_EQ(track.GetEndTime(), 0);
  EXPECT_TRUE(track.GetKeyFrames().empty());
  for (int time : {-1, 0, 1, 1000}) {
    EXPECT_EQ(track.GetKeyFrameAt(time), std::make_pair(-1, -1));
    const CameraKeyFrame pose = track.Evaluate(time);
    EXPECT_EQ(pose.position, glm::vec3(0.0f));
    EXPECT_EQ(pose.rotation, glm::quat(1, 0, 0, 0));
    EXPECT_EQ(pose.scale, 1.0f);
    EXPECT_EQ(pose.rotation2, glm::quat(1, 0, 0, 0));
    EXPECT_EQ(pose.scale2, 1.0f);
  }
  EXPECT_FALSE(track.MoveKeyFrame(0, 10, 0));
  track.DeleteKeyFrame(0);
  EXPECT_TRUE(track.GetKeyFrames().empty());
}

// A key frame holds over its hold; the gap after it blends only when it is
// longer than 100 ms, else the next pose appears at its start.
TEST(CameraTrack, HoldsCutsAndBlends) {
  const struct {
    int secondStart;
    int firstHold;
    int time;
    const char* expect;  // "A", "B", "half" or "blend" (neither A nor B)
  } cases[] = {
      {1050, 1000, 1020, "A"}, {1050, 1000, 1050, "B"}, {3000, 1000, 999, "A"},   {3000, 1000, 1000, "A"},
      {3000, 1000, 2000, "half"}, {3000, 1000, -5, "A"}, {3000, 1000, 9000, "B"}, {100, 0, 50, "A"},
      {100, 0, 99, "A"},     // a gap of 100 ms is a cut
      {101, 0, 50, "blend"},  // one of 101 ms blends
      {3000, 5000, 2500, "A"},  // a hold reaching past the next key frame holds
  };
  const vxtest::ProcessResult slerp = vxtest::RunOracle(
      "keyframes.py", {"slerp", "{\"a\":" + Json(Rotation(kA)) + ",\"b\":" + Json(Rotation(kB)) + ",\"u\":0.5}"});
  ASSERT_ORACLE_OK(slerp);
  const Json::Value q = vxtest::ParseJson(slerp.output)["q"];
  const glm::quat half(q[3].asFloat(), q[0].asFloat(), q[1].asFloat(), q[2].asFloat());

  for (const auto& c : cases) {
    const std::string what = std::to_string(c.secondStart) + "/" + std::to_string(c.firstHold) + " at " +
                             std::to_string(c.time);
    CameraTrack track(nullptr);
    track.AddKeyFrame(c.secondStart, 0, kB);
    track.AddKeyFrame(0, c.firstHold, kA);
    ASSERT_EQ(track.GetKeyFrames().size(), 2u) << what;
    const CameraKeyFrame pose = track.Evaluate(c.time);
    if (std::string(c.expect) == "blend") {
      EXPECT_GT(glm::distance(pose.position, glm::vec3(kA[3])), 0.1f) << what;
      EXPECT_GT(glm::distance(pose.position, glm::vec3(kB[3])), 0.1f) << what;
    } else if (std::string(c.expect) == "half") {
      const glm::vec3 middle = (glm::vec3(kA[3]) + glm::vec3(kB[3])) / 2.0f;
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(pose.position[i], middle[i], 1e-5f) << what;
      ExpectSameRotation(pose.rotation, half, what);
    } else {
      ExpectPose(pose, std::string(c.expect) == "A" ? kA : kB, what);
    }
  }
}

TEST(CameraTrack, AddingOverwritesInsideASpanAndInsertsOtherwise) {
  const struct {
    int time;
    int hold;
    std::map<int, int> frames;
    bool overwritesFirst;
  } cases[] = {
      {500, 100, {{0, 1000}}, true},              // inside (0, 1000): the pose changes, start and hold stay
      {0, 5, {{0, 1000}}, true},                  // the same start
      {950, 100, {{0, 1000}, {950, 100}}, false},  // reaches past the end: inserted
      {900, 100, {{0, 1000}, {900, 100}}, false},  // ends exactly where the span does: inserted
      {2000, 0, {{0, 1000}, {2000, 0}}, false},
  };
  for (const auto& c : cases) {
    CameraTrack track(nullptr);
    track.AddKeyFrame(0, 1000, kA);
    track.AddKeyFrame(c.time, c.hold, kB);
    EXPECT_EQ(track.GetKeyFrames(), c.frames) << c.time;
    ExpectPose(track.Evaluate(0), c.overwritesFirst ? kB : kA, std::to_string(c.time));
    EXPECT_EQ(track.GetEndTime(), c.frames.rbegin()->first + c.frames.rbegin()->second);
  }
  {
    // An end past the last time there is (a damaged record's) stays the last time, never negative.
    CameraTrack track(nullptr);
    track.AddKeyFrame(INT32_MAX - 10, 1000, kA);
    EXPECT_EQ(track.GetEndTime(), INT32_MAX);
  }

  // A matrix that holds no numbers, or a negative hold, adds nothing.
  CameraTrack track(nullptr);
  vxtest::LogCapture log;
  glm::mat4 broken = kA;
  broken[1][1] = std::numeric_limits<float>::quiet_NaN();
  track.AddKeyFrame(0, 10, broken);
  track.AddKeyFrame(0, -1, kA);
  EXPECT_TRUE(track.GetKeyFrames().empty());
  EXPECT_EQ(log.Count("was refused"), 2);
}

TEST(CameraTrack, MovesKeepKeyFramesApart) {
  const struct {
    int oldTime, newTime, hold;
    bool moved;
    std::map<int, int> frames;
  } cases[] = {
      {3000, 1500, 0, false, {{0, 2000}, {3000, 0}}},    // inside the first one's hold
      {3000, 2000, 0, true, {{0, 2000}, {2000, 0}}},     // starts where that hold ends
      {3000, 0, 0, false, {{0, 2000}, {3000, 0}}},       // on the first one's start
      {1000, 500, 2501, false, {{0, 2000}, {3000, 0}}},  // the first one would reach past the second
      {1000, 500, 2500, true, {{500, 2500}, {3000, 0}}},  // covered by 1000; its hold may end where 3000 starts
      {0, 0, 2999, true, {{0, 2999}, {3000, 0}}},        // its own start: only the hold changes
      {0, -1, 0, false, {{0, 2000}, {3000, 0}}},         // negative times are refused
      {2500, 2600, 0, false, {{0, 2000}, {3000, 0}}},    // nothing covers 2500
      {2000, 2100, 0, false, {{0, 2000}, {3000, 0}}},    // nor the end of a hold
      {3000, 9000, 10, true, {{0, 2000}, {9000, 10}}},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.oldTime) + " -> " + std::to_string(c.newTime);
    CameraTrack track(nullptr);
    track.AddKeyFrame(0, 2000, kA);
    track.AddKeyFrame(3000, 0, kB);
    EXPECT_EQ(track.MoveKeyFrame(c.oldTime, c.newTime, c.hold), c.moved) << what;
    EXPECT_EQ(track.GetKeyFrames(), c.frames) << what;
  }

  // The end of a hold is not covered; deleting there deletes nothing.
  CameraTrack track(nullptr);
  track.AddKeyFrame(0, 1000, kA);
  EXPECT_EQ(track.GetKeyFrameAt(1000), std::make_pair(-1, -1));
  EXPECT_EQ(track.GetKeyFrameAt(999), std::make_pair(0, 1000));
  track.DeleteKeyFrame(1000);
  EXPECT_EQ(track.GetKeyFrames().size(), 1u);
  track.DeleteKeyFrame(400);
  EXPECT_TRUE(track.GetKeyFrames().empty());
}

// A track over a real LevelDB database in a temporary folder.
class CameraTrackStore : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    db = ProjectIO::DBAccessor();
    db.SetPath(dir.File("db"));
    leveldb::Options options;
    options.create_if_missing = true;
    std::string error;
    ASSERT_TRUE(db.Open(options, &error)) << error;
  }
  std::string Stored() {
    std::string bytes;
    return db.Get("default::cameraValueTrack", bytes) ? bytes : std::string("<absent>");
  }

  vxtest::TempDir dir;
  ProjectIO::DBAccessor db;
};

TEST_F(CameraTrackStore, KeyFramesAreStoredAsPlyvelReadsThem) {
  ASSERT_TRUE(db.Put("default::cameraTrack", "older"));
  {
    CameraTrack track(nullptr);
    track.InjectDB(db);
    std::string older;
    EXPECT_FALSE(db.Get("default::cameraTrack", older));
    track.AddKeyFrame(3000, 0, kB);
    track.AddKeyFrame(0, 1000, kA);
  }
  db.CloseDB();
  const vxtest::ProcessResult result = vxtest::RunOracle("keyframes.py", {"camera-record", dir.File("db")});
  ASSERT_ORACLE_OK(result);
  const Json::Value record = vxtest::ParseJson(result.output);
  EXPECT_EQ(record["size"].asInt(), 148);
  ASSERT_EQ(record["count"].asInt(), 2);
  const std::pair<int, const glm::mat4*> expected[] = {{0, &kA}, {3000, &kB}};
  for (Json::ArrayIndex i = 0; i < 2; ++i) {
    const Json::Value& frame = record["frames"][i];
    EXPECT_EQ(frame[0].asInt(), expected[i].first);
    const glm::mat4& camera = *expected[i].second;
    const glm::quat q = Rotation(camera);
    const float want[16] = {camera[3][0], camera[3][1], camera[3][2], q.x, q.y, q.z, q.w, 1, 0, 0, 0, 0, 0, 0, 1, 1};
    for (Json::ArrayIndex f = 0; f < 16; ++f) EXPECT_NEAR(frame[f + 1].asFloat(), want[f], 1e-6f) << i << " " << f;
    EXPECT_EQ(frame[17].asInt(), i == 0 ? 1000 : 0);
  }

  // Read back by a new track; deleting all removes the record.
  Open();
  CameraTrack track(nullptr);
  track.InjectDB(db);
  EXPECT_EQ(track.GetKeyFrames(), (std::map<int, int>{{0, 1000}, {3000, 0}}));
  ExpectPose(track.Evaluate(3000), kB, "read back");
  track.DeleteAllKeyFrames();
  EXPECT_EQ(Stored(), "<absent>");
}

// Records from damaged or newer projects: logged, the track starts empty and
// the record stays as it was until the user edits the track.
TEST_F(CameraTrackStore, DamagedRecordsStartEmptyAndStayUntilEdited) {
  std::string good;
  {
    CameraTrack track(nullptr);
    track.AddKeyFrame(0, 1000, kA);
    track.AddKeyFrame(3000, 0, kB);
    good = CameraTrack::Encode(std::map<int32_t, CameraKeyFrame>{{0, track.Evaluate(0)}, {3000, track.Evaluate(3000)}});
  }
  ASSERT_EQ(good.size(), 148u);
  const auto with = [&](size_t offset, const void* value, size_t size) {
    std::string bytes = good;
    std::memcpy(bytes.data() + offset, value, size);
    return bytes;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float zero[4] = {0, 0, 0, 0};
  const int32_t three = 3, negative = -1, huge = 1 << 30;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut short", good.substr(0, 147)},
      {"count past the bytes", with(0, &three, 4)},
      {"huge count", with(0, &huge, 4)},
      {"negative count", with(0, &negative, 4)},
      {"trailing bytes", good + "x"},
      {"NaN position", with(4 + 4, &nan, 4)},
      {"NaN in the second rotation", with(72 + 4 + 4 + 4 * 12, &nan, 4)},
      {"zero rotation", with(4 + 4 + 12, zero, 16)},
      {"negative hold", with(4 + 68, &negative, 4)},
      {"three bytes", std::string("\x01\x00\x00", 3)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.Put("default::cameraValueTrack", c.bytes));
    CameraTrack track(nullptr);
    vxtest::LogCapture log;
    track.InjectDB(db);
    EXPECT_TRUE(log.Contains("cannot be read")) << c.name << ": " << log.Text();
    EXPECT_TRUE(track.GetKeyFrames().empty()) << c.name;
    EXPECT_FALSE(track.MoveKeyFrame(0, 10, 0));
    track.DeleteKeyFrame(0);
    EXPECT_EQ(Stored(), c.bytes) << c.name;
    track.AddKeyFrame(20, 5, kA);
    EXPECT_EQ(Stored().size(), 4u + 72u) << c.name;
  }
}

TEST(ITrack, AnOverloadATrackLacksLogsAndAddsNothing) {
  CameraTrack track(nullptr);
  vxtest::LogCapture log;
  track.AddKeyFrame(0, 100, true);
  EXPECT_TRUE(log.Contains("Attempt to use not implemented keyframe addition."));
  EXPECT_TRUE(log.Contains("itrack.cpp"));
  EXPECT_TRUE(track.GetKeyFrames().empty());
}

class CameraTrackScene : public vxtest::VRSession {
 protected:
  VoxelProject* AddProject() {
    auto* project = new VoxelProject(&Core(), false);
    project->Init();
    Core().SetProject(project);
    return project;
  }
  QX::VRWorldTransform& World() { return *Core().GetVRWorldTransform(); }
  const std::vector<GeometryRenderer::Vertex>& Vertices() { return Core().GetGeometryRenderer()->GetVertices(); }
};

TEST_F(CameraTrackScene, ApplyPlacesTheDesktopViewAndTheLevelOfDetailHead) {
  VoxelProject* project = AddProject();
  CameraTrack track(&Core());
  track.AddKeyFrame(0, 0, kB);
  World().SetRotation(0.25f);
  track.Apply(0);
  const glm::vec3 d = Rotation(kB) * glm::vec3(0, 0, -1);
  EXPECT_NEAR(World().GetRotation(), std::atan2(d.y, d.x), 1e-6f);
  EXPECT_EQ(World().GetPosition(), glm::vec3(kB[3]));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(Core().GetCamera()->GetDirection()[i], glm::normalize(d)[i], 1e-5f);
  EXPECT_EQ(project->GetOctree()->GetFakeHeadPosition(), glm::vec3(kB[3]));

  // Looking straight down leaves the world's turn as it was.
  CameraTrack down(&Core());
  down.AddKeyFrame(0, 0, Camera(glm::vec3(0, 0, 4), 0.0f, glm::vec3(0, 0, 1)));
  World().SetRotation(0.25f);
  down.Apply(0);
  EXPECT_EQ(World().GetRotation(), 0.25f);
  EXPECT_EQ(World().GetPosition(), glm::vec3(0, 0, 4));
  EXPECT_TRUE(std::isfinite(Core().GetCamera()->GetDirection().x));

  // With a headset the view is the wearer's: only the head for the level of detail moves.
  StartOpenVRHeadset();
  World().SetRotation(0.5f);
  World().SetPosition(glm::vec3(7.0f));
  track.AddKeyFrame(0, 0, kA);
  track.Apply(0);
  EXPECT_EQ(World().GetRotation(), 0.5f);
  EXPECT_EQ(World().GetPosition(), glm::vec3(7.0f));
  EXPECT_EQ(project->GetOctree()->GetFakeHeadPosition(), glm::vec3(kA[3]));
}

TEST_F(CameraTrackScene, DrawShowsAGlyphPerKeyFrameAndTheCurrentPose) {
  CameraTrack track(&Core());
  track.AddKeyFrame(0, 0, kA);
  const size_t before = Vertices().size();
  track.Draw(0);
  EXPECT_EQ(Vertices().size(), before) << "no project: nothing drawn";

  VoxelProject* project = AddProject();
  CameraTrack empty(&Core());
  empty.Draw(0);
  EXPECT_EQ(Vertices().size(), before) << "no key frames: nothing drawn";

  const std::string request = "{\"position\":[1,2,3],\"rotation\":" + Json(Rotation(kA)) +
                              ",\"projection\":" + JsonList(glm::value_ptr(project->GetProjection()), 16) + "}";
  const vxtest::ProcessResult result = vxtest::RunOracle("keyframes.py", {"glyph", request});
  ASSERT_ORACLE_OK(result);
  const Json::Value expected = vxtest::ParseJson(result.output)["vertices"];
  ASSERT_EQ(expected.size(), 14u) << request << "\n" << result.output;

  track.Draw(0);
  const size_t labelled = Core().GetGeometryRenderer()->GetBillboards().size();
  EXPECT_EQ(labelled, 1u) << "the session draws labels";
  // The numbered glyph (13 vertices and its label's anchor) and the red one.
  ASSERT_EQ(Vertices().size(), before + 13 + labelled + 13);
  const GeometryRenderer::Vertex* v = Vertices().data() + before;
  for (Json::ArrayIndex i = 0; i < 13 + labelled; ++i) {
    for (Json::ArrayIndex k = 0; k < 3; ++k) {
      EXPECT_NEAR(v[i].position[static_cast<int>(k)], expected[i][k].asFloat(), 1e-4f) << i;
    }
  }
  const auto colour = [](const GeometryRenderer::Vertex& vertex) {
    return glm::ivec4(vertex.color[0], vertex.color[1], vertex.color[2], vertex.color[3]);
  };
  EXPECT_EQ(colour(v[0]), glm::ivec4(255, 255, 255, 75));
  EXPECT_EQ(colour(v[6]), glm::ivec4(255, 255, 255, 0));
  EXPECT_EQ(colour(v[13 + labelled]), glm::ivec4(200, 0, 0, 75));
  EXPECT_EQ(v[0].size, 0.001f);
}

}  // namespace
