// NarrationFile: one narration (".vxn") in memory, and its reader and writer.
//
// Layout, little-endian, no padding:
//   u16 formatVersion, u32 minBuildNumber,
//   i32 count + that many strings (i32 length + bytes): project names,
//   i32 count + strings: supplementary file paths,
//   i32 duration in seconds,
//   u64 size + bytes: the recording (opaque here; the player's stream),
//   u64 size + bytes: the preview, one serialised Raster or nothing.
// Readers accept any formatVersion and build number. Sizes and counts are
// checked against the rest of the file before anything is allocated.
//
// Threads: any; one record or handle per thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qxframework/qxfilesystem/filehandle.h"

class Raster;
namespace QX {
class Serialiser;
}

struct NarrationFile {
  struct NarrationFileHeader {
    uint16_t formatVersion = 0;
    uint32_t minBuildNumber = 0;
  };
  struct Narration {
    int32_t narrationDurationSeconds = 0;
    QX::FileHandle recording;
  };

  // Empty lists; recording and preview over fresh empty memory files.
  NarrationFile();

  NarrationFileHeader header;
  std::vector<std::string> projectNames;
  std::vector<std::string> supplementaryFilePaths;
  Narration narration;
  QX::FileHandle preview;
};

// The record in the layout above. Reading throws the serialiser's error on a
// file that ends early or claims more than it holds.
void WriteRecord(QX::Serialiser& serialiser, const NarrationFile& record);
void ReadRecord(QX::Serialiser& serialiser, NarrationFile& record);

// Reads only the preview of a narration file: the sized sections before it
// are skipped, not read. An invalid Raster when the file has no preview;
// throws the serialiser's error for a broken file.
Raster ReadNarrationPreview(const QX::FileHandle& file);
// The offset of the preview's size field (everything before it is the
// narration proper); throws for a broken file.
uint64_t FindNarrationPreviewOffset(const QX::FileHandle& file);

// Replaces the file at the absolute path with what write puts into a fresh
// temporary file beside it (synced, then renamed over it); false, logged, and
// the old file kept when anything failed.
bool ReplaceNarrationFile(const std::filesystem::path& target,
                          const std::function<void(const QX::FileHandle&)>& write);
// Writes the record to path (relative to the program-data folder): to a
// temporary file beside it, synced, then renamed over it, so a failed write
// keeps the file that was there. False, logged, when the path is refused or
// the write failed.
bool SaveNarrationFile(const NarrationFile& record, const std::filesystem::path& path);
// A new record (formatVersion 1) of these values saved as
// "narration/<name>.vxn".
bool WriteNarrationFile(int buildNumber, const std::string& name, QX::FileHandle stream, int durationSeconds,
                        std::vector<std::string> projects, std::vector<std::string> supplementalFiles,
                        QX::FileHandle preview);
