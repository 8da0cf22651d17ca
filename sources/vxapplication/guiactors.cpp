/*
 * Animates hovered widgets by changing the size or centre passed to Update, and hands named
 * prototypes of these actors to the GUI loader. The actors keep no state of their own, and
 * registration runs during static initialisation.
 */
#include "vxapplication/guiactors.h"

#include <cstring>
#include <memory>

#include "qxframework/qxassert.h"
#include "qxframework/qxgui/qxguiloader.h"

void SlidingButton::Update(float, QX::RenderProxy*, glm::vec2* halfSize, glm::vec2* centre, bool hovered, bool) {
  // A half width of 50 shifts the centre by 15.
  if (hovered && m_enabled) centre->x += 0.3f * halfSize->x;
}

void HighlightGrowButton::Update(float, QX::RenderProxy*, glm::vec2* halfSize, glm::vec2*, bool hovered, bool) {
  if (hovered && m_enabled) *halfSize *= 1.03f;
}

void RegisterGUIActor(const char* className) {
  // Building a std::string from a null pointer is undefined, so null becomes an empty name and
  // ends in the error branch.
  const std::string name = className ? className : "";
  std::unique_ptr<GUIActor> prototype;
  if (name == "SlidingButton") {
    prototype = std::make_unique<SlidingButton>();
  } else if (name == "HighlightGrowButton" || name == "VRSelectorButtom") {
    prototype = std::make_unique<HighlightGrowButton>();
  } else {
    LOG_WITH_POSITION(LOG_ERROR, "No GUI actor class %s to register.", name.c_str());
    return;
  }
  LogMessage(LOG_INFO, "Registered GUI actor %s class", name.c_str());
  // The prototype is stored under the requested name, so an alias gets an entry of its own.
  GUILoader::GetInstance().RegisterActorClass(name, std::move(prototype));
}

namespace {

// Before any layout is read: layouts name these classes.
const bool s_actorsRegistered = [] {
  RegisterGUIActor("SlidingButton");
  RegisterGUIActor("HighlightGrowButton");
  RegisterGUIActor("VRSelectorButtom");
  return true;
}();

}  // namespace
