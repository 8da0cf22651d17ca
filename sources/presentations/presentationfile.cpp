/*
 * Stores and reads presentation records in a binary layout, and replaces a presentation's file on
 * disk. One set of routines describes the layout for both directions: PresentationRecord walks the
 * sections in file order, ModuleRecord and ExerciseRecord do the nested ones, and RecordStream
 * decides whether a value is read or written. A field moved or added there changes the reader and
 * the writer together. WritePresentationFile builds a record in memory and passes it through
 * ReplacePresentationFile to SavePresentationFile; LoadPresentationFile and
 * FindPresentationPreview are the reading ends.
 */
#include "presentations/presentationfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <utility>

#include "datalibraries/narrationlibrary.h"
#include "datalibraries/presentationlibrary.h"
#include "presentations/detail/presentationwrite.h"
#include "presentations/exercises.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace {

QX::FileHandle NewPayloadFile() {
  return QX::FileHandle(new MemoryFileAppenable());
}

// One routine per record runs in both directions; reading checks every count
// and length against the bytes left before it allocates for them.
class RecordStream {
 public:
  explicit RecordStream(QX::Serialiser& serialiser, bool skipPayloads = false)
      : m_serialiser(serialiser),
        m_reading(serialiser.IsReading()),
        m_skipPayloads(m_reading && skipPayloads),
        m_end(m_reading ? serialiser.GetFile().GetSize() : 0) {}

  bool Reading() const { return m_reading; }

  template <typename T>
  void Value(T& value) {
    if (m_reading)
      m_serialiser.Read(value);
    else
      m_serialiser.Write(static_cast<const T&>(value));
  }

  // A text is a 4-byte length and then its bytes, so an empty one takes 4 bytes; the minimum sizes
  // given to List count on that.
  void Text(std::string& value) {
    if (!m_reading) return m_serialiser.Write(static_cast<const std::string&>(value));
    int32_t length = 0;
    m_serialiser.Read(length);
    if (length < 0 || static_cast<size_t>(length) > Left()) QX::ThrowIOError("Read", 159);
    value.resize(static_cast<size_t>(length));
    m_serialiser.TransferBytes(value.data(), value.size());
  }

  // An empty handle writes as no bytes; reading gives a memory file of its
  // own, filled by one copy from the stream.
  void Embedded(QX::FileHandle& file) {
    if (!m_reading) {
      if (file.Valid())
        m_serialiser.Write(static_cast<const QX::FileHandle&>(file));
      else
        m_serialiser.Write(uint64_t{0});
      return;
    }
    uint64_t size = 0;
    m_serialiser.Read(size);
    if (size > Left()) QX::ThrowIOError("Read", 159);
    if (size == 0 || m_skipPayloads) {
      // The size was checked against Left, so the seek cannot pass the end of the file. A skipped
      // payload then looks like an empty one to the caller.
      if (size != 0) m_serialiser.GetFile().Seek(m_serialiser.GetFile().Tell() + static_cast<size_t>(size));
      file = NewPayloadFile();
      return;
    }
    // The unique_ptr frees the buffer if the transfer throws; release then hands it to the memory
    // file without a second copy.
    std::unique_ptr<char, decltype(&std::free)> bytes(static_cast<char*>(std::malloc(size)), &std::free);
    if (!bytes) QX::ThrowIOError("Read", 159);
    m_serialiser.TransferBytes(bytes.get(), size);
    file = QX::FileHandle(new MemoryFileAppenable(bytes.release(), size));
  }

