// RayCasterToolMenuHandler: the ray-caster tool's panel
// ("RayCasterToolMenu.xml"): the intensity-versus-distance histogram with
// its two distance thresholds, the thickness and volume between them, the
// box's cross-section area and size, the lock mode, the ray colour map, the
// ray caster's switches, the cast-on-launch setting, export and deletion of
// the saved sites. The two hands' panels keep each other current through the
// ray caster's refresh flags (first the right hand's, second the left's).
//
// A widget missing from the layout leaves its control inert.
// Threads: the frame thread.
#pragma once

#include <string>

#include "toolchain/toolmenuhandler.h"

class RayCaster;
class RayCasterToolLogic;
class VoxelProject;

class RayCasterToolMenuHandler : public ToolMenuHandler {
 public:
  explicit RayCasterToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {}

  Widget* LoadMenu() override;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  using ToolMenuGUI::EventReceiver_OnEvent;
  void Update(float dt) override;

  // The cross-section area label: 4 w^2 h^2 as "%.2f <unit>2".
  static std::string AreaText(float width, float largestExtent, const std::string& unit);
  // (hi - lo) x the box's y edge, and that times its x and z edges.
  static std::string ThicknessText(float thickness, const std::string& unit);
  static std::string VolumeText(float volume, const std::string& unit);

 private:
  VoxelProject* Project() const;
  RayCaster* Caster() const;
  RayCasterToolLogic* Logic() const;
  // The project's unit, or "units" without one.
  std::string Unit() const;
  template <class W>
  W* Find(const char* name) const;

  void RefreshThresholdSlider();
  void RefreshTexts();
  void RefreshHistogram();
  void RefreshLockMode();
  void RefreshMapMode();
  void RefreshCheckBoxes();
  void RefreshBoxScale();
  void RefreshAutoCast();
  void SetAreaLabel(float width);
  void MarkOtherMenuDirty();
};
