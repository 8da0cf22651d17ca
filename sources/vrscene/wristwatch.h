// Wristwatch: a watch model worn on a controller in the headset
// ("models/Wristwatch/Wristwatch.bdae") whose face shows the local time as
// four seven-segment digits, hours and minutes on a 24-hour clock. The tool
// chain places it with SetTransform; the selector tells it the headset's
// hardware type, which decides how far it sits from the controller.
//
// The first Update sets all four displays; after that a display is given a
// new digit texture only when its digit changed.
//
// Core creates the one watch of a session. Threads: the frame thread, with
// the GL context current.
#pragma once

#include <array>
#include <ctime>
#include <functional>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

class Core;
namespace QX {
class RenderQueue;
class SceneNode;
class Texture;
}  // namespace QX

class Wristwatch {
 public:
  static constexpr const char* kModelPath = "models/Wristwatch/Wristwatch.bdae";
  static constexpr const char* kDisplays[4] = {"segDisplay_0", "segDisplay_1", "segDisplay_2", "segDisplay_3"};

  explicit Wristwatch(Core* core);
  ~Wristwatch();
  Wristwatch(const Wristwatch&) = delete;
  Wristwatch& operator=(const Wristwatch&) = delete;

  // Loads the digit textures and the model; the two sizes are not used.
  void Init(const glm::ivec2& size, const glm::ivec2& dpi);
  // Refreshes the digits from the local time.
  void Update(float dt = 0.0f);
  // Queues the model and draws it with the core's camera.
  void Draw();

  // The controller's transform; the watch sits at its hardware type's offset.
  void SetTransform(const glm::mat4& controller);
  glm::mat4 GetTransform() const;
  void SetHardwareType(int type) { m_hardwareType = type; }
  int GetHardwareType() const { return m_hardwareType; }

  // The offset from the controller in its local axes (metres).
  static glm::vec3 Offset(int hardwareType, bool primaryWristHand);

  QX::SceneNode* GetModel() const { return m_model.get(); }
  const std::shared_ptr<QX::Texture>& GetDigitTexture(int digit) const { return m_digitTextures[digit]; }
  // The local time; std::localtime unless a test sets one.
  void SetClock(std::function<std::tm()> clock) { m_clock = std::move(clock); }

 private:
  void ShowDigit(int display, int digit);

  Core* m_core;
  std::unique_ptr<QX::SceneNode> m_model;
  std::unique_ptr<QX::RenderQueue> m_renderQueue;
  int m_hardwareType = 4;
  std::array<std::shared_ptr<QX::Texture>, 10> m_digitTextures;
  int m_lastHour = 0;
  int m_lastMinute = 0;
  bool m_shown = false;
  std::function<std::tm()> m_clock;
};
