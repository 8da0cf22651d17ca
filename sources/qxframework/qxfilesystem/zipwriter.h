// QX::ZipWriter: writes a ZIP archive that QX::ZipReader and standard tools read.
//
// Entries are appended in the order of the calls; Close writes the central
// directory and the end records (always the ZIP64 end records, so one layout
// serves every archive size). Entries use ZIP64 fields only where a size or
// offset does not fit 32 bits. Stored and deflated entries are readable by any
// ZIP64-capable tool; LZ4 (method 30) and scrambled entries only by
// QX::ZipReader. Scrambling is obfuscation, not encryption (see scrambler.h).
//
// Sources are streamed in pieces (deflate and stored entries of any size);
// an LZ4 entry is one LZ4 block, so sources above the LZ4 block limit are
// refused. The archive stream must be seekable: each entry's CRC-32 and
// compressed size are written into its local header after its data.
//
// Failures are results: AddDirectory, AddFile and Close return false and log.
// After a failed write the archive is broken and every later call fails.
// One thread at a time; nothing else may write to the archive stream while
// the writer lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qxframework/qxfilesystem/filehandle.h"

namespace QX {

class ZipWriter {
 public:
  enum Method : int { STORED = 0, DEFLATE = 8, LZ4 = 30 };

  // archive: an empty stream opened for writing (FILE_WRITE), at position 0.
  explicit ZipWriter(const FileHandle& archive, const char* password = "");
  // Closes the archive when Close was not called; a failure is only logged then.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // name ends with "/"; parents before children. Folder names are never
  // scrambled (the reader recognises folders before unscrambling), so
  // scramble is ignored.
  bool AddDirectory(const char* name, bool scramble = false);
  // Appends the whole content of source. method is STORED, DEFLATE or LZ4.
  bool AddFile(const char* name, const FileHandle& source, int method, bool scramble = false);
  bool AddFile(const std::string& name, const FileHandle& source, int method, bool scramble = false) {
    return AddFile(name.c_str(), source, method, scramble);
  }
  bool AddFile(const std::filesystem::path& name, const FileHandle& source, int method, bool scramble = false) {
    return AddFile(name.generic_string().c_str(), source, method, scramble);
  }

  // Writes the central directory and end records and releases the archive.
  // True when every write of the archive succeeded. Later calls return false.
  bool Close();

 private:
  struct Entry {
    std::string storedName;  // as written (converted, scrambled)
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t version = 0;
    uint32_t crc = 0;
    uint64_t uncompressedSize = 0;
    uint64_t compressedSize = 0;
    uint64_t localHeaderOffset = 0;
  };

  bool Write(const void* data, size_t size);
  bool Fail(const char* what, const char* name);
  bool WriteLocalHeader(const Entry& entry, bool zip64);
  bool StreamStoredOrDeflate(Entry& entry, const FileHandle& source, bool scramble, const char* name);
  bool WriteLZ4(Entry& entry, const FileHandle& source, bool scramble, const char* name);
  bool PatchLocalHeader(const Entry& entry, bool zip64, uint64_t entryEnd);

  FileHandle m_archive;
  uint64_t m_nextOffset = 0;  // where the next local entry begins
  uint64_t m_cdSize = 0;
  std::vector<Entry> m_entries;
  std::string m_password;
  bool m_failed = false;
  bool m_closed = false;
};

}  // namespace QX
