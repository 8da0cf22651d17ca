/*
 * Finds the one crash backtrace in a folder by the ending of its file name and returns its whole
 * text.
 */
#include "support/crashfiles.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace vxtest {

std::string ReadCrashBacktrace(const std::string& folder) {
  const std::string suffix = ".backtrace.txt";
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    // The size must be strictly greater, so a file named just ".backtrace.txt", with no stem, is
    // passed over.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(entry.path());
  }
  if (found.size() != 1) return {};
  std::ifstream in(found[0], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vxtest
