// ConfigMenuState: the Audio tab: device lists that follow the devices, the
// microphone level and the test tone.
#include "menustates/configmenustate.h"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "audio/audioscene.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"

namespace {

// One weight per bar, highest in the middle, turning the capture amplitude into a share of the
// full height. The middle bar is full from an amplitude of about 1056, the outer ones from about
// 3167.
const float s_inputLevelWeights[] = {0.0003f, 0.0006f, 0.0009f, 0.0006f, 0.0003f};

// Device names are compared and the meter is redrawn at most five times a second instead of in
// each frame.
constexpr float kDevicePollSeconds = 0.2f;

}  // namespace

// Takes the text in parentheses out of a device name: "Speakers (USB Audio)" becomes "USB Audio".
// The input pattern also accepts a name cut off before its closing parenthesis, so "Microphone
// (USB Aud" gives "USB Aud" as an input but an empty string as an output. A name without an
// opening parenthesis gives an empty string.
std::string ConfigMenuState::DeviceLabel(const std::string& name, bool input) {
  // Static, so the expressions are compiled once. The match is greedy: "Out (A (B))" yields "A
  // (B)", with the inner pair kept.
  static const std::regex inputPattern("\\(.*\\)?");
  static const std::regex outputPattern("\\(.*\\)");
  std::smatch match;
  if (!std::regex_search(name, match, input ? inputPattern : outputPattern)) return std::string();
  // A match holds at least the opening parenthesis, so dropping one character is valid.
  std::string text = match.str().substr(1);
  if (!text.empty() && text.back() == ')') text.pop_back();
  return text;
}

// The handlers keep the audio scene found here and test it for null themselves, since the tab is
// also filled without one.
void ConfigMenuState::FillAudio() {
  Core* core = GetCore();
  AudioScene* audio = core ? core->GetAudioScene() : nullptr;
  m_eventHandlers["select_audio_input"] = [this, audio](const QX::BasicEvents::GUIAction& a) {
    // A device the selector refuses is neither stored as the default nor marked in the list.
    if (!audio || !audio->GetDeviceSelector()->SetInputDevice(a.argument)) return;
    // The list is only marked here and the next poll rebuilds it. A rebuild deletes the items,
    // among them the one that was just pressed.
    m_inputListDirty = true;
    ConfigManager::SetVariable("defaultAudioInput", a.argument);
  };
  m_eventHandlers["select_audio_output"] = [this, audio](const QX::BasicEvents::GUIAction& a) {
    if (!audio || !audio->GetDeviceSelector()->SetOutputDevice(a.argument)) return;
    m_outputListDirty = true;
    ConfigManager::SetVariable("defaultAudioOutput", a.argument);
  };
  m_eventHandlers["button_audioOutputTest"] = [audio](const QX::BasicEvents::GUIAction&) {
    if (audio) audio->QueueTone(true);
  };
  m_eventHandlers["useSpatialAudio"] = [audio](const QX::BasicEvents::GUIAction& a) {
    // Stored even without an audio scene.
    ConfigManager::SetVariable("useSpatialAudio", a.value != 0);
    if (audio) audio->SetUseSpatialAudio(a.value != 0);
  };
  SetChecked("check_useSpatialAudio", ConfigManager::GetVariable<bool>("useSpatialAudio"));
}

void ConfigMenuState::PollAudioDevices(float dt) {
  m_devicePollTimer += dt;
  if (m_devicePollTimer < kDevicePollSeconds) return;
  // Reset to zero rather than reduced by the interval, so a long frame causes one poll and not
  // several.
  m_devicePollTimer = 0.0f;
  Core* core = GetCore();
  AudioScene* audio = core ? core->GetAudioScene() : nullptr;
  if (audio) {
    AudioDeviceSelector& devices = *audio->GetDeviceSelector();
    // A list is rebuilt after a selection, when the number of devices changes, or when another
    // device becomes current. RebuildAudioList stores the new count and name, which ends the
    // difference.
    if (m_inputListDirty || int(devices.GetAvailableInputDeviceNames().size()) != m_inputDeviceCount ||
        devices.GetCurrentInputDeviceName() != m_inputDeviceName) {
      RebuildAudioList(true);
      m_inputListDirty = false;
    }
    if (m_outputListDirty || int(devices.GetAvailableOutputDeviceNames().size()) != m_outputDeviceCount ||
        devices.GetCurrentOutputDeviceName() != m_outputDeviceName) {
      RebuildAudioList(false);
      m_outputListDirty = false;
    }
  }
  UpdateInputLevelMeter();
}

