/*
 * Produces spoken test commands with external tools and plays them to the voice recogniser. The
 * recordings and a merged dictionary are made on first use in one temporary folder that later
 * calls share. Tests then either decode a recording with the reference program or feed it to a
 * command manager in real time, so both sides hear the same samples.
 */
#include "support/spokencommands.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "sphinxvoicecontroller/sphinxvoicecontroller.h"
#include "support/python.h"
#include "support/wavcapture.h"

namespace vxtest {

namespace {

std::string& ErrorText() {
  static std::string error;
  return error;
}

// "cut plane" becomes "cut_plane.wav"; Get and Wav both name files through here, so they agree.
std::string FileName(const std::string& words) {
  std::string name = words;
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name + ".wav";
}

}  // namespace

const std::string& SpokenCommands::Error() { return ErrorText(); }

// The static is initialised once, so a failure is kept as well: later calls return null again
// without rerunning the tools.
const SpokenCommands* SpokenCommands::Get() {
  // Kept to the program's end, which removes its folder.
  static const std::unique_ptr<SpokenCommands> made = []() -> std::unique_ptr<SpokenCommands> {
    auto commands = std::make_unique<SpokenCommands>();
    const std::string dir = commands->m_dir.Path();
    for (const char* words : {"show confocal", "hide confocal", "annotation", "cut plane", "close"}) {
      // One scratch file serves all phrases, each overwriting the last; only the resampled files
      // are kept.
      const std::string raw = dir + "/raw.wav";
      const ProcessResult spoken = RunProcess({"espeak-ng", "-v", "en-us", "-w", raw, words});
      // Half a second before the words, a second and a half after them: the
      // recogniser hears silence end the utterance.
      const ProcessResult resampled = RunProcess({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed",
                                                  dir + "/" + FileName(words), "pad", "0.5", "1.5"});
      if (spoken.exitCode != 0 || resampled.exitCode != 0) {
        ErrorText() = "espeak-ng or sox failed: " + spoken.output + resampled.output;
        return nullptr;
      }
    }
    const std::string model = SphinxVoiceController::DefaultModelFolder() + "/en-us/";
    commands->m_dictionary = dir + "/all.dict";
    WriteFile(commands->m_dictionary,
              ReadFile(model + "cmudict-en-us.dict") + ReadFile(std::string(VOXENTA_DATA_DIR) + "/speech/voicecommands.dict"));
    return commands;
  }();
  return made.get();
}

std::string SpokenCommands::Wav(const std::string& words) const { return m_dir.Path() + "/" + FileName(words); }

std::vector<std::string> SpokenCommands::Reference(const std::string& wav, const std::string& jsgfText,
                                                   const std::string& rulePath) const {
  // Each call overwrites this same grammar file, so calls must not overlap.
  const std::string grammar = m_dir.Path() + "/reference.gram";
  WriteFile(grammar, jsgfText);
  const std::string model = SphinxVoiceController::DefaultModelFolder() + "/en-us/en-us";
  // The shell is there to discard the decoder's stderr. Paths go in as positional parameters ($1
  // to $5, with the second "sh" as $0), so spaces in them do not split the arguments.
  const ProcessResult decoded =
      RunProcess({"sh", "-c",
                  "pocketsphinx_continuous -infile \"$1\" -hmm \"$2\" -dict \"$3\" -jsgf \"$4\" -toprule \"$5\" "
                  "-samprate 16000 -vad_threshold 3.4 -input_endian little 2>/dev/null",
                  "sh", wav, model, m_dictionary, grammar, rulePath});
  std::vector<std::string> lines;
  std::istringstream in(decoded.output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::shared_ptr<VoiceCmd::GrammarGroup> VolumeRoot() {
  auto root = std::make_shared<VoiceCmd::GrammarGroup>(VoiceCmd::GrammarGroup::Sequence, false);
  auto words = std::make_shared<VoiceCmd::GrammarGroup>(VoiceCmd::GrammarGroup::Alternatives, true);
  words->AddPhrase("annotation").AddPhrase("room");
  root->AddChild(words);
  return root;
}

bool SpeakTo(VoiceCmd::VoiceCommandManager& manager, const std::string& wav, const std::function<bool()>& heard) {
  using Clock = std::chrono::steady_clock;
  auto owned = std::make_unique<WavCapture>(wav);
  // Ownership moves into the recogniser and then the manager, so this plain pointer is good only
  // while the manager keeps that recogniser.
  WavCapture* capture = owned.get();
  auto recogniser = std::make_unique<SphinxVoiceController>("", std::move(owned));
  IVoiceController* made = recogniser.get();
  manager.InitVoiceController(std::move(recogniser));
  // If the manager holds some other controller, the capture may already be destroyed, so this
  // returns before touching it.
  if (manager.GetController() != made) return false;
  capture->Start();
  manager.OnPushToTalkPressed();
  // At 16 kHz, 16 samples last one millisecond: a file of 32000 samples gives 2000 ms, plus the 30
  // s allowance.
  const auto end = Clock::now() + std::chrono::milliseconds(capture->FileSamples() / 16) + std::chrono::seconds(30);
  auto last = Clock::now();
  bool done = false;
  while (!done && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto now = Clock::now();
    manager.Update(std::chrono::duration<float>(now - last).count());
    last = now;
    done = heard();
  }
  manager.OnPushToTalkReleased();
  manager.Update(0.01f);
  return done;
}

}  // namespace vxtest
