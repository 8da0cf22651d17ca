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

// The session's presentation player (Core.GetPresentationManager()): a
// script plays library presentations by name or files by path, steps
// between items and reads where the playback is; the application's frames
// play it. The host's callbacks stay with the managed front end.
%{
#include "presentations/presentationmanager.h"
%}
%nodefaultctor PresentationManager;
%nodefaultdtor PresentationManager;
class PresentationManager {
 public:
  enum State : int { Idle = 0, Playing = 1 };
  bool PlayPresentation(const std::string& name, int startIndex = 0);
  void StartCurrentPresentationItem();
  void PlayNextPresentationItem();
  void PlayPreviousPresentationItem();
  void SetPresentationIndex(int index);
  int MoveIndexesForward(int index);
  void StopPlaying(bool pendingPlay = false);
  void Update();
  std::vector<std::string> CheckProjects(const std::string& name);
  PresentationFile GetCurrentPresentation() const;
  int GetCurrentPresentationNumberOfItems() const;
  int GetPresentationIndex() const;
  int GetNarrationIndex() const;
  int GetLearningModuleIndex() const;
  int GetCurrentPlayingPresentationDuration() const;
  int GetPresentationDuration(const std::string& name) const;
  float GetElapsedPresentationTime(const std::string& narrationName) const;
  float GetElapsedSeconds() const;
  void SetElapsedSeconds(float seconds);
  int GetState() const;
  bool GetIsPendingPlay() const;
  void RecordVideo(const std::string& name);
  const std::string& GetVideoPath() const;
  void UpdatePresentationOverview();
  static std::string FormatElapsedTime(double seconds);
};
%extend PresentationManager {
  // Paths as text: a file of the resources (a help topic) or an absolute one.
  bool PlayPresentationFile(const std::string& path) { return $self->PlayPresentation(std::filesystem::path(path)); }
  std::string GetCurrentPresentationFilePath() const { return $self->GetCurrentPresentationFilePath().string(); }
}
