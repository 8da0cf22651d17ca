// The CIF reader on a synthesised 1,000,000-atom mmCIF file (about 100 MB,
// written by tests/oracles/cif_files.py), once in the styled layout (its
// audit_conform category on: the atom table is read at column offsets) and
// once without that category (read by tokens). The reader asks for the nine
// of the 21 columns that the structure reader takes, five as ranges and four
// as numbers read from the value's start with the structure reader's number
// reading. The yardstick, run in the same program:
// bench/cif_peer.py, gemmi's cif.read of the same two files.
// Goals: within 2x of gemmi for both files; the styled file at least twice
// as fast as the tokenized one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "molecules/cifreader.h"

namespace {

constexpr int kAtoms = 1000000;
// The columns the structure reader takes, and whether it takes the whole
// value (a range) or reads a number from its start.
struct Column {
  const char* name;
  bool range;
};
const Column kColumns[] = {{"id", true},          {"type_symbol", true},  {"label_atom_id", true},
                           {"auth_comp_id", true}, {"auth_seq_id", false}, {"label_asym_id", true},
                           {"Cartn_x", false},     {"Cartn_y", false},     {"Cartn_z", false}};

// The structure reader's number reading: digits into a 64-bit mantissa, each
// digit after the decimal point lowering the power of ten, then an optional
// exponent; it stops at the first character that cannot continue it.
double ReadNumber(const char* p) {
  int64_t mantissa = 0;
  int power = 0;
  bool negative = false, point = false;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      mantissa = mantissa * 10 + (c - '0');
      power -= point;
    } else if (c == '.') {
      point = true;
    } else if (c == '-') {
      negative = true;
    } else {
      break;
    }
  }
  if (*p == 'e' || *p == 'E') {
    int exponent = 0, sign = 1;
    ++p;
    if (*p == '-' || *p == '+') sign = *p++ == '-' ? -1 : 1;
    while (*p >= '0' && *p <= '9') exponent = exponent * 10 + (*p++ - '0');
    power += sign * exponent;
  }
  static const double kPowers[] = {1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1,
                                   1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9};
  const double value = static_cast<double>(mantissa) *
                       (power >= -9 && power <= 9 ? kPowers[power + 9] : std::pow(10.0, power));
  return negative ? -value : value;
}

class AtomReader : public CIFReader {
 public:
  AtomReader() {
    RegisterAuditCategories();
    RegisterCategory("atom_site", [this] { ReadAtoms(); });
  }
  int64_t rows = 0;
  size_t characters = 0;
  double coordinates = 0.0;
  bool fixedWidth = false;

 private:
  void ReadAtoms() {
    std::vector<ColumnHandler> handlers;
    for (const Column& column : kColumns) {
      const int32_t index = FindColumn(column.name, true);
      if (!column.range) {
        handlers.emplace_back(index, ColumnHandler::ValueCallback([this](const char* value) {
                                coordinates += static_cast<float>(ReadNumber(value));
                              }));
      } else {
        handlers.emplace_back(index, ColumnHandler::RangeCallback([this](const char* begin, const char* end) {
                                characters += static_cast<size_t>(end - begin);
                              }));
      }
    }
    while (ParseRow(handlers)) ++rows;
    fixedWidth = !ColumnOffsets().empty() || fixedWidth;
  }
};

struct Files {
  vxbench::ScratchFolder folder;
  std::string styled = (folder.Path() / "styled.cif").string();
  std::string tokenized = (folder.Path() / "tokenized.cif").string();
  uint64_t bytes = 0;
  Files() {
    const std::string oracle = vxbench::Oracle("cif_files.py");
    vxbench::Run(oracle + " styled " + styled + " " + std::to_string(kAtoms));
    vxbench::Run(oracle + " styled " + tokenized + " " + std::to_string(kAtoms) + " --no-audit");
    bytes = std::filesystem::file_size(styled);
  }
};

Files& GetFiles() {
  static Files files;
  return files;
}

// Best wall time and best CPU time of the reading thread (which leaves out
// the time a busy machine gives to others), in ms.
double g_styled = 0.0, g_styledCpu = 0.0;
double g_tokenized = 0.0, g_tokenizedCpu = 0.0;

void Read(benchmark::State& state, const std::string& path, bool styled, double& best, double& bestCpu) {
  best = bestCpu = 1e30;
  for (auto _ : state) {
    AtomReader reader;
    const auto start = std::chrono::steady_clock::now();
    const auto cpuStart = vxbench::ThreadCpuClock::now();
    reader.ParseFile(path);
    const double cpu = std::chrono::duration<double, std::milli>(vxbench::ThreadCpuClock::now() - cpuStart).count();
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
    bestCpu = std::min(bestCpu, cpu);
    if (reader.rows != kAtoms || reader.fixedWidth != styled) state.SkipWithError("wrong rows or reading");
    benchmark::DoNotOptimize(reader.coordinates);
  }
  state.counters["best_ms"] = best;
  state.counters["best_cpu_ms"] = bestCpu;
  state.counters["MB_per_s"] = static_cast<double>(GetFiles().bytes) / 1e6 / (best / 1000.0);
}

void BM_StyledAtomTable(benchmark::State& state) { Read(state, GetFiles().styled, true, g_styled, g_styledCpu); }
void BM_TokenizedAtomTable(benchmark::State& state) {
  Read(state, GetFiles().tokenized, false, g_tokenized, g_tokenizedCpu);
}
BENCHMARK(BM_StyledAtomTable)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizedAtomTable)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void RunPeer() {
  const Files& files = GetFiles();
  const std::string output = vxbench::RunCommand("/usr/bin/python3 " +
                                                 (vxbench::SourceRoot() / "bench" / "cif_peer.py").string() +
                                                 " 3 " + files.styled + " " + files.tokenized + " 2>&1");
  auto peer = [&output](const std::string& path) {
    const size_t at = output.find(path + ": ");
    return at == std::string::npos ? 0.0 : std::atof(output.c_str() + at + path.size() + 2);
  };
  const double gemmiStyled = peer(files.styled), gemmiTokenized = peer(files.tokenized);
  const std::string load = vxbench::RunCommand("uptime");
  std::printf("load: %s", load.c_str());
  if (gemmiStyled <= 0.0 || gemmiTokenized <= 0.0) {
    std::printf("peer failed (python3-gemmi?):\n%s\n", output.c_str());
    return;
  }
  const double mb = static_cast<double>(files.bytes) / 1e6;
  std::printf("%d atoms, %.0f MB, best of 10 (gemmi best of 3):\n", kAtoms, mb);
  std::printf("  styled:    ours %.0f ms (%.0f MB/s), gemmi %.0f ms, ours / gemmi = %.2f\n", g_styled,
              mb / (g_styled / 1000.0), gemmiStyled, g_styled / gemmiStyled);
  std::printf("  tokenized: ours %.0f ms (%.0f MB/s), gemmi %.0f ms, ours / gemmi = %.2f\n", g_tokenized,
              mb / (g_tokenized / 1000.0), gemmiTokenized, g_tokenized / gemmiTokenized);
  std::printf("  tokenized / styled = %.2f by wall time, %.2f by CPU time (%.0f / %.0f ms) (goal at least 2)\n",
              g_tokenized / g_styled, g_tokenizedCpu / g_styledCpu, g_tokenizedCpu, g_styledCpu);
}

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "gemmi", "python3-gemmi"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_styled > 0.0 && g_tokenized > 0.0) RunPeer();
  return 0;
}
