// The session's voice-command service: owns the speech recogniser and the
// grammar registry, keeps the stack of voice states that menus push and pop,
// turns listening on after the U key has been held for more than half a
// second, fetches one recognised phrase per frame and sends it, read against
// the command patterns, as a VoiceCommandEvent.
//
// A phrase goes out once, under the lowest command id whose pattern matches
// the whole phrase; a phrase no pattern matches is dropped. The manager
// itself gives the opened volume's state the phrase "close" (command 3,
// which closes the volume's menu).
//
// Threads: main thread only. Phrases cross from the recogniser's worker
// inside the recogniser.
#pragma once

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sphinxvoicecontroller/ivoicecontroller.h"

class Core;
class InputManager;
namespace QX {
class EventManager;
}

namespace VoiceCmd {

class GrammarGroup;
class GrammarRegistry;

class VoiceCommandManager {
 public:
  static constexpr float kPushToTalkThresholdMs = 500.0f;
  static constexpr int kPushToTalkKey = 12;  // the U key
  // Command ids: a tool's phrase, the main menu's filter, the menu's close.
  static constexpr int kToolCommand = 0;
  static constexpr int kMainMenuFilterCommand = 1;
  static constexpr int kCloseCommand = 3;

  VoiceCommandManager();
  // Stops the recogniser's worker before deleting it. Bindings made by
  // RegisterInput are the input manager's; it goes first (Core's order).
  ~VoiceCommandManager();
  VoiceCommandManager(const VoiceCommandManager&) = delete;
  VoiceCommandManager& operator=(const VoiceCommandManager&) = delete;

  // Once, when there is no recogniser yet: makes it (null: the PocketSphinx
  // recogniser), starts its worker, hands it the grammar of every state that
  // has live registered roots and selects the innermost state. It stays even
  // when it could not be initialised; its operations then refuse.
  void InitVoiceController(std::unique_ptr<IVoiceController> controller = nullptr);
  void SetCore(Core* core) { m_core = core; }
  // Binds press and release of the U key.
  void RegisterInput(InputManager* input);
  void OnPushToTalkPressed();
  void OnPushToTalkReleased();

  // dt in seconds; once per frame.
  void Update(float dt);

  void PushState(int state);
  // The innermost state; the outermost (0) is never popped.
  void PopState();
  // Back to {0}, one switch per removed state.
  void ResetStates();

  // Throws std::regex_error for a pattern that is not an ECMAScript regular
  // expression; replaces an older pattern of the id.
  void SetCommandRegex(int id, const std::string& pattern);
  // Rebuilds the state's grammar from the registry and hands it to the
  // recogniser; its answer.
  bool UpdateGrammarRule(int state);
  GrammarRegistry* GetGrammarRegistry() const { return m_grammarRegistry.get(); }

  // Sends the phrase as the command of the lowest id whose pattern matches it
  // whole; false when none does.
  bool SendCommand(const std::string& phrase, QX::EventManager& events) const;

  IVoiceController* GetController() const { return m_controller.get(); }
  const std::vector<int>& GetStateStack() const { return m_stateStack; }
  const std::string& GetLastPhrase() const { return m_lastPhrase; }
  bool IsPushToTalkHeld() const { return m_pushToTalkHeld; }
  float GetPushToTalkMs() const { return m_pushToTalkMs; }

 private:
  Core* m_core = nullptr;
  std::unique_ptr<IVoiceController> m_controller;
  std::map<int, std::regex> m_commandPatterns;
  std::string m_lastPhrase;
  bool m_pushToTalkHeld = false;
  float m_pushToTalkMs = 0.0f;
  std::vector<int> m_stateStack;
  std::unique_ptr<GrammarRegistry> m_grammarRegistry;
  // The opened volume's "close", registered for its state.
  std::shared_ptr<GrammarGroup> m_closeRule;
};

}  // namespace VoiceCmd
