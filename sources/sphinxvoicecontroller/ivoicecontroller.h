// The speech recogniser as the voice command manager sees it: listening is
// switched on and off by push-to-talk, recognised phrases are fetched one per
// frame, and one grammar search per voice state is selected or replaced.
//
// Threads: every operation from the main thread; an implementation may
// recognise on a worker of its own.
#pragma once

#include <memory>
#include <string>

namespace VoiceCmd {
class NamedGrammarRule;
}

class IVoiceController {
 public:
  virtual ~IVoiceController() = default;
  // The oldest waiting phrase, or "" when none waits.
  virtual void PopRecognizedPhrase(std::string& out) = 0;
  virtual void StartListening() = 0;
  virtual void StopListening() = 0;
  virtual bool IsListening() = 0;
  virtual void StartWorker() = 0;
  virtual void StopWorker() = 0;
  virtual bool SwitchState(int state) = 0;
  virtual bool SetGrammarRule(int state, std::shared_ptr<VoiceCmd::NamedGrammarRule> rule) = 0;
};
