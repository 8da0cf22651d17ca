// Raw files for the numpy and scipy references of the counting tests.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace vxtest {

template <typename T>
std::string WriteRawFile(const std::string& path, const std::vector<T>& values) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // caller passes its path on.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  return path;
}

template <typename T>
std::vector<T> ReadRawFile(const std::string& path) {
  // Opening at the end makes tellg the size in bytes; the division drops a partial last element.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<T> values(static_cast<size_t>(in.tellg()) / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  return values;
}

}  // namespace vxtest
