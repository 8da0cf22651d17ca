// The image carousel turned by a scripted grabbing hand.
#include "vrscene/imagearc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "interactiveobject/interactiveobject.h"
#include "presentations/preview.h"
#include "vrscene/imagerender.h"
#include "vrscene/vrsession.h"

namespace {

class ImageArcTest : public vxtest::VRSession {
 protected:
  // The arc's centre for the identity transform with the recorder preview.
  const glm::vec3 kCentre{0.0f, -0.6f, 0.1f};

  ImageArc& Arc() { return *Core().GetImageArc(); }
  ImageRender& Render() { return *Core().GetImageRender(); }

  void AddSlides(int count) {
    for (int i = 0; i < count; ++i) {
      auto item = std::make_shared<ImageRenderItem>();
      item->SetUserId(ImageRenderItem::Slides);
      item->SetTexture(nullptr, glm::vec2(4.0f, 3.0f));
      item->SetGrabbable(true);
      Render().AddImage(item);
      m_slides.push_back(item);
    }
    Render().SetGroupShown(ImageRenderItem::Slides, true);
    Arc().SetVisible(true);
  }

  // Degrees of the image around the arc's centre.
  float Angle(int image) const {
    const glm::vec3 d = m_slides[static_cast<size_t>(image)]->GetPosition() - kCentre;
    return glm::degrees(std::atan2(d.y, d.x));
  }
  bool Visible(int image) const { return m_slides[static_cast<size_t>(image)]->GetVisible(); }

  void Grab(int image) {
    for (auto& slide : m_slides) slide->GetGrabBox()->grabbed = false;
    m_slides[static_cast<size_t>(image)]->GetGrabBox()->grabbed = true;
    m_hand = kCentre + glm::vec3(0.6f, 0.0f, 0.0f);
    Arc().SetGrabHand(1);
    Arc().SetGrabStart(m_hand);
  }
  void Release() {
    for (auto& slide : m_slides) slide->GetGrabBox()->grabbed = false;
  }
  // One frame with the right hand turned by `degrees` about the centre.
  void Turn(float degrees) {
    const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), glm::radians(degrees), glm::vec3(0.0f, 0.0f, 1.0f));
    m_hand = kCentre + glm::vec3(turn * glm::vec4(m_hand - kCentre, 0.0f));
    Arc().SetRightHandPosition(m_hand);
    Arc().SetLeftHandPosition(glm::vec3(5.0f));  // the other hand does not count
    Arc().Update(0.016f);
  }
  // Turns until the group's start index is `start`, at most `frames` frames.
  void TurnUntilStart(float degrees, int start, int frames = 40) {
    for (int i = 0; i < frames && Arc().GetStartIndex(0) != start; ++i) Turn(degrees);
    ASSERT_EQ(Arc().GetStartIndex(0), start);
  }
  void ExpectAngles(int first, const std::vector<float>& angles) {
    for (size_t j = 0; j < angles.size(); ++j) {
      EXPECT_TRUE(Visible(first + static_cast<int>(j))) << first + static_cast<int>(j);
      EXPECT_NEAR(Angle(first + static_cast<int>(j)), angles[j], 1e-3f) << first + static_cast<int>(j);
    }
  }

  std::vector<ImageRenderItemPtr> m_slides;
  glm::vec3 m_hand{0.0f};
};

TEST_F(ImageArcTest, SevenImagesScrollThroughFiveSlots) {
  AddSlides(7);
  Arc().Update(0.016f);
  ExpectAngles(0, {130, 110, 90, 70, 50});
  EXPECT_FALSE(Visible(5));
  EXPECT_FALSE(Visible(6));
  // The slot at 90 degrees stands 0.6 in front of the centre.
  EXPECT_NEAR(glm::distance(m_slides[2]->GetPosition(), kCentre + glm::vec3(0.0f, 0.6f, 0.0f)), 0.0f, 1e-5f);

  // Past 150 degrees the first image leaves and the sixth enters at 50.
  Grab(0);
  TurnUntilStart(4.0f, 1);
  EXPECT_FALSE(Visible(0));
  ExpectAngles(1, {130, 110, 90, 70, 50});
  EXPECT_FALSE(Visible(6));

  // At the end of the list the first slot stops at 150.
  Grab(1);
  TurnUntilStart(4.0f, 2);
  Grab(2);
  for (int i = 0; i < 10; ++i) Turn(4.0f);
  Release();
  Arc().Update(0.016f);
  EXPECT_EQ(Arc().GetStartIndex(0), 2);
  EXPECT_NEAR(Angle(2), 150.0f, 1e-3f);
  EXPECT_TRUE(Visible(6));

  // Turning back below 130 brings the previous image in at 150 and hides the last.
  Grab(2);
  for (int i = 0; i < 6; ++i) Turn(-4.0f);
  EXPECT_NEAR(Angle(2), 126.0f, 1e-3f);
  Release();
  Arc().Update(0.016f);
  EXPECT_EQ(Arc().GetStartIndex(0), 1);
  EXPECT_NEAR(Angle(1), 150.0f, 1e-3f);
  EXPECT_FALSE(Visible(6));
  EXPECT_FALSE(Visible(0));
}

