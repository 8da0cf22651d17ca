// The wristwatch of a full session with a clock the test sets: which digit
// each display shows, and where the watch sits on the controller.
#include "vrscene/wristwatch.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "vrscene/vrsession.h"

namespace {

// Runs the watch of the session's Core on a fixed time and compares digit textures by pointer, so
// a display passes only if it holds the very texture the watch hands out for that digit.
class WristwatchTest : public vxtest::VRSession {
 protected:
  Wristwatch& Watch() { return *Core().GetWristwatch(); }
  void SetTime(int hour, int minute) {
    // Hour and minute are captured by value, so the clock stands still at this time until the next
    // SetTime.
    Watch().SetClock([hour, minute] {
      std::tm t{};
      t.tm_hour = hour;
      t.tm_min = minute;
      return t;
    });
  }
  // The texture each display shows.
  std::array<QX::Texture*, 4> Shown() {
    std::array<QX::Texture*, 4> out{};
    for (int i = 0; i < 4; ++i) {
      QX::SceneNode* node = Watch().GetModel()->FindNode(Wristwatch::kDisplays[i]);
      // Only the first texture of the node's first proxy is read; a cleared slot comes back as
      // null.
      out[static_cast<size_t>(i)] = node->m_proxies[0].GetMaterial()->GetTextures()[0].get();
    }
    return out;
  }
  std::array<QX::Texture*, 4> Digits(int a, int b, int c, int d) {
    return {Watch().GetDigitTexture(a).get(), Watch().GetDigitTexture(b).get(), Watch().GetDigitTexture(c).get(),
            Watch().GetDigitTexture(d).get()};
  }
};

TEST_F(WristwatchTest, DisplaysFollowTheClock) {
  // A fatal check, because the helpers below dereference the model.
  ASSERT_NE(Watch().GetModel(), nullptr);
  // The first update shows the time on every display, not the model's zeros.
  SetTime(5, 30);
  Watch().Update();
  EXPECT_EQ(Shown(), Digits(0, 5, 3, 0));

  const struct {
    int fromHour, fromMinute, toHour, toMinute;
    // Whether each display's digit differs between the two times, hour tens first: 10:19 to 10:20
    // alters only the last two.
    std::array<bool, 4> changed;
  } cases[] = {
      {9, 59, 10, 0, {true, true, true, true}},
      {10, 5, 10, 6, {false, false, false, true}},
      {10, 19, 10, 20, {false, false, true, true}},
      {23, 59, 0, 0, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    // This update brings the watch to the starting time whatever the previous case left, so the
    // second one has just the step under test to show.
    SetTime(c.fromHour, c.fromMinute);
    Watch().Update();
    // Mark every display, so that only the ones the next update sets change.
    for (int i = 0; i < 4; ++i) {
      Watch().GetModel()->FindNode(Wristwatch::kDisplays[i])->m_proxies[0].GetMaterial()->GetTextures()[0] = nullptr;
    }
    SetTime(c.toHour, c.toMinute);
    Watch().Update();
    const std::array<QX::Texture*, 4> shown = Shown();
    // Division and remainder split the time into digits: 10:06 gives 1, 0, 0, 6.
    const std::array<QX::Texture*, 4> expected = Digits(c.toHour / 10, c.toHour % 10, c.toMinute / 10, c.toMinute % 10);
    for (size_t i = 0; i < 4; ++i) {
      // An unchanged display must still be null, so setting a digit again needlessly fails just as
      // a missed change does.
      EXPECT_EQ(shown[i], c.changed[i] ? expected[i] : nullptr) << c.toHour << ":" << c.toMinute << " display " << i;
    }
  }
}

TEST_F(WristwatchTest, SitsAtTheOffsetOfItsHardwareType) {
  ASSERT_NE(Watch().GetModel(), nullptr);
  const struct {
    int type;
    bool primary;
    glm::vec3 offset;
  } cases[] = {
      {0, false, {-0.03f, 0.02f, -0.01f}}, {0, true, {-0.03f, -0.02f, -0.01f}},
      {1, false, {-0.02f, 0.02f, 0.0f}},   {1, true, {-0.02f, -0.02f, 0.0f}},
      {2, false, {-0.03f, 0.15f, -0.03f}}, {2, true, {-0.03f, -0.15f, 0.0f}},
      {3, false, {-0.03f, 0.05f, 0.0f}},   {3, true, {-0.03f, -0.05f, 0.0f}},
      {4, false, {0.0f, 0.0f, 0.0f}},      {7, true, {0.0f, 0.0f, 0.0f}},
  };
  // A turned and moved controller: the offset is in its own axes.
  const glm::mat4 controller = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.4f, -0.2f, 1.1f)), 0.7f,
                                           glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f)));
  for (const auto& c : cases) {
    // The hand and type are set before SetTransform, so the placement read back is made with both
    // in force.
    ConfigManager::SetVariable("isPrimaryWristHand", c.primary);
    Watch().SetHardwareType(c.type);
    Watch().SetTransform(controller);
    const glm::mat4 placed = Watch().GetTransform();
    // With w at 1 the controller's translation applies as well as its rotation.
    const glm::vec3 expected = glm::vec3(controller * glm::vec4(c.offset, 1.0f));
    EXPECT_NEAR(glm::distance(glm::vec3(placed[3]), expected), 0.0f, 1e-6f) << c.type << " " << c.primary;
    // Exact equality holds because an offset moves the watch without turning or scaling it.
    EXPECT_EQ(glm::mat3(placed), glm::mat3(controller));
  }
  // The last case leaves this setting true, and it is not held by the fixture.
  ConfigManager::SetVariable("isPrimaryWristHand", false);
}

}  // namespace
