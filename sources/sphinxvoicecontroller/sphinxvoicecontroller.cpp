#include "sphinxvoicecontroller/sphinxvoicecontroller.h"

#include <sstream>

#include <boost/circular_buffer.hpp>
#include <pocketsphinx.h>
#include <sphinxbase/jsgf.h>

#include "configsettings/configmanager.h"
#include "platform/audiocapture.h"
#include "platform/thread.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "sphinxvoicecontroller/grammarrule.h"

#ifndef VX_SPHINX_MODELDIR
#define VX_SPHINX_MODELDIR "/usr/share/pocketsphinx/model"
#endif

namespace {

// Words of our commands that the installed dictionary lacks, one per line:
// the word, then its phones.
constexpr const char* kExtraWordsFile = "speech/voicecommands.dict";

std::string ReadResource(const std::string& path, bool* found) {
  const QX::FileHandle file = QX::FileSystem::OpenFile(path, QX::IFile::FILE_READ, QX::Location::Resources);
  *found = file.Valid();
  return *found ? file.ReadAll() : std::string();
}

}  // namespace

std::string SphinxVoiceController::DefaultModelFolder() { return VX_SPHINX_MODELDIR; }

SphinxVoiceController::SphinxVoiceController() {
  Initialise(ConfigManager::GetVariable<std::string>("speechModelFolder"), nullptr);
}

SphinxVoiceController::SphinxVoiceController(const std::string& modelFolder,
                                             std::unique_ptr<Platform::AudioCapture> capture) {
  Initialise(modelFolder, std::move(capture));
}

void SphinxVoiceController::Initialise(const std::string& modelFolder,
                                       std::unique_ptr<Platform::AudioCapture> capture) {
  m_stateNames = VoiceCmd::StateNames();
  m_lastWakeMs = GetTimeMs();
  const std::string folder = (modelFolder.empty() ? DefaultModelFolder() : modelFolder) + "/en-us/";
  const std::string hmm = folder + "en-us";
  const std::string dict = folder + "cmudict-en-us.dict";
  const std::string rate = std::to_string(kSampleRate);
  m_config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-input_endian",
                         "little", "-samprate", rate.c_str(), "-vad_threshold", "3.4", nullptr);
  if (!m_config) {
    LOG_WITH_POSITION(LOG_WARNING, "Failed to init sphinx.");
    return;
  }
  // Without a microphone there is nothing to recognise: the model (tens of
  // megabytes) is not loaded at all. No sound server is no fault of the
  // program: one line says so. A server whose device fails to open is.
  if (!capture && !Platform::AudioCaptureServerPresent()) {
    m_noDevice = true;
    LogMessage(LOG_INFO, "No audio capture device: voice commands are off.");
    return;
  }
  m_audioDevice = capture ? std::move(capture) : Platform::OpenDefaultAudioCapture(kSampleRate);
  if (!m_audioDevice) {
    LOG_WITH_POSITION(LOG_WARNING, "The audio capture device could not be opened: voice commands are off.");
    return;
  }
  m_decoder = ps_init(m_config);
  if (!m_decoder) {
    LOG_WITH_POSITION(LOG_WARNING, "Failed to init sphinx.");
    cmd_ln_free_r(m_config);
    m_config = nullptr;
    return;
  }
  if (!Prepare()) {
    LOG_WITH_POSITION(LOG_WARNING, "Failed to prepare all JSGF rules.");
    return;
  }
  m_isInitialised = true;
}

// The dictionary's extra words, the searches of states 0 and 1 from the
// grammar file, state 0 selected and an utterance open.
bool SphinxVoiceController::Prepare() {
  bool found = false;
  std::istringstream extra(ReadResource(kExtraWordsFile, &found));
  for (std::string line; std::getline(extra, line);) {
    std::istringstream fields(line);
    std::string word;
    std::string phones;
    if (!(fields >> word) || word[0] == '#') continue;
    std::getline(fields >> std::ws, phones);
    if (!ps_lookup_word(m_decoder, word.c_str()) && ps_add_word(m_decoder, word.c_str(), phones.c_str(), FALSE) < 0) {
      return false;
    }
  }
  const std::string text = ReadResource(m_grammarFilePath, &found);
  if (!found) {
    LogMessage(LOG_WARNING, "Missing grammar file: %s", m_grammarFilePath.c_str());
    return false;
  }
  jsgf_t* grammar = jsgf_parse_string(text.c_str(), nullptr);
  if (!grammar) return false;
  const float weight = static_cast<float>(cmd_ln_float_r(m_config, "-lw"));
  bool ok = true;
  for (int state : {VoiceCmd::DefaultCommands, VoiceCmd::MainMenuFilter}) {
    ok = ok && AddNewJsgfRule(m_grammarName, m_stateNames.at(state), grammar, ps_get_logmath(m_decoder), weight);
  }
  jsgf_grammar_free(grammar);
  if (!ok) return false;
  m_sampleBuffer.resize(kReadSamples);
  if (ps_set_search(m_decoder, m_stateNames.at(m_currentState).c_str()) < 0) return false;
  return StartUtterance();
}