  // Writes the size, or reads a count whose elements, at minBytes each at
  // the least, the rest of the stream can hold.
  size_t Count(size_t size, size_t minBytes) {
    if (!m_reading) {
      if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) QX::ThrowIOError("WriteInt", 78);
      m_serialiser.Write(static_cast<int32_t>(size));
      return size;
    }
    int32_t count = 0;
    m_serialiser.Read(count);
    // Dividing the bytes left avoids the overflow that count * minBytes could have. With 100 bytes
    // left and a minBytes of 20, a count of 5 passes and 6 throws. minBytes must not be 0, nor
    // more than the smallest real element takes, or valid files would be refused.
    if (count < 0 || static_cast<size_t>(count) > Left() / minBytes) QX::ThrowIOError("ReadInt", 191);
    return static_cast<size_t>(count);
  }

  // The elements of a list, each through element(stream, value).
  template <typename T, typename F>
  void List(std::vector<T>& list, size_t minBytes, F element) {
    const size_t count = Count(list.size(), minBytes);
    if (!m_reading) {
      for (T& value : list) element(*this, value);
      return;
    }
    // Elements are gathered aside, so list keeps its old content if one of them throws. The vector
    // grows only as elements are read, since an element in memory can be larger than its minBytes
    // in the file.
    std::vector<T> read;
    for (size_t i = 0; i < count; ++i) {
      T value{};
      element(*this, value);
      read.push_back(std::move(value));
    }
    list = std::move(read);
  }

  // The preview section's span is kept.
  void Preview(QX::FileHandle& file) {
    // The span starts at the 8-byte size, not at the payload: a section at 60 with a payload of
    // 100 bytes gives 60 and 168. When writing, both ends stay 0.
    m_previewBegin = m_reading ? m_serialiser.GetFile().Tell() : 0;
    Embedded(file);
    if (m_reading) m_previewEnd = m_serialiser.GetFile().Tell();
  }
  uint64_t PreviewBegin() const { return m_previewBegin; }
  uint64_t PreviewEnd() const { return m_previewEnd; }

  void Texts(std::vector<std::string>& list) {
    List(list, 4, [](RecordStream& stream, std::string& text) { stream.Text(text); });
  }

 private:
  // Clamped to 0, as the subtraction would wrap around if the position lay beyond the end. It is
  // meaningful only when reading: a writing stream has an m_end of 0.
  size_t Left() const {
    const size_t position = m_serialiser.GetFile().Tell();
    return m_end > position ? m_end - position : 0;
  }

  QX::Serialiser& m_serialiser;
  // Must stay declared before m_skipPayloads and m_end: members are initialised in declaration
  // order, and both are derived from it.
  bool m_reading;
  bool m_skipPayloads;
  size_t m_end;
  uint64_t m_previewBegin = 0;
  uint64_t m_previewEnd = 0;
};

}  // namespace

// The exercise records: version and type, then the body of the stored kind.
struct ExerciseRecord {
  static void Common(RecordStream& stream, IExercise& exercise) {
    stream.Value(exercise.m_classVersion);
    stream.Text(exercise.m_prompt);
  }

  static void Body(RecordStream& stream, MenuExercise& exercise) {
    Common(stream, exercise);
    stream.Text(exercise.m_explanation);
    stream.Value(exercise.m_points);
    // The 20 bytes are five texts with a 4-byte length each.
    stream.List(exercise.m_events, 20, [](RecordStream& s, MenuExercise::MenuEvent& event) {
      s.Text(event.action);
      s.Text(event.argument);
      s.Text(event.checked);
      s.Text(event.pressed);
      s.Text(event.prompt);
    });
  }

  static void Body(RecordStream& stream, MultipleChoiceExercise& exercise) {
    Common(stream, exercise);
    stream.Text(exercise.m_explanation);
    stream.Texts(exercise.m_options);
    stream.Value(exercise.m_points);
    stream.Text(exercise.m_answer);
  }

  // The points come before the explanation here.
  static void Body(RecordStream& stream, ControllerExercise& exercise) {
    Common(stream, exercise);
    stream.Value(exercise.m_points);
    stream.Text(exercise.m_explanation);
    stream.List(exercise.m_steps, 9, [](RecordStream& s, ControllerExercise::ButtonStep& step) {
      s.Value(step.version);
      // The enum passes through an int32_t, which fixes its size in the file at 4 bytes. When
      // writing, the assignment back gives the step the value it already has.
      int32_t button = step.button;
      s.Value(button);
      step.button = static_cast<QX::VR::IController::Button>(button);
      s.Value(step.press);
    });
  }

