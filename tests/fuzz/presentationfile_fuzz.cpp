// Presentation files as they come from other users, the library or the
// message socket: the input is read as a whole file from memory; what was
// read is then used as a player and the previews use it (thumbnails,
// exercises) and written out again, which must read back. The preview finder
// of the library's listings must accept exactly the files the whole reader
// accepts, and find the same preview.
#include <exception>
#include <stdexcept>

#include "fuzzing.h"
#include "presentations/exercises.h"
#include "presentations/presentationfile.h"
#include "qxframework/qxfilesystem/memoryfile.h"

VX_FUZZ_TARGET(presentationfile) {
  const char* bytes = reinterpret_cast<const char*>(data);
  PresentationPreviewSpan span;
  bool previewRead = true;
  try {
    span = FindPresentationPreview(QX::FileHandle(new MemoryFileNoCopy(bytes, size)));
  } catch (const std::exception&) {
    previewRead = false;
  }
  PresentationFile presentation;
  try {
    LoadPresentationFile(QX::FileHandle(new MemoryFileNoCopy(bytes, size)), presentation);
  } catch (const std::exception&) {
    if (previewRead) throw std::logic_error("the preview reader took a file the whole reader refused");
    return 0;
  }
  if (!previewRead) throw std::logic_error("the preview reader refused a file the whole reader took");
  if (span.end - span.begin != 8 + presentation.preview.GetSize())
    throw std::logic_error("the preview readers disagree");
  for (const PresentationFile::Narration& narration : presentation.narrations) narration.GetRaster();
  for (const LearningModule& module : presentation.learningModules) {
    for (const LearningModule::ExerciseInfo& info : module.GetExercises()) {
      if (!info.exercise) continue;
      info.exercise->Init(nullptr);
      info.exercise->GetResults();
    }
  }
  QX::FileHandle out(new MemoryFileAppenable());
  SavePresentationFile(out, presentation);
  out.Seek(0);
  PresentationFile again;
  LoadPresentationFile(out, again);
  if (again.narrations.size() != presentation.narrations.size()) throw std::logic_error("narrations lost");
  return 0;
}
