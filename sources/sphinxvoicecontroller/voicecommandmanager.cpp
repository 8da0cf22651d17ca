/*
 * Turns key state, frame time and recognised text into command events. The key callbacks only
 * record whether the key is held and restart its timer; Update acts on that once per frame,
 * switches listening, fetches a phrase and passes it to SendCommand. The state stack and the
 * grammar registry work without a recogniser, so states pushed and rules registered early take
 * effect when InitVoiceController runs.
 */
#include "sphinxvoicecontroller/voicecommandmanager.h"

#include "core/core.h"
#include "core/inputmanager.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxevents.h"
#include "sphinxvoicecontroller/grammarrule.h"
#include "sphinxvoicecontroller/sphinxvoicecontroller.h"
#include "sphinxvoicecontroller/voicecommandevent.h"

namespace VoiceCmd {

VoiceCommandManager::VoiceCommandManager()
    : m_stateStack{DefaultCommands}, m_grammarRegistry(std::make_unique<GrammarRegistry>()) {
  SetCommandRegex(0, "(transform|slicer|skeleton|tracing|counting|camera)");
  SetCommandRegex(1,
                  "(show|hide) (computed tomography|confocal|light sheet|magnetic resonance imaging|two photon|"
                  "electron microscopy|other|CT|CM|LLS|MRI|2P|EM)");
  SetCommandRegex(2, "(red|green|blue)");
  // The volume's menu is open only over the opened volume: its close phrase
  // belongs to that state's grammar.
  m_closeRule = std::make_shared<GrammarGroup>(GrammarGroup::Sequence, false);
  m_closeRule->AddChild(std::make_shared<GrammarPhrase>("close", true));
  m_grammarRegistry->RegisterRule(DenseVoxelViewer, m_closeRule);
  // The pattern is derived from the rule itself, so the grammar and the command it triggers change
  // together.
  SetCommandRegex(kCloseCommand, m_closeRule->ToRegex());
}

VoiceCommandManager::~VoiceCommandManager() {
  // The worker uses the decoder and audio device that the recogniser's destructor releases, and
  // destroying a std::thread that is still joinable ends the program.
  if (m_controller) m_controller->StopWorker();
}

void VoiceCommandManager::InitVoiceController(std::unique_ptr<IVoiceController> controller) {
  if (m_controller) return;
  m_controller = controller ? std::move(controller) : std::make_unique<SphinxVoiceController>();
  m_controller->StartWorker();
  // Roots registered before the recogniser existed: their states' grammars
  // now, before the innermost state is selected (a state without one keeps
  // the grammar file's).
  for (const auto& [state, name] : StateNames()) {
    const std::shared_ptr<NamedGrammarRule> rule = m_grammarRegistry->BuildStateRule(state);
    // SphinxVoiceController refuses an empty rule with a warning, so such states are skipped.
    if (!rule->IsEmpty()) m_controller->SetGrammarRule(state, rule);
  }
  m_controller->SwitchState(m_stateStack.back());
}

void VoiceCommandManager::RegisterInput(InputManager* input) {
  input->RegisterCallback(kPushToTalkKey, InputManager::Press,
                          InputManager::BoundInputCallback::Make(InputManager::Press, this,
                                                                 &VoiceCommandManager::OnPushToTalkPressed));
  input->RegisterCallback(kPushToTalkKey, InputManager::Release,
                          InputManager::BoundInputCallback::Make(InputManager::Release, this,
                                                                 &VoiceCommandManager::OnPushToTalkReleased));
}

void VoiceCommandManager::OnPushToTalkPressed() {
  m_pushToTalkHeld = true;
  m_pushToTalkMs = 0.0f;
}

void VoiceCommandManager::OnPushToTalkReleased() { m_pushToTalkHeld = false; }

void VoiceCommandManager::Update(float dt) {
  if (!m_controller) return;
  if (m_pushToTalkHeld) m_pushToTalkMs += dt * 1000.0f;
  // At 16 ms a frame, 31 frames give 496 ms and the 32nd gives 512 ms, which starts listening.
  if (!m_controller->IsListening() && m_pushToTalkMs > kPushToTalkThresholdMs) {
    LogMessage(LOG_INFO, "TurnOnVoiceRecog!\n");
    m_controller->StartListening();
  }
  if (m_controller->IsListening() && !m_pushToTalkHeld) {
    LogMessage(LOG_INFO, "TurnOffVoiceRecog!\n");
    m_controller->StopListening();
    // Without this reset the old time would still exceed the threshold, and the next frame would
    // start listening again with the key up.
    m_pushToTalkMs = 0.0f;
  }
  // Called even when not listening, because this call also wakes the Sphinx worker. It follows
  // StopListening, so phrases still queued at release are discarded.
  m_controller->PopRecognizedPhrase(m_lastPhrase);
  if (m_lastPhrase.empty() || !m_core) return;
  if (QX::EventManager* events = m_core->GetEventManager()) SendCommand(m_lastPhrase, *events);
}

void VoiceCommandManager::PushState(int state) {
  // The result is ignored: the stack records the state even if the recogniser refuses it, which
  // keeps later pops balanced.
  if (m_controller) m_controller->SwitchState(state);
  m_stateStack.push_back(state);
}

void VoiceCommandManager::PopState() {
  if (m_stateStack.size() < 2) return;
  m_stateStack.pop_back();
  if (m_controller) m_controller->SwitchState(m_stateStack.back());
}

void VoiceCommandManager::ResetStates() {
  while (m_stateStack.size() > 1) PopState();
}

void VoiceCommandManager::SetCommandRegex(int id, const std::string& pattern) {
  // The regex is built before the map is touched, so a pattern that throws leaves the old one in
  // place.
  m_commandPatterns.insert_or_assign(id, std::regex(pattern, std::regex::ECMAScript));
}

bool VoiceCommandManager::UpdateGrammarRule(int state) {
  if (!m_controller) return false;
  return m_controller->SetGrammarRule(state, m_grammarRegistry->BuildStateRule(state));
}

bool VoiceCommandManager::SendCommand(const std::string& phrase, QX::EventManager& events) const {
  // std::map iterates in ascending id order, which is what makes the lowest id win.
  for (const auto& [id, pattern] : m_commandPatterns) {
    std::smatch match;
    if (!std::regex_match(phrase, match, pattern)) continue;
    VoiceCommandEvent event;
    event.m_commandId = id;
    // "show CT" gives "show CT", "show", "CT". A group that took no part adds an empty string, so
    // positions stay fixed.
    for (const auto& group : match) event.m_groups.push_back(group.str());
    events.SendEvent(event);
    return true;
  }
  return false;
}

}  // namespace VoiceCmd