  static void Body(RecordStream& stream, PromptExercise& exercise) {
    Common(stream, exercise);
    stream.Text(exercise.m_explanation);
    stream.Value(exercise.m_points);
  }

  static void Body(RecordStream& stream, MeshSelectionExercise& exercise) {
    Common(stream, exercise);
    stream.Text(exercise.m_explanation);
    stream.Value(exercise.m_points);
    stream.Text(exercise.m_mesh);
  }

  // Reading makes an exercise of the kind with its defaults; writing one
  // whose object is missing or of another kind writes those defaults, so
  // that the file stays readable.
  template <typename Kind>
  static void Exercise(RecordStream& stream, LearningModule::ExerciseInfo& info) {
    std::shared_ptr<Kind> exercise =
        stream.Reading() ? nullptr : std::dynamic_pointer_cast<Kind>(info.exercise);
    VXASSERT(stream.Reading() || exercise, "An exercise of type %d holds no such exercise", info.type);
    if (!exercise) exercise = std::make_shared<Kind>();
    Body(stream, *exercise);
    // Set only after the whole body was read. When writing, the entry keeps its own object, even
    // where defaults were written in its place.
    if (stream.Reading()) info.exercise = std::move(exercise);
  }

  static void Info(RecordStream& stream, LearningModule::ExerciseInfo& info) {
    stream.Value(info.version);
    stream.Value(info.type);
    switch (info.type) {
      case LearningModule::MenuExerciseType:
        return Exercise<MenuExercise>(stream, info);
      case LearningModule::MultipleChoiceExerciseType:
        return Exercise<MultipleChoiceExercise>(stream, info);
      case LearningModule::ControllerExerciseType:
        return Exercise<ControllerExercise>(stream, info);
      case LearningModule::PromptExerciseType:
        return Exercise<PromptExercise>(stream, info);
      case LearningModule::MeshSelectionExerciseType:
        return Exercise<MeshSelectionExercise>(stream, info);
      default:
        // No body follows here, so a stored kind that has one needs a case above, or everything
        // after it would be read from the wrong place. On reading, the entry stays in the list
        // without an exercise, and LearningModuleState leaves it out of a run.
        if (stream.Reading()) info.exercise.reset();
    }
  }
};

