/*
 * Runs the recorder's menu panel: it turns GUI actions into start and stop calls, shows the
 * recording state and lists the recorded files. Update compares the panel with the recorder every
 * frame, while the costlier list is rebuilt only when m_listDirty is set. That flag is raised by
 * loading the menu, by stopping here, or by this hand's half of the recorder's dirty pair. The
 * rows are clones of one template that the constructor loads and strips of its icons.
 */
#include "toolchain/components/voicerecordertool/voicerecordertoolmenuhandler.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "audio/audiorecorder.h"
#include "core/core.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/narratortool/narratortoolmenuhandler.h"
#include "toolchain/tool.h"

namespace {

// The template's own constraint of that kind changed, or one added.
void Constrain(Widget* widget, int kind, int unit, float value) {
  // Changing the first constraint of this kind, instead of always adding one, keeps a row from
  // carrying two of the same kind. The return follows the change at once, so the loop does not go
  // on over constraints that were just altered.
  for (const LayoutConstraint& c : widget->GetLayoutConstraints()) {
    if (c.kind == kind) {
      widget->SetLayoutConstraint(kind, unit, value);
      return;
    }
  }
  widget->AddLayoutConstraint(kind, unit, value);
}

}  // namespace

VoiceRecorderToolMenuHandler::VoiceRecorderToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {
  m_itemTemplate.reset(GUILoader::GetInstance().LoadDOC(NarratorToolMenuHandler::kRowTemplate));
  if (!m_itemTemplate) {
    LOG_WITH_POSITION(LOG_WARNING, "%s did not load: the voice notes are not listed",
                      NarratorToolMenuHandler::kRowTemplate);
    // With no template, RebuildList still empties the list but adds no rows.
    return;
  }
  // A voice note is a plain labelled button.
  for (const char* icon : {"ButtonIconOpen", "ButtonIconClosed"}) delete m_itemTemplate->RemoveChildByName(icon);
}

VoiceRecorderToolMenuHandler::~VoiceRecorderToolMenuHandler() = default;

template <class T>
T* VoiceRecorderToolMenuHandler::Find(const char* name) {
  return FindMenuWidget<T>(m_menuRoot, name, kLayout, m_missing);
}

AudioRecorder* VoiceRecorderToolMenuHandler::Recorder() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetAudioRecorder() : nullptr;
}

std::string VoiceRecorderToolMenuHandler::StateText(int recording) {
  if (recording == 0) return "<b><c#FFFFFF88>IDLE</c></b>";
  if (recording == 1) return "<b><c#FFFFFF88>RECORDING</c></b>";
  return std::string();
}

Widget* VoiceRecorderToolMenuHandler::LoadMenu() {
  // Names noted as missing belong to the previous layout, so a fresh load starts with none.
  m_missing.clear();
  m_menuRoot = GUILoader::GetInstance().LoadDOC(kLayout);
  // A newly loaded panel has no rows from this handler yet, so the next Update must fill it.
  m_listDirty = true;
  return m_menuRoot;
}

void VoiceRecorderToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) {
  AudioRecorder* recorder = Recorder();
  if (!recorder) return;
  if (event.action == "recording_capture") {
    // A capture action during a recording is ignored, whereas a stop action while idle asserts.
    if (recorder->GetIsRecording() == 0) recorder->Start();
  } else if (event.action == "recording_stop") {
    if (recorder->GetIsRecording() == 1) {
      recorder->Stop();
      m_listDirty = true;
      // Reaches the other hand's panel too. This panel's own half is cleared in the next Update
      // before the rebuild, so it still rebuilds only once.
      recorder->SetAreMenusDirty({true, true});
    } else {
      VXASSERT(false, "Cannot stop recording in current state.");
    }
  }
}

void VoiceRecorderToolMenuHandler::Update(float) {
  AudioRecorder* recorder = Recorder();
  if (!recorder || !GetTool()) return;
  const int recording = recorder->GetIsRecording();
  if (m_menuRoot) {
    Widget* capture = Find<Widget>("recording_capture_button");
    Widget* captureBackground = Find<Widget>("capture_background");
    Widget* stop = Find<Widget>("recording_stop_button");
    Widget* stopBackground = Find<Widget>("recording_stop_background");
    if (recording == 0 || recording == 1) {
      NarratorToolMenuHandler::ShowButton(stop, stopBackground, recording == 1);
      NarratorToolMenuHandler::ShowButton(capture, captureBackground, recording == 0);
      const std::string text = StateText(recording);
      // The text is set only when it differs, which spares the label a change every frame.
      if (Label* label = Find<Label>("state_description"); label && label->GetText() != text)
        label->SetText(text, false);
    } else {
      LOG_WITH_POSITION(LOG_ERROR, "Unhandled state in VoiceRecorderToolMenuHandler::Update()");
    }
  }

  // The pair is a copy: each hand clears its own half and writes back the other as it found it, so
  // the other panel still gets its notice. This runs without a loaded menu as well, and
  // m_listDirty then keeps the request until there is one.
  std::pair<bool, bool> dirty = recorder->GetAreMenusDirty();
  const bool right = GetTool()->IsRight();
  if (dirty.first && right) {
    dirty.first = false;
    recorder->SetAreMenusDirty(dirty);
    m_listDirty = true;
  } else if (dirty.second && !right) {
    dirty.second = false;
    recorder->SetAreMenusDirty(dirty);
    m_listDirty = true;
  }

  if (m_listDirty && m_menuRoot) {
    RebuildList();
    m_listDirty = false;
  }
}

void VoiceRecorderToolMenuHandler::RebuildList() {
  ScrollWindow* list = Find<ScrollWindow>("recordings_scrollwindow");
  const AudioRecorder* recorder = Recorder();
  if (!list || !recorder) return;
  // Input is taken off before the rows are deleted and registered again only once the new rows and
  // the content length are in place.
  list->UnregisterInput();
  list->DeleteChildren();
  float y = 0.0f;
  if (m_itemTemplate) {
    for (const std::string& file : recorder->GetRecordingFiles()) {
      Widget* item = m_itemTemplate->DeepClone();
      Constrain(item, LayoutConstraint::LEFT, LayoutConstraint::ABS, 0.0f);
      // Rows are stacked by a running offset. Three files sit at 0, 85 and 170 and leave y at 255,
      // so the content length becomes 255 - 30 = 225.
      Constrain(item, LayoutConstraint::TOP, LayoutConstraint::PT, y);
      Constrain(item, LayoutConstraint::RIGHT, LayoutConstraint::ABS, 0.0f);
      Constrain(item, LayoutConstraint::HEIGHT, LayoutConstraint::ABS, kRowHeight);
      // If the clone has no such label, the row is still added, with the template's content.
      if (auto* label = dynamic_cast<Label*>(item->FindByName("ButtonLabel")))
        label->SetText(std::filesystem::path(file).filename().string(), false);
      list->AddChild(item);
      y += kRowPitch;
    }
  }
  // No notes: nothing to scroll.
  list->SetContentLength(std::max(0.0f, y - kListTail));
  list->SetSnapInterval(kSnapInterval);
  // The recorder was reached through the tool, so GetTool() is non-null here. Without an event
  // manager the list stays unregistered.
  const Core* core = GetTool()->GetCore();
  if (QX::EventManager* events = core ? core->GetEventManager() : nullptr)
    list->RegisterInput(events, GetTool()->IsRight() ? 8 : 16);
}
