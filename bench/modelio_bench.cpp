// Model files in and meshes out, against their peers in the same run:
// - a 1 M-triangle OBJ (two 500 x 500 grids, written by Python) and the same
//   model as GLB (by `assimp export`), imported, against `assimp info` on
//   the same files (a whole run of the tool: it reads, checks and prints);
// - a STEP sphere of radius 10000 (by DRAW), imported, against DRAW reading
//   and meshing it with the same deflections (timed inside DRAW);
// - the OBJ export of the 1 M-triangle mesh, against numpy.savetxt writing
//   the same vertex and face lines.
#include <benchmark/benchmark.h>
#include <leveldb/options.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "benchsupport.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/surfacemesh.h"
#include "projectfileio/dbaccessor.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  vxbench::ScratchFolder folder;
  ProjectIO::DBAccessor db;
  std::string obj, glb, step;
};

Fixture& Files() {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    const fs::path dir = f->folder.Path();
    f->obj = (dir / "grid.obj").string();
    f->glb = (dir / "grid.glb").string();
    f->step = (dir / "sphere.step").string();
    vxbench::Run(vxbench::Oracle("modelfiles.py") + " grid " + f->obj + " 500");
    vxbench::Run(vxbench::Oracle("modelfiles.py") + " assimp " + f->obj + " " + f->glb + " glb2");
    std::ofstream(dir / "sphere.tcl")
        << "pload MODELING DATAEXCHANGE\npsphere s 10000\nstepwrite a s " << f->step << "\nexit\n";
    vxbench::Run("occt-draw -b -f " + (dir / "sphere.tcl").string() + " > /dev/null 2>&1");
    f->db.SetPath((dir / "db").string());
    leveldb::Options options;
    options.create_if_missing = true;
    std::string error;
    if (!f->db.Open(options, &error)) std::abort();
    return f;
  }();
  return *fixture;
}

double g_obj = 1e30, g_glb = 1e30, g_step = 1e30, g_export = 1e30;

void BM_ImportObj(benchmark::State& state) {
  Fixture& f = Files();
  vxbench::Best(state, g_obj, [&] { return SurfaceMesh(0, "grid.obj", 0).ImportOBJ(f.obj, f.db); });
}
BENCHMARK(BM_ImportObj)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportGlb(benchmark::State& state) {
  Fixture& f = Files();
  vxbench::Best(state, g_glb, [&] { return SurfaceMesh(0, "grid.glb", 0).ImportGLB(f.glb, f.db); });
}
BENCHMARK(BM_ImportGlb)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportStep(benchmark::State& state) {
  Fixture& f = Files();
  vxbench::Best(state, g_step, [&] { return SurfaceMesh(0, "sphere.step", 0).ImportSTEP(f.step, f.db); });
}
BENCHMARK(BM_ImportStep)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportObj(benchmark::State& state) {
  Fixture& f = Files();
  SurfaceMesh(0, "grid.obj", 0).ImportOBJ(f.obj, f.db);
  MeshManager manager;
  manager.InjectDB(f.db);
  const fs::path out = f.folder.Path() / "exported.obj";
  vxbench::Best(state, g_export, [&] { return manager.ExportObjFiles({"grid.obj"}, {out}); });
}
BENCHMARK(BM_ExportObj)->Unit(benchmark::kMillisecond)->Iterations(3);

// Best wall time of three runs of a shell command, in ms.
double BestRun(const std::string& command) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    vxbench::Run(command + " > /dev/null 2>&1");
    best = std::min(best, vxbench::Milliseconds(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kProgram, "assimp", "assimp-utils"},
                                {Y::kProgram, "occt-draw", "occt-draw"},
                                {Y::kPythonModule, "numpy", "python3-numpy"},
                                {Y::kPythonModule, "meshio", "python3-meshio"},
                                {Y::kPythonModule, "PIL", "python3-pil"}})) {
    return 1;
  }
  if (vxbench::MakeHome().empty()) return 1;
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_obj > 1e29 || g_export > 1e29) return 0;  // filtered runs print no comparison
  Fixture& f = Files();
  const double assimpObj = BestRun("assimp info " + f.obj);
  const double assimpGlb = BestRun("assimp info " + f.glb);
  const fs::path tcl = f.folder.Path() / "mesh.tcl";
  std::ofstream(tcl)
      << "pload MODELING DATAEXCHANGE\nset t [clock microseconds]\nstepread " << f.step
      << " s *\nincmesh s_1 1.0\nputs \"drawms=[expr {([clock microseconds] - $t) / 1000.0}]\"\nexit\n";
  double draw = 1e30;
  for (int i = 0; i < 3; ++i) {
    const std::string output = vxbench::Run("occt-draw -b -f " + tcl.string() + " 2>&1 | grep drawms=");
    draw = std::min(draw, std::atof(output.substr(output.find('=') + 1).c_str()));
  }
  const fs::path peer = vxbench::SourceRoot() / "bench/modelio_peer.py";
  const std::string savetxt = vxbench::Run("/usr/bin/python3 " + peer.string() + " " + f.obj + " " +
                                           (f.folder.Path() / "numpy.obj").string());
  const double numpy = std::atof(savetxt.c_str());
  std::printf("OBJ import: ours %.0f ms, assimp info %.0f ms, ratio %.2f (goal <= 2)\n", g_obj, assimpObj,
              g_obj / assimpObj);
  std::printf("GLB import: ours %.0f ms, assimp info %.0f ms, ratio %.2f (goal <= 2)\n", g_glb, assimpGlb,
              g_glb / assimpGlb);
  std::printf("STEP import: ours %.0f ms, DRAW stepread + incmesh %.0f ms, ratio %.2f (goal <= 1.2)\n",
              g_step, draw, g_step / draw);
  std::printf("OBJ export: ours %.0f ms, numpy.savetxt %.0f ms, ratio %.2f (goal <= 1)\n", g_export, numpy,
              g_export / numpy);
  return 0;
}
