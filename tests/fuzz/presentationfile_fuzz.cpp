// Presentation files as they come from other users, the library or the
// message socket: the input is read as a whole file from memory; what was
// read is then used as a player and the previews use it (thumbnails,
// exercises) and written out again, which must read back.
#include <exception>
#include <stdexcept>

#include "fuzzing.h"
#include "presentations/exercises.h"
#include "presentations/presentationfile.h"
#include "qxframework/qxfilesystem/memoryfile.h"

VX_FUZZ_TARGET(presentationfile) {
  PresentationFile presentation;
  try {
    LoadPresentationFile(QX::FileHandle(new MemoryFileNoCopy(reinterpret_cast<const char*>(data), size)),
                         presentation);
  } catch (const std::exception&) {
    return 0;
  }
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
