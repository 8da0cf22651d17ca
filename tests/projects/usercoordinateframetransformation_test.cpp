// The project placement: the default placement against an independent
// numpy computation, the round trips of the setters and getters, the mirror
// mode and the refusal of placements that are not finite.
#include "projects/usercoordinateframetransformation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "support/logcapture.h"
#include "support/python.h"

namespace {

// Compares entry by entry with an absolute tolerance, so a failure names the column and row. A NaN
// on either side fails too, since no comparison with it holds.
void ExpectNear(const glm::mat4& a, const glm::mat4& b, float tolerance = 1e-5f) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(a[c][r], b[c][r], tolerance) << "column " << c << " row " << r;
}

void ExpectNear(const glm::vec3& a, const glm::vec3& b, float tolerance = 1e-5f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "component " << i;
}

TEST(UserCoordinateFrameTransformation, DefaultPlacementMatchesNumpy) {
  struct Box {
    glm::vec3 min, max;
  };
  // A centred box, an empty one that has no longest side to divide by, one far off the origin, and
  // a wide flat one.
  const Box boxes[] = {{glm::vec3(-1, -2, -4), glm::vec3(1, 2, 4)},
                       {glm::vec3(0.0f), glm::vec3(0.0f)},
                       {glm::vec3(10, 20, -3), glm::vec3(50, 21, 5)},
                       {glm::vec3(-256, -256, -16), glm::vec3(256, 256, 16)}};
  // The cases go to the script in one flat list, so a single Python run checks them all: 4 boxes x
  // 2 modes x 23 numbers = 184 arguments. The order of pushing is the format the script has to
  // read.
  std::vector<std::string> args;
  for (const Box& box : boxes) {
    for (bool mirror : {false, true}) {
      UserCoordinateFrameTransformation t;
      t.SetBoundingBox({box.min, box.max});
      t.SetMirrorMode(mirror);
      t.Reset();
      const glm::mat4 m = t.GetTransform();
      // Seven numbers lead each case: the box's min, its max and the mirror flag. std::to_string
      // keeps six decimals, so the script sees slightly rounded values.
      for (float v : {box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z, mirror ? 1.0f : 0.0f})
        args.push_back(std::to_string(v));
      // The 16 matrix entries follow column by column, as glm indexes them.
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) args.push_back(std::to_string(m[c][r]));
    }
  }
  EXPECT_ORACLE_OK(vxtest::RunOracle("placement.py", args));

  // The 2 x 4 x 8 box in figures, and the empty box.
  UserCoordinateFrameTransformation t;
  t.SetBoundingBox({glm::vec3(-1, -2, -4), glm::vec3(1, 2, 4)});
  t.Reset();
  // The longest side is 8, and 1 / 8 = 0.125.
  EXPECT_FLOAT_EQ(t.GetScale(), 0.125f);
  ExpectNear(t.GetPosition(), glm::vec3(0.0f, 0.0f, 1.2f));
  // No Reset follows here: the fit scale has to come from the new box alone, and stay finite
  // although all its sides are 0.
  t.SetBoundingBox({glm::vec3(3.0f), glm::vec3(3.0f)});
  EXPECT_FLOAT_EQ(t.GetFitScale(), 0.01f);
}

TEST(UserCoordinateFrameTransformation, SettersAndGettersRoundTrip) {
  // A turn about a skew axis, which does not commute with the frame's turn about z, so a wrong
  // order of multiplication would show.
  const glm::mat4 r = glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1, 2, 3)));
  const glm::mat4 frame = glm::rotate(glm::mat4(1.0f), -0.4f, glm::vec3(0, 0, 1));
  for (bool mirror : {false, true}) {
    SCOPED_TRACE(mirror ? "mirror" : "plain");
    UserCoordinateFrameTransformation t;
    t.SetMirrorMode(mirror);
    t.SetPosition(glm::vec3(1, 2, 3));
    ExpectNear(t.GetPosition(), glm::vec3(1, 2, 3));
    t.SetRotation(r);
    ExpectNear(t.GetRotation(), r);
    t.SetFrameRotation(frame);
    t.SetRotation(r);
    ExpectNear(t.GetRotation(), r);  // set and get are inverses under a frame rotation too
    t.SetFrameRotation(glm::mat4(1.0f));
    t.SetScale(0.25f);

    // Position, rotation and scale all differ from their defaults by now, so losing one of them on
    // the way back would be noticed.
    const glm::mat4 placement = t.GetPlacementTransform();
    t.SetPlacementTransform(placement);
    ExpectNear(t.GetPlacementTransform(), placement);
    if (mirror) {  // the centre offset is part of the model matrix only in mirror mode
      const glm::mat4 model = t.GetTransform();
      t.SetTransform(model);
      ExpectNear(t.GetTransform(), model);
    }

    // Unequal factors and a point with three different coordinates expose swapped axes. The
    // tolerance is wider because rounding grows with the size of the coordinates.
    t.SetAxisCorrection(glm::vec3(1.0f, 2.0f, 0.5f));
    const glm::vec3 local(5, -7, 11);
    ExpectNear(t.WorldToLocal(t.LocalToWorld(local)), local, 1e-4f);
    t.SetRotation(glm::mat4(1.0f));
    EXPECT_NEAR(t.WorldToLocalLength(1.0f), 4.0f, 1e-4f);  // x is not corrected: 1 / 0.25
  }

  // Unequal axis scales: the mean of the row lengths.
  UserCoordinateFrameTransformation t;
  // (1 + 2 + 6) / 3 = 3, whereas a geometric mean would give about 2.29.
  t.SetTransform(glm::scale(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 6.0f)));
  EXPECT_FLOAT_EQ(t.GetScale(), 3.0f);
}

