// Part of the module _pyvoxenta: presentation files and learning modules.
// A script opens a file with FileSystem.OpenFile and reads it into a
// PresentationFile, writes new presentations, and loads learning modules
// from their XML files. The nested records appear under their own names
// (PresentationNarration, ExerciseResults, LearningModuleExerciseInfo ...).

%{
#include "presentations/exercises.h"
#include "presentations/learningmodule.h"
#include "presentations/learningmoduleloader.h"
#include "presentations/presentationfile.h"
#include "qxframework/qxfilesystem/filesystem.h"
%}

// Opening files: only what reading and writing presentations needs.
%include "qxframework/qxfilesystem/location.h"
namespace QX {
%nodefaultctor IFile;
%nodefaultdtor IFile;
class IFile {
 public:
  enum MODE { FILE_READ = 0, FILE_WRITE = 1, FILE_APPEND = 2, FILE_APPEND_PLUS = 3, FILE_READ_UPDATE = 4,
              FILE_WRITE_UPDATE = 5, FILE_APPEND_UPDATE = 6 };
};
class FileHandle {
 public:
  FileHandle();
  const std::string& GetPath() const;
  bool Valid() const;
  size_t GetSize() const;
};
%nodefaultctor FileSystem;
class FileSystem {
 public:
  static FileHandle OpenFile(const std::string& path, IFile::MODE mode, Location::Type location);
};
}  // namespace QX

%shared_ptr(IExercise)
%shared_ptr(MenuExercise)
%shared_ptr(MultipleChoiceExercise)
%shared_ptr(ControllerExercise)
%shared_ptr(PromptExercise)
%shared_ptr(MeshSelectionExercise)
%feature("flatnested") IExercise::Results;
%feature("flatnested") MenuExercise::MenuEvent;
%feature("flatnested") ControllerExercise::ButtonStep;
%rename(ExerciseResults) IExercise::Results;
%rename(MenuExerciseEvent) MenuExercise::MenuEvent;
%rename(ControllerExerciseButtonStep) ControllerExercise::ButtonStep;
// Controller input, callbacks and GUI events stay with the scene.
%ignore IExercise::OnPress;
%ignore IExercise::OnUnpress;
%ignore IExercise::SetCallback;
%ignore IExercise::GetContext;
%ignore MenuExercise::EventReceiver_OnEvent;
%include "presentations/exercises.h"

%feature("flatnested") LearningModule::ExerciseInfo;
%rename(LearningModuleExerciseInfo) LearningModule::ExerciseInfo;
%include "presentations/learningmodule.h"
%include "presentations/learningmoduleloader.h"

%feature("flatnested") PresentationFile::PresentationFileHeader;
%feature("flatnested") PresentationFile::NarrationProject;
%feature("flatnested") PresentationFile::SupplementaryFile;
%feature("flatnested") PresentationFile::Narration;
%feature("flatnested") PresentationFile::PresentationInfo;
%feature("flatnested") PresentationFile::ExerciseInfo;
%rename(PresentationNarration) PresentationFile::Narration;
%rename(PresentationExerciseInfo) PresentationFile::ExerciseInfo;
%include "presentations/presentationfile.h"

%template(LearningModuleVector) std::vector<LearningModule>;
%template(LearningModuleExerciseInfoVector) std::vector<LearningModule::ExerciseInfo>;
%template(NarrationProjectVector) std::vector<PresentationFile::NarrationProject>;
%template(SupplementaryFileVector) std::vector<PresentationFile::SupplementaryFile>;
%template(PresentationNarrationVector) std::vector<PresentationFile::Narration>;

// The presentation library: the ".vxp" files with their previews.
%{
#include "datalibraries/presentationlibrary.h"
%}
%ignore PresentationLibrary::PresentationLibrary(const PresentationLibrary&);
%ignore PresentationLibrary::operator=;
%include "datalibraries/presentationlibrary.h"
