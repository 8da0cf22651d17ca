// Small helpers the benchmark programs share.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "configsettings/configmanager.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace vxbench {

// The source tree this program was built from.
inline std::filesystem::path SourceRoot() { return std::filesystem::path(__FILE__).parent_path().parent_path(); }

inline std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A private temporary home for the settings (HOME and XDG_* point into it,
// for this process and the ones it starts), the program's data folder on the
// resource path and the settings loaded. Empty when no folder could be made.
inline std::string MakeHome() {
  char pattern[] = "/tmp/voxenta-bench-XXXXXX";
  if (!mkdtemp(pattern)) return {};
  const std::string home = pattern;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  QX::FileSystem::AddResourcesSearchPath((SourceRoot() / "data").string());
  ConfigManager::Init();
  ConfigManager::LoadConfig();
  return home;
}

// The command's standard output; `ok` tells whether it exited with 0.
inline std::string Run(const std::string& command, bool* ok = nullptr) {
  std::string output;
  bool fine = false;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    fine = pclose(pipe) == 0;
  }
  if (ok) *ok = fine;
  return output;
}

}  // namespace vxbench
