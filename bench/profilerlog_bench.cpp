// The program log under load: eight threads logging at once through the
// guarded, bounded log against one thread formatting and appending the same
// lines to a plain string (targets: at least 25 % of the plain append's
// rate and 1 M lines per second; the log stays within its limit).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "profiler/profiler.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 100000;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_AddLogEightThreadsAgainstPlainAppend(benchmark::State& state) {
  ProfilerLog& log = ProfilerLog::GetInstance();
  const int total = kThreads * kLinesPerThread;
  double logSeconds = 0.0, plainSeconds = 0.0;
  size_t plainBytes = 0, maxLogBytes = 0;
  for (auto _ : state) {
    log.Clear();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLinesPerThread; ++i) log.AddLog("[INFO] worker %d wrote block %d of the pyramid\n", t, i);
      });
    }
    for (std::thread& thread : threads) thread.join();
    logSeconds += Seconds(std::chrono::steady_clock::now() - start);
    maxLogBytes = std::max(maxLogBytes, log.GetText().size());

    const auto plainStart = std::chrono::steady_clock::now();
    std::string plain;
    char line[256];
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kLinesPerThread; ++i) {
        const int n = std::snprintf(line, sizeof(line), "[INFO] worker %d wrote block %d of the pyramid\n", t, i);
        plain.append(line, static_cast<size_t>(n));
      }
    }
    plainSeconds += Seconds(std::chrono::steady_clock::now() - plainStart);
    plainBytes = plain.size();
    benchmark::DoNotOptimize(plain.data());
  }
  const double iterations = static_cast<double>(state.iterations());
  const double logRate = total * iterations / logSeconds;
  const double plainRate = total * iterations / plainSeconds;
  state.counters["log_lines_per_s"] = logRate;
  state.counters["plain_lines_per_s"] = plainRate;
  state.counters["ratio"] = logRate / plainRate;
  state.counters["log_bytes"] = static_cast<double>(maxLogBytes);
  state.counters["limit_bytes"] = static_cast<double>(log.GetLimit());
  state.counters["plain_bytes"] = static_cast<double>(plainBytes);
  log.Clear();
}
BENCHMARK(BM_AddLogEightThreadsAgainstPlainAppend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
