// Teleprompter: the narration script on a panel that floats in the scene and
// turns to face the viewer, so a narrator can read while recording. The text
// comes from the session's teleprompter script library; the text engine lays
// it out in the GUI layout "Teleprompter.xml" (a ScrollWindow
// "ScrollingList" holding the Label "TeleprompterText"), PreDrawGUI renders
// that into the panel's own framebuffer, and Update scrolls it and gives the
// panel to the geometry renderer as one unlit textured plane.
//
// A text is laid out (word wrap and measuring) only when the script, the
// font size or the library changes; a frame only moves the scroll offset and
// recomputes the three panel corners, and places the layout's widgets again
// only when the offset moved. Texts stay UTF-8 throughout; a byte
// sequence that is not UTF-8 shows as U+FFFD, and a script longer than
// kMaxTextBytes is cut there.
//
// In single-script mode the panel is as tall as the whole text, up to the
// largest framebuffer the driver allows; what does not fit then scrolls.
//
// Core creates the one teleprompter of a session and calls Init; the
// destructor writes the position back as "teleprompterPosition".
//
// Threads: the frame thread, with the GL context current.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

class Core;
class Label;
class ScrollWindow;
class Widget;
namespace QX {
class FBO;
class Texture;
}  // namespace QX

class Teleprompter {
 public:
  static constexpr const char* kLayout = "Teleprompter.xml";
  static constexpr const char* kEmptyLibraryText =
      "To add a new script to the teleprompter, return to the 2D menu and click <b>File > Edit Scripts</b>.";
  // Font styles by the setting "teleprompterFontSize" (clamped to 0-5).
  static constexpr const char* kFontStyles[6] = {"Large", "Medium", "Regular", "Small", "Smaller", "Smallest"};
  static constexpr int kPanelWidth = 600;
  static constexpr int kPanelHeight = 400;
  static constexpr int kWrapWidth = 580;
  static constexpr int kDPI = 144;
  // About a day of reading aloud; word-wrapping more would stall the frame.
  static constexpr size_t kMaxTextBytes = size_t(512) << 10;

  explicit Teleprompter(Core* core);
  ~Teleprompter();
  Teleprompter(const Teleprompter&) = delete;
  Teleprompter& operator=(const Teleprompter&) = delete;

  // Loads the layout, makes the 600 x 400 framebuffer, reads the settings
  // and shows the library's first script (or how to add one).
  void Init();

  // The library's script names, in its order; empty without a library.
  std::vector<std::string> GetScriptNames() const;
  // Shows the named library script from its top.
  void SetScript(const std::string& name);
  // Shows a plain marked-up text; the script name becomes empty.
  void SetText(const std::string& text);
  // Lays the named script out again (after a font-size change); nothing
  // while a plain text is shown.
  void RefreshText();
  const std::string& GetCurrentScriptName() const { return m_scriptName; }

  // The panel's centre in the scene.
  const glm::vec3& GetPosition() const { return m_position; }
  void SetPosition(const glm::vec3& position) { m_position = position; }
  bool GetIsVisible() const { return m_isVisible; }
  void SetIsVisible(bool visible) { m_isVisible = visible; }
  // Scroll units (GUI units of the panel) per second.
  void SetScrollSpeed(float speed) { m_scrollSpeed = speed; }
  float GetScrollSpeed() const { return m_scrollSpeed; }

  void ToggleScrolling() { m_scrolling = !m_scrolling; }
  bool GetIsScrolling() const { return m_scrolling; }
  // Scroll offset (0 the top) and its largest value, computed each frame.
  float GetScrollPosition() const { return m_scrollPosition; }
  void SetScrollPosition(float position);
  float GetScrollLimit() const { return m_scrollLimit; }
  void SetScrollLimit(float limit) { m_scrollLimit = limit; }
  void ResetScroll() { SetScrollPosition(0.0f); }
  // At the limit, or stopped there by automatic scrolling.
  bool GetIsAtEnd() const { return m_stoppedAtEnd || m_scrollPosition == m_scrollLimit; }

  // The whole text instead of a scrolling window; the first script is
  // loaded again at the next Update.
  void SetSingleScript(bool single);
  bool GetSingleScript() const { return m_singleScript; }

  // Renders the panel into its framebuffer while visible.
  void PreDrawGUI();
  // Reload, scrolling and the panel's plane, while visible and no narration
  // plays.
  void Update(float dt);

  // The panel's texture after the last PreDrawGUI; null before the first.
  const std::shared_ptr<QX::Texture>& GetPanelTexture() const { return m_panelTexture; }
  QX::FBO* GetFramebuffer() const { return m_framebuffer.get(); }
  Widget* GetDocument() const { return m_document; }
  // The panel's height in pixels in single-script mode.
  float GetTextHeight() const { return m_textHeight; }
  // How many texts were laid out so far.
  uint64_t GetLayoutCount() const { return m_layoutCount; }

  // The side (R) and up (U) axes of a panel at position facing the viewer,
  // U of unit length. Straight above or below, R is lastSide; at the
  // panel's centre both stay the last ones.
  static void FacingAxes(const glm::vec3& position, const glm::vec3& viewer, const glm::vec3& lastSide,
                         const glm::vec3& lastUp, glm::vec3& side, glm::vec3& up);

 private:
  // Lays out text (already UTF-8) and puts the scroll back to the top.
  void LayOut(const std::string& text);
  void ShowFirstScriptOrHint();

  Core* m_core;
  std::unique_ptr<QX::FBO> m_framebuffer;
  int32_t m_savedFramebuffer = 0;
  Widget* m_document = nullptr;  // owned
  // Its two named widgets, found once; null when the layout lacks them.
  ScrollWindow* m_scrollList = nullptr;
  Label* m_textLabel = nullptr;
  std::string m_scriptName;
  std::shared_ptr<QX::Texture> m_panelTexture;
  glm::vec3 m_position{0.0f};
  float m_scrollSpeed = 0.2f;
  float m_scrollPosition = 0.0f;
  float m_scrollLimit = 0.0f;
  bool m_scrolling = false;
  bool m_isVisible = false;
  bool m_reloadNeeded = false;
  bool m_singleScript = false;
  bool m_stoppedAtEnd = false;
  // The layout's widgets are placed again only after a new text or scroll offset.
  bool m_documentDirty = true;
  float m_textHeight = 0.0f;
  int m_panelHeight = kPanelHeight;
  glm::vec3 m_lastSide{1.0f, 0.0f, 0.0f};
  glm::vec3 m_lastUp{0.0f, 0.0f, 1.0f};
  uint64_t m_layoutCount = 0;
};
