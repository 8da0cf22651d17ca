// ZIP archive reading: the directory of a 70,000-entry archive (goal: under
// 0.5 s), and unpacking a large deflated entry through QX::ZipReader against
// plain zlib raw inflate of the same stream into a ready buffer (goal: at
// least 90 % of its speed).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/zipformat.h"
#include "qxframework/qxfilesystem/zipreader.h"
#include "qxframework/qxfilesystem/zipwriter.h"

namespace {

std::string TempPath(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; the process id at the end keeps two runs at the
  // same time from sharing a file.
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "." + std::to_string(::getpid());
}

// A file removed when the program ends.
struct TemporaryFile {
  std::string path;
  ~TemporaryFile() { std::remove(path.c_str()); }
};

// A 70,000-entry archive on disk, removed at exit.
const std::string& ManyEntryArchive() {
  // Built on the first call only. The lambda's path initialises the struct in place, so no
  // temporary TemporaryFile is destroyed, which would delete the archive early.
  static const TemporaryFile file{[] {
    const std::string p = TempPath("voxenta-bench-70k.zip");
    QX::ZipWriter writer(QX::FileHandle(new QX::StdioFile(p, QX::IFile::FILE_WRITE), p));
    writer.AddDirectory("bricks/");
    for (int i = 0; i < 69999; ++i) {
      const std::string body = "brick " + std::to_string(i);
      // Odd entries are deflated (method 8) and even ones stored (0), so the directory holds both
      // kinds.
      writer.AddFile("bricks/" + std::to_string(i) + ".raw",
                     QX::FileHandle(new QX::MemoryFile(body.data(), body.size()), ""), i % 2 ? 8 : 0);
    }
    writer.Close();
    return p;
  }()};
  return file.path;
}

// 256 MiB of CT-like 16-bit samples: smooth structure plus noise.
std::string VolumeLikeData() {
  // 128 Mi samples of 2 bytes each, which make 512 slices of 512 x 512.
  const size_t samples = size_t{128} << 20;
  std::string data(samples * 2, '\0');
  // The fixed seed gives the same bytes, and so the same work, in each run.
  std::mt19937 rng(1);
  for (size_t i = 0; i < samples; ++i) {
    const double x = static_cast<double>(i % 512), y = static_cast<double>((i / 512) % 512);
    // The waves stay within 1000 +/- 800 and the noise adds 0 to 31, so values lie between 200 and
    // 1831 and cannot wrap in 16 bits.
    const auto value = static_cast<uint16_t>(1000 + 800 * std::sin(x / 40) * std::cos(y / 55) + (rng() & 31));
    // Low byte first, whatever the host's byte order.
    data[2 * i] = static_cast<char>(value & 0xFF);
    data[2 * i + 1] = static_cast<char>(value >> 8);
  }
  return data;
}

// The packed offset and size locate the bare deflate stream inside the archive, so that the zlib
// benchmarks can read it without the ZIP layer.
struct LargeEntry {
  std::string archive;  // one deflated entry "volume.raw"
  size_t size = 0;
  size_t packedOffset = 0, packedSize = 0;
};

const LargeEntry& LargeDeflatedEntry() {
  static const LargeEntry entry = [] {
    LargeEntry e;
    const std::string data = VolumeLikeData();
    e.size = data.size();
    auto* archive = new MemoryFileAppenable();
    QX::FileHandle handle(archive, "volume.zip");
    QX::ZipWriter writer(handle);
    writer.AddFile("volume.raw", QX::FileHandle(new QX::MemoryFile(data.data(), data.size()), ""), 8);
    writer.Close();
    // Copied out, because the handle ends with this lambda while the entry lives on.
    e.archive.assign(handle.GetPointerConst(), handle.GetSize());
    const auto* bytes = reinterpret_cast<const unsigned char*>(e.archive.data());
    // The only entry's local header starts at byte 0. Its name and extra-field lengths stand at 26
    // and 28, and the data follows both: a 30-byte header, the 10-byte name and no extra field
    // would give 40.
    e.packedOffset = QX::ZIPFileHeader::kSize + QX::zip::LoadU16(bytes + 26) + QX::zip::LoadU16(bytes + 28);
    // Relies on the writer filling in the packed size here; a ZIP with a trailing data descriptor
    // or ZIP64 sizes would keep it elsewhere.
    e.packedSize = QX::zip::LoadU32(bytes + 18);
    return e;
  }();
  return entry;
}

void BM_ReadDirectory70k(benchmark::State& state) {
  const std::string& path = ManyEntryArchive();
  for (auto _ : state) {
    // Opened anew in each round, as reading the directory is what is timed; the archive was
    // written before the loop.
    QX::ZipReader reader(QX::FileHandle(new QX::StdioFile(path, QX::IFile::FILE_READ), path));
    // The "bricks/" record is the 70,000th and is not expected in this count.
    if (reader.GetEntryCount() != 69999) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(reader.GetDirectory("bricks"));
  }
  state.counters["entries/s"] = benchmark::Counter(70000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadDirectory70k)->Unit(benchmark::kMillisecond);

void BM_OpenDeflatedEntry(benchmark::State& state) {
  const LargeEntry& entry = LargeDeflatedEntry();
  QX::ZipReader reader(QX::FileHandle(new QX::MemoryFile(entry.archive.data(), entry.archive.size()), "volume.zip"));
  for (auto _ : state) {
    QX::FileHandle file = reader.OpenFile("volume.raw");
    if (file.GetSize() != entry.size) state.SkipWithError("entry did not open");
    benchmark::DoNotOptimize(file.GetPointerConst());
  }
  // Counts unpacked bytes, as the zlib benchmarks do, so the three rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * entry.size));
}
BENCHMARK(BM_OpenDeflatedEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: one raw inflate of the same stream into a buffer allocated once.
void BM_RawZlibInflate(benchmark::State& state) {
  const LargeEntry& entry = LargeDeflatedEntry();
  std::vector<unsigned char> out(entry.size);
  for (auto _ : state) {
    z_stream z{};
    // Negative window bits select raw deflate, without zlib's header and checksum, which is how
    // ZIP stores it.
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entry.archive.data() + entry.packedOffset));
    z.avail_in = static_cast<uInt>(entry.packedSize);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // With Z_FINISH and room for the whole output, one call must reach the stream's end; any other
    // result means a wrong offset, size or stream.
    if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.total_out != entry.size) state.SkipWithError("inflate failed");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * entry.size));
}
BENCHMARK(BM_RawZlibInflate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same into a fresh buffer each time, as any caller that keeps the result must.
void BM_RawZlibInflateFreshBuffer(benchmark::State& state) {
  const LargeEntry& entry = LargeDeflatedEntry();
  for (auto _ : state) {
    // Plain new[] leaves the bytes unset, so the round pays for allocation and first writes but
    // not for zeroing, as std::make_unique would.
    std::unique_ptr<unsigned char[]> out(new unsigned char[entry.size]);
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entry.archive.data() + entry.packedOffset));
    z.avail_in = static_cast<uInt>(entry.packedSize);
    z.next_out = out.get();
    z.avail_out = static_cast<uInt>(entry.size);
    if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.total_out != entry.size) state.SkipWithError("inflate failed");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * entry.size));
}
BENCHMARK(BM_RawZlibInflateFreshBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
