// Learning-module files: the input is an XML file read by a host's loader,
// twice with the same loader (its error lines add up); the modules'
// exercises are then initialised as a module start does.
#include <string>

#include "fuzzing.h"
#include "presentations/exercises.h"
#include "presentations/learningmoduleloader.h"

VX_FUZZ_TARGET(learningmodules) {
  const std::string path = vxfuzz::WriteFile("modules.xml", data, size);
  LearningModuleLoader loader(nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    for (const LearningModule& module : loader.LoadFromXML(path)) {
      for (const LearningModule::ExerciseInfo& info : module.GetExercises()) {
        info.exercise->Init(nullptr);
        info.exercise->GetResults();
      }
    }
  }
  loader.GetErrorMessage();
  return 0;
}
