// HUD: the heads-up display in front of the user's head. So far its timed
// text messages: white text on a translucent teal plate, shown for a given
// time. Core creates the one HUD of a session.
//
// Threads: the frame thread.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

class Core;
namespace QX {
class Texture;
}

class HUD {
 public:
  explicit HUD(Core* core);

  // Shows the text for duration milliseconds; scale is world metres per
  // texture pixel of half the plate, offset shifts it in head space.
  void ShowMessageAt(const std::string& text, int durationMs, float scale, const glm::vec3& offset);
  void ShowMessage(const std::string& text, int durationMs) {
    ShowMessageAt(text, durationMs, 0.0005f, glm::vec3(0.0f));
  }

  // Whether the message is still to be shown now.
  bool IsMessageShown() const;
  const std::string& GetMessageText() const { return m_messageText; }
  int GetMessageDuration() const { return m_messageDuration; }
  float GetMessageScale() const { return m_messageScale; }
  glm::vec3 GetMessageOffset() const { return m_messageOffset; }
  std::shared_ptr<QX::Texture> GetMessageTexture() const { return m_messageTexture; }
  glm::ivec2 GetMessageSize() const { return m_messageSize; }

 private:
  Core* m_core;
  std::shared_ptr<QX::Texture> m_messageTexture;
  glm::ivec2 m_messageSize{0};
  std::string m_messageText;
  std::clock_t m_messageStart;
  int m_messageDuration = 0;
  float m_messageScale = 0.0005f;
  glm::vec3 m_messageOffset{0.0f};
};
