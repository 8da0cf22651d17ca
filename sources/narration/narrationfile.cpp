/*
 * Writes a narration record field by field, reads it back in the same order, and can reach the
 * preview without loading the recording. For the preview it walks the layout itself, stepping over
 * the string lists and the sized recording. Saving passes a write callback to the replacing step,
 * which renames the finished temporary file over the target. A layout change has to be made in the
 * writer, the full reader and the skipping reader alike.
 */
#include "narration/narrationfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "foundation/voxels/raster.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace fs = std::filesystem;

namespace {

// Moves the handle past n bytes, failing when fewer are left.
void SkipBytes(const QX::FileHandle& file, uint64_t n, const char* operation, int line) {
  const size_t position = file.Tell();
  const size_t size = file.GetSize();
  // The first test keeps size - position from wrapping, and comparing n with the remainder avoids
  // a sum that could overflow. With position 40 and size 100, n = 60 lands on the end and n = 61
  // throws.
  if (position > size || n > size - position) QX::ThrowIOError(operation, line);
  file.Seek(position + static_cast<size_t>(n));
}

void SkipStringList(const QX::FileHandle& file) {
  int32_t count = 0;
  if (!file.ReadInt(count) || count < 0) QX::ThrowIOError("ReadInt", 191);
  for (int32_t i = 0; i < count; ++i) {
    int32_t length = 0;
    // A negative length must be refused before the cast below, which would turn it into a huge
    // unsigned one.
    if (!file.ReadInt(length) || length < 0) QX::ThrowIOError("ReadInt", 191);
    SkipBytes(file, static_cast<uint64_t>(length), "Read", 159);
  }
}

}  // namespace

// Both handles are valid although they hold no bytes, so Valid() does not tell a default record
// from a loaded one. NarrationPlayer::ReadNarrationFile therefore puts an invalid handle into the
// recording to report failure.
NarrationFile::NarrationFile()
    : preview(new MemoryFileAppenable()) {
  narration.recording = QX::FileHandle(new MemoryFileAppenable());
}

void WriteRecord(QX::Serialiser& serialiser, const NarrationFile& record) {
  serialiser.Write(record.header.formatVersion);
  serialiser.Write(record.header.minBuildNumber);
  serialiser.Write(record.projectNames);
  serialiser.Write(record.supplementaryFilePaths);
  serialiser.Write(record.narration.narrationDurationSeconds);
  // An empty handle is an empty section.
  if (record.narration.recording.Valid()) serialiser.Write(record.narration.recording);
  else serialiser.Write(uint64_t{0});
  if (record.preview.Valid()) serialiser.Write(record.preview);
  else serialiser.Write(uint64_t{0});
}

void ReadRecord(QX::Serialiser& serialiser, NarrationFile& record) {
  serialiser.Read(record.header.formatVersion);
  serialiser.Read(record.header.minBuildNumber);
  QXSerialisation::ReadStringList(serialiser, record.projectNames);
  QXSerialisation::ReadStringList(serialiser, record.supplementaryFilePaths);
  serialiser.Read(record.narration.narrationDurationSeconds);
  serialiser.Read(record.narration.recording);
  serialiser.Read(record.preview);
}

// Moves the handle and leaves it at the returned offset. With two empty lists and no recording
// that is 2 + 4 + 4 + 4 + 4 + 8 = 26; one project name "abc" adds 4 + 3 and a recording of 100
// bytes adds 100, giving 133.
uint64_t FindNarrationPreviewOffset(const QX::FileHandle& file) {
  file.Seek(0);
  uint16_t version = 0;
  uint32_t build = 0;
  if (!file.ReadUInt16(version)) QX::ThrowIOError("ReadUInt16", 215);
  if (!file.ReadUInt(build)) QX::ThrowIOError("ReadUInt", 199);
  SkipStringList(file);
  SkipStringList(file);
  int32_t duration = 0;
  if (!file.ReadInt(duration)) QX::ThrowIOError("ReadInt", 191);
  uint64_t recordingSize = 0;
  if (!file.ReadUInt64(recordingSize)) QX::ThrowIOError("ReadUInt64", 231);
  SkipBytes(file, recordingSize, "Read", 159);
  return file.Tell();
}

Raster ReadNarrationPreview(const QX::FileHandle& file) {
  file.Seek(static_cast<size_t>(FindNarrationPreviewOffset(file)));
  uint64_t previewSize = 0;
  if (!file.ReadUInt64(previewSize)) QX::ThrowIOError("ReadUInt64", 231);
  Raster image;
  if (previewSize == 0) return image;
  const size_t start = file.Tell();
  if (previewSize > file.GetSize() - start) QX::ThrowIOError("Read", 159);
  // The raster reader checks its sizes against the rest of the file.
  QX::Deserialise(file, image);
  return image;
}

bool ReplaceNarrationFile(const fs::path& target, const std::function<void(const QX::FileHandle&)>& write) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  // For "a.vxn" the template is ".a.vxn.XXXXXX", and mkostemp replaces the X's in place. The file
  // lies in the target's own folder because rename cannot move a file across file systems.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "No temporary file beside %s could be made.", target.c_str());
    return false;
  }
  ::close(fd);
  // Turns true only after the callback returned and the sync succeeded; an exception leaves it
  // false, so the rename is skipped and the temporary file removed.
  bool written = false;
  try {
    QX::FileHandle file = QX::FileSystem::OpenFile(fs::path(temp), QX::IFile::FILE_WRITE, QX::Location::WorkingDir);
    if (file.Valid()) {
      write(file);
      written = file.Sync();
    }
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR, "Writing %s failed: %s", target.c_str(), e.what());
  }
  if (!written || std::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    LOG_WITH_POSITION(LOG_ERROR, "The narration %s could not be written.", target.c_str());
    return false;
  }
  return true;
}

bool SaveNarrationFile(const NarrationFile& record, const fs::path& path) {
  const fs::path absolute = QX::FileSystem::GetAbsolutePath(path, QX::Location::ProgramData);
  if (absolute.empty() || path.is_absolute()) {
    LOG_WITH_POSITION(LOG_WARNING, "A narration is not written to %s.", path.c_str());
    return false;
  }
  return ReplaceNarrationFile(absolute, [&](const QX::FileHandle& file) { QX::Serialise(file, record); });
}

bool WriteNarrationFile(int buildNumber, const std::string& name, QX::FileHandle stream, int durationSeconds,
                        std::vector<std::string> projects, std::vector<std::string> supplementalFiles,
                        QX::FileHandle preview) {
  // The name becomes part of a path below "narration", so a separator in it could lead to another
  // folder.
  if (!QX::FileSystem::IsPlainName(name + ".vxn")) {
    LOG_WITH_POSITION(LOG_WARNING, "A narration is named by one plain file name, not \"%s\".", name.c_str());
    return false;
  }
  NarrationFile record;
  record.header.formatVersion = 1;
  record.header.minBuildNumber = static_cast<uint32_t>(buildNumber);
  record.projectNames = std::move(projects);
  record.supplementaryFilePaths = std::move(supplementalFiles);
  record.narration.narrationDurationSeconds = durationSeconds;
  record.narration.recording = std::move(stream);
  record.preview = std::move(preview);
  return SaveNarrationFile(record, fs::path("narration") / (name + ".vxn"));
}
