// QX::ZipReader: reads one ZIP archive's directory once and hands out its
// files as memory copies.
//
// Understands stored, deflate (8) and LZ4 block (30) entries, entries whose
// name and data are scrambled under the password (flag bit 0, see
// scrambler.h), ZIP64 records in the standard form and in the older form that
// puts all three values in every ZIP64 field. Archive comments are not
// supported. The directory becomes a tree of folders and files; names in it
// are UTF-8, converted from code page 437 unless the entry is flagged UTF-8.
// A file whose folder has no folder entry of its own is reachable by its ID
// only.
//
// Thread safety: OpenFile, FileExists, DirExists and GetDirectory may be
// called from any number of threads; reads of the archive stream are
// serialised by a mutex, the tree never changes after construction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/zipformat.h"

namespace QX {

struct ZipFileEntry {
  std::string filename;  // full path in the archive, UTF-8
  uint64_t offset = 0;   // position of the first data byte
  ZIPFileHeader header;  // the local header as stored
  uint64_t uncompressedSize = 0;
  uint64_t compressedSize = 0;
};

class ZipReader {
 public:
  struct Directory {
    std::map<std::string, Directory> m_subdirectories;
    std::map<std::string, int> m_files;  // name -> entry ID
  };

  // Reads the directory; check IsValid. backslashSeparators: names may
  // separate folders with "\\" (archives made on Windows); it is read as "/".
  explicit ZipReader(const FileHandle& archive, const char* password = "", bool backslashSeparators = false);
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // True when the whole directory was read without error.
  bool IsValid() const { return m_valid; }

  // A handle over a memory copy of the unpacked entry, named by its path;
  // empty when absent or broken.
  FileHandle OpenFile(const char* path);
  FileHandle OpenFile(const std::string& path) { return OpenFile(path.c_str()); }
  FileHandle OpenFile(int id);

  bool FileExists(const std::string& path) const;
  bool DirExists(const std::string& path) const { return GetDirectory(path) != nullptr; }
  // The folder node of a path ("" is the root; a trailing "/" is accepted), or null.
  const Directory* GetDirectory(const std::string& path) const;
  const std::string& GetFilePath() const { return m_archive.GetPath(); }
  size_t GetEntryCount() const { return m_entries.size(); }

  // Every entry of the directory in archive order, named as the tree reads it
  // (folders end with "/"), and whether its Unix mode makes it a symbolic
  // link; for callers that judge an archive before unpacking it.
  struct EntryName {
    std::string name;
    bool symbolicLink = false;
    bool cutAtNul = false;  // the stored name goes on after a NUL
  };
  const std::vector<EntryName>& GetEntryNames() const { return m_names; }

  // Bounds on unpacking, against archives built to fill the disk or the
  // memory (ZIP bombs): how many entries, how many bytes in all, and how many
  // times its packed size one entry may expand to (entries up to
  // kRatioFreeBytes are not held to the ratio). Process-wide; the settings
  // "zipMaxEntries", "zipMaxExpandedMiB" and "zipMaxRatio" give them at start-up.
  struct UnpackLimits {
    uint64_t maxEntries = 100000;
    uint64_t maxExpandedBytes = 16ull << 30;
    uint64_t maxRatio = 200;
  };
  static constexpr uint64_t kRatioFreeBytes = 1 << 20;
  static UnpackLimits GetUnpackLimits();
  static void SetUnpackLimits(const UnpackLimits& limits);

  // Writes every file of the tree below target, creating folders as needed
  // (0700; files 0600); the files of a folder are written by a few threads.
  // An archive beyond the unpack limits is refused whole before anything is
  // written. Entries whose names could leave the target (empty, ".", "..",
  // backslashes, NUL) are refused and logged; nothing is written outside the
  // target and no symbolic link below it is followed. False when anything was
  // refused or failed.
  bool UnzipTo(const std::string& target);

 private:
  void ReadDirectory();
  bool ReadLocalEntry(uint64_t localOffset, const ZIPFileCDExtendedInformationExtraField& values,
                      const ZIPCDFileHeader& central);
  // A positioned read under the mutex.
  bool ReadAt(uint64_t position, char* buffer, uint64_t count);
  // Reads, unscrambles and inflates the entry piece by piece into destination;
  // true when the stream ended exactly at the entry's size. read is cleared
  // when the archive could not be read.
  bool Inflate(const ZipFileEntry& entry, unsigned char* destination, bool* read);
  // archiveFd: the archive's descriptor when it is a disk file (stored
  // entries are then copied inside the kernel), else -1.
  bool ExtractFolder(const Directory& node, int folderFd, const std::string& target, int archiveFd);
  bool ExtractFile(int id, int folderFd, const std::string& name, const std::string& destination,
                   int archiveFd);
  // False (logged, naming the archive and the setting) when an entry expands
  // beyond the limits.
  bool EntryWithinLimits(const ZipFileEntry& entry, const UnpackLimits& limits) const;

  Directory m_root;
  std::vector<ZipFileEntry> m_entries;
  std::vector<EntryName> m_names;
  FileHandle m_archive;
  std::string m_password;
  std::mutex m_mutex;  // guards every Seek and Read on m_archive after construction
  // Unpacking holds one entry in memory at a time, however many threads write.
  std::mutex m_unpackMemoryMutex;
  bool m_valid = false;
  bool m_backslashSeparators = false;
  uint64_t m_archiveSize = 0;
};

using ZipReaderPtr = std::shared_ptr<ZipReader>;

}  // namespace QX
