// DenseVoxelActionMenuState: the volume action menu (menu id 3), the panel
// "VolumeActionMenu.xml" that edits the current volume project: its frames
// and playback, sliders generated from the active render's parameters, the
// channel tabs and check boxes, the render options, colour palettes and
// shader presets, the two projects' thumbnails, the tablet switch, the panel
// lock, saving and closing.
//
// Generated controls are thrown away and made again by
// RebuildShaderControls, which the state runs on a request flag at its next
// Update (and which the octree driver and the project call on the top menu).
//
// GUI actions map their fields as the widgets send them: a check box's new
// state is `value` (1 or 0), a slider's value is `x` (a double slider's high
// value `y`), `flag` is set while a slider is dragged. In the actions that
// keep the wrist panel in step, y = -999 marks an echo that must not act on
// the render again.
//
// While another menu lies above it the state keeps its GUI-action
// subscription with mask 32 only (the wrist and channel-toggle actions).
//
// Threads: the frame thread with the GL context current.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>
#include <json/writer.h>

#include "menustates/menustate.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "sphinxvoicecontroller/voicecommandevent.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"

class DoubleSlider;
class Label;
class VoxelProject;
template <typename T>
struct RenderParameter;

namespace QX {
class Texture;
}

class DenseVoxelActionMenuState : public MenuState,
                                  public QX::EventReceiver<QX::BasicEvents::GUIAction>,
                                  public QX::EventReceiver<VoiceCmd::VoiceCommandEvent> {
 public:
  static constexpr uint8_t kId = 3;
  // The voice command that closes the menu.
  static constexpr int32_t kCloseCommand = VoiceCmd::VoiceCommandManager::kCloseCommand;
  // The mark of an echo in the actions that keep two views in step.
  static constexpr float kEcho = -999.0f;
  // The raw brightness of a hidden channel.
  static constexpr float kHiddenBrightness = -19.0f;
  // Shown when the save button's writes were refused.
  static constexpr const char* kSaveFailedWarning = "Settings not saved: the project could not be written.";

  explicit DenseVoxelActionMenuState(MenuStateMachine* machine);
  ~DenseVoxelActionMenuState() override;

  void Build() override;
  void Update(float dt, QX::Camera* camera) override;
  void Pause() override;
  void Resume() override;
  void Close() override;
  bool IsMenuOpen() const override { return true; }
  uint8_t GetId() const override { return kId; }

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  void EventReceiver_OnEvent(const VoiceCmd::VoiceCommandEvent& command) override;

  // Rebuilds every generated control from the project and its render.
  void RebuildShaderControls();
  // Rebuilds since construction.
  int GetRebuildCount() const { return m_rebuilds; }
  bool IsRebuildRequested() const { return m_rebuildRequested; }

  // Frame label texts; the sliders follow when moveSlider is set.
  void SetFrameLabel(int frame, bool moveSlider);
  void SetAltFrameLabel(int frame, bool moveSlider);
  void UpdatePlaybackControls();
  void UpdateOptionCheckBoxes();
  void UpdatePresetButtons();

  // The shown thumbnail of the main (false) or attached (true) project; the
  // default picture when the library has none or it does not decode.
  std::shared_ptr<QX::Texture> MakeProjectThumbnail(bool second);

  // Label texts: "%.3f " of a displayed value; a range value reads as voxel
  // intensities on 8- and 16-bit stores.
  static std::string FormatValue(float displayed);
  std::string FormatRangeValue(float displayed) const;
  // The four step sizes of a double slider for one voxel-intensity step of
  // the store's type: low up, low down, high up, high down.
  static glm::vec4 DoubleSliderSteps(int dataType, const RenderParameter<glm::vec2>& parameter);

  // The value label of a generated slider (parameter name, or name + "Min" /
  // "Max"); null when there is none.
  Label* GetValueLabel(const std::string& key) const;

 private:
  using Handler = std::function<void(const QX::BasicEvents::GUIAction&)>;

  // The project the menu works on while it is still open (main or
  // attached), else null (closed or replaced).
  VoxelProject* Project() const;
  void FillHandlers();
  Widget* Find(const std::string& name) const;
  void SetColor(const std::string& widget, const char* variable) const;
  void RefreshKeyFrame() const;

  // Sliders.
  Widget* BuildSliderControls();
  Widget* MakeSlider(RenderParameter<float>& parameter, float top, const std::string& suffix);
  Widget* MakeDoubleSlider(RenderParameter<glm::vec2>& parameter, float top, const std::string& suffix);
  void SetDoubleSliderSteps(DoubleSlider* slider, const RenderParameter<glm::vec2>& parameter) const;
  void ShowOnlyDraggedSlider(const std::string& name, bool dragging);
  void SendShaderUniforms();
  void SetLabel(const std::string& key, const std::string& text) const;
  void OnSlider(const QX::BasicEvents::GUIAction& action);
  void OnDoubleSlider(const QX::BasicEvents::GUIAction& action);

  // Channels.
  void BuildChannelControls(Widget* root, float top);
  bool OnChannelSlider(const QX::BasicEvents::GUIAction& action, int state);
  void OnChannelDoubleSlider(const QX::BasicEvents::GUIAction& action, int state);
  void EnableChannelIntensity(int channel);
  void EnableChannelThreshold(int channel);
  void OnCheckboxChannelSelect(const QX::BasicEvents::GUIAction& action);
  void OnWristSlider(const QX::BasicEvents::GUIAction& action);
  void OnAutoThreshold();
  void SetChannelHidden(int channel, bool hidden) const;

  // Options, palettes, presets.
  void BuildOptionCheckBoxes();
  void BuildPaletteList();
  void OnCheckboxAction(const QX::BasicEvents::GUIAction& action);
  void OnPalette(const QX::BasicEvents::GUIAction& action);
  void OnTransferFunction();
  void TellPalette(const std::string& name);
  void OnShaderPreset(const QX::BasicEvents::GUIAction& action);

  // Projects, tablet, saving, closing.
  void UpdateProjectWidgets();
  // "first_project_settings" (attached false) and "second_project_settings".
  void OnProjectSelected(const QX::BasicEvents::GUIAction& action, bool attached);
  void OnShowTablet(const QX::BasicEvents::GUIAction& action);
  void OnSave();
  void OnClose();

  // Frames.
  void OnFrameSlider(const QX::BasicEvents::GUIAction& action);
  void OnUseAltFrame();
  void OnFrameHz(const QX::BasicEvents::GUIAction& action);

  // The project the menu was built for, by serial: the menu never keeps a
  // project's pointer past the call that asked Core for it.
  uint64_t m_projectSerial = 0;
  Label* m_frameLabel = nullptr;
  class Slider* m_frameSlider = nullptr;
  Label* m_altFrameLabel = nullptr;
  class Slider* m_altFrameSlider = nullptr;
  Widget* m_checkBoxTemplate = nullptr;
  Widget* m_dividerTemplate = nullptr;
  Widget* m_sliderTemplate = nullptr;
  Widget* m_doubleSliderTemplate = nullptr;
  Widget* m_channelControlsTemplate = nullptr;
  Widget* m_paletteItemTemplate = nullptr;
  std::map<std::string, Label*> m_valueLabels;
  std::map<std::string, Handler> m_eventHandlers;
  bool m_rebuildRequested = false;
  bool m_isFrameSliderDragged = false;
  glm::vec4 m_backgroundColor{0.0f};
  glm::vec4 m_sliderPanelColor{0.0f};
  glm::vec4 m_sliderBoxColor{0.0f};
  Json::StreamWriterBuilder m_jsonWriter;
  bool m_subscribed = false;
  int m_rebuilds = 0;
  // Decoded thumbnails by the library text they came from.
  std::map<std::string, std::shared_ptr<QX::Texture>> m_thumbnails;
};
