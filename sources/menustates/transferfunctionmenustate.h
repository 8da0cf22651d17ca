// TransferFunctionMenuState: the transfer-function editor (menu id 5).
// Colour points are anchors on the "ColorSlider", opacity points are placed
// and dragged on the histogram, a hue slider and saturation/value square
// pick anchor colours, and a preset page keeps named transfer functions in
// "transferFunctionPresets.json" of the program data (seeded from the
// shipped "transferFunctionDefaultPresets.json").
//
// The edited transfer function belongs to the voxel project that was current
// at construction. The menu may outlive that project (a paused copy on the
// stack): every use looks the function up again and does nothing once that
// project is no longer the current one.
//
// Layouts: "TransferFunctionMenu.xml", "MultiSliderAnchorTemplate.xml",
// "PresetMenuButtonTemplate.xml" (docs/gui_layout_format.md lists the names).
//
// Threads: the frame thread with the GL context current.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <json/value.h>

#include "menustates/menustate.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"

class RenderSchemes;
class TransferFunction;

class TransferFunctionMenuState : public MenuState, public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  static constexpr uint8_t kId = 5;
  static constexpr int kPresetsPerPage = 6;
  static constexpr char kPresetsFile[] = "transferFunctionPresets.json";
  static constexpr char kDefaultPresetsFile[] = "transferFunctionDefaultPresets.json";

  explicit TransferFunctionMenuState(MenuStateMachine* machine);
  ~TransferFunctionMenuState() override;

  void Build() override;
  void Update(float dt, QX::Camera* camera) override;
  void Close() override;
  bool IsMenuOpen() const override { return true; }
  uint8_t GetId() const override { return kId; }

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;

  // The edited function, null without one or once its project was closed.
  TransferFunction* GetTransferFunction() const;
  bool IsRemoveAnchorMode() const { return m_removeAnchorMode; }
  int GetAnchorCount() const { return m_anchorCount; }
  int GetPresetPage() const { return m_presetPage; }
  const std::string& GetSelectedPreset() const { return m_selectedPreset; }
  const Json::Value& GetPresets() const { return m_presets; }
  const glm::vec3& GetPickedColor() const { return m_pickedColor; }
  const std::vector<glm::vec4>& GetColorTable() const { return m_colorTable; }
  // The last preset write failed (the file on disk is the one before it).
  bool GetSaveFailed() const { return m_saveFailed; }

  // The pure colour of a hue in degrees (saturation and value 1).
  static glm::vec3 HueColor(float hue);

 private:
  void AddColorAnchor(const glm::vec3& colour, float position);
  void RebuildColorAnchors();
  void ShowColorMenu(bool open, bool edit);
  void SetHistogramFocus(bool focus);
  void RefreshDisplay(bool share);
  void DragOpacityAnchor(glm::vec2 p, bool pressed);
  void PickColor(const glm::vec2& p);
  void RetireAnchor(int index);
  void UploadHistogram(const std::vector<glm::vec4>& bins);

  void LoadPresets();
  void RebuildPresetList(int page);
  void AddPresetButton(const std::string& name, float offset);
  void LoadPreset(const std::string& name, bool fromDefaults);
  void SavePreset(const std::string& name);
  void ShowPresetMenu(bool open);
  void ShowPresetOptions();

  void OnHistogramDrag(const QX::BasicEvents::GUIAction& action);
  void OnColorDrag(const QX::BasicEvents::GUIAction& action);
  void OnHue(float hue);

  Widget* Find(const std::string& name) const;

  Widget* m_anchorTemplate = nullptr;
  Widget* m_presetButtonTemplate = nullptr;
  // Where the edited function lives; checked against the current project.
  RenderSchemes* m_renderSchemes = nullptr;
  TransferFunction* m_transferFunction = nullptr;
  bool m_removeAnchorMode = false;
  bool m_draggingAnchor = false;
  bool m_histogramPending = false;
  uint32_t m_editedAnchor = 0;
  int m_anchorCount = 0;
  int m_presetPage = 0;
  glm::vec3 m_pickedColor{1.0f, 0.0f, 0.0f};
  Json::Value m_presets;
  std::string m_selectedPreset;
  std::vector<glm::vec4> m_colorTable;
  std::list<Widget*> m_retiredWidgets;
  bool m_saveFailed = false;
  bool m_built = false;
};