SphinxVoiceController::~SphinxVoiceController() {
  m_audioDevice.reset();
  if (m_decoder) ps_free(m_decoder);
  if (m_config) cmd_ln_free_r(m_config);
}

bool SphinxVoiceController::StartUtterance() {
  m_utteranceOpen = ps_start_utt(m_decoder) >= 0;
  return m_utteranceOpen;
}

bool SphinxVoiceController::EndUtterance() {
  // A failed change may have left no utterance open; there is nothing to end.
  if (!m_utteranceOpen) return true;
  m_utteranceOpen = false;
  return ps_end_utt(m_decoder) >= 0;
}

void SphinxVoiceController::PopRecognizedPhrase(std::string& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(m_queueMutex);
  // Phrases that arrive after listening ended are not meant any more.
  if (!m_isListening) m_phraseQueue.clear();
  if (!m_phraseQueue.empty()) {
    out = std::move(m_phraseQueue.front());
    m_phraseQueue.pop_front();
  }
  if (m_stopRequested) return;
  const int64_t now = GetTimeMs();
  if (static_cast<uint64_t>(now - m_lastWakeMs) > m_wakeIntervalMs) {
    m_lastWakeMs = now;
    m_wakePending = true;
    m_wakeCondition.notify_all();
  }
}

void SphinxVoiceController::StartWorker() {
  if (m_worker.joinable() || !m_isInitialised) return;
  // Not joinable when refused (logged): no phrase is recognised then.
  m_worker = Platform::StartThread("vx-voice", [this] { WorkerLoop(); });
}

void SphinxVoiceController::StopWorker() {
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_stopRequested = true;
  }
  if (m_worker.joinable()) {
    LogMessage(LOG_INFO, "SphinxVoiceController. Waiting for worker to finish");
    m_wakeCondition.notify_all();
    m_worker.join();
    LogMessage(LOG_INFO, "SphinxVoiceController. Done, worker is deleted");
  }
}

bool SphinxVoiceController::ChangeDecoder(const char* caller, const std::function<bool()>& select) {
  const bool stopRequested = m_stopRequested;
  const bool workerRan = m_worker.joinable();
  if (workerRan) StopWorker();
  if (!EndUtterance()) {
    StopWorker();
    LOG_WITH_POSITION(LOG_WARNING, "@Sphinx.%s: Failed to end utterance!", caller);
    return false;
  }
  if (!select()) {
    StopWorker();
    LOG_WITH_POSITION(LOG_WARNING, "@Sphinx.%s: Failed to set search!", caller);
    StartUtterance();  // on the search still selected, so the next change finds one open
    return false;
  }
  if (!StartUtterance()) {
    StopWorker();
    LOG_WITH_POSITION(LOG_WARNING, "@Sphinx.%s: Failed to start utterance!", caller);
    return false;
  }
  if (workerRan) {
    m_stopRequested = stopRequested;
    StartWorker();
  }
  return true;
}

bool SphinxVoiceController::SwitchState(int state) {
  if (!m_isInitialised) {
    if (m_noDevice) return false;
    LOG_WITH_POSITION(LOG_WARNING, "@Sphinx.SwitchState: Sphinx had not been initialized!");
    return false;
  }
  const auto name = m_stateNames.find(state);
  if (name == m_stateNames.end()) {
    LOG_WITH_POSITION(LOG_WARNING, "@Sphinx.SwitchState: Unknown voice state %d!", state);
    return false;
  }
  return ChangeDecoder("SwitchState", [&] {
    if (ps_set_search(m_decoder, name->second.c_str()) < 0) return false;
    m_currentState = state;
    return true;
  });
}

bool SphinxVoiceController::SetGrammarRule(int /*state*/, std::shared_ptr<VoiceCmd::NamedGrammarRule> rule) {
  if (!rule || rule->IsEmpty()) {
    LOG_WITH_POSITION(LOG_WARNING, "@Sphinx.SetGrammarRule: Tried to set a empty grammar rule!");
    return false;
  }
  if (!m_isInitialised) {
    if (m_noDevice) return false;
    LOG_WITH_POSITION(LOG_WARNING, "@Sphinx.SetGrammarRule: Sphinx had not been initialized!");
    return false;
  }
  bool installed = false;
  const bool changed = ChangeDecoder("SetGrammarRule", [&] {
    const std::string text = rule->ToJsgfText(m_grammarName);
    if (jsgf_t* grammar = jsgf_parse_string(text.c_str(), nullptr)) {
      installed = AddNewJsgfRule(m_grammarName, rule->GetName(), grammar, ps_get_logmath(m_decoder),
                                 static_cast<float>(cmd_ln_float_r(m_config, "-lw")));
      jsgf_grammar_free(grammar);
    } else {
      LOG_WITH_POSITION(LOG_WARNING, "@Sphinx.SetGrammarRule: Failed to parse the grammar!");
    }
    // The replaced search may have been the selected one: select the
    // current state's search again by name.
    return ps_set_search(m_decoder, m_stateNames.at(m_currentState).c_str()) >= 0;
  });
  // The old search of that name stays when the new grammar was refused: the
  // caller learns that its rule is not in use.
  return changed && installed;
}

