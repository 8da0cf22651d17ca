// ConfigMenuState: the settings menu (menu id 2). A panel from
// "ConfigMenu.xml" with a bar of five tab buttons and the container
// "TabContent"; the chosen tab's "ScrollingList" is moved from its own layout
// into the container. Every rebuild replaces the whole action-handler map, so
// a handler never outlives the tab it was registered for.
//
// A handler that changes a setting commits it with ConfigManager::SetVariable
// (the value, the saved "config.xml", then the variable-changed callback); a
// slider commits only on its release.
//
// Threads: the frame thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "menustates/menustate.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"

class ConfigMenuState : public MenuState, public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  static constexpr uint8_t kId = 2;

  enum Tab : int { General = 0, Rendering = 1, Video = 2, Audio = 3, Controller = 4 };
  static constexpr int kTabCount = 5;

  // One tab: its button (action name), label widget, plain label text and layout.
  struct TabInfo {
    const char* button;
    const char* label;
    const char* text;
    const char* layout;
  };
  static const TabInfo& GetTabInfo(Tab tab);

  // One capture resolution of a video capture mode.
  struct CaptureResolution {
    std::string label;
    int width;
    int height;
  };
  // The resolutions offered for a capture mode; any other text gets the
  // monoscopic list.
  static const std::vector<CaptureResolution>& ResolutionsOf(const std::string& mode);
  // The skybox's name; "Unknown" for an id outside -2..2.
  static std::string SkyboxName(int id);
  // A device's list label: from its first opening parenthesis on, without
  // that parenthesis and without a closing one at the end (output devices:
  // up to the last closing parenthesis, which must be there); empty
  // without a match.
  static std::string DeviceLabel(const std::string& name, bool input);
  // The label text of the highlighted tab.
  static std::string HighlightedText(Tab tab);

  explicit ConfigMenuState(MenuStateMachine* machine);
  ~ConfigMenuState() override;

  void Build() override;
  void Update(float dt, QX::Camera* camera) override;
  void Close() override;
  bool IsMenuOpen() const override { return true; }
  uint8_t GetId() const override { return kId; }

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;

  Tab GetCurrentTab() const { return m_currentTab; }
  bool IsInputListDirty() const { return m_inputListDirty; }
  bool IsOutputListDirty() const { return m_outputListDirty; }
  const std::vector<CaptureResolution>& GetCaptureResolutions() const { return m_captureResolutions; }

 private:
  void ResetTabButtons();
  // Handler of the five tab buttons.
  void SelectTab(Tab tab, const QX::BasicEvents::GUIAction& action);
  // Button colour "Background", highlighted label, "ActiveLine" hidden.
  void HighlightTab(Tab tab);
  void RebuildTab();

  // The widgets and handlers of each tab, filled by RebuildTab.
  void FillGeneral();
  void FillController();
  void FillRendering();
  void FillVideo();
  void FillAudio();

  // printf of one number, for the value labels.
  static std::string FormatValue(const char* format, double value);
  // Lookups in the shown tab; null (logged) when the layout lacks the widget.
  Widget* Find(const char* name) const;
  void SetChecked(const char* name, bool checked) const;
  void SetLabel(const char* name, const std::string& text) const;
  // A slider's value label: font style 4.
  void SetValueLabel(const char* name, const std::string& text) const;
  void SetSlider(const char* name, float value) const;
  // Check box and slider bound to a setting as they stand.
  void BindCheck(const char* widget, const char* key, const char* action);
  void BindSlider(const char* slider, const char* label, const char* key, const char* action,
                  const char* format, float scale);

  // General tab: a fresh shared state moves the cut widgets.
  void FollowSharedCut();
  // Whether the cut values come from the session (connected or a narration playing).
  bool UsesSharedCut() const;
  // Room values come from the session while connected; changes go to it in a session.
  bool IsConnected() const;
  bool IsInSession() const;

  // Rendering tab.
  void StepSkybox(bool next, Widget* label);
  void StepTable(bool next);
  void StepChairs(bool add);
  bool RefusedInMirrorMode(const char* warning) const;
  void ShowTable(int mode);

  // Video tab.
  void RefreshCaptureLabels();
  bool IsCapturing() const;
  void StepCaptureMode(bool increase);
  void StepCaptureResolution(bool increase);
  void StepFrameRate(bool increase);

  // Audio tab.
  void PollAudioDevices(float dt);
  void RebuildAudioList(bool input);
  void UpdateInputLevelMeter();

  std::vector<CaptureResolution> m_captureResolutions;
  ActionHandlers m_eventHandlers;
  Tab m_currentTab = General;
  std::array<Widget*, kTabCount> m_tabLayouts{};
  Widget* m_audioInputItemTemplate = nullptr;
  Widget* m_audioOutputItemTemplate = nullptr;
  // The tab whose list "TabContent" holds; -1 for none.
  int m_shownListTab = -1;
  bool m_inputListDirty = false;
  bool m_outputListDirty = false;
  float m_devicePollTimer = 0.0f;
  int m_inputDeviceCount = 0;
  std::string m_inputDeviceName;
  int m_outputDeviceCount = 0;
  std::string m_outputDeviceName;
};