namespace {

void ModuleRecord(RecordStream& stream, LearningModule& module) {
  int version = module.GetVersion();
  std::string name = module.GetName();
  std::vector<LearningModule::ExerciseInfo> exercises =
      stream.Reading() ? std::vector<LearningModule::ExerciseInfo>() : module.GetExercises();
  stream.Value(version);
  stream.Text(name);
  stream.List(exercises, 8,
              [](RecordStream& s, LearningModule::ExerciseInfo& info) { ExerciseRecord::Info(s, info); });
  // Writing ends before module is assigned; SavePresentationFile relies on this when it casts
  // const away from its record.
  if (!stream.Reading()) return;
  module = LearningModule(std::move(name));
  module.SetVersion(version);
  for (const LearningModule::ExerciseInfo& info : exercises) module.AddExercise(info);
}

// The format version comes first and steers the later sections, in writing too: a record whose
// header says 1 is written without thumbnails, learning modules and order, whatever it holds.
void PresentationRecord(RecordStream& stream, PresentationFile& presentation) {
  PresentationFile::PresentationFileHeader& header = presentation.header;
  stream.Value(header.formatVersion);
  stream.Value(header.minBuildNumber);
  stream.Text(header.title);
  stream.Text(header.author);
  stream.Text(header.creationDateString);
  stream.Text(header.description);
  stream.Texts(presentation.tags);
  stream.Preview(presentation.preview);
  stream.List(presentation.projects, 12, [](RecordStream& s, PresentationFile::NarrationProject& project) {
    s.Text(project.name);
    s.Text(project.hash);
    s.Text(project.url);
  });
  stream.List(presentation.files, 16, [](RecordStream& s, PresentationFile::SupplementaryFile& file) {
    s.Text(file.name);
    s.Value(file.format);
    s.Embedded(file.file);
  });
  const uint16_t version = header.formatVersion;
  // A narration with empty payloads takes 4 + 4 + 8 = 16 bytes; from version 2 on the thumbnail's
  // size adds 8, which makes 24. Read from version 1, a narration keeps the empty thumbnail its
  // constructor made.
  stream.List(presentation.narrations, version >= 2 ? 24 : 16,
              [version](RecordStream& s, PresentationFile::Narration& narration) {
                s.Text(narration.narrationName);
                s.Value(narration.narrationDurationSeconds);
                s.Embedded(narration.narrationRecording);
                if (version >= 2) s.Embedded(narration.narrationThumbnail);
              });
  // Records of versions 1 and 2 end here, so on reading their learning modules and order stay
  // empty.
  if (version < 3) return;
  // A module's version, name length and exercise count, 4 bytes each, make 12.
  stream.List(presentation.learningModules, 12, ModuleRecord);
  stream.List(presentation.presentationOrder, 4, [](RecordStream& s, int& entry) { s.Value(entry); });
}

std::string UtcTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32] = {};
  std::strftime(text, sizeof(text), "%Y-%m-%dT%TZ", &utc);
  return text;
}

}  // namespace

PresentationFile::SupplementaryFile::SupplementaryFile() : file(NewPayloadFile()) {}

PresentationFile::Narration::Narration()
    : narrationRecording(NewPayloadFile()), narrationThumbnail(NewPayloadFile()) {}

Raster PresentationFile::Narration::GetRaster() const {
  if (!narrationThumbnail.Valid() || narrationThumbnail.GetSize() == 0) return Raster();
  narrationThumbnail.Seek(0);
  Raster raster;
  try {
    QX::Deserialise(narrationThumbnail, raster);
  } catch (const std::exception& error) {
    LogMessage(LOG_WARNING, "The thumbnail of the narration %s is damaged: %s", narrationName.c_str(),
               error.what());
    // A read that failed midway may have filled part of the raster.
    raster = Raster();
  }
  // Rewound for the next reader, as reading moved the position of the handle itself although the
  // method is const.
  narrationThumbnail.Seek(0);
  return raster;
}

PresentationFile::PresentationFile() : preview(NewPayloadFile()) {}

void SavePresentationFile(const QX::FileHandle& file, const PresentationFile& presentation) {
  QX::Serialiser serialiser(file, true, false);
  RecordStream stream(serialiser);
  // Writing only reads the record.
  PresentationRecord(stream, const_cast<PresentationFile&>(presentation));
}

void LoadPresentationFile(const QX::FileHandle& file, PresentationFile& presentation) {
  QX::Serialiser serialiser(file, false, true);
  RecordStream stream(serialiser);
  PresentationFile read;
  PresentationRecord(stream, read);
  presentation = std::move(read);
}

PresentationPreviewSpan FindPresentationPreview(const QX::FileHandle& file) {
  QX::Serialiser serialiser(file, false, true);
  RecordStream stream(serialiser, true);
  PresentationFile read;
  PresentationRecord(stream, read);
  return {stream.PreviewBegin(), stream.PreviewEnd()};
}

// Titles that differ only in replaced characters share one file: "a/b" and "a_b" both give the
// name "a_b", so writing one replaces the other.
std::filesystem::path PresentationFilePath(const std::string& title) {
  const std::string name = NarrationLibrary::SafeName(title);
  if (name.empty()) return {};
  return QX::Location::GetFolder(QX::Location::ProgramData) / PresentationLibrary::kFolder /
         (name + PresentationLibrary::kExtension);
}

