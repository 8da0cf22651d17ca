// A study-level search answered with 500 studies (one small CT instance
// each, written by tests/oracles/dicom_fixtures.py --studies) by DCMTK's
// dcmqrscp on 127.0.0.1; 500 is the most studies dcmqrscp keeps in one
// storage area (it deletes the oldest beyond that). The yardstick, in the same run against the same
// PACS: DCMTK's findscu with the same return keys. Goal: at most 1.2 times
// its time.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "pacs/dicomquery.h"

namespace {

// Sizes both the generated table and the two count checks, and has to stay in step with the
// literal 500 in the storage quota of the dcmqrscp configuration below.
constexpr int kStudies = 500;

// One instance is shared by both benchmarks: a non-empty home tells the second that Prepare has
// been called, so both query the same server on the same port.
struct Setup {
  std::string home;
  int pacsPort = 0;
  pid_t pacs = -1;
};
Setup g;
// Zero means no result yet; main prints the ratio only when both times are above zero.
double g_ours = 0.0;  // best, ms
double g_theirs = 0.0;

// Binding to port 0 makes the kernel pick an unused port. The socket closes when Python exits,
// which leaves the number for dcmqrscp to bind.
int FreePort() {
  const std::string out = vxbench::Run(
      "/usr/bin/python3 -c \"import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])\"");
  return std::atoi(out.c_str());
}

// Ends in a space because callers append the port directly. Keys without a value ask for that
// attribute back without filtering on it.
const std::string kFindscu = "findscu -S -aet VOXENTA -aec PACS -k QueryRetrieveLevel=STUDY -k StudyInstanceUID"
                             " -k PatientName -k PatientID -k StudyDate -k StudyID -k StudyDescription"
                             " -k ModalitiesInStudy 127.0.0.1 ";

bool Prepare() {
  g.home = vxbench::MakeHome();
  if (g.home.empty()) return false;
  std::filesystem::create_directories(g.home + "/db");
  {
    std::ofstream table(g.home + "/studies.tsv");
    for (int i = 0; i < kStudies; ++i) {
      char date[16];
      // Months cycle through 01 to 12 and the day stays 15: study 13 gives 13 % 12 + 1 = 2, so
      // 20250215.
      std::snprintf(date, sizeof(date), "2025%02d15", i % 12 + 1);
      table << "B" << i << "\tBench^Patient" << i << "\t" << date << "\t1.2.826.0.1.3680043.8.498.9."
            << i + 1 << "\tStudy " << i << "\tCT\n";
    }
  }
  vxbench::Run(vxbench::Oracle("dicom_fixtures.py") + " --studies " + g.home + "/s " + g.home + "/studies.tsv");
  g.pacsPort = FreePort();
  // The unnamed stream is destroyed at the end of this statement, so the configuration is flushed
  // and closed before the server starts and reads it.
  std::ofstream(g.home + "/dcmqrscp.cfg")
      << "NetworkTCPPort = " << g.pacsPort << "\nMaxPDUSize = 16384\nMaxAssociations = 4\nHostTable BEGIN\n"
      << "HostTable END\nVendorTable BEGIN\nVendorTable END\nAETable BEGIN\nPACS " << g.home
      << "/db RW (500, 1024mb) ANY\nAETable END\n";
  const std::string config = g.home + "/dcmqrscp.cfg";
  const std::string port = std::to_string(g.pacsPort);
  const char* argv[] = {"dcmqrscp", "-c", config.c_str(), port.c_str(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // With group 0 the child leads a new process group whose id is its own pid. main relies on this
  // to kill the server together with any children it forks for associations.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  // A failed spawn returns an error number and leaves the pid unspecified, so it is reset to -1,
  // which main's cleanup skips.
  if (posix_spawnp(&g.pacs, "dcmqrscp", nullptr, &attributes, const_cast<char**>(argv), environ) != 0) g.pacs = -1;
  posix_spawnattr_destroy(&attributes);
  // Gives the server 0.3 s to start listening before storescu connects.
  usleep(300000);
  vxbench::Run("storescu -aec PACS +sd +sp '*.dcm' 127.0.0.1 " + port + " " + g.home + "/s");
  ConfigManager::SetVariable("aeTitle", "VOXENTA");
  // findscu lists the same studies (its response files, counted once).
  std::filesystem::create_directories(g.home + "/find");
  vxbench::Run(kFindscu + port + " -X -od " + g.home + "/find");
  size_t listed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(g.home + "/find")) listed += entry.is_regular_file();
  // A short listing fails the set-up, since times over fewer studies would not be the intended
  // measurement.
  if (listed != size_t(kStudies)) {
    std::fprintf(stderr, "findscu listed %zu studies\n", listed);
    return false;
  }
  return g.pacs > 0;
}

// Times building the query object and running it with an empty filter. Google Benchmark takes
// manual times in seconds, while the best is kept in milliseconds.
void BM_QueryStudies(benchmark::State& state) {
  if (g.home.empty() && !Prepare()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const DicomServerInfo server{"bench", "PACS", "127.0.0.1", std::to_string(g.pacsPort)};
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto studies = DICOMQuery().Query(server, {});
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
    // Checked after the clock is read, so it costs no measured time. Returning here leaves g_ours
    // at zero, which suppresses the ratio.
    if (studies.size() != size_t(kStudies)) {
      state.SkipWithError("not every study was listed");
      return;
    }
  }
  g_ours = best;
}
BENCHMARK(BM_QueryStudies)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The measured time includes launching findscu as well as its query. Without -X it writes no
// response files, unlike the listing in Prepare.
void BM_Findscu(benchmark::State& state) {
  if (g.home.empty() && !Prepare()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string command = kFindscu + std::to_string(g.pacsPort);
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    vxbench::Run(command);
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
  }
  g_theirs = best;
}
BENCHMARK(BM_Findscu)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!vxbench::HaveYardsticks({{vxbench::Yardstick::kProgram, "dcmqrscp", "dcmtk"},
                                {vxbench::Yardstick::kProgram, "findscu", "dcmtk"},
                                {vxbench::Yardstick::kProgram, "storescu", "dcmtk"},
                                {vxbench::Yardstick::kPythonModule, "pydicom", "python3-pydicom"}})) {
    return 1;
  }
  const bool ran = vxbench::RunBenchmarks(argc, argv);
  // Runs before the early return below, so the server is stopped even when the benchmarks fail.
  // The negative pid signals the whole group, and waitpid then reaps the server.
  if (g.pacs > 0) {
    kill(-g.pacs, SIGKILL);
    waitpid(g.pacs, nullptr, 0);
  }
  if (!ran) return 1;
  if (g_ours > 0.0 && g_theirs > 0.0) {
    std::printf("study search answered with %d studies: ours %.0f ms, findscu %.0f ms, ours / theirs = %.2f\n",
                kStudies, g_ours, g_theirs, g_ours / g_theirs);
  }
  return 0;
}
