// ControllerLabels: short texts beside each hand controller naming what its
// buttons do in the hand's active tool, or, while the hand's radial menu is
// open, what each of its directions does. Texts, colours and offsets come
// from "ControllerConstants.xml" (root "constants"):
//   colors/vec4(name, value)                   constants[name]
//   offsets/device|component(name)/vec4(name)  constants[element + child name]
//   strings/tool(name)/string(name, state, value)
//                                              texts[tool + name + state]
// A missing "state" counts as 0. Text keys are tool name + button suffix +
// "_str" + variant; offset keys are device word (+ "_r"/"_l" for the
// Oculus and Windows families) + suffix + "_offset" (the leader line's end:
// "_ref_offset"); radial directions use the device word "radialMenu".
// A vec4 value with fewer than four numbers reads the missing ones as 0.
//
// The tool chain owns one, loads it at its start and draws both hands every
// frame. Threads: the frame thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxvr/qxvr.h"

class Core;
class Tool;

class ControllerLabels {
 public:
  static constexpr const char* kFile = "ControllerConstants.xml";
  // The radial directions in section order (up, down, left, right, centre).
  static const char* const kRadialSuffixes[5];

  ControllerLabels();
  ControllerLabels(const ControllerLabels&) = delete;
  ControllerLabels& operator=(const ControllerLabels&) = delete;

  // Reads the file from the resources; a missing or damaged file leaves
  // what it could not read out (logged), so those labels do not show.
  void LoadConstants();
  // The labels of one hand for its active tool.
  void Draw(QX::VR::IControllerPtr controller, const Tool& tool);
  // One label; buttonMode draws the leader line to a physical button.
  void DrawLabel(const QX::VR::IControllerPtr& controller, const Tool& tool, const std::string& suffix,
                 bool buttonMode, int variant);

  // The device word of a controller kind ("vive" for unknown kinds).
  static std::string DeviceWord(int kind);
  // Up to four numbers separated by white space; missing ones, and those
  // after a word or a number beyond float, are 0.
  static glm::vec4 ParseVec4(const char* text);

  int GetLabelStyle() const { return m_labelStyle; }
  // A stored constant, or zero.
  glm::vec4 GetConstant(const std::string& key) const;
  // A stored text, or empty.
  std::string GetText(const std::string& key) const;
  glm::ivec2 GetLabelSize(const std::string& key) const;
  size_t GetConstantCount() const { return m_constants.size(); }
  size_t GetTextCount() const { return m_labelTexts.size(); }

 private:
  glm::ivec2 Measure(const std::string& text) const;

  int m_labelStyle = 0;
  std::map<std::string, glm::vec4> m_constants;
  std::map<std::string, glm::ivec2> m_labelSizes;
  std::map<std::string, std::string> m_labelTexts;
};
