// Rebuilding the podium's row of 20 narration thumbnails (160 x 90 RGB8,
// as recordings capture them) against the yardstick: reading the same 20
// rasters from their embedded files, turning them and uploading them into
// fresh textures alone. Both end with glFinish, so the uploads are done.
// The goal: the rebuild within 1.5 times the yardstick. RebuildOverUpload
// reports the ratio of the two medians, measured alternately in one loop.
#include <benchmark/benchmark.h>

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "core/core.h"
#include "datalibraries/presentationlibrary.h"
#include "foundation/voxels/raster.h"
#include "presentations/presentationfile.h"
#include "presentations/presentationmanager.h"
#include "presentations/preview.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "qxframework/qxtexture/qxtexture.h"

namespace {

// Times a rebuild of the preview row against a bare upload of the same thumbnails. One Session,
// built on the first call of Shared and outside the timed loops, writes a presentation file, plays
// it and keeps its narrations and a preview. The benchmarks all work on that one object and skip
// themselves when its error text is set. Main runs them first and only then stops the playing and
// destroys the core.
constexpr int kNarrations = 20;

struct Session {
  Session() {
    home = vxbench::StartGLSession(error);
    // Leaving here keeps core null, which is what main tests before it tears anything down.
    if (home.empty()) return;
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    PresentationFile presentation;
    presentation.header.title = "Bench";
    for (int n = 0; n < kNarrations; ++n) {
      Raster thumbnail = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(160, 90, 1));
      for (int y = 0; y < 90; ++y) {
        unsigned char* row = thumbnail.GetScanLinePtr(y, 0);
        // A row is 160 pixels of 3 bytes, hence 480. The narration number shifts the pattern, so
        // neighbouring thumbnails differ: x = 100, y = 2, n = 5 gives 711, stored as 199.
        for (int x = 0; x < 480; ++x) row[x] = static_cast<unsigned char>((x * 7 + y * 3 + n) & 0xFF);
      }
      PresentationFile::Narration narration;
      narration.narrationName = "Narration " + std::to_string(n);
      QXSerialisation::WriteRaster(narration.narrationThumbnail, thumbnail);
      presentation.narrations.push_back(narration);
      presentation.presentationOrder.push_back(0);
    }
    const std::filesystem::path folder =
        QX::Location::GetFolder(QX::Location::ProgramData) / PresentationLibrary::kFolder;
    // Opening a file for writing does not create its folders, so they have to exist before the
    // fopen below.
    std::filesystem::create_directories(folder);
    QX::FileHandle out(new MemoryFileAppenable());
    SavePresentationFile(out, presentation);
    FILE* file = std::fopen((folder / "Bench.vxp").c_str(), "wb");
    if (file) {
      std::fwrite(out.GetPointerConst(), 1, out.GetSize(), file);
      std::fclose(file);
    }
    // The reload comes after fclose, which flushes the buffered bytes, so the library finds the
    // finished file.
    core->GetPresentationLibrary()->ReloadLibrary();
    if (!core->GetPresentationManager()->PlayPresentation("Bench")) error = "the presentation did not play";
    narrations = core->GetPresentationManager()->GetCurrentPresentation().narrations;
    preview.SetCore(core.get());
  }

  std::string home;
  std::string error;
  std::unique_ptr<Core> core;
  std::vector<PresentationFile::Narration> narrations;
  ScenePreview preview;
};

Session& Shared() {
  static Session session;
  return session;
}

// The yardstick: the 20 rasters read, turned and uploaded, nothing else.
void UploadAlone(Session& s) {
  std::vector<std::shared_ptr<QX::Texture>> textures;
  for (const PresentationFile::Narration& narration : s.narrations) {
    std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
    // Reading the raster from its embedded file and mirroring it are part of the timed work, not
    // only the upload.
    Preview::UploadRaster(narration.GetRaster().MirrorY(), *texture);
    textures.push_back(texture);
  }
  // The vector still holds the textures while the uploads finish; it lets go of them when the
  // function returns, which is also inside the timed loop.
  glFinish();
  benchmark::DoNotOptimize(textures);
}

void Rebuild(Session& s) {
  s.preview.Rebuild();
  glFinish();
}

void BM_UploadAlone(benchmark::State& state) {
  Session& s = Shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) UploadAlone(s);
}

void BM_RebuildRow(benchmark::State& state) {
  Session& s = Shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) Rebuild(s);
  // A row with thumbnails missing would be quicker to build, so the run counts as an error unless
  // the last rebuild gave 20 sizes.
  if (s.preview.GetSizes().size() != size_t(kNarrations)) state.SkipWithError("the row is not whole");
}

// Sorts its own copy, so the caller's samples keep their order. Needs at least one value; with an
// even count it takes the upper of the two middle ones, index 100 of 200.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_RebuildOverUpload(benchmark::State& state) {
  Session& s = Shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<double> alone, rebuild;
  // Taking both timings in each pass spreads a drift in clock speed or load over both sides, and
  // medians keep a few slow passes from moving the ratio.
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    UploadAlone(s);
    alone.push_back(vxbench::Milliseconds(start));
    start = std::chrono::steady_clock::now();
    Rebuild(s);
    rebuild.push_back(vxbench::Milliseconds(start));
  }
  state.counters["upload_ms"] = Median(alone);
  state.counters["rebuild_ms"] = Median(rebuild);
  state.counters["ratio"] = Median(rebuild) / Median(alone);
}

BENCHMARK(BM_UploadAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RebuildRow)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// The fixed count gives each median 200 samples, however long a pass takes.
BENCHMARK(BM_RebuildOverUpload)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  // The result is kept until after the teardown, so a failed run releases its objects too.
  const int code = vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
  // The session's GL objects go while the context is current.
  if (Shared().core) {
    Shared().core->GetPresentationManager()->StopPlaying();
    Shared().core.reset();
  }
  return code;
}
