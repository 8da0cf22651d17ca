// Speed of a project's molecules on a 1,000,000-atom molecule (100,000
// residues of 10 atoms, 10 bonds per residue, 1,000 stated bonds) embedded in
// a project:
//   InjectDB: PDBManager::InjectDB (record read, one handle per atom, the
//             handles in the object scene), against reading the same
//             embedded record alone (DBAccessor::GetMolecule), same run;
//   Update:   one rebuild into a cleared renderer, against adding and
//             committing as many sphere vertices to the renderer directly.
// Goals: InjectDB within 3x of the read and under 2 s; Update within 3x of
// the direct vertices. Best times, ratios and the load average are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "molecules/molecule.h"
#include "molecules/moleculerecord.h"
#include "molecules/pdbmanager.h"
#include "qxframework/qxfilesystem/location.h"
#include "projectfileio/projectio.h"
#include "taskmanager/taskmanager.h"

namespace {

// Split evenly over four chains, so it should stay divisible by 4: 25,000 residues and 250,000
// atoms per chain.
constexpr int kResidues = 100000;
constexpr int kAtomsPerResidue = 10;

// Builds the molecule in memory as a regular grid: residues run along x, the atoms of a residue
// along y and the chains along z. Atom 3 of residue index 100 in the third chain lies at (10, 0.6,
// 6).
Molecule BenchMolecule() {
  Molecule molecule;
  molecule.name = "BENCH";
  for (int c = 0; c < 4; ++c) {
    Chain& chain = molecule.chains.emplace_back();
    chain.id = {char('A' + c), ' '};
    for (int r = 0; r < kResidues / 4; ++r) {
      Residue& residue = chain.residues.emplace_back();
      residue.name = {'A', 'L', 'A', '\0'};
      residue.sequence = r + 1;
      for (int a = 0; a < kAtomsPerResidue; ++a) {
        Atom atom;
        atom.name = {' ', 'C', char('A' + a), ' '};
        atom.residueName = {'A', 'L', 'A', ' '};
        // Taken before the atom is added, so serials run from 1 to 250,000 and start again in
        // every chain.
        atom.serial = static_cast<int64_t>(chain.atoms.size()) + 1;
        atom.residueSequence = residue.sequence;
        atom.position = glm::vec3(r * 0.1f, a * 0.2f, c * 3.0f);
        atom.chainId = chain.id;
        atom.element.symbol = {'C', ' '};
        atom.element.red = atom.element.green = atom.element.blue = 35;
        atom.element.radius = 0.85f;
        // Each atom is entered twice, under its residue and in the chain's flat list. The bonds
        // below use both: those within a residue the first, those between chains the second.
        residue.atoms.push_back(atom);
        chain.atoms.push_back(atom);
      }
      // Links neighbours in a row, 0-1 up to 8-9, and stops one short because atom a + 1 has to
      // exist.
      for (int a = 0; a + 1 < kAtomsPerResidue; ++a) residue.bonds.emplace_back(residue.atoms[a], residue.atoms[a + 1]);
    }
  }
  // Index b * 10 is the first atom of residue b, as each residue has ten atoms. For b = 3 this
  // joins atom 30 of chain A to atom 30 of chain B, 3 units apart in z. The last index is 9990,
  // well inside a chain.
  for (int b = 0; b < 1000; ++b)
    molecule.bonds.emplace_back(molecule.chains[0].atoms[b * 10], molecule.chains[1].atoms[b * 10]);
  return molecule;
}

// The project and OpenGL session that the benchmarks share. Members are initialised in the order
// declared, so why has to stand before home, whose initialiser passes it to StartGLSession. If no
// session starts, core stays null, and the benchmarks test that before using anything else.
struct Fixture {
  std::string why;
  std::string home = vxbench::StartGLSession(why);
  std::unique_ptr<Core> core;
  ProjectIO::Project project;
  std::string key;

