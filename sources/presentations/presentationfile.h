// PresentationFile: a presentation (its narrations, projects, slides,
// learning modules and their order) as stored in "presentation/<title>.vxp"
// below the program-data folder. docs/presentation_file_format.md gives the
// byte layout and its three versions.
//
// Reading checks every count and size against the bytes left in the file
// before it allocates anything, and fills the record only when the whole
// file was read: a damaged file throws the serialiser's error and leaves the
// record as it was. Embedded files are read into memory files of their own.
//
// Threads: any; one record and one file are used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/voxels/raster.h"
#include "presentations/learningmodule.h"
#include "qxframework/qxfilesystem/filehandle.h"

class IExercise;

struct PresentationFile {
  // The version the writer writes.
  static constexpr uint16_t kFormatVersion = 3;

  struct PresentationFileHeader {
    uint16_t formatVersion = kFormatVersion;
    uint32_t minBuildNumber = 0;  // 0: any build plays it
    std::string title;
    std::string author;
    std::string creationDateString;  // UTC, "%Y-%m-%dT%TZ"
    std::string description;
  };

  struct NarrationProject {
    std::string name;
    std::string hash;
    std::string url;
  };

  struct SupplementaryFile {
    SupplementaryFile();
    std::string name;
    int format = 0;
    QX::FileHandle file;  // the bytes, in memory
  };

  struct Narration {
    Narration();
    // The thumbnail as a raster; empty when there is none or it is damaged.
    Raster GetRaster() const;

    std::string narrationName;
    int narrationDurationSeconds = 0;
    QX::FileHandle narrationRecording;
    QX::FileHandle narrationThumbnail;  // a serialised Raster, or empty
  };

  // Not stored: what a player steps through.
  struct PresentationInfo {
    int type = 0;
    unsigned index = 0;
  };
  struct ExerciseInfo {
    int type = 0;
    std::shared_ptr<IExercise> exercise;
  };

  PresentationFile();

  PresentationFileHeader header;
  std::vector<std::string> tags;
  QX::FileHandle preview;  // a serialised Raster, or empty
  std::vector<NarrationProject> projects;
  std::vector<SupplementaryFile> files;
  std::vector<Narration> narrations;
  std::vector<LearningModule> learningModules;
  // What plays next, in turn: 0 the next narration, 1 the next learning module.
  std::vector<int> presentationOrder;
};

// A new presentation of these parts, stamped with the current time.
PresentationFile MakePresentationFile(const std::string& title, const std::string& author,
                                      const std::string& description, uint32_t minBuildNumber,
                                      const std::vector<PresentationFile::NarrationProject>& projects,
                                      const std::vector<PresentationFile::SupplementaryFile>& files,
                                      const std::vector<int>& presentationOrder,
                                      const std::vector<PresentationFile::Narration>& narrations,
                                      const std::vector<LearningModule>& learningModules);

// Writes a new version-3 presentation, created now, as
// "presentation/<title>.vxp" below the program-data folder, replacing a file
// of the same title through a temporary file and a rename: a write that fails
// leaves the earlier file whole. The title gives one file name (see
// PresentationFilePath); one that gives none is refused with a log line.
// Failures throw the serialiser's std::runtime_error.
void WritePresentationFile(const std::string& title, const std::string& author,
                           const std::string& description, uint32_t minBuildNumber,
                           const std::vector<PresentationFile::NarrationProject>& projects,
                           const std::vector<PresentationFile::SupplementaryFile>& files,
                           const std::vector<int>& presentationOrder,
                           const std::vector<PresentationFile::Narration>& narrations,
                           const std::vector<LearningModule>& learningModules);

// Writes the whole record at the handle's position.
void SavePresentationFile(const QX::FileHandle& file, const PresentationFile& presentation);
// Reads a whole record from the handle's position into presentation, which
// changes only when all of it was read.
void LoadPresentationFile(const QX::FileHandle& file, PresentationFile& presentation);

// Where a record's preview section lies in its file: its 8-byte size at
// begin, its last byte before end.
struct PresentationPreviewSpan {
  uint64_t begin = 0;
  uint64_t end = 0;
};
// Checks a whole record from the handle's position as LoadPresentationFile
// reads it, stepping over every embedded file instead of reading it, and
// gives the preview section's span: a preview costs the record's small parts
// and seeks, however large its narrations are. Throws as the reader does.
PresentationPreviewSpan FindPresentationPreview(const QX::FileHandle& file);

// Where the presentation of that title is stored: one plain file name in
// the presentation folder (separators and control characters become "_",
// leading dots go, at most 200 bytes). Empty when nothing usable is left.
std::filesystem::path PresentationFilePath(const std::string& title);
