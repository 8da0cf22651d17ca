// What both ZIP targets do with an archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "fuzzing.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/zipreader.h"

namespace vxfuzz {

// The key the seeds of scrambled archives are written with.
inline constexpr const char* kArchiveKey = "data archive key";

inline void ReadArchive(const uint8_t* data, size_t size, const char* password) {
  QX::FileHandle file(new QX::MemoryFile(reinterpret_cast<const char*>(data), size), "archive.qx");
  QX::ZipReader reader(file, password);
  if (!reader.IsValid()) return;
  // Every entry by number, then every file by its path through the tree.
  uint64_t sum = 0;
  for (size_t id = 0; id < reader.GetEntryCount(); ++id) {
    QX::FileHandle entry = reader.OpenFile(static_cast<int>(id));
    if (entry.Valid()) sum += entry.ReadAll().size();
  }
  std::function<void(const QX::ZipReader::Directory&, const std::string&)> walk =
      [&](const QX::ZipReader::Directory& folder, const std::string& prefix) {
        for (const auto& [name, id] : folder.m_files) {
          const std::string path = prefix + name;
          if (reader.FileExists(path)) sum += reader.OpenFile(path).GetSize();
        }
        for (const auto& [name, child] : folder.m_subdirectories) {
          reader.DirExists(prefix + name);
          walk(child, prefix + name + "/");
        }
      };
  if (const QX::ZipReader::Directory* root = reader.GetDirectory("")) walk(*root, "");
  reader.UnzipTo(Folder() + "/unpacked");
  CleanFolder();
  [[maybe_unused]] volatile uint64_t keep = sum;
}

}  // namespace vxfuzz
