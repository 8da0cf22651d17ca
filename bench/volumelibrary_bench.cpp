// Saving one changed entry of a volume library of 1,000 projects, each with
// a 30 KiB thumbnail (about 31 MB of index), against the yardstick: one
// JsonCpp styled write plus one parse of the same document, in the same run.
// The goal: the save within 1.3 times the yardstick.
#include <json/json.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "benchsupport.h"
#include "datalibraries/volumelibrary.h"

namespace {

constexpr int kEntries = 1000;
constexpr size_t kThumbnailBytes = 30 * 1024;

std::string Thumbnail(std::mt19937& random) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(kThumbnailBytes, 'A');
  for (char& c : text) c = alphabet[random() % 64];
  return text;
}

// The library in a private home, filled and saved once.
VolumeLibrary& Library() {
  static VolumeLibrary* library = [] {
    vxbench::MakeHome();
    auto* made = new VolumeLibrary();
    made->ReloadLibrary();
    std::mt19937 random(7);
    for (int i = 0; i < kEntries; ++i) {
      VolumeLibrary::LibraryEntry entry;
      entry.name = "project" + std::to_string(i);
      entry.path = "/data/projects/" + entry.name + "/" + entry.name + ".vxg";
      entry.displayPath = "Scans\\Mice";
      entry.thumbnail = Thumbnail(random);
      entry.creationDate = "2024-03-05_09-07-03";
      entry.dataType = "16-Bit";
      made->PutEntry(entry, "hash" + std::to_string(i), false);
    }
    made->SaveLibrary();
    made->ReloadLibrary();
    return made;
  }();
  return *library;
}

void BM_PutEntryWithSave(benchmark::State& state) {
  VolumeLibrary& library = Library();
  VolumeLibrary::LibraryEntry entry = library.GetEntry("project500");
  int change = 0;
  for (auto _ : state) {
    entry.notes = "change " + std::to_string(++change);
    library.PutEntry(entry, "", true);
  }
  if (library.GetEntry("project500").notes != entry.notes) state.SkipWithError("the entry was not kept");
}
BENCHMARK(BM_PutEntryWithSave)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The yardstick: the index as JsonCpp styles it and parses it back.
void BM_StyledWriteAndParse(benchmark::State& state) {
  Json::Value document;
  {
    std::string text;
    std::ifstream file(Library().GetFilePath(), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(file), {});
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &document, nullptr)) {
      state.SkipWithError("the index does not parse");
      return;
    }
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : state) {
    const std::string text = Json::StyledWriter().write(document);
    Json::Value parsed;
    reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr);
    benchmark::DoNotOptimize(parsed);
    state.counters["MB"] = double(text.size()) / 1e6;
  }
}
BENCHMARK(BM_StyledWriteAndParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
