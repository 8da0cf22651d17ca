/*
 * Loads label texts, colours and offsets from an XML file into maps keyed by joined strings, then
 * draws the labels around a hand controller. LoadConstants must run before Draw, since button
 * labels without a stored text are skipped. Draw chooses between the radial directions and the
 * physical buttons, and DrawLabel builds the keys, finds the label's position and queues its
 * billboard and leader line. The keys built while drawing must match those joined while loading,
 * character for character.
 */
#include "toolchain/controllerlabels.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include <glm/common.hpp>
#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxshader/resourcefiles.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/vrselector.h"

const char* const ControllerLabels::kRadialSuffixes[5] = {"_up", "_down", "_left", "_right", "_center"};

namespace {

bool IsRadialSuffix(const std::string& suffix) {
  for (const char* radial : ControllerLabels::kRadialSuffixes)
    if (suffix == radial) return true;
  return false;
}

// Without a core, selector or VR system the kind is Unknown, which DeviceWord turns into "vive".
int ControllerKind(const Core* core) {
  const VRSelector* selector = core ? core->GetVRSelector() : nullptr;
  const std::shared_ptr<QX::VR> vr = selector ? selector->GetVR() : nullptr;
  return vr ? static_cast<int>(vr->GetHardwareType()) : static_cast<int>(QX::VR::Unknown);
}

// The w of v decides whether the translation of m counts. An offset written with three numbers has
// w = 0, so it is only rotated; a w of 1 would add the translation as well.
glm::vec3 Rotate(const glm::mat4& m, const glm::vec4& v) { return glm::vec3(m * v); }

}  // namespace

ControllerLabels::ControllerLabels() : m_labelStyle(TextEngine::GetInstance().GetStyleIndex("ControllerLabel")) {}

std::string ControllerLabels::DeviceWord(int kind) {
  switch (kind) {
    case QX::VR::Oculus:
      return "oculus";
    case QX::VR::WindowsMR:
      return "win";
    case QX::VR::WindowsMRFaceButtons:
      return "reverb";
    default:
      return "vive";
  }
}

glm::vec4 ControllerLabels::ParseVec4(const char* text) {
  glm::vec4 value(0.0f);
  const char* cursor = text ? text : "";
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    // strtof skips leading white space and leaves end at cursor when it finds no number. "1 2 x 4"
    // therefore gives (1, 2, 0, 0): the 4 after the word is not read.
    const float number = std::strtof(cursor, &end);
    // A word, the end or a number beyond float: the rest stays 0.
    if (end == cursor || !std::isfinite(number)) break;
    value[i] = number;
    cursor = end;
  }
  return value;
}

glm::vec4 ControllerLabels::GetConstant(const std::string& key) const {
  const auto found = m_constants.find(key);
  return found != m_constants.end() ? found->second : glm::vec4(0.0f);
}

std::string ControllerLabels::GetText(const std::string& key) const {
  const auto found = m_labelTexts.find(key);
  return found != m_labelTexts.end() ? found->second : std::string();
}

glm::ivec2 ControllerLabels::GetLabelSize(const std::string& key) const {
  const auto found = m_labelSizes.find(key);
  return found != m_labelSizes.end() ? found->second : glm::ivec2(0);
}

glm::ivec2 ControllerLabels::Measure(const std::string& text) const {
  // Colour bytes; a larger number from the file must not reach the conversion.
  const glm::ivec4 colour(glm::clamp(GetConstant("font_color"), 0.0f, 255.0f));
  // Uses the same style index that DrawLabel gives the texture factory, so size and texture agree
  // on the style.
  return TextEngine::GetInstance().MeasureText(text, colour, m_labelStyle);
}

void ControllerLabels::LoadConstants() {
  const QX::FileHandle file = QX::OpenResourceFile(kFile);
  if (!file.Valid()) return;
  const std::string text = file.ReadAll();
  pugi::xml_document document;
  // After a parse error pugixml keeps the part of the tree it had already built, so the loops
  // below still load what came before the damage.
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
  if (!parsed)
    LOG_WITH_POSITION(LOG_ERROR, "%s: %s at offset %lld", kFile, parsed.description(),
                      static_cast<long long>(parsed.offset));
  const pugi::xml_node constants = document.child("constants");
  // Colours must be read before the strings, because Measure looks up "font_color" for every text.
  for (const pugi::xml_node vec : constants.child("colors").children("vec4"))
    m_constants[vec.attribute("name").as_string()] = ParseVec4(vec.attribute("value").as_string());
  for (const char* kind : {"device", "component"}) {
    for (const pugi::xml_node group : constants.child("offsets").children(kind)) {
      // Group and child names are joined without a separator: "oculus_r" and "_grip_offset" give
      // "oculus_r_grip_offset", the form DrawLabel asks for.
      const std::string prefix = group.attribute("name").as_string();
      for (const pugi::xml_node vec : group.children("vec4"))
        m_constants[prefix + vec.attribute("name").as_string()] = ParseVec4(vec.attribute("value").as_string());
    }
  }
  for (const pugi::xml_node tool : constants.child("strings").children("tool")) {
    const std::string name = tool.attribute("name").as_string();
    for (const pugi::xml_node string : tool.children("string")) {
      std::string state = string.attribute("state").as_string();
      if (state.empty()) state = "0";
      // A tool "Pen" with the string "_grip_str" and no state gives "Pen_grip_str0". If a key
      // occurs twice, the later text and its size replace the earlier ones.
      const std::string key = name + string.attribute("name").as_string() + state;
      const std::string value = string.attribute("value").as_string();
      m_labelTexts[key] = value;
      m_labelSizes[key] = Measure(value);
    }
  }
}

