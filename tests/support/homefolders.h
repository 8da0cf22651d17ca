// The environment that points a process's home, XDG folders and temporary
// folder into one folder (for test fixtures and the fuzz targets).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vxtest {

// Each variable with its folder below home; the caller creates the folders.
inline std::vector<std::pair<const char*, std::string>> HomeVariables(const std::string& home) {
  return {
      {"HOME", home},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_CACHE_HOME", home + "/.cache"},
      {"XDG_RUNTIME_DIR", home + "/run"},
      {"XDG_DOCUMENTS_DIR", home + "/Documents"},
      {"XDG_PICTURES_DIR", home + "/Pictures"},
      {"TMPDIR", home + "/tmp"},
  };
}

}  // namespace vxtest
