// Retrieving a study of 500 instances (CT and MR, 128 x 128 16-bit pixels,
// written by tests/oracles/dicom_fixtures.py --study) from DCMTK's dcmqrscp
// on 127.0.0.1 into the receiving folder. The yardstick, in the same run
// against the same PACS: DCMTK's movescu moving the same study to DCMTK's
// storescp. Goal: at most 1.2 times their time.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "benchsupport.h"
#include "pacs/movescu.h"

namespace {

// Passed to the fixture script and compared with the file count after each retrieve, so changing
// it resizes the study and the check together.
constexpr int kInstances = 500;
constexpr const char* kPatient = "BENCH";
constexpr const char* kStudy = "1.2.826.0.1.3680043.8.498.4242";

// Filled once by Prepare and shared by both benchmarks. An empty home means that set-up has not
// happened yet, and a process id of -1 means there is nothing for StopAll to stop.
struct Setup {
  std::string home;
  std::string tempDCM;
  std::string yardstickFolder;
  int pacsPort = 0;
  int storePort = 0;
  int yardstickPort = 0;
  pid_t pacs = -1;
  pid_t storescp = -1;
};
Setup g;
// Both stay 0 until their benchmark has finished with the full file count, so main prints a ratio
// only when both are above 0.
double g_ours = 0.0;  // best, ms
double g_theirs = 0.0;

// Binding to port 0 lets the kernel choose an unused port. The socket closes when the Python
// process ends, which leaves the number for a server to bind. Output without a number gives 0.
int FreePort() {
  const std::string out = vxbench::Run(
      "/usr/bin/python3 -c \"import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])\"");
  return std::atoi(out.c_str());
}

// Starts a program found through PATH in the background and returns its process id, or -1 if it
// could not be started. The caller owns the process and has to kill and reap it, which StopAll
// does.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so stderr joins stdout only after stdout points
  // at the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group whose id is its own pid. StopAll relies on this
  // to reach the server's own children too.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which outlive the call. The closing null marks the
  // end of the list.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Gives a server time to open its port before Prepare goes on to connect to it.
  usleep(300000);
  return pid;
}