namespace presentations::detail {

void ReplacePresentationFile(const std::filesystem::path& target, const PresentationFile& presentation,
                             const TemporaryOpener& open) {
  // The temporary file lies in the target's own folder, since rename cannot cross file systems.
  // mkostemp fills in the six X's in place, so temporary holds the real name afterwards.
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) QX::ThrowIOError("Open", __LINE__);
  // A replaced file keeps who may read it.
  struct stat existing {};
  // mkostemp creates the file for its owner alone. An existing regular target passes on its
  // permission bits, such as 0644; without one the narrow permissions stay.
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    ::fchmod(fd, existing.st_mode & 0777);
  ::close(fd);
  try {
    QX::FileHandle file = open(temporary);
    if (!file.Valid()) QX::ThrowIOError("Open", __LINE__);
    SavePresentationFile(file, presentation);
    // Synced before the rename: otherwise a power loss could leave the target's name on a file
    // whose bytes never reached the disk.
    if (!file.Sync()) QX::ThrowIOError("Flush", __LINE__);
    file = QX::FileHandle();
    if (::rename(temporary.c_str(), target.c_str()) != 0) QX::ThrowIOError("Rename", __LINE__);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Syncs the folder, so that the rename itself lasts. It stands outside the try block because the
  // temporary name is gone by now and nothing is left to remove.
  QX::SyncPathToDisk(target.parent_path().string(), true);
}

}  // namespace presentations::detail

PresentationFile MakePresentationFile(const std::string& title, const std::string& author,
                                      const std::string& description, uint32_t minBuildNumber,
                                      const std::vector<PresentationFile::NarrationProject>& projects,
                                      const std::vector<PresentationFile::SupplementaryFile>& files,
                                      const std::vector<int>& presentationOrder,
                                      const std::vector<PresentationFile::Narration>& narrations,
                                      const std::vector<LearningModule>& learningModules) {
  // Tags and preview have no parameters: the tags stay empty and the preview is the constructor's
  // empty memory file. The order list is taken as given, without a check against the narrations
  // and modules.
  PresentationFile presentation;
  presentation.header.formatVersion = PresentationFile::kFormatVersion;
  presentation.header.minBuildNumber = minBuildNumber;
  presentation.header.title = title;
  presentation.header.author = author;
  presentation.header.creationDateString = UtcTimeNow();
  presentation.header.description = description;
  presentation.projects = projects;
  presentation.files = files;
  presentation.narrations = narrations;
  presentation.learningModules = learningModules;
  presentation.presentationOrder = presentationOrder;
  return presentation;
}

void WritePresentationFile(const std::string& title, const std::string& author,
                           const std::string& description, uint32_t minBuildNumber,
                           const std::vector<PresentationFile::NarrationProject>& projects,
                           const std::vector<PresentationFile::SupplementaryFile>& files,
                           const std::vector<int>& presentationOrder,
                           const std::vector<PresentationFile::Narration>& narrations,
                           const std::vector<LearningModule>& learningModules) {
  const std::filesystem::path path = PresentationFilePath(title);
  if (path.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "The presentation title \"%s\" gives no file name; nothing was written.",
                      title.c_str());
    QX::ThrowIOError("Open", __LINE__);
  }
  const PresentationFile presentation = MakePresentationFile(title, author, description, minBuildNumber, projects,
                                                             files, presentationOrder, narrations, learningModules);
  // mkostemp creates no folders, so this one must exist before the replacement starts.
  if (!QX::FileSystem::MkDirs(path.parent_path())) QX::ThrowIOError("Open", __LINE__);
  // ReplacePresentationFile has already created the temporary file and set its permissions, so it
  // is opened for update here.
  presentations::detail::ReplacePresentationFile(path, presentation, [](const std::string& temporary) {
    return QX::FileHandle(new QX::StdioFile(temporary, QX::IFile::FILE_READ_UPDATE), temporary);
  });
}
