// ColorSwitchMenuState: the channel colour menu (menu id 4). Each channel of
// the current volume project (at most four) has a wire from its label to a
// loose end point; dragging the end point onto one of the ten colour slots
// of "ColorsBlock" gives the channel that colour. "color_blind" switches
// between the plain colours and the colour-blind set.
//
// Layout "ColorSwitchMenu.xml": "wire1".."wire4" (their material's vec3
// "u_splineParam" takes start height, end y and end x, all relative to the
// wire box), "Channel#1".."Channel#4" with "Channel#<n>Background",
// "EndPoint1".."EndPoint4" (Draggable), "ColorsBlock", "ChannelBlock",
// "colorblind_checkbox", and the actions "colorSwitch_exit" and "color_blind".
//
// Geometry is read from the last layout, in GUI units, y up.
//
// Threads: the frame thread.
#pragma once

#include <array>
#include <cstdint>

#include <glm/vec2.hpp>

#include "menustates/menustate.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"

class Draggable;
class VoxelProject;

class ColorSwitchMenuState : public MenuState, public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  static constexpr uint8_t kId = 4;
  static constexpr int kSlots = 4;
  // How far (GUI units) the end point may stray past the drop region.
  static constexpr float kRegionMargin = 0.1f;

  explicit ColorSwitchMenuState(MenuStateMachine* machine) : MenuState(machine) {}

  void Build() override;
  void Update(float dt, QX::Camera* camera) override;
  void Close() override;
  bool IsMenuOpen() const override { return true; }
  uint8_t GetId() const override { return kId; }

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;

  int GetColorId(int channel) const { return m_colorIds[channel]; }
  int GetChannelCount() const { return m_channelCount; }

  // The colour slot nearest to a height (halves go to the lower slot, the
  // larger id), clamped to the ten slots. y0: height of slot 0; pitch: slot
  // distance.
  static int SlotAt(float y, float y0, float pitch);

 private:
  struct Geometry {
    float wireLeft, wireTop, wireWidth, wireHeight;
    float blockLeft, blockBottom, blockTop;
    float pitch, y0;
    float channelRight;
  };
  // False while the panel has not been laid out (or lacks a block).
  bool GetGeometry(Geometry& g) const;
  void ReadChannels(VoxelProject* project);
  void ShowSlots();
  void PlaceOnSlot(int channel, const Geometry& g);
  void SetColors(VoxelProject* project, const int (&ids)[kSlots]);

  std::array<Widget*, kSlots> m_wires{};
  std::array<Widget*, kSlots> m_labels{};
  std::array<Widget*, kSlots> m_labelBackgrounds{};
  std::array<Draggable*, kSlots> m_endPoints{};
  Widget* m_colorsBlock = nullptr;
  Widget* m_channelBlock = nullptr;
  std::array<float, kSlots> m_startHeights{};
  std::array<int, kSlots> m_colorIds{0, 3, 5, 6};
  int m_channelCount = 0;
  std::array<bool, kSlots> m_dragging{};
  std::array<glm::vec2, kSlots> m_endPositions{};
};