TEST(UserCoordinateFrameTransformation, MirrorModeResetsOnceAndBadPlacementsAreRefused) {
  UserCoordinateFrameTransformation t;
  t.SetBoundingBox({glm::vec3(-1, -2, -4), glm::vec3(1, 2, 4)});
  // Moved away first, so that the reset caused by the mode change can be seen in the position.
  t.SetPosition(glm::vec3(9.0f));
  EXPECT_TRUE(t.SetMirrorMode(true));
  ExpectNear(t.GetCenterOffset(), glm::vec3(0.0f, 0.3f, 1.3f));
  ExpectNear(t.GetPosition(), glm::vec3(0.0f, 0.3f, 1.3f));
  t.SetPosition(glm::vec3(2.0f));
  EXPECT_FALSE(t.SetMirrorMode(true));
  ExpectNear(t.GetPosition(), glm::vec3(2.0f));  // the second call changed nothing
  EXPECT_TRUE(t.SetMirrorMode(false));
  ExpectNear(t.GetCenterOffset(), glm::vec3(0.0f));

  const glm::mat4 before = t.GetTransform();
  glm::mat4 shared(1.0f);
  // One bad entry, the y translation, is enough to have the whole matrix refused by both setters.
  shared[3][1] = std::numeric_limits<float>::quiet_NaN();
  vxtest::LogCapture log;
  t.SetTransform(shared);
  t.SetPlacementTransform(shared);
  ExpectNear(t.GetTransform(), before);
  EXPECT_TRUE(log.Contains("not finite")) << log.Text();
}

// A placement that squashes space (a peer's zeroed rotation and scale, a
// flattened axis) has no rotation and scale: it is refused with one line
// and the old placement stays; a small but sound scale is taken.
TEST(UserCoordinateFrameTransformation, SingularPlacementsAreRefusedAndTheOldOneKept) {
  // Only the rotation and scale part is zero; the translation and the last 1 are valid.
  glm::mat4 zero(0.0f);
  zero[3] = glm::vec4(1, 2, 3, 1);
  const glm::mat4 flat = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)), glm::vec3(2, 2, 0));
  // Each axis has length 1 here, so checking lengths alone would let it through; only the
  // determinant is 0.
  glm::mat4 line(1.0f);
  line[1] = line[0];
  line[2] = line[0];
  glm::mat4 infinite(1.0f);
  infinite[1][1] = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    glm::mat4 placement;
    const char* logged;
  } refused[] = {
      {"zero rotation and scale", zero, "singular"},
      {"a flattened axis", flat, "singular"},
      {"three equal axes", line, "singular"},
      {"an infinite scale", infinite, "not finite"},
  };
  for (const auto& c : refused) {
    UserCoordinateFrameTransformation t;
    // Box, frame rotation and reset give a placement other than the identity, so falling back to
    // the identity would not pass for keeping the old one.
    t.SetBoundingBox({glm::vec3(-1, -2, -4), glm::vec3(1, 2, 4)});
    t.SetFrameRotation(glm::rotate(glm::mat4(1.0f), 0.5f, glm::vec3(0, 0, 1)));
    t.Reset();
    const glm::mat4 before = t.GetTransform();
    const glm::mat4 placementBefore = t.GetPlacementTransform();
    {
      // Each setter gets a log capture of its own, so the count of 1 means one line per refused
      // call.
      vxtest::LogCapture log;
      t.SetTransform(c.placement);
      ExpectNear(t.GetTransform(), before);
      EXPECT_EQ(log.Count("Ignored a project placement"), 1) << c.what << "\n" << log.Text();
      EXPECT_TRUE(log.Contains(c.logged)) << c.what << "\n" << log.Text();
    }
    vxtest::LogCapture log;
    t.SetPlacementTransform(c.placement);
    ExpectNear(t.GetPlacementTransform(), placementBefore);
    EXPECT_EQ(log.Count("Ignored a project placement"), 1) << c.what << "\n" << log.Text();
  }

  // The determinant is only 1e-12, so a fixed threshold such as the float epsilon would wrongly
  // call this singular.
  const glm::mat4 small = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)), glm::vec3(1e-4f));
  UserCoordinateFrameTransformation t;
  vxtest::LogCapture log;
  t.SetTransform(small);
  // The default tolerance of 1e-5 would be a tenth of the scale itself, hence the tighter one.
  ExpectNear(t.GetTransform(), small, 1e-7f);
  EXPECT_FLOAT_EQ(t.GetScale(), 1e-4f);
  EXPECT_FALSE(log.Contains("Ignored")) << log.Text();
}

}  // namespace