void ControllerLabels::Draw(QX::VR::IControllerPtr controller, const Tool& tool) {
  const Core* core = tool.GetCore();
  const KeyFrameManager* keyFrames = core ? core->GetKeyFrameManager() : nullptr;
  if (!controller || !ConfigManager::GetVariable<bool>("showButtonLabels") || (keyFrames && keyFrames->GetIsCapturing()))
    return;
  const VirtualDisplay* display = core ? core->GetVirtualDisplay() : nullptr;
  // While this hand's radial view is visible, its five direction labels replace the button labels.
  if (display && display->IsViewVisible(controller->m_isRight ? 5 : 4)) {
    for (const char* suffix : kRadialSuffixes) DrawLabel(controller, tool, suffix, false, 0);
    return;
  }
  DrawLabel(controller, tool, "_menu", true, 0);
  DrawLabel(controller, tool, "_grip", true, 0);
  // Only the trigger and the dial follow the tool's variant. A variant without a stored text shows
  // no label, as there is no fall back to variant 0.
  DrawLabel(controller, tool, "_trigger", true, tool.GetLabelVariant());
  DrawLabel(controller, tool, "_dial", true, tool.GetLabelVariant());
  if (ControllerKind(core) == QX::VR::Oculus) DrawLabel(controller, tool, "_face", true, 0);
}

void ControllerLabels::DrawLabel(const QX::VR::IControllerPtr& controller, const Tool& tool, const std::string& suffix,
                                 bool buttonMode, int variant) {
  Core* core = tool.GetCore();
  if (!controller || !core) return;
  // The variant takes the place of the state in the stored key, so variant 1 finds the strings
  // with state "1".
  const std::string textKey = tool.GetName() + suffix + "_str" + std::to_string(variant);
  std::string text = GetText(textKey);
  const bool right = controller->m_isRight;
  std::string device = DeviceWord(ControllerKind(core));
  const bool radial = IsRadialSuffix(suffix);
  if (radial) {
    device = "radialMenu";
    const RadialMenuComponent* menu = tool.GetRadialMenu();
    if (!menu) return;
    // Radial texts come from the menu as it is now, so a button relabelled at run time shows its
    // new text. The text looked up in the file is dropped.
    text = menu->GetButtonLabel(RadialMenuComponent::GetButtonForSuffix(suffix));
  }
  if (text.empty()) return;
  // Matched anywhere in the text, for buttons and radial directions alike. Such a label is hidden
  // in exhibit or demo mode, or when teleporting is switched off for this hand.
  if (text.find("Teleport") != std::string::npos) {
    const ScreenSaver* saver = core->GetScreenSaver();
    if ((saver && saver->GetIsExhibitMode()) || ConfigManager::GetVariable<bool>("demoMode") ||
        !ConfigManager::GetVariable<bool>(right ? "primaryTeleport" : "secondaryTeleport"))
      return;
  }

  const bool handed = device == "oculus" || device == "win" || device == "reverb";
  // The right trigger on "oculus" gives "oculus_r_trigger", while "vive" has no hand part and
  // gives "vive_trigger" for both hands. A radial direction gives, for example, "radialMenu_up".
  const std::string stem = device + (handed ? (right ? "_r" : "_l") : "") + suffix;
  glm::ivec2 size = GetLabelSize(textKey);
  if (radial) {
    // Radial texts are the tool's own: measured now, at the text engine's
    // base resolution.
    TextEngine& engine = TextEngine::GetInstance();
    // The resolution is shared by all users of the text engine, so it is saved here and put back
    // straight after the measurement.
    const glm::ivec2 dpi = engine.GetDPI();
    engine.SetDPI(0, 0);
    size = Measure(text);
    engine.SetDPI(dpi.x, dpi.y);
  }

  const QX::VRWorldTransform* world = core->GetVRWorldTransform();
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  if (!world || !renderer) return;
  glm::vec3 p = controller->m_position;
  glm::mat4 m = controller->m_orientation;
  if (radial) {
    const VirtualDisplay* display = core->GetVirtualDisplay();
    // The radial labels hang on the menu's transform, not on the controller's. Without a display
    // the identity stands in.
    glm::mat4 t = display ? display->GetRadialTransform(right) : glm::mat4(1.0f);
    p = world->ToLocal(glm::vec3(t[3]));
    // The position has already gone into p. Clearing it here leaves only the rotation for m, so
    // the translation is not counted twice.
    t[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    m = world->InverseRotateMatrix(t);
  }
  // A missing offset reads as zero and puts the label right at p.
  const glm::vec3 q = p + Rotate(m, GetConstant(stem + "_offset"));
  LabelTextureFactory* factory = core->GetLabelTextureFactory();
  const std::shared_ptr<QX::Texture> texture =
      factory ? factory->GetTexture(text, GetConstant("font_color"), GetConstant("bg_color"), m_labelStyle, size, true)
              : nullptr;
  const glm::vec3 at = world->ToWorld(q);
  renderer->AddVertex(at, 0.00065f, glm::ivec4(255, 0, 0, 255));
  renderer->SetTexture(texture, size, size / 2);
  renderer->CommitBillboards();
  if (buttonMode && !radial) {
    // The line runs from the label to a second offset from the same origin. Radial directions have
    // no physical button to point at, so they get none.
    const glm::vec3 r = p + Rotate(m, GetConstant(stem + "_ref_offset"));
    renderer->AddVertex(at, 0.0005f, glm::ivec4(255, 255, 255, 10));
    renderer->AddVertex(world->ToWorld(r), 0.0005f, glm::ivec4(255, 255, 255, 10));
    renderer->CommitLineStrip();
  }
}
