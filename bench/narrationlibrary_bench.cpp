// The narration library's two hot paths against their yardsticks, in the same
// run:
// - the preview of a 500 MB narration, which skips the sized sections before
//   it, against a plain read of the file's last MiB (goal: within 3 times);
// - moving one entry among 10,000 (100 folders of 99 files), which rewrites
//   the whole index file, against JsonCpp's styled write of that index to a
//   file (goal: within 1.5 times).
#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "datalibraries/narrationlibrary.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kRecordingBytes = 500ull << 20;
constexpr size_t kMiB = 1 << 20;

NarrationLibrary& Library() {
  static NarrationLibrary* library = [] {
    vxbench::MakeHome();
    auto* made = new NarrationLibrary();
    const fs::path folder = NarrationLibrary::Folder();
    for (int f = 0; f < 100; ++f) {
      const fs::path sub = folder / ("folder" + std::to_string(f));
      fs::create_directories(sub);
      for (int i = 0; i < 99; ++i) std::ofstream(sub / ("talk" + std::to_string(i) + ".vxn"));
    }
    made->ReloadLibrary();
    return made;
  }();
  return *library;
}

// A narration with a 500 MB recording and a 256 x 256 RGBA preview, written once.
const std::string& BigNarration() {
  static const std::string entry = [] {
    NarrationLibrary& library = Library();
    const fs::path path = NarrationLibrary::Folder() / "Big.vxn";
    FILE* file = std::fopen(path.c_str(), "wb");
    const auto put = [&](const void* data, size_t size) { std::fwrite(data, 1, size, file); };
    const uint16_t version = 1;
    const uint32_t build = 1;
    const int32_t zero = 0;
    put(&version, 2);
    put(&build, 4);
    put(&zero, 4);
    put(&zero, 4);
    put(&zero, 4);
    put(&kRecordingBytes, 8);
    std::vector<char> chunk(kMiB, 'r');
    for (uint64_t written = 0; written < kRecordingBytes; written += kMiB) put(chunk.data(), kMiB);
    QX::FileHandle preview(new MemoryFileAppenable());
    QX::Serialise(preview, Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(256, 256, 1)));
    const uint64_t previewSize = preview.GetSize();
    put(&previewSize, 8);
    put(preview.GetPointerConst(), previewSize);
    std::fclose(file);
    library.ReloadLibrary();
    return std::string("narration/Big.vxn");
  }();
  return entry;
}

void BM_GetThumbnailImageOf500MB(benchmark::State& state) {
  NarrationLibrary& library = Library();
  const std::string& entry = BigNarration();
  for (auto _ : state) {
    Raster image = library.GetThumbnailImage(entry);
    if (image.GetSize().x != 256) state.SkipWithError("no preview");
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_GetThumbnailImageOf500MB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// Yardstick: the file's last MiB read with stdio.
void BM_ReadLastMiB(benchmark::State& state) {
  const fs::path path = NarrationLibrary::Folder().parent_path() / BigNarration();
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

void BM_UpdateIndexAmong10000(benchmark::State& state) {
  NarrationLibrary& library = Library();
  const fs::path entry = "narration/folder50/talk7.vxn";
  int at = library.GetIndexByPath(entry);
  for (auto _ : state) {
    // To the front of its folder and back to its end.
    const int to = at == 0 ? 98 : 0;
    if (!library.UpdateIndex(to, at, entry)) state.SkipWithError("not moved");
    at = to;
  }
  state.counters["entries"] = 10000;
}
BENCHMARK(BM_UpdateIndexAmong10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Yardstick: the same index styled by JsonCpp and written to a file.
void BM_JsonCppWriteOfTheIndex(benchmark::State& state) {
  Library();
  const fs::path index = NarrationLibrary::Folder().parent_path() / NarrationLibrary::kIndexFile;
  Json::Value document;
  {
    std::ifstream file(index, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(file), {});
    Json::Reader().parse(text, document, false);
  }
  const fs::path out = index.string() + ".yardstick";
  for (auto _ : state) {
    const std::string text = Json::StyledWriter().write(document);
    FILE* file = std::fopen(out.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    state.counters["MB"] = double(text.size()) / 1e6;
  }
}
BENCHMARK(BM_JsonCppWriteOfTheIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
