// The presentation library's two hot paths against their yardsticks, in the
// same run:
// - the preview of a presentation embedding 300 MB of narrations (six of
//   50 MB), which steps over the embedded files, against a plain read of the
//   file's last MiB (goal: within 3 times);
// - the main menu's listing of 200 presentations with their previews (a
//   reload, then every file's preview), against reading the 200 preview
//   sections' bytes alone, each file opened, sought and read (goal: within
//   1.5 times).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "datalibraries/presentationlibrary.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1 << 20;
constexpr int kListed = 200;

fs::path Folder() {
  return QX::Location::GetFolder(QX::Location::ProgramData) / PresentationLibrary::kFolder;
}

// Where a file's preview section lies: its bytes after the 8-byte size.
struct Section {
  fs::path path;
  long offset = 0;
  size_t size = 0;
};

// Writes a version-3 presentation in the file layout: header, no tags, a
// side x side RGB preview, the narrations' recordings of recordingBytes each
// (filled in MiB chunks), no modules, no order.
Section WritePresentation(const fs::path& path, int side, int narrations, uint64_t recordingBytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  const auto put = [&](const void* data, size_t size) { std::fwrite(data, 1, size, file); };
  const auto putInt = [&](int32_t value) { put(&value, 4); };
  const auto putText = [&](const std::string& text) {
    putInt(static_cast<int32_t>(text.size()));
    put(text.data(), text.size());
  };
  const uint16_t version = 3;
  const uint32_t build = 0;
  put(&version, 2);
  put(&build, 4);
  for (const char* text : {"Tour", "Ann", "2026-12-17T10:00:00Z", "A presentation"}) putText(text);
  putInt(0);  // tags
  QX::FileHandle preview(new MemoryFileAppenable());
  QX::Serialise(preview, Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(side, side, 1)));
  const uint64_t previewSize = preview.GetSize();
  put(&previewSize, 8);
  Section section{path, std::ftell(file), static_cast<size_t>(previewSize)};
  put(preview.GetPointerConst(), previewSize);
  putInt(0);  // projects
  putInt(0);  // supplementary files
  putInt(narrations);
  std::vector<char> chunk(std::min<uint64_t>(kMiB, recordingBytes), 'r');
  for (int n = 0; n < narrations; ++n) {
    putText("Narration " + std::to_string(n));
    putInt(60);
    put(&recordingBytes, 8);
    for (uint64_t written = 0; written < recordingBytes; written += chunk.size())
      put(chunk.data(), std::min<uint64_t>(chunk.size(), recordingBytes - written));
    const uint64_t noThumbnail = 0;
    put(&noThumbnail, 8);
  }
  putInt(0);  // learning modules
  putInt(0);  // order
  std::fclose(file);
  return section;
}

PresentationLibrary& Library() {
  static PresentationLibrary* library = [] {
    vxbench::MakeHome();
    fs::create_directories(Folder());
    return new PresentationLibrary();
  }();
  return *library;
}

const fs::path& BigPresentation() {
  static const fs::path path = [] {
    Library();
    const fs::path big = Folder().parent_path() / "big" / "Big.vxp";
    fs::create_directories(big.parent_path());
    WritePresentation(big, 256, 6, 50ull << 20);
    return big;
  }();
  return path;
}

// 200 presentations with a 135 x 135 preview and two 64 KiB narrations.
const std::vector<Section>& Listed() {
  static const std::vector<Section> sections = [] {
    Library();
    std::vector<Section> made;
    for (int i = 0; i < kListed; ++i)
      made.push_back(WritePresentation(Folder() / ("Talk" + std::to_string(i) + ".vxp"), 135, 2, 64 << 10));
    return made;
  }();
  return sections;
}

void BM_GetThumbnailImageOf300MB(benchmark::State& state) {
  PresentationLibrary& library = Library();
  const std::string path = BigPresentation().string();
  // The big file lies beside the folder; the library reads files of its folder only.
  const fs::path link = Folder() / "Big.vxp";
  std::error_code error;
  fs::remove(link, error);
  fs::create_hard_link(BigPresentation(), link, error);
  for (auto _ : state) {
    Raster image = library.GetThumbnailImage(link.string());
    if (image.GetSize().x != 256) state.SkipWithError("no preview");
    benchmark::DoNotOptimize(image);
  }
  fs::remove(link, error);
}
BENCHMARK(BM_GetThumbnailImageOf300MB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// Yardstick: the file's last MiB read with stdio.
void BM_ReadLastMiB(benchmark::State& state) {
  const fs::path& path = BigPresentation();
  std::vector<char> buffer(kMiB);
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "rb");
    std::fseek(file, -static_cast<long>(kMiB), SEEK_END);
    if (std::fread(buffer.data(), 1, kMiB, file) != kMiB) state.SkipWithError("short read");
    std::fclose(file);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_ReadLastMiB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_MainMenuListingOf200(benchmark::State& state) {
  PresentationLibrary& library = Library();
  Listed();
  for (auto _ : state) {
    library.ReloadLibrary();
    size_t shown = 0;
    for (const std::string& path : library.GetFiles()) shown += library.GetThumbnailImage(path).Valid();
    if (shown != kListed) state.SkipWithError("a preview is missing");
  }
}
BENCHMARK(BM_MainMenuListingOf200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Yardstick: each file opened, sought to its preview and the preview's bytes read.
void BM_ReadThe200PreviewSections(benchmark::State& state) {
  const std::vector<Section>& sections = Listed();
  std::vector<char> buffer(sections.front().size);
  for (auto _ : state) {
    for (const Section& section : sections) {
      FILE* file = std::fopen(section.path.c_str(), "rb");
      std::fseek(file, section.offset, SEEK_SET);
      if (std::fread(buffer.data(), 1, section.size, file) != section.size) state.SkipWithError("short read");
      std::fclose(file);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_ReadThe200PreviewSections)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
