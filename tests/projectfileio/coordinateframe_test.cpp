/*
 * Pins down how a coordinate frame converts points and lengths between origin and unit
 * conventions. A frame is built from a voxel size and dimensions in voxels, then given its own
 * origin and units. ToCustomFrame takes a value in the convention passed as arguments and returns
 * it in the frame's own, and FromCustomFrame is the inverse. The point tests use worked values,
 * round trips and a default frame, while the length test covers the overloads that take no origin.
 */
#include "projectfileio/coordinateframe.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Frame = ProjectIO::CoordinateFrame;

// Compares component by component with non-fatal checks, so one wrong axis does not hide the
// others and the message gives its index.
void ExpectNear(const glm::vec3& actual, const glm::vec3& expected, float tolerance = 1e-4f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

// The three voxel sizes are not all equal and the dimensions all differ, so a mixed-up axis or a
// missing scale changes the result.
Frame MakeFrame(Frame::Origin origin, Frame::Units units) {
  Frame frame({2.0f, 2.0f, 4.0f}, {100.0f, 50.0f, 10.0f});
  frame.SetOrigin(origin);
  frame.SetUnits(units);
  return frame;
}

// The values are stored in projects.
static_assert(Frame::Center == 0 && Frame::BottomLeft == 1);
// Renumbering either enum would change the meaning of values already saved, so it has to fail at
// compile time.
static_assert(Frame::Voxels == 0 && Frame::PhysicalUnits == 1);

// Voxel size (2, 2, 4), dimensions (100, 50, 10): the half size is (50, 25, 5)
// voxels or (100, 50, 20) physical.
TEST(CoordinateFrame, PointsIntoTheFramesConvention) {
  // origin and units describe the convention of point; expected is the same position in the
  // convention of frameOrigin and frameUnits.
  struct Case {
    Frame::Origin frameOrigin;
    Frame::Units frameUnits;
    glm::vec3 point;
    Frame::Origin origin;
    Frame::Units units;
    glm::vec3 expected;
  };
  // For a bottom-left physical frame and a centred voxel point, x is 10 * 2 + 100 = 120 and z is
  // 30 * 4 + 20 = 140. For a centred voxel frame and a bottom-left physical point, x is 10 / 2 -
  // 50 = -45 and z is 30 / 4 - 5 = 2.5.
  const glm::vec3 p(10.0f, 20.0f, 30.0f);
  const std::vector<Case> cases = {
      {Frame::Center, Frame::PhysicalUnits, {0, 0, 0}, Frame::BottomLeft, Frame::Voxels, {-100, -50, -20}},
      {Frame::Center, Frame::PhysicalUnits, p, Frame::Center, Frame::Voxels, {20, 40, 120}},
      {Frame::BottomLeft, Frame::PhysicalUnits, p, Frame::Center, Frame::Voxels, {120, 90, 140}},
      {Frame::BottomLeft, Frame::PhysicalUnits, p, Frame::BottomLeft, Frame::Voxels, {20, 40, 120}},
      {Frame::Center, Frame::Voxels, p, Frame::BottomLeft, Frame::PhysicalUnits, {-45, -15, 2.5f}},
      {Frame::BottomLeft, Frame::Voxels, p, Frame::Center, Frame::PhysicalUnits, {55, 35, 12.5f}},
      {Frame::Center, Frame::Voxels, p, Frame::Center, Frame::PhysicalUnits, {5, 10, 7.5f}},
      {Frame::Center, Frame::PhysicalUnits, p, Frame::BottomLeft, Frame::PhysicalUnits, {-90, -30, 10}},
      {Frame::BottomLeft, Frame::PhysicalUnits, p, Frame::Center, Frame::PhysicalUnits, {110, 70, 50}},
      {Frame::Center, Frame::Voxels, p, Frame::BottomLeft, Frame::Voxels, {-40, -5, 25}},
      {Frame::BottomLeft, Frame::Voxels, p, Frame::Center, Frame::Voxels, {60, 45, 35}},
  };
  for (const Case& c : cases) {
    const Frame frame = MakeFrame(c.frameOrigin, c.frameUnits);
    SCOPED_TRACE(testing::Message() << "frame " << c.frameOrigin << "/" << c.frameUnits << " from " << c.origin << "/"
                                    << c.units);
    ExpectNear(frame.ToCustomFrame(c.point, c.origin, c.units), c.expected);
    // And back.
    ExpectNear(frame.FromCustomFrame(c.expected, c.origin, c.units), c.point);
  }
}

TEST(CoordinateFrame, EveryConventionRoundTrips) {
  const Frame::Origin origins[] = {Frame::Center, Frame::BottomLeft};
  const Frame::Units units[] = {Frame::Voxels, Frame::PhysicalUnits};
  // The last point lies outside the 100 x 50 x 10 volume, so conversion must neither clamp nor
  // reject such points.
  const glm::vec3 points[] = {{0, 0, 0}, {99, 49, 9}, {-3.5f, 12.25f, 1e3f}};
  for (auto frameOrigin : origins)
    for (auto frameUnits : units)
      for (auto origin : origins)
        for (auto unit : units)
          for (const glm::vec3& p : points) {
            const Frame frame = MakeFrame(frameOrigin, frameUnits);
            SCOPED_TRACE(testing::Message() << frameOrigin << frameUnits << origin << unit);
            // The tolerance is wider than the default because z = 1000 voxels becomes 4000
            // physical units, where neighbouring floats are already about 2.4e-4 apart.
            ExpectNear(frame.FromCustomFrame(frame.ToCustomFrame(p, origin, unit), origin, unit), p, 1e-3f);
            ExpectNear(frame.ToCustomFrame(frame.FromCustomFrame(p, origin, unit), origin, unit), p, 1e-3f);
            // With matching conventions the comparison is exact, so this case must not pick up any
            // rounding from scaling and shifting back.
            if (origin == frameOrigin && unit == frameUnits) {
              EXPECT_EQ(frame.ToCustomFrame(p, origin, unit), p);
              EXPECT_EQ(frame.FromCustomFrame(p, origin, unit), p);
            }
          }
}

TEST(CoordinateFrame, DefaultFrameLeavesPointsUnchanged) {
  // Without a voxel size or dimensions the conversion must use a scale of one and no offset,
  // whichever convention is asked for.
  const Frame frame;
  const glm::vec3 p(7.0f, -8.0f, 9.5f);
  for (auto origin : {Frame::Center, Frame::BottomLeft})
    for (auto unit : {Frame::Voxels, Frame::PhysicalUnits}) {
      EXPECT_EQ(frame.ToCustomFrame(p, origin, unit), p);
      EXPECT_EQ(frame.FromCustomFrame(p, origin, unit), p);
    }
  // Centre and physical units by default: a voxel corner point moves by the
  // half size times the voxel size.
  const Frame sized({1.0f, 1.0f, 1.0f}, {10.0f, 20.0f, 30.0f});
  // No setter has run on this frame, so the result depends on the constructor's defaults: 0 * 1 -
  // 10 / 2 = -5 in x.
  ExpectNear(sized.ToCustomFrame({0, 0, 0}, Frame::BottomLeft, Frame::Voxels), {-5, -10, -15});
}

// A length has no direction, so one factor stands in for the three voxel sizes: (1 + 2 + 3) / 3 =
// 2. Voxels to physical multiplies, 3 * 2 = 6, and the reverse divides, 3 / 2 = 1.5.
TEST(CoordinateFrame, LengthsUseTheMeanVoxelSize) {
  struct Case {
    Frame::Units frameUnits;
    Frame::Units units;
    float to;    // ToCustomFrame(3, units)
    float from;  // FromCustomFrame(3, units)
  };
  // Voxel size (1, 2, 3): mean 2.
  const Case cases[] = {
      {Frame::PhysicalUnits, Frame::Voxels, 6.0f, 1.5f},
      {Frame::Voxels, Frame::PhysicalUnits, 1.5f, 6.0f},
      {Frame::Voxels, Frame::Voxels, 3.0f, 3.0f},
      {Frame::PhysicalUnits, Frame::PhysicalUnits, 3.0f, 3.0f},
  };
  for (const Case& c : cases) {
    // A length must not be shifted by the half size, so both origins have to give the same
    // numbers.
    for (auto origin : {Frame::Center, Frame::BottomLeft}) {
      Frame frame({1.0f, 2.0f, 3.0f}, {64.0f, 64.0f, 8.0f});
      frame.SetUnits(c.frameUnits);
      frame.SetOrigin(origin);
      EXPECT_NEAR(frame.ToCustomFrame(3.0f, c.units), c.to, 1e-5f) << c.frameUnits << " " << c.units;
      EXPECT_NEAR(frame.FromCustomFrame(3.0f, c.units), c.from, 1e-5f) << c.frameUnits << " " << c.units;
      EXPECT_NEAR(frame.FromCustomFrame(frame.ToCustomFrame(3.0f, c.units), c.units), 3.0f, 1e-5f);
    }
  }
}

}  // namespace
