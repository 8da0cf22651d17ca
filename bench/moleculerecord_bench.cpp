// Speed of the molecule record on a 1,000,000-atom molecule (100,000
// residues of 10 atoms and 1,000 stated bonds; every atom is stored twice,
// in its chain and in its residue: about 127 MB):
//   Write: QX::Serialise into a new file through the disk stream, against a
//          plain sequential write of as many bytes (1 MiB fwrite calls);
//   Read:  QX::Deserialise from that file, against a plain sequential read
//          of it into one buffer.
// Goal: each at least 0.5x the speed of its plain counterpart, both in the
// same run. The best times, the ratios and the load average are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "molecules/molecule.h"
#include "molecules/moleculerecord.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace {

// A single fixture, built on first use, serves all four timings: its constructor fills the
// molecule and writes the record file once, so the byte count is known and the file exists before
// a timed loop begins. Timed runs each body, reports every pass to the library and leaves the
// fastest, in milliseconds, in one of four globals. main turns these into speeds and ratios, and
// prints a comparison only where both halves of a pair have run.
constexpr int kResidues = 100000;
constexpr int kAtomsPerResidue = 10;

struct Fixture {
  Molecule molecule;
  // Must stay above the two paths: members are initialised in declaration order, and both
  // initialisers call folder.Path().
  vxbench::ScratchFolder folder;
  std::string record = (folder.Path() / "record.bin").string();
  std::string plain = (folder.Path() / "plain.bin").string();
  size_t bytes = 0;

  Fixture() {
    molecule.name = "BENCH";
    for (int c = 0; c < 4; ++c) {
      Chain& chain = molecule.chains.emplace_back();
      chain.id = {char('A' + c), ' '};
      // 100,000 / 4 gives 25,000 residues, so 250,000 atoms, in each chain. A residue count not
      // divisible by 4 would lose its remainder here.
      for (int r = 0; r < kResidues / 4; ++r) {
        Residue& residue = chain.residues.emplace_back();
        residue.name = {'A', 'L', 'A', '\0'};
        residue.sequence = r + 1;
        for (int a = 0; a < kAtomsPerResidue; ++a) {
          Atom atom;
          atom.name = {' ', 'C', char('A' + a), ' '};
          atom.residueName = {'A', 'L', 'A', ' '};
          // Taken before the push, so serials start at 1 in every chain: the first atom of the
          // second residue gets 10 + 1 = 11.
          atom.serial = static_cast<int64_t>(chain.atoms.size()) + 1;
          atom.residueSequence = residue.sequence;
          atom.position = glm::vec3(r * 0.1f, a * 0.2f, c * 3.0f);
          atom.chainId = chain.id;
          atom.element.symbol = {'C', ' '};
          atom.element.red = atom.element.green = atom.element.blue = 35;
          atom.element.radius = 0.85f;
          residue.atoms.push_back(atom);
          chain.atoms.push_back(atom);
        }
      }
    }
    // Index b * 10 is the first atom of residue b. The last bond reads atom 9,990, so chains 0 and
    // 1 need at least 9,991 atoms each.
    for (int b = 0; b < 1000; ++b)
      molecule.bonds.emplace_back(molecule.chains[0].atoms[b * 10], molecule.chains[1].atoms[b * 10]);
    WriteRecord();
    bytes = std::filesystem::file_size(record);
  }

  void WriteRecord() {
    // The handle lives only for this call, so a timed write includes opening the file and
    // destroying the handle.
    QX::FileHandle file(new QX::StdioFile(record, QX::IFile::FILE_WRITE), record);
    QX::Serialise(file, molecule);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Zero means that the benchmark has not run, which main tests before dividing.
double g_write = 0.0, g_plainWrite = 0.0, g_read = 0.0, g_plainRead = 0.0;

template <typename Body>
void Timed(benchmark::State& state, double& best, Body body) {
  // Larger than any real time, so the first pass always replaces it.
  best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The library expects seconds: 250 ms is passed as 0.25. UseManualTime makes it report this
    // value.
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Shared().bytes));
}

void BM_WriteRecord(benchmark::State& state) {
  Fixture& f = Shared();
  Timed(state, g_write, [&] { f.WriteRecord(); });
}
BENCHMARK(BM_WriteRecord)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainWrite(benchmark::State& state) {
  Fixture& f = Shared();
  const std::vector<char> chunk(1 << 20, 'x');
  Timed(state, g_plainWrite, [&] {
    FILE* out = std::fopen(f.plain.c_str(), "wb");
    if (!out) std::abort();
    // The last call writes only what is left: 2.5 MiB would go out as 1, 1 and 0.5 MiB.
    for (size_t done = 0; done < f.bytes; done += chunk.size())
      std::fwrite(chunk.data(), 1, std::min(chunk.size(), f.bytes - done), out);
    std::fclose(out);
  });
}
BENCHMARK(BM_PlainWrite)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReadRecord(benchmark::State& state) {
  Fixture& f = Shared();
  Timed(state, g_read, [&] {
    QX::FileHandle file(new QX::StdioFile(f.record, QX::IFile::FILE_READ), f.record);
    // Local to the body, so each pass fills an empty molecule, and freeing it counts towards the
    // time.
    Molecule molecule;
    QX::Deserialise(file, molecule);
    benchmark::DoNotOptimize(molecule.chains.data());
  });
}
BENCHMARK(BM_ReadRecord)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainRead(benchmark::State& state) {
  Fixture& f = Shared();
  Timed(state, g_plainRead, [&] {
    std::vector<char> buffer(f.bytes);
    FILE* in = std::fopen(f.record.c_str(), "rb");
    // A short read aborts, as its time would not stand for the whole file.
    if (!in || std::fread(buffer.data(), 1, buffer.size(), in) != buffer.size()) std::abort();
    std::fclose(in);
    benchmark::DoNotOptimize(buffer.data());
  });
}
BENCHMARK(BM_PlainRead)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  // Builds the fixture here if a filter let none of the benchmarks run.
  const double mb = Shared().bytes / 1e6;
  // Speed ratio is plain time over record time: 100 ms plain against 200 ms for the record gives
  // 0.50.
  if (g_write > 0.0 && g_plainWrite > 0.0)
    std::printf("write: %.0f MB record %.0f ms (%.0f MB/s), plain %.0f ms (%.0f MB/s), speed ratio %.2f (goal >= 0.5)\n",
                mb, g_write, mb / g_write * 1e3, g_plainWrite, mb / g_plainWrite * 1e3, g_plainWrite / g_write);
  if (g_read > 0.0 && g_plainRead > 0.0)
    std::printf("read: %.0f MB record %.0f ms (%.0f MB/s), plain %.0f ms (%.0f MB/s), speed ratio %.2f (goal >= 0.5)\n",
                mb, g_read, mb / g_read * 1e3, g_plainRead, mb / g_plainRead * 1e3, g_plainRead / g_read);
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
