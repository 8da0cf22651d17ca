// Helpers shared by the ZIP reader and writer tests: manifests for
// tests/oracles/zip_oracle.py, test data and a stream that fails on demand.
#pragma once

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "support/python.h"
#include "support/temphome.h"

namespace ziptest {

struct Item {
  std::string name;  // UTF-8; folders end with "/"
  std::string data;
  int method = 0;
  bool scramble = false;
  bool IsFolder() const { return !name.empty() && name.back() == '/'; }
};

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string HexWord(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Writes the manifest and the data files into dir; returns the manifest path.
inline std::string WriteManifest(const vxtest::TempDir& dir, const std::vector<Item>& items) {
  std::string manifest;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    std::string dataPath = "-";
    if (!item.IsFolder()) {
      dataPath = dir.File("data" + std::to_string(i));
      vxtest::WriteFile(dataPath, item.data);
    }
    manifest += std::string(item.IsFolder() ? "d " : "f ") + std::to_string(item.method) + " " +
                (item.scramble ? "1 " : "0 ") + Hex(item.name) + " " + dataPath + "\n";
  }
  vxtest::WriteFile(dir.File("manifest"), manifest);
  return dir.File("manifest");
}

inline std::vector<std::string> SeedArgs() {
  return {HexWord(QX::kDefaultScrambleSeeds.first), HexWord(QX::kDefaultScrambleSeeds.second)};
}

inline std::string RandomBytes(size_t length, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  return bytes;
}

// Text-like data that compresses well.
inline std::string TextBytes(size_t length) {
  std::string text;
  for (int i = 0; text.size() < length; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of voxels\n";
  text.resize(length);
  return text;
}

inline QX::FileHandle MemorySource(const std::string& bytes) {
  return QX::FileHandle(new QX::MemoryFile(bytes.data(), bytes.size()), "source");
}

inline QX::FileHandle MemoryArchive() { return QX::FileHandle(new MemoryFileAppenable(), "archive.zip"); }

inline std::string Content(const QX::FileHandle& file) {
  if (!file.Valid()) return "<invalid>";
  return std::string(file.GetPointerConst(), file.GetSize());
}

// A growable memory stream whose writes fail once a byte budget is spent.
class FailingFile : public MemoryFileAppenable {
 public:
  explicit FailingFile(size_t budget) : m_budget(budget) {}
  using MemoryFileAppenable::Write;
  bool Write(const char* data, size_t count) override {
    if (count > m_budget) return false;
    m_budget -= count;
    return MemoryFileAppenable::Write(data, count);
  }

 private:
  size_t m_budget;
};

}  // namespace ziptest
