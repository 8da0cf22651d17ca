// Reading a styled mmCIF file of 1,000,000 atoms (the fixed-column atom
// table of tests/oracles/cif_files.py) and 10,000 struct_conn rows into a
// Molecule, with the shipped HET dictionary connecting the residues. The
// file is written by tests/oracles/mmcif_fixture.py; the yardstick, run in
// the same program, is gemmi's read_structure of the same file
// (bench/pdbparse_peer.py). Goal: at most twice gemmi's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "benchsupport.h"
#include "molecules/mmcifmoleculeparser.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/zipreader.h"

namespace {

constexpr int kAtoms = 1000000;
constexpr int kConns = 10000;

std::string g_file;
// Stays 0 until a run parses the file to the end, and main starts the peer only when it is above
// 0.
double g_best = 0.0;  // ms

void BM_ParseMMCIF(benchmark::State& state) {
  // The library may enter this function more than once, for example with repetitions; a non-empty
  // g_file marks the archive as added and the fixture as requested, so neither is done twice.
  if (g_file.empty()) {
    const std::string home = vxbench::MakeHome();
    QX::FileSystem::AddArchive(std::make_shared<QX::ZipReader>(
        QX::FileHandle(new QX::StdioFile(VOXENTA_DATA_ARCHIVE, QX::IFile::FILE_READ))));
    g_file = home + "/big.cif";
    vxbench::Run(vxbench::Oracle("mmcif_fixture.py") + " big " + g_file + " " + std::to_string(kAtoms) + " " +
                 std::to_string(kConns));
  }
  double best = 1e30;
  size_t atoms = 0, residueBonds = 0, bonds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    MMCIFMoleculeParser parser;
    const Molecule* molecule = parser.Parse(g_file);
    const double ms = vxbench::Milliseconds(start);
    // Manual time is given in seconds: 1500 ms is passed as 1.5. Only the parser's construction
    // and Parse count; the tallying below stays out of the time.
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
    // Returning here leaves g_best unset, so no ratio is printed for a failed parse.
    if (!molecule) {
      state.SkipWithError("parse failed");
      return;
    }
    // Cleared in each iteration, so the counters describe one parse and not the sum of three.
    atoms = residueBonds = 0;
    for (const Chain& chain : molecule->chains) {
      atoms += chain.atoms.size();
      for (const Residue& residue : chain.residues) residueBonds += residue.bonds.size();
    }
    bonds = molecule->bonds.size();
  }
  // A parser that drops atoms would look fast, so the total over all chains must match the
  // fixture's.
  if (atoms != size_t(kAtoms)) state.SkipWithError("wrong atom count");
  state.counters["atoms"] = double(atoms);
  state.counters["residue_bonds"] = double(residueBonds);
  state.counters["bonds"] = double(bonds);
  g_best = best;
}
BENCHMARK(BM_ParseMMCIF)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void RunPeer() {
  const std::string output = vxbench::RunCommand(
      "/usr/bin/python3 " + (vxbench::SourceRoot() / "bench" / "pdbparse_peer.py").string() + " " + g_file +
      " 3 2>&1");
  // The 7 skips the label itself, and atof stops at the first character after the number: "gemmi:
  // 812.5 ms" gives 812.5. A missing label or unreadable number gives 0, which is treated as a
  // failure and prints the peer's whole output, stderr included.
  const size_t at = output.find("gemmi: ");
  const double peer = at == std::string::npos ? 0.0 : std::atof(output.c_str() + at + 7);
  if (peer <= 0.0) {
    std::printf("peer failed (python3-gemmi?):\n%s\n", output.c_str());
    return;
  }
  std::printf(
      "styled mmCIF file of %d atoms and %d struct_conn rows, best of 3: ours %.0f ms, gemmi %.0f ms, "
      "ours / gemmi = %.2f\n",
      kAtoms, kConns, g_best, peer, g_best / peer);
}

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  // Checked first, so a missing Python module ends the program before the fixture is written and
  // parsed.
  if (!vxbench::HaveYardsticks(
          {{Y::kPythonModule, "gemmi", "python3-gemmi"}, {Y::kPythonModule, "Bio", "python3-biopython"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_best > 0.0) RunPeer();
  return 0;
}
