/*
 * Shows the slice size and cut plane distance of one hand and stores them when a slider moves.
 * LoadMenu reads both settings into the sliders and labels; slider actions go through
 * StoreSetting, which writes the setting and its label. Nothing is sent to the slice from here:
 * DVIDSliceToolLogic reads the settings when it places one.
 */
#include "toolchain/components/dvidslicetool/dvidslicetoolmenuhandler.h"

#include <cmath>
#include <string>

#include "configsettings/configmanager.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/dvidslicetool/dvidslicetoollogic.h"
#include "toolchain/tool.h"

namespace {

constexpr int kValueStyle = 4;

std::string ValueText(int value) { return " " + std::to_string(value) + " "; }

template <class W>
W* Find(Widget* root, const char* name) {
  // Null for a missing root, a missing name or a widget of another class, so callers test one
  // result.
  return root ? dynamic_cast<W*>(root->FindByName(name)) : nullptr;
}

}  // namespace

Widget* DVIDSliceToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC("DvidSliceToolMenu.xml");
  Tool* tool = GetTool();
  // Without a controller the hand is not known here, so the panel is returned with the values of
  // its layout.
  if (!m_menuRoot || !tool || !tool->GetController()) return m_menuRoot;
  const bool right = tool->GetController()->m_isRight;
  const int size = ConfigManager::GetVariable<int>(DVIDSliceToolLogic::HandKey("sliceSize", right).c_str());
  const int distance = ConfigManager::GetVariable<int>(DVIDSliceToolLogic::HandKey("sliceDist", right).c_str());
  if (Slider* slider = Find<Slider>(m_menuRoot, "slice_size_slider")) slider->SetValue(static_cast<float>(size));
  if (Label* label = Find<Label>(m_menuRoot, "slice_size_value")) label->SetText(ValueText(size), true);
  if (Slider* slider = Find<Slider>(m_menuRoot, "slice_cutplane_dist")) slider->SetValue(static_cast<float>(distance));
  if (Label* label = Find<Label>(m_menuRoot, "slice_dist_value")) label->SetText(ValueText(distance), true);
  return m_menuRoot;
}

void DVIDSliceToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  if (action.action == "slice_size") {
    StoreSetting("sliceSize", "slice_size_value", action.x);
  } else if (action.action == "slice_dist") {
    StoreSetting("sliceDist", "slice_dist_value", action.x);
  }
}

void DVIDSliceToolMenuHandler::StoreSetting(const char* base, const char* valueLabel, float value) {
  const Tool* tool = GetTool();
  if (!tool) return;
  // Truncated toward zero; anything an int cannot hold is not a slider value.
  const float whole = std::trunc(value);
  if (!std::isfinite(whole) || whole < -2147483648.0f || whole >= 2147483648.0f) {
    LogMessage(LOG_WARNING, "DVID slice panel: ignoring the value %g for %s.", static_cast<double>(value), base);
    return;
  }
  const int v = static_cast<int>(whole);
  // The value is stored without a check against the slice limits; PlaceSlice tests the size when
  // it reads it.
  ConfigManager::SetVariable(DVIDSliceToolLogic::HandKey(base, DVIDSliceToolLogic::IsRightHand(*tool)).c_str(), v);
  // Shows the stored whole number, not the slider's raw position.
  if (Label* label = Find<Label>(m_menuRoot, valueLabel)) label->SetTextAndStyle(ValueText(v), kValueStyle, true);
}
