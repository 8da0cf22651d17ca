// Voice commands: the spoken "show confocal" (state 1, the grammar file's
// rule) and "annotation" (state 2, a generated rule) decoded through the
// recogniser, from its construction (model and grammars loaded) to the phrase
// fetched, beside pocketsphinx_continuous decoding the same WAV file with the
// same grammar and model. The recogniser's file is handed over as fast as it
// reads, paced by fetches as the frame loop paces it: at most one read of up
// to 4096 samples per 20 ms wake-up, so a file of n samples costs at least
// n / 4096 * 20 ms here, where a microphone would have taken n / 16 ms to
// deliver it. The counter cpu_ms is the decoding work itself: the CPU time
// of this process (model load, the worker's reads and decodes) per
// recognition, and of the peer process per run. Run from the build folder.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../tests/support/wavcapture.h"
#include "benchsupport.h"
#include "qxframework/qxassert.h"
#include "sphinxvoicecontroller/grammarrule.h"
#include "sphinxvoicecontroller/sphinxvoicecontroller.h"

namespace {

struct Spoken {
  std::string words;
  int state;
  std::string wav;
  std::string grammar;  // the peer's grammar file
  std::string rule;     // and its rule
};

std::shared_ptr<VoiceCmd::NamedGrammarRule> VolumeRule() {
  auto root = std::make_shared<VoiceCmd::GrammarGroup>(VoiceCmd::GrammarGroup::Sequence, false);
  auto words = std::make_shared<VoiceCmd::GrammarGroup>(VoiceCmd::GrammarGroup::Alternatives, true);
  words->AddPhrase("annotation").AddPhrase("room");
  root->AddChild(words);
  return std::make_shared<VoiceCmd::NamedGrammarRule>("DenseVoxelViewer", root);
}

struct Fixture {
  std::string home = vxbench::MakeHome();
  std::string dictionary = home + "/all.dict";
  std::vector<Spoken> spoken;

  Fixture() {
    LoggingFunc = nullptr;
    const std::string model = SphinxVoiceController::DefaultModelFolder() + "/en-us/";
    const std::string data = (vxbench::SourceRoot() / "data/speech").string();
    vxbench::Run("cat " + model + "cmudict-en-us.dict " + data + "/voicecommands.dict | grep -v '^#' > " +
                 dictionary);
    const std::string volumeGrammar = home + "/volume.gram";
    vxbench::Run("cat > " + volumeGrammar + " <<'EOF'\n" + VolumeRule()->ToJsgfText("voicecommands") + "EOF");
    spoken = {{"show confocal", VoiceCmd::MainMenuFilter, home + "/show_confocal.wav", data + "/voicecommands.gram",
               "voicecommands.MainMenuFilter"},
              {"annotation", VoiceCmd::DenseVoxelViewer, home + "/annotation.wav", volumeGrammar,
               "voicecommands.DenseVoxelViewer"}};
    for (const Spoken& s : spoken) {
      vxbench::Run("espeak-ng -v en-us -w " + home + "/raw.wav '" + s.words + "' && sox " + home +
                   "/raw.wav -r 16000 -c 1 -b 16 -e signed " + s.wav + " pad 0.5 1.5");
    }
  }
};

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double ChildrenCpuMs() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

Fixture& Get() {
  static Fixture fixture;
  return fixture;
}

void BM_RecogniserDecode(benchmark::State& state) {
  const Spoken& s = Get().spoken[static_cast<size_t>(state.range(0))];
  state.SetLabel(s.words);
  const double cpuBefore = ProcessCpuMs();
  for (auto _ : state) {
    auto source = std::make_unique<vxtest::WavCapture>(s.wav, false);
    vxtest::WavCapture* capture = source.get();
    SphinxVoiceController controller("", std::move(source));
    controller.StartWorker();
    if (s.state == VoiceCmd::DenseVoxelViewer) controller.SetGrammarRule(s.state, VolumeRule());
    controller.SwitchState(s.state);
    controller.StartListening();
    capture->Start();
    std::string phrase;
    for (int i = 0; i < 20000 && phrase.empty(); ++i) {
      controller.PopRecognizedPhrase(phrase);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    controller.StopWorker();
    if (phrase != s.words) state.SkipWithError(("heard: " + phrase).c_str());
  }
  state.counters["cpu_ms"] = (ProcessCpuMs() - cpuBefore) / static_cast<double>(state.iterations());
}

void BM_PeerDecode(benchmark::State& state) {
  const Spoken& s = Get().spoken[static_cast<size_t>(state.range(0))];
  state.SetLabel(s.words);
  const std::string command = "pocketsphinx_continuous -infile " + s.wav + " -hmm " +
                              SphinxVoiceController::DefaultModelFolder() + "/en-us/en-us -dict " + Get().dictionary +
                              " -jsgf " + s.grammar + " -toprule " + s.rule +
                              " -samprate 16000 -vad_threshold 3.4 -input_endian little 2>/dev/null";
  const double cpuBefore = ChildrenCpuMs();
  for (auto _ : state) {
    const std::string heard = vxbench::Run(command);
    if (heard != s.words + "\n") state.SkipWithError(("heard: " + heard).c_str());
  }
  state.counters["cpu_ms"] = (ChildrenCpuMs() - cpuBefore) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_RecogniserDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PeerDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kProgram, "espeak-ng", "espeak-ng"},
                                {Y::kProgram, "sox", "sox"},
                                {Y::kProgram, "pocketsphinx_continuous", "pocketsphinx"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