bool SphinxVoiceController::AddNewJsgfRule(const std::string& grammarName, const std::string& ruleName,
                                           jsgf_s* grammar, logmath_s* logMath, float languageWeight) {
  const std::string path = grammarName + "." + ruleName;
  jsgf_rule_t* rule = jsgf_get_rule(grammar, path.c_str());
  fsg_model_t* fsg = rule ? jsgf_build_fsg(grammar, rule, logMath, languageWeight) : nullptr;
  const int result = fsg ? ps_set_fsg(m_decoder, ruleName.c_str(), fsg) : -1;
  if (fsg) fsg_model_free(fsg);
  if (result < 0) {
    LOG_WITH_POSITION(LOG_WARNING, "@Sphinx.AddNewJsgfRule: Failed to set fsg!");
    return false;
  }
  return true;
}

void SphinxVoiceController::WorkerLoop() {
  boost::circular_buffer<int16_t> preRoll(kPreRollSamples);
  std::vector<int16_t> utterance;
  int decodeCount = 0;
  bool heardSpeech = false;  // the detector reported speech since the last decode
  // Listening ended: what was gathered is dropped, and the detector starts
  // afresh with the next utterance.
  const auto forget = [&] {
    if (!utterance.empty()) {
      EndUtterance();
      StartUtterance();
    }
    utterance.clear();
    decodeCount = 0;
    heardSpeech = false;
  };
  while (!m_stopRequested) {
    {
      std::unique_lock<std::mutex> lock(m_queueMutex);
      m_wakeCondition.wait(lock, [this] { return m_wakePending || m_stopRequested; });
      if (m_stopRequested) return;
      m_wakePending = false;
    }
    std::lock_guard<std::mutex> audio(m_audioMutex);
    const long n = m_audioDevice->Read(m_sampleBuffer.data(), m_sampleBuffer.size());
    if (n < 0) {
      LOG_WITH_POSITION(LOG_WARNING, "Failed to read audio.\n");
      m_stopRequested = true;
      return;
    }
    const int16_t* chunk = m_sampleBuffer.data();
    preRoll.insert(preRoll.end(), chunk, chunk + n);
    if (!m_isListening) {
      forget();
      continue;
    }
    if (decodeCount == 0 && utterance.empty()) {
      utterance.assign(preRoll.begin(), preRoll.end());
    } else {
      utterance.insert(utterance.end(), chunk, chunk + n);
    }
    ps_process_raw(m_decoder, chunk, static_cast<size_t>(n), TRUE, FALSE);
    const bool inSpeech = ps_get_in_speech(m_decoder) == 1;
    heardSpeech = heardSpeech || inSpeech;
    if (!inSpeech && !heardSpeech) {
      // Silence so far: a second of lead-in is all a decode could use.
      if (utterance.size() > kPreRollSamples) {
        utterance.erase(utterance.begin(), utterance.end() - static_cast<std::ptrdiff_t>(kPreRollSamples));
      }
    } else if (!inSpeech) {
      // Speech has ended: decode all of it in one pass. Only here is the
      // utterance restarted, since a restart also resets the detector,
      // which needs a tenth of a second of speech before it reports any.
      EndUtterance();
      StartUtterance();
      ps_process_raw(m_decoder, utterance.data(), utterance.size(), FALSE, TRUE);
      EndUtterance();
      int32 score = 0;
      const char* hypothesis = ps_get_hyp(m_decoder, &score);
      const std::string text = hypothesis ? hypothesis : "";
      if (!text.empty()) {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        LogMessage(LOG_INFO, "\nSphinx(ON): %s, score %u\n", text.c_str(), static_cast<unsigned>(score));
        m_phraseQueue.push_back(text);
      }
      utterance.clear();
      heardSpeech = false;
      if (!StartUtterance()) {
        LOG_WITH_POSITION(LOG_WARNING, "Failed to start utterance.\n");
        m_stopRequested = true;
      }
      ++decodeCount;
    }
    if (!m_isListening) forget();
  }
}