TEST_F(ImageArcTest, NothingBeforeTheWindowSnapsTheSlotsBack) {
  AddSlides(5);
  Arc().Update(0.016f);
  Grab(0);
  for (int i = 0; i < 8; ++i) Turn(-4.0f);
  Release();
  Arc().Update(0.016f);
  EXPECT_EQ(Arc().GetStartIndex(0), 0);
  ExpectAngles(0, {110, 90, 70, 50, 30});
}

// The turn is counted once per slot: with five slots a hand movement of one
// degree already adds five to the rotation, and the click ends at five.
TEST_F(ImageArcTest, ASmallTurnStaysAClick) {
  AddSlides(5);
  Arc().Update(0.016f);
  Grab(1);
  Turn(0.5f);
  EXPECT_TRUE(m_slides[1]->IsClick());
  Turn(0.6f);
  EXPECT_FALSE(m_slides[1]->IsClick());
  Grab(1);  // a new grab starts a new click
  Turn(0.1f);
  EXPECT_TRUE(m_slides[1]->IsClick());
}

TEST_F(ImageArcTest, ThreeImagesGiveThreeSlotsAndAHiddenArcKeepsOnlyTheMirror) {
  AddSlides(3);
  Arc().Update(0.016f);
  EXPECT_EQ(Arc().GetCount(), 3);
  ExpectAngles(0, {130, 110, 90});
  AddSlides(2);
  Arc().Update(0.016f);
  EXPECT_EQ(Arc().GetCount(), 3);
  EXPECT_FALSE(Visible(3));
  // The podium raises the count and shows the group again.
  Arc().SetCount(5);
  Render().SetGroupShown(ImageRenderItem::Slides, true);
  Arc().Update(0.016f);
  ExpectAngles(0, {130, 110, 90, 70, 50});

  Grab(0);
  Turn(-10.0f);
  Release();
  const std::shared_ptr<ImageRenderItem> mirror = Render().GetImages(ImageRenderItem::Mirror).at(0).second;
  mirror->SetVisible(true);
  Arc().SetVisible(false);
  Arc().Update(0.016f);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Visible(i)) << i;
  EXPECT_TRUE(mirror->GetVisible());
  EXPECT_EQ(Arc().GetSlotAngles(), (std::vector<float>{130, 110, 90, 70, 50}));
}

// A start index left beyond a shrunken list, sizes of (0, 0) and counts out
// of range place nothing and read nothing outside the lists.
TEST_F(ImageArcTest, HostileCountsAndShrunkenListsStayInside) {
  AddSlides(7);
  Arc().Update(0.016f);
  Grab(0);
  TurnUntilStart(4.0f, 1);
  Grab(1);
  TurnUntilStart(4.0f, 2);
  Release();
  for (int i = 6; i >= 1; --i) Render().RemoveImage(m_slides[static_cast<size_t>(i)]);
  m_slides[0]->SetTexture(nullptr, glm::vec2(0.0f));
  for (int i = 0; i < 3; ++i) Arc().Update(0.016f);
  EXPECT_FALSE(Visible(0));
  EXPECT_EQ(Arc().GetStartIndex(0), 2);
  Arc().SetCount(9);
  EXPECT_EQ(Arc().GetCount(), 5);
  Arc().SetCount(-3);
  Arc().Update(0.016f);
  EXPECT_EQ(Arc().GetCount(), 0);
}

}  // namespace
