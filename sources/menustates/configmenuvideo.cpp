// ConfigMenuState: the Video tab; a running key-frame capture locks its settings.
#include "menustates/configmenustate.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "keyframemanager/keyframemanager.h"
#include "qxframework/qxassert.h"

namespace {

// The positions matter: ResolutionsOf tests entries 1 and 2, and StepCaptureMode cycles with a
// fixed 3, so a change here must be carried into both.
const std::string s_captureModes[] = {"Normal", "Stereo for PC", "Stereo for Phone"};
const int s_captureFrameRates[] = {24, 30, 45, 60};
// The settings store a resolution by its height alone, so heights must be unique within a list.
// The first entry is the fallback and the starting value of a new mode, and no list may be empty,
// as RefreshCaptureLabels calls front().
const std::vector<ConfigMenuState::CaptureResolution> s_monoResolutions = {{"1280 x 720", 1280, 720},
                                                                           {"1920 x 1080", 1920, 1080},
                                                                           {"2560 x 1440", 2560, 1440},
                                                                           {"3840 x 2160", 3840, 2160}};
const std::vector<ConfigMenuState::CaptureResolution> s_stereoPcResolutions = {{"4096 x 4096", 4096, 4096},
                                                                               {"5120 x 5120", 5120, 5120}};
const std::vector<ConfigMenuState::CaptureResolution> s_stereoPhoneResolutions = {
    {"2048 x 2048", 2048, 2048}};

}  // namespace

const std::vector<ConfigMenuState::CaptureResolution>& ConfigMenuState::ResolutionsOf(
    const std::string& mode) {
  if (mode == s_captureModes[1]) return s_stereoPcResolutions;
  if (mode == s_captureModes[2]) return s_stereoPhoneResolutions;
  return s_monoResolutions;
}

// Without a core or a key-frame manager the answer is false, so the settings stay editable.
bool ConfigMenuState::IsCapturing() const {
  Core* core = GetCore();
  return core && core->GetKeyFrameManager() && core->GetKeyFrameManager()->GetIsCapturing();
}

// Refills m_captureResolutions from the stored mode; StepCaptureMode and StepCaptureResolution
// rely on that list. A stored height the mode does not offer shows the first entry's label without
// changing the setting: 1440 under "Stereo for PC" shows "4096 x 4096".
void ConfigMenuState::RefreshCaptureLabels() {
  const std::string mode = ConfigManager::GetVariable<std::string>("videoCaptureMode");
  m_captureResolutions = ResolutionsOf(mode);
  SetLabel("label_current_capture_mode", mode);
  const int height = ConfigManager::GetVariable<int>("videoCaptureResolution");
  const auto found = std::find_if(m_captureResolutions.begin(), m_captureResolutions.end(),
                                  [height](const CaptureResolution& r) { return r.height == height; });
  SetLabel("label_current_resolution",
           found != m_captureResolutions.end() ? found->label : m_captureResolutions.front().label);
  SetLabel("label_current_framerate", std::to_string(ConfigManager::GetVariable<int>("captureFrameRate")));
}

void ConfigMenuState::StepCaptureMode(bool increase) {
  if (IsCapturing()) return;
  const std::string mode = ConfigManager::GetVariable<std::string>("videoCaptureMode");
  const auto at = std::find(std::begin(s_captureModes), std::end(s_captureModes), mode);
  const int i = static_cast<int>(at - std::begin(s_captureModes));
  // Adding 3 before subtracting keeps the index from going negative: stepping down from "Normal"
  // gives (0 + 3 - 1) % 3 = 2, "Stereo for Phone". For a stored mode that is not in the array, i
  // is 3, so a step up lands on entry 1 and a step down on entry 2.
  const int n = increase ? (i + 1) % 3 : (i + 3 - 1) % 3;
  ConfigManager::SetVariable("videoCaptureMode", s_captureModes[n]);
  // The refresh has to come first, since the next write takes its height from the new mode's list.
  // The three lists share no heights, so a height offered by the old mode already shows the first
  // entry's label, which matches the value written below.
  RefreshCaptureLabels();
  // A new mode starts at its lowest resolution.
  ConfigManager::SetVariable("videoCaptureResolution", m_captureResolutions.front().height);
}

void ConfigMenuState::StepCaptureResolution(bool increase) {
  if (IsCapturing()) return;
  const int height = ConfigManager::GetVariable<int>("videoCaptureResolution");
  const auto found = std::find_if(m_captureResolutions.begin(), m_captureResolutions.end(),
                                  [height](const CaptureResolution& r) { return r.height == height; });
  const int n = static_cast<int>(m_captureResolutions.size());
  if (n == 0) return;
  // A stored height outside the list counts as entry 0. With the four monoscopic resolutions, a
  // step up from 2160 gives (3 + 1) % 4 = 0, which is 720; the single phone resolution steps to
  // itself.
  const int i =
      found != m_captureResolutions.end() ? static_cast<int>(found - m_captureResolutions.begin()) : 0;
  const int next = increase ? (i + 1) % n : (i + n - 1) % n;
  ConfigManager::SetVariable("videoCaptureResolution", m_captureResolutions[size_t(next)].height);
  RefreshCaptureLabels();
}

