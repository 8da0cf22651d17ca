// Slide-show archives of the supplemental library against the standard tools
// in the same run: exporting a 1 GiB folder of 200 files (10 subfolders of 20)
// against "zip -0 -r" of the same tree, and importing the archive against
// "unzip" of it (goal: each within 1.5 times its yardstick). Entries are
// stored, so every one is a copy of each byte; the export also syncs its
// archive before it puts it in place, which zip does not.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "datalibraries/supplementallibrary.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 20;
constexpr size_t kFileBytes = (size_t{1} << 30) / (kFolders * kFilesPerFolder);

struct Fixture {
  SupplementalLibrary library;
  fs::path out;  // archives and unpacked trees
};

Fixture& Setup() {
  static Fixture* fixture = [] {
    const std::string home = vxbench::MakeHome();
    auto* made = new Fixture();
    made->out = fs::path(home) / "out";
    fs::create_directories(made->out);
    const fs::path deck = SupplementalLibrary::Folder() / "deck";
    std::mt19937_64 rng(7);
    std::vector<uint64_t> words(kFileBytes / 8 + 1);
    for (int f = 0; f < kFolders; ++f) {
      const fs::path sub = deck / ("part" + std::to_string(f));
      fs::create_directories(sub);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        for (uint64_t& word : words) word = rng();
        FILE* file = std::fopen((sub / ("slide" + std::to_string(i) + ".png")).c_str(), "wb");
        std::fwrite(words.data(), 1, kFileBytes, file);
        std::fclose(file);
      }
    }
    made->library.ReloadLibrary();
    // The archive the imports read, and the yardsticks' copy of it.
    made->library.ExportSlideShow("supplemental/deck", made->out / "Deck");
    return made;
  }();
  return *fixture;
}

void Remove(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void BM_ExportSlideShow(benchmark::State& state) {
  Fixture& f = Setup();
  for (auto _ : state) {
    if (!f.library.ExportSlideShow("supplemental/deck", f.out / "Export")) state.SkipWithError("export failed");
    state.PauseTiming();
    Remove(f.out / "Export.vxSlides");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes) * kFolders * kFilesPerFolder);
}

void BM_ZipStoredYardstick(benchmark::State& state) {
  Fixture& f = Setup();
  const std::string command = "cd '" + SupplementalLibrary::Folder().string() + "/deck' && zip -0 -r -q '" +
                              (f.out / "yardstick.zip").string() + "' .";
  for (auto _ : state) {
    vxbench::Run(command);
    state.PauseTiming();
    Remove(f.out / "yardstick.zip");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes) * kFolders * kFilesPerFolder);
}

void BM_ImportSlideShow(benchmark::State& state) {
  Fixture& f = Setup();
  for (auto _ : state) {
    const std::vector<fs::path> entries = f.library.ImportSlideShow(f.out / "Deck.vxSlides");
    state.PauseTiming();
    if (entries.empty()) state.SkipWithError("import failed");
    else f.library.RemoveFile(entries.front());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes) * kFolders * kFilesPerFolder);
}

void BM_UnzipYardstick(benchmark::State& state) {
  Fixture& f = Setup();
  const std::string command =
      "unzip -q '" + (f.out / "Deck.vxSlides").string() + "' -d '" + (f.out / "unzipped").string() + "'";
  for (auto _ : state) {
    vxbench::Run(command);
    state.PauseTiming();
    Remove(f.out / "unzipped");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes) * kFolders * kFilesPerFolder);
}

BENCHMARK(BM_ExportSlideShow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ZipStoredYardstick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ImportSlideShow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_UnzipYardstick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kProgram, "zip", "zip"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