void ConfigMenuState::RebuildAudioList(bool input) {
  // Returns before the count and name are stored, so a change seen on another tab still differs at
  // later polls.
  if (m_currentTab != Audio) return;
  Core* core = GetCore();
  AudioScene* audio = core ? core->GetAudioScene() : nullptr;
  if (!audio) return;
  AudioDeviceSelector& devices = *audio->GetDeviceSelector();
  const std::string current =
      input ? devices.GetCurrentInputDeviceName() : devices.GetCurrentOutputDeviceName();
  const std::vector<std::string> names =
      input ? devices.GetAvailableInputDeviceNames() : devices.GetAvailableOutputDeviceNames();
  auto* container =
      dynamic_cast<ScrollWindow*>(Find(input ? "audio_input_list_container" : "audio_output_list_container"));
  Widget* itemTemplate = input ? m_audioInputItemTemplate : m_audioOutputItemTemplate;
  (input ? m_inputDeviceCount : m_outputDeviceCount) = static_cast<int>(names.size());
  (input ? m_inputDeviceName : m_outputDeviceName) = current;
  // Count and name are already stored, so a missing container or template does not make each poll
  // try again.
  if (!container || !itemTemplate) return;
  const char* templateName = input ? "AudioInputListItem.xml" : "AudioOutputListItem.xml";
  // The old items give up their input before they are deleted, or the event manager could still
  // reach freed widgets.
  container->ForEachChild([](Widget* child) { child->UnregisterInput(); });
  container->DeleteChildren();
  QX::EventManager* events = core->GetEventManager();
  for (size_t i = 0; i < names.size(); ++i) {
    Widget* item = itemTemplate->DeepClone();
    // Rows lie 80 points apart: the third device starts at 160.
    item->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, 80.0f * static_cast<float>(i));
    Widget* root = FindLayoutWidget(item, templateName, "item_root");
    // The button carries the full device name, which the select handlers pass to the device
    // selector; the label shows the shortened text.
    if (auto* button = dynamic_cast<InputWidget*>(root)) button->SetArgument(names[i]);
    if (auto* label = dynamic_cast<Label*>(FindLayoutWidget(item, templateName, "item_name")))
      label->SetText(DeviceLabel(names[i], input), true);
    if (root) {
      if (names[i] == current) root->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable("Accent"));
      root->SetName("item_root_" + names[i]);
    }
    // Items built while the menu is paused get no input registration here.
    if (events && !IsPaused()) item->RegisterInput(events, 1);
    container->AddChild(item);
  }
  container->SetContentLength(90.0f * static_cast<float>(names.size()));
  container->SetScrollFactor(0.2f);
  container->SetSnapInterval(90.0f);
}

void ConfigMenuState::UpdateInputLevelMeter() {
  Core* core = GetCore();
  AudioScene* audio = core ? core->GetAudioScene() : nullptr;
  // Silence still shows a little of every bar.
  const float amplitude = static_cast<float>(std::max(audio ? audio->GetCaptureAmplitude() : 0, 1));
  // An amplitude of 500 sets the middle bar to 500 * 0.0009 + 0.05 = 50% and the outer ones to
  // 20%. Loud input is capped at 100%, and a bar that is not found is skipped.
  for (int k = 0; k < 5; ++k) {
    const std::string name = "input" + std::to_string(k + 1);
    if (Widget* bar = Find(name.c_str()))
      bar->SetLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::REL,
                               std::min(amplitude * s_inputLevelWeights[k] + 0.05f, 1.0f) * 100.0f);
  }
}