void StopAll() {
  for (pid_t pid : {g.pacs, g.storescp}) {
    // The test matters for -1: negated it would be 1, and the signal would go to process 1.
    if (pid > 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

bool Prepare() {
  g.home = vxbench::MakeHome();
  if (g.home.empty()) return false;
  g.tempDCM = QX::FileSystem::GetAbsolutePath("TempDCM", QX::Location::LocalAppData).string();
  g.yardstickFolder = g.home + "/storescp";
  std::filesystem::create_directories(g.tempDCM);
  std::filesystem::create_directories(g.yardstickFolder);
  std::filesystem::create_directories(g.home + "/db");
  vxbench::Run(vxbench::Oracle("dicom_fixtures.py") + " --study " + g.home + "/study " + kPatient + " " + kStudy +
               " " + std::to_string(kInstances) + " 128");
  g.pacsPort = FreePort();
  g.storePort = FreePort();
  g.yardstickPort = FreePort();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before dcmqrscp reads it. HostTable tells the PACS where a move destination listens: VOXENTA
  // at storePort, STORESCP at yardstickPort.
  std::ofstream(g.home + "/dcmqrscp.cfg")
      << "NetworkTCPPort = " << g.pacsPort << "\nMaxPDUSize = 16384\nMaxAssociations = 4\nHostTable BEGIN\n"
      << "voxenta = (VOXENTA, 127.0.0.1, " << g.storePort << ")\n"
      << "yardstick = (STORESCP, 127.0.0.1, " << g.yardstickPort << ")\nHostTable END\n"
      << "VendorTable BEGIN\nVendorTable END\nAETable BEGIN\nPACS " << g.home << "/db RW (1000, 1024mb) ANY\n"
      << "AETable END\n";
  g.pacs = Spawn({"dcmqrscp", "-dhl", "-c", g.home + "/dcmqrscp.cfg", std::to_string(g.pacsPort)},
                 g.home + "/dcmqrscp.log");
  g.storescp = Spawn({"storescp", "--aetitle", "STORESCP", "-od", g.yardstickFolder, std::to_string(g.yardstickPort)},
                     g.home + "/storescp.log");
  // Fills the PACS with the study, so it has to come after dcmqrscp has started and before either
  // benchmark asks for a move.
  vxbench::Run("storescu -aec PACS +sd +sp '*.dcm' 127.0.0.1 " + std::to_string(g.pacsPort) + " " + g.home + "/study");
  return g.pacs > 0 && g.storescp > 0;
}

size_t CountFiles(const std::string& folder) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

void Empty(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry.path());
}

void BM_RetrieveStudy(benchmark::State& state) {
  if (g.home.empty() && !Prepare()) {
    state.SkipWithError("set-up failed");
    return;
  }
  double best = 1e30;
  for (auto _ : state) {
    // Clears earlier arrivals before the clock starts, so that they are neither timed nor counted
    // as part of this retrieve.
    Empty(g.tempDCM);
    const auto start = std::chrono::steady_clock::now();
    RetrieveDICOM("127.0.0.1", static_cast<unsigned>(g.pacsPort), "PACS", static_cast<unsigned>(g.storePort),
                  "VOXENTA", kPatient, kStudy);
    const double ms = vxbench::Milliseconds(start);
    // The library expects seconds: 1500 ms is reported as 1.5.
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
    if (CountFiles(g.tempDCM) != size_t(kInstances)) {
      state.SkipWithError("not every instance arrived");
      return;
    }
  }
  g_ours = best;
}
BENCHMARK(BM_RetrieveStudy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MovescuToStorescp(benchmark::State& state) {
  if (g.home.empty() && !Prepare()) {
    state.SkipWithError("set-up failed");
    return;
  }
  double best = 1e30;
  // The destination title after -aem selects the HostTable entry, so the PACS sends to the
  // storescp already running. The measured time includes starting the movescu process.
  const std::string command = std::string("movescu -P -aet VOXENTA -aem STORESCP -aec PACS") +
                              " -k QueryRetrieveLevel=STUDY -k PatientID=" + kPatient +
                              " -k StudyInstanceUID=" + kStudy + " 127.0.0.1 " + std::to_string(g.pacsPort);
  for (auto _ : state) {
    Empty(g.yardstickFolder);
    const auto start = std::chrono::steady_clock::now();
    vxbench::Run(command);
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
    if (CountFiles(g.yardstickFolder) != size_t(kInstances)) {
      state.SkipWithError("not every instance arrived at storescp");
      return;
    }
  }
  g_theirs = best;
}
BENCHMARK(BM_MovescuToStorescp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!vxbench::HaveYardsticks({{vxbench::Yardstick::kProgram, "dcmqrscp", "dcmtk"},
                                {vxbench::Yardstick::kProgram, "movescu", "dcmtk"},
                                {vxbench::Yardstick::kProgram, "storescp", "dcmtk"},
                                {vxbench::Yardstick::kProgram, "storescu", "dcmtk"},
                                {vxbench::Yardstick::kPythonModule, "pydicom", "python3-pydicom"}}))
    return 1;
  const bool ran = vxbench::RunBenchmarks(argc, argv);
  // Comes before the early return, so the servers are stopped after a failed run as well.
  StopAll();
  if (!ran) return 1;
  // With 1200 ms against 1000 ms the ratio printed is 1.20, just at the goal. The exit code does
  // not depend on it.
  if (g_ours > 0.0 && g_theirs > 0.0) {
    std::printf("study of %d instances, one retrieve each: ours %.0f ms, movescu + storescp %.0f ms, ours / theirs = %.2f\n",
                kInstances, g_ours, g_theirs, g_ours / g_theirs);
  }
  return 0;
}
