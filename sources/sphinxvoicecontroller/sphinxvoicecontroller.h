// Push-to-talk speech recognition over PocketSphinx. A worker thread reads the
// microphone, keeps the last second as a pre-roll, watches the decoder's
// voice-activity detection and, each time a chunk without speech arrives while
// listening, decodes everything gathered since the previous decision in one
// pass and queues the hypothesis for the main thread.
//
// One finite-state grammar search per voice state: the searches of states 0
// and 1 come from the grammar file "speech/voicecommands.gram" in the
// resources, state 2's from SetGrammarRule. The acoustic model and dictionary
// are read from the setting "speechModelFolder", or else from the model that
// the system's PocketSphinx installed; never relative to the working folder.
//
// Threads: every public operation from the main thread. The decoder is used by
// the worker while it runs and by the main thread only while no worker runs
// (SwitchState and SetGrammarRule stop and restart it around each change).
// The worker waits for its wake-ups on m_queueMutex, which StopWorker and
// PopRecognizedPhrase also take, so neither a wake-up nor a stop is lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sphinxvoicecontroller/ivoicecontroller.h"

struct ps_decoder_s;
struct cmd_ln_s;
struct jsgf_s;
struct logmath_s;

namespace Platform {
class AudioCapture;
}

class SphinxVoiceController : public IVoiceController {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr size_t kReadSamples = 4096;
  static constexpr size_t kPreRollSamples = 16000;

  // The model of the setting "speechModelFolder" (empty: the installed one)
  // and the system's capture device.
  SphinxVoiceController();
  // modelFolder holds "en-us/en-us" and "en-us/cmudict-en-us.dict"; capture
  // null: the system's capture device.
  SphinxVoiceController(const std::string& modelFolder, std::unique_ptr<Platform::AudioCapture> capture);
  // The owner calls StopWorker first.
  ~SphinxVoiceController() override;
  SphinxVoiceController(const SphinxVoiceController&) = delete;
  SphinxVoiceController& operator=(const SphinxVoiceController&) = delete;

  void PopRecognizedPhrase(std::string& out) override;
  void StartListening() override { m_isListening = true; }
  void StopListening() override { m_isListening = false; }
  bool IsListening() override { return m_isListening; }
  void StartWorker() override;
  void StopWorker() override;
  bool SwitchState(int state) override;
  bool SetGrammarRule(int state, std::shared_ptr<VoiceCmd::NamedGrammarRule> rule) override;

  bool AddNewJsgfRule(const std::string& grammarName, const std::string& ruleName, jsgf_s* grammar,
                      logmath_s* logMath, float languageWeight);

  bool IsInitialised() const { return m_isInitialised; }
  // The grammar name of every generated grammar and of the grammar file.
  const std::string& GetGrammarName() const { return m_grammarName; }
  // The installed model folder (what an empty "speechModelFolder" means).
  static std::string DefaultModelFolder();

 private:
  void Initialise(const std::string& modelFolder, std::unique_ptr<Platform::AudioCapture> capture);
  bool Prepare();
  // Stops a running worker, ends the utterance, lets select change and
  // select a search, opens an utterance and restarts the worker with its stop
  // request as it was. On a failure (logged for the caller) the worker stays
  // stopped.
  bool ChangeDecoder(const char* caller, const std::function<bool()>& select);
  bool StartUtterance();
  // Ends the open utterance; true when none was open.
  bool EndUtterance();
  void WorkerLoop();

  uint32_t m_wakeIntervalMs = 20;
  std::string m_grammarFilePath = "speech/voicecommands.gram";
  std::string m_grammarName = "voicecommands";
  std::atomic<bool> m_isListening{false};
  bool m_isInitialised = false;
  // No sound server to capture from: said once at start, then quiet.
  bool m_noDevice = false;
  ps_decoder_s* m_decoder = nullptr;
  cmd_ln_s* m_config = nullptr;
  std::unique_ptr<Platform::AudioCapture> m_audioDevice;
  std::vector<int16_t> m_sampleBuffer;
  std::map<int, std::string> m_stateNames;
  std::atomic<bool> m_stopRequested{false};
  std::thread m_worker;
  std::list<std::string> m_phraseQueue;  // guarded by m_queueMutex
  std::mutex m_queueMutex;
  std::mutex m_audioMutex;  // held by the worker for the read and decode of one pass
  std::condition_variable m_wakeCondition;  // waited on with m_queueMutex
  bool m_wakePending = false;               // guarded by m_queueMutex
  int64_t m_lastWakeMs = 0;                 // guarded by m_queueMutex
  int32_t m_currentState = 0;
  // Used by the worker while it runs, else by the main thread.
  bool m_utteranceOpen = false;
};
