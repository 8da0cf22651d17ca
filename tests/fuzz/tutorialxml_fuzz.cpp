// The tutorial's steps: the input is "Tutorial.xml" in the only resource
// folder, loaded and then run through once, each step ended by its event or a
// frame, its variables asked for on the way.
#include <string>

#include "fuzzing.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "tutorial/tutorial.h"

VX_FUZZ_TARGET(tutorialxml) {
  vxfuzz::WriteFile("Tutorial.xml", data, size);
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(vxfuzz::Folder());
  Tutorial& tutorial = Tutorial::GetInstance();
  tutorial.Stop();
  tutorial.Init(nullptr);
  tutorial.Start();
  const size_t steps = tutorial.GetSteps().size();
  for (size_t i = 0; i <= steps + 1 && tutorial.IsRunning(); ++i) {
    const int current = tutorial.GetCurrentStep();
    if (current >= 0 && static_cast<size_t>(current) < steps) {
      const Tutorial::Step step = tutorial.GetSteps()[current];
      for (const auto& [name, value] : step.variables)
        if (tutorial.GetStepVariable(name) != value) __builtin_trap();
      tutorial.OnEvent(step.endevent);
    }
    tutorial.Update(0.001f);
  }
  if (tutorial.IsRunning()) __builtin_trap();  // every step ends on its own event
  QX::FileSystem::ResetResources();
  return 0;
}
