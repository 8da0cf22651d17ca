// Starting with remembered log-in credentials whose cloud part is still good.
//
// BM_RememberedStart/construct builds a UserAuthenticator that reads
// "UserAuth.bin" (no renewal is due, so nothing is sent).
// BM_RememberedStart/readBytes is the yardstick: reading the same file's
// bytes with fopen and fread. Goal: the first within 5x of the second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "online/userauthenticator.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

// A remembered file: version, eleven texts (three expiries far ahead), the flag.
const std::string& TheFile() {
  static const std::string path = [] {
    vxbench::MakeHome();
    ConfigManager::SetVariable("loginServerAddress", std::string());
    const std::string texts[] = {"ada@lab.org", std::string(64, 't'), "2099-01-01T00:00:00", "AKIDEXAMPLE", "",
                                 "2099-01-01T00:00:00", "", "arn:aws:iam::7:role/viewer", "Ada", "Byron", "researcher"};
    std::string bytes("\x01\0\0\0", 4);
    for (const std::string& text : texts) {
      const uint32_t n = static_cast<uint32_t>(text.size());
      bytes.append(reinterpret_cast<const char*>(&n), 4);
      bytes += text;
    }
    bytes += '\x01';
    const std::filesystem::path file = QX::FileSystem::GetAbsolutePath("UserAuth.bin", QX::Location::ProgramData);
    QX::FileSystem::MkDirs(file.parent_path());
    FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    return file.string();
  }();
  return path;
}

void BM_RememberedStart_Construct(benchmark::State& state) {
  TheFile();
  for (auto _ : state) {
    UserAuthenticator auth;
    if (!auth.IsLoggedIn()) return state.SkipWithError("the remembered file was not read");
  }
}
BENCHMARK(BM_RememberedStart_Construct)->Name("BM_RememberedStart/construct")->Unit(benchmark::kMicrosecond);

void BM_RememberedStart_ReadBytes(benchmark::State& state) {
  const std::string& path = TheFile();
  char buffer[4096];
  for (auto _ : state) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return state.SkipWithError("no file");
    const size_t n = std::fread(buffer, 1, sizeof buffer, in);
    std::fclose(in);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_RememberedStart_ReadBytes)->Name("BM_RememberedStart/readBytes")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