void ConfigMenuState::StepFrameRate(bool increase) {
  if (IsCapturing()) return;
  const int rate = ConfigManager::GetVariable<int>("captureFrameRate");
  const auto at = std::find(std::begin(s_captureFrameRates), std::end(s_captureFrameRates), rate);
  const int i = static_cast<int>(at - std::begin(s_captureFrameRates));
  // Wraps both ways: down from 24 gives (0 + 4 - 1) % 4 = 3, which is 60. A rate that is not in
  // the array has i = 4, so a step up leads to 30 and a step down to 60.
  const int n = s_captureFrameRates[increase ? (i + 1) % 4 : (i + 4 - 1) % 4];
  SetLabel("label_current_framerate", std::to_string(n));
  ConfigManager::SetVariable("captureFrameRate", n);
}

void ConfigMenuState::FillVideo() {
  // The bit rate is bound by hand because its handler has to check for a running capture, which a
  // BindSlider handler does not do.
  const float bitRate = ConfigManager::GetVariable<float>("captureBitRateMbps");
  SetValueLabel("capture_bitRate_value", FormatValue("%.1f Mbps", bitRate));
  SetSlider("BitRateSlider", bitRate);
  BindSlider("CameraSmoothingSlider", "camera_smoothing_value", "cameraSmoothing", "captureCameraSmoothing",
             "%.1f", 1.0f);
  SetChecked("check_dataQuality", ConfigManager::GetVariable<bool>("useHighDataQuality"));
  SetChecked("check_msaa", ConfigManager::GetVariable<bool>("useMSAA"));
  RefreshCaptureLabels();

  m_eventHandlers["vidcapture_increase_state"] = [this](const QX::BasicEvents::GUIAction&) {
    StepCaptureMode(true);
  };
  m_eventHandlers["vidcapture_decrease_state"] = [this](const QX::BasicEvents::GUIAction&) {
    StepCaptureMode(false);
  };
  m_eventHandlers["vidcapture_increase_resolution"] = [this](const QX::BasicEvents::GUIAction&) {
    StepCaptureResolution(true);
  };
  m_eventHandlers["vidcapture_decrease_resolution"] = [this](const QX::BasicEvents::GUIAction&) {
    StepCaptureResolution(false);
  };
  m_eventHandlers["vidcapture_increase_framerate"] = [this](const QX::BasicEvents::GUIAction&) {
    StepFrameRate(true);
  };
  m_eventHandlers["vidcapture_decrease_framerate"] = [this](const QX::BasicEvents::GUIAction&) {
    StepFrameRate(false);
  };
  m_eventHandlers["captureBitRate"] = [this](const QX::BasicEvents::GUIAction& a) {
    // A running capture keeps its bit rate: the slider goes back.
    if (IsCapturing()) {
      SetSlider("BitRateSlider", ConfigManager::GetVariable<float>("captureBitRateMbps"));
      return;
    }
    if (!a.flag) ConfigManager::SetVariable("captureBitRateMbps", a.x);
    SetValueLabel("capture_bitRate_value", FormatValue("%.1f Mbps", a.x));
    SetSlider("BitRateSlider", a.x);
  };
  m_eventHandlers["captureDataQuality"] = [this](const QX::BasicEvents::GUIAction& a) {
    if (IsCapturing()) {
      // The action carries the state the box has just switched to, so the opposite is put back: a
      // click that sends 1 leaves the box unchecked.
      SetChecked("check_dataQuality", a.value == 0);
      return;
    }
    ConfigManager::SetVariable("useHighDataQuality", a.value != 0);
  };
  m_eventHandlers["useMSAA"] = [](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable("useMSAA", a.value != 0);
  };
  for (const char* key : {"stereoResolution", "captureResolution"}) {
    m_eventHandlers[key] = [this, key](const QX::BasicEvents::GUIAction& a) {
      if (IsCapturing()) return;
      int value = 0;
      const char* first = a.argument.data();
      const char* last = first + a.argument.size();
      const auto [end, error] = std::from_chars(first, last, value);
      // Only a whole decimal int passes: "1080p" stops at the p, so end differs from last, and a
      // number too large for int sets error. The setting then keeps its old value.
      if (a.argument.empty() || error != std::errc() || end != last) {
        LogMessage(LOG_WARNING, "The argument \"%s\" of %s is not a decimal integer.", a.argument.c_str(),
                   key);
        PrintFunc("File:%s\nline:%d\n", __FILE__, __LINE__);
        return;
      }
      ConfigManager::SetVariable(key, value);
      RefreshCaptureLabels();
    };
  }
}
