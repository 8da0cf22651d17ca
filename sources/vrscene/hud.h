// HUD: the heads-up display in front of the user's head, in the headset and
// on the monitor alike. It shows timed text messages (white text on a
// translucent teal plate), timed warnings (on a dark-red plate with a red
// icon to the left), a widget panel from "HUDTemplate.xml" with a progress
// bar, a microphone-off icon and a grab-to-move hint, and a black fade
// curtain that playback sets frame by frame. Everything is drawn as
// alpha-blended planes through the scene's geometry renderer, so every view
// that draws the scene geometry sees it.
//
// Core creates and initialises the one HUD of a session; PreDrawGUI renders
// the panel into its own framebuffer and Draw queues the planes, once per
// frame each. Messages and warnings are timed on the monotonic millisecond
// clock (injectable for tests). A layout without one of the named widgets
// is logged once; that control is then simply absent.
//
// Threads: the frame thread, with the GL context current.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

class Core;
class Widget;
namespace QX {
class FBO;
class Texture;
}  // namespace QX

class HUD {
 public:
  static constexpr const char* kTemplate = "HUDTemplate.xml";
  static constexpr const char* kWarningIcon = "warningIconRed.pvr";
  static constexpr float kDefaultScale = 0.0005f;

  explicit HUD(Core* core);
  ~HUD();
  HUD(const HUD&) = delete;
  HUD& operator=(const HUD&) = delete;

  // Creates the panel's framebuffer of that size and loads its layout.
  void Init(const glm::ivec2& size, const glm::ivec2& dpi);

  // Shows the text for duration milliseconds; scale is world metres per
  // texture pixel of half the plate, offset shifts it in head space (right,
  // up, back).
  void ShowMessageAt(const std::string& text, int durationMs, float scale, const glm::vec3& offset);
  void ShowMessage(const std::string& text, int durationMs) {
    ShowMessageAt(text, durationMs, kDefaultScale, glm::vec3(0.0f));
  }
  void ShowFadingMessage(const std::string& text, int durationMs, float scale) {
    ShowMessageAt(text, durationMs, scale, glm::vec3(0.0f));
  }
  // A warning replaces the message's text; the offset stays.
  void ShowWarning(const std::string& text, int durationMs);
  // Shown for the next drawn frame only; callers repeat it every frame.
  void SetMessageText(const std::string& text);
  // A question that stays while its caller repeats it every frame.
  void ShowPersistentMessage(const std::string& text) { SetMessageText(text); }

  void ShowProgressBar();
  void HideProgressBar();
  // Only while the bar is shown: its value's width in percent of the bar.
  void SetProgress(float fraction);

  // Renders the panel when anything is shown.
  void PreDrawGUI();
  // Queues the message plate, the warning icon and the panel plate.
  void Draw();
  // Queues the black curtain of that opacity (0..1) for this frame.
  void DrawFade(float opacity);
  // The curtain that the next Draw queues (0..1; 0 draws none); each Draw
  // uses it once, so a fade sets it every frame it runs.
  void SetFadeOpacity(float opacity) { m_fadeOpacity = opacity; }
  float GetFadeOpacity() const { return m_fadeOpacity; }

  // Whether the message (timed or pending) or the warning is shown now.
  bool IsMessageShown() const;
  bool IsWarningShown() const;
  bool IsProgressShown() const { return m_progressShown; }
  const std::string& GetMessageText() const { return m_messageText; }
  int GetMessageDuration() const { return m_messageDuration; }
  float GetMessageScale() const { return m_messageScale; }
  glm::vec3 GetMessageOffset() const { return m_messageOffset; }
  std::shared_ptr<QX::Texture> GetMessageTexture() const { return m_messageTexture; }
  glm::ivec2 GetMessageSize() const { return m_messageSize; }
  Widget* GetRoot() const { return m_root; }
  QX::FBO* GetFramebuffer() const { return m_framebuffer.get(); }

  // Milliseconds of a monotonic clock; GetTimeMs unless a test sets one.
  void SetClock(std::function<int64_t()> clock);

 private:
  struct Shown;
  Shown Evaluate() const;
  void BuildMessageTexture(const std::string& text, bool warning);
  Widget* Find(const char* name) const;
  bool GrabHint() const;

  std::unique_ptr<QX::FBO> m_framebuffer;
  Widget* m_root = nullptr;
  std::shared_ptr<QX::Texture> m_fadeTexture;
  std::shared_ptr<QX::Texture> m_warningIcon;
  std::shared_ptr<QX::Texture> m_messageTexture;
  glm::ivec2 m_messageSize{0};
  Core* m_core;
  int32_t m_savedFramebuffer = 0;
  glm::ivec2 m_dpi{50, 50};
  std::function<int64_t()> m_clock;
  int64_t m_warningStart = 0;
  int64_t m_messageStart = 0;
  int m_warningDuration = 0;
  int m_messageDuration = 0;
  bool m_progressShown = false;
  bool m_messagePending = false;
  float m_messageScale = kDefaultScale;
  float m_fadeOpacity = 0.0f;
  glm::vec3 m_messageOffset{0.0f};
  std::string m_messageText;
};
