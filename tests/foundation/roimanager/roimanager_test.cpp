#include "foundation/roimanager/roimanager.h"

#include <gtest/gtest.h>

namespace {

void ExpectVec(const glm::vec3& got, const glm::vec3& want) {
  EXPECT_FLOAT_EQ(got.x, want.x);
  EXPECT_FLOAT_EQ(got.y, want.y);
  EXPECT_FLOAT_EQ(got.z, want.z);
}

TEST(ROIManagerTest, BoxIsOrderedAndClampedIntoTheProject) {
  ROIManager roi;
  roi.SetBounds(glm::vec3(0.0f), glm::vec3(8.0f));
  roi.SetRoiBB(glm::vec3(6.0f, -3.0f, 2.0f), glm::vec3(1.0f, 4.0f, 20.0f), true);
  ExpectVec(roi.GetMin(), glm::vec3(1.0f, 0.0f, 2.0f));
  ExpectVec(roi.GetMax(), glm::vec3(6.0f, 4.0f, 8.0f));
}

TEST(ROIManagerTest, BoxExtendTellsWhetherThePointLayOutside) {
  ROIManager::aabbf box;  // empty: the first point lies outside
  struct Step {
    glm::vec3 point;
    bool outside;
    glm::vec3 min, max;
  };
  const Step steps[] = {
      {{1, 2, 3}, true, {1, 2, 3}, {1, 2, 3}},
      {{1, 2, 3}, false, {1, 2, 3}, {1, 2, 3}},
      {{-1, 5, 3}, true, {-1, 2, 3}, {1, 5, 3}},
      {{0, 3, 3}, false, {-1, 2, 3}, {1, 5, 3}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(box.Extend(step.point), step.outside);
    ExpectVec(box.min, step.min);
    ExpectVec(box.max, step.max);
  }
}

TEST(ROIManagerTest, FixedLevelFitsTheCellOfTheMinimumCorner) {
  ROIManager roi;
  roi.SetBounds(glm::vec3(0.0f), glm::vec3(8.0f));
  roi.SetRoiBB(glm::vec3(5.0f, 1.0f, 7.0f), glm::vec3(8.0f), true);
  roi.LimitRoiForFixedResolutionLevel(2);  // cells of 2
  ExpectVec(roi.GetMin(), glm::vec3(4.0f, 0.0f, 6.0f));
  ExpectVec(roi.GetMax(), glm::vec3(6.0f, 2.0f, 8.0f));
}

TEST(ROIManagerTest, SavingGoesToTheSaverOrReportsThatThereIsNone) {
  ROIManager roi;
  EXPECT_FALSE(roi.SaveMaskBlock(3, true));
  int saved = -1;
  roi.SetMaskBlockSaver([&](int node, bool) { saved = node; });
  EXPECT_TRUE(roi.SaveMaskBlock(3, false));
  EXPECT_EQ(saved, 3);
}

}  // namespace
