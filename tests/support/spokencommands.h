// Spoken commands for the recogniser tests: espeak-ng speaks them (American
// English, as the model), sox makes
// 16 kHz mono 16-bit WAV files with silence around the words, and
// pocketsphinx_continuous decodes the same files as the reference.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sphinxvoicecontroller/grammarrule.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"
#include "support/temphome.h"

namespace vxtest {

class SpokenCommands {
 public:
  // Made once per test program; null (with the reason in Error()) when a tool is missing.
  static const SpokenCommands* Get();
  static const std::string& Error();

  // The WAV file of the words: "show confocal", "hide confocal",
  // "annotation", "cut plane" or "close".
  std::string Wav(const std::string& words) const;
  // The dictionary the recogniser uses: the installed one and our extra words.
  const std::string& Dictionary() const { return m_dictionary; }
  // What pocketsphinx_continuous decodes from the file with the grammar text
  // and its public rule; one line per utterance.
  std::vector<std::string> Reference(const std::string& wav, const std::string& jsgfText,
                                     const std::string& rulePath) const;

 private:
  TempDir m_dir;
  std::string m_dictionary;
};

// The opened volume's rule: "annotation" or "room", captured.
std::shared_ptr<VoiceCmd::GrammarGroup> VolumeRoot();

// Gives the manager a recogniser that hears the WAV file (it must have none
// yet), holds push-to-talk while the file plays and runs the manager's
// frames, 10 ms apart, until `heard` answers true; false after 30 s more
// than the file lasts.
bool SpeakTo(VoiceCmd::VoiceCommandManager& manager, const std::string& wav, const std::function<bool()>& heard);

}  // namespace vxtest
