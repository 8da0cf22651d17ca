// The usage log's save with 1,000 earlier sessions: the part that runs on the
// main thread (building the styled text and queueing the write) beside the
// styled writer alone writing the same log.
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "benchsupport.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "taskmanager/taskmanager.h"
#include "usagereporter/usagereporter.h"

namespace {

constexpr int kEarlierSessions = 1000;

Json::Value Session(int i) {
  Json::Value session(Json::objectValue);
  session["build"] = 1200 + i % 50;
  session["events"]["openProject"] = i % 7;
  session["events"]["screenshot"] = i % 3;
  session["license"] = "account-0042";
  session["logtimes"]["cutplane+grab"] = 12.5 + i;
  session["logtimes"]["paint+erase"] = 3.25 * i;
  session["runtime"] = 600.0 + i;
  session["timestamp"] = "2026-01-02T03:04:05Z";
  return session;
}

Json::Value EarlierLog() {
  Json::Value log(Json::objectValue);
  Json::Value& sessions = log["sessions"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < kEarlierSessions; ++i) sessions.append(Session(i));
  return log;
}

// A reporter that read the earlier log from its file (no back end set).
UsageReporter& Reporter() {
  static UsageReporter* reporter = [] {
    if (vxbench::MakeHome().empty()) std::abort();
    std::string text = Json::StyledWriter().write(EarlierLog());
    const std::string key = ConfigManager::GetVariable<std::string>("usageLogKey");
    QX::ScrambleWithKey(text.data(), text.size(), key.c_str());
    const std::filesystem::path path = UsageReporter::GetLogPath();
    std::filesystem::create_directories(path.parent_path());
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    auto* made = new UsageReporter("1234", "account-0042");
    made->LogEvent("openProject");
    made->UpdateLogTime("cutplane+grab", 4.0f);
    TaskManager::GetInstance()->WaitUntilIdle();
    return made;
  }();
  return *reporter;
}

// CPU time is this thread's: the pool's scrambling and writing are not in it.
void BM_SaveMainThread(benchmark::State& state) {
  UsageReporter& reporter = Reporter();
  for (auto _ : state) {
    reporter.Save();
    state.PauseTiming();
    TaskManager::GetInstance()->WaitUntilIdle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveMainThread)->Unit(benchmark::kMillisecond);

void BM_StyledWriterAlone(benchmark::State& state) {
  Reporter();
  Json::Value log = EarlierLog();
  log["sessions"].append(Session(kEarlierSessions));
  for (auto _ : state) {
    std::string text = Json::StyledWriter().write(log);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_StyledWriterAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