  Fixture() {
    if (home.empty()) return;
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    const std::filesystem::path root = std::filesystem::path(home) / "projects";
    std::filesystem::create_directories(root);
    project = ProjectIO::CreateProject(root, "Bench");
    project.Init(ProjectIO::UINT8, ProjectIO::SingleChannel, glm::ivec3(8), 1, 0);
    const std::string exp = project.GetCurrentExperiment();
    // The order matters: the record is cached under the name that SetPDB refers to, then embedded,
    // and only then is the cache file removed. Later loads therefore have to use the project's own
    // record.
    WriteCachedMolecule("BENCH", BenchMolecule());
    project.SetPDB(exp, "BENCH", glm::mat4(1.0f));
    project.EmbedPDBs(exp);
    std::filesystem::remove(QX::Location::GetFolder(QX::Location::ProgramData) / "BENCH.bin");
    // Has to match the place where the embedded record is stored, since BM_ReadEmbeddedRecord
    // looks it up by this key.
    key = exp + "::embeddedPDBs::BENCH";
  }
};

// Built on the first call, which each benchmark makes before its timed loop, and destroyed at
// program exit.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Best times in seconds. They start far too high so that the first measurement replaces them; a
// benchmark left out of the run keeps its 1e9.
double g_inject = 1e9, g_read = 1e9, g_update = 1e9, g_direct = 1e9;
size_t g_vertices = 0;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReadEmbeddedRecord(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.core) return state.SkipWithError(("no OpenGL session: " + f.why).c_str());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Molecule molecule = f.project.GetDBAccessor().GetMolecule(f.key, Molecule());
    // Read before the molecule goes out of scope, so freeing a million atoms is not counted.
    const double s = Seconds(start);
    benchmark::DoNotOptimize(molecule.chains.data());
    state.SetIterationTime(s);
    g_read = std::min(g_read, s);
  }
}
BENCHMARK(BM_ReadEmbeddedRecord)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_InjectDB(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.core) return state.SkipWithError(("no OpenGL session: " + f.why).c_str());
  for (auto _ : state) {
    // A fresh manager for each iteration, created outside the clock, so that each InjectDB starts
    // with nothing loaded.
    auto manager = std::make_unique<PDBManager>(f.core.get());
    const auto start = std::chrono::steady_clock::now();
    manager->InjectDB(f.project.GetDBAccessor());
    const double s = Seconds(start);
    state.SetIterationTime(s);
    g_inject = std::min(g_inject, s);
    if (!manager->HasPDBs()) state.SkipWithError("nothing loaded");
  }
}
BENCHMARK(BM_InjectDB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Exactly 1,000,000 atoms keep interaction on: every rebuild also places one
// handle per atom. The second variant has the setting off (drawing only).
void UpdateWith(benchmark::State& state, bool interaction, double& best) {
  Fixture& f = Shared();
  if (!f.core) return state.SkipWithError(("no OpenGL session: " + f.why).c_str());
  // The setting is global and outlasts this call, so each variant sets it for itself.
  ConfigManager::SetVariable("enablePDBInteraction", interaction);
  PDBManager manager(f.core.get());
  manager.InjectDB(f.project.GetDBAccessor());
  GeometryRenderer renderer(10);
  for (auto _ : state) {
    // Done outside the clock. Each Update then starts from an empty renderer, and the vertex count
    // below covers a single rebuild.
    renderer.Clear(false);
    const auto start = std::chrono::steady_clock::now();
    manager.Update(&renderer, nullptr);
    const double s = Seconds(start);
    state.SetIterationTime(s);
    best = std::min(best, s);
    g_vertices = renderer.GetVertices().size();
  }
}

double g_updateDrawOnly = 1e9;
void BM_Update(benchmark::State& state) { UpdateWith(state, true, g_update); }
void BM_UpdateInteractionOff(benchmark::State& state) { UpdateWith(state, false, g_updateDrawOnly); }
// The Update benchmarks are registered before BM_DirectSpheres because they supply the vertex
// count it draws.
BENCHMARK(BM_Update)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_UpdateInteractionOff)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DirectSpheres(benchmark::State& state) {
  GeometryRenderer renderer(10);
  // Falls back to 3,000,000 vertices when no Update benchmark has run, for example because a
  // filter left them out.
  const size_t count = g_vertices ? g_vertices : 3000000;
  for (auto _ : state) {
    renderer.Clear(false);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
      renderer.AddOpaqueVertex(glm::vec3(float(i) * 0.1f, 0.2f, 3.0f), 0.255f, glm::ivec3(35, 35, 35));
    }
    renderer.CommitSWCSpheres();
    const double s = Seconds(start);
    state.SetIterationTime(s);
    g_direct = std::min(g_direct, s);
  }
}
BENCHMARK(BM_DirectSpheres)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  const bool ok = vxbench::RunBenchmarks(argc, argv);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  // Times are kept in seconds and printed in milliseconds. An InjectDB of 1.5 s against a read of
  // 0.6 s prints 2.50x, within the goal.
  std::printf("InjectDB %.0f ms, record read %.0f ms: %.2fx (goal <= 3x and < 2000 ms)\n", g_inject * 1e3,
              g_read * 1e3, g_inject / g_read);
  std::printf("Update %.1f ms, %zu direct vertices %.1f ms: %.2fx (goal <= 3x)\n", g_update * 1e3, g_vertices,
              g_direct * 1e3, g_update / g_direct);
  std::printf("Update with interaction off %.1f ms: %.2fx of the direct vertices\n", g_updateDrawOnly * 1e3,
              g_updateDrawOnly / g_direct);
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  // Lets background tasks finish before main returns, as the shared fixture and its Core are
  // destroyed after that.
  TaskManager::GetInstance()->WaitUntilIdle();
  // The goals are only printed; the exit code follows the benchmark run alone.
  return ok ? 0 : 1;
}
