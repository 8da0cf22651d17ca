// LearningModuleLoader: reads the learning modules of an XML file for a
// host. Problems never throw: they leave lines in the error message, which
// grows over the loads of one loader (a missing file or broken XML replaces
// it instead).
//
// File: top-level <LearningModule name="..."> elements, each holding
// exercise elements (MenuExercise, MultipleChoiceExercise,
// ControllerExercise, PromptExercise, MeshSelectionExercise) with the
// attributes prompt, explanation and points (decimal or "0x" hexadecimal;
// 1 when missing) and their kind's children.
//
// Threads: the caller's; one loader is used by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "presentations/learningmodule.h"

class LearningModuleLoader {
 public:
  // context is handed to every exercise the loader creates.
  explicit LearningModuleLoader(void* context) : m_context(context) {}

  // The modules of the file (a path as given, UTF-8) in document order;
  // empty when the file is missing or not XML.
  std::vector<LearningModule> LoadFromXML(const std::string& path);
  std::string GetErrorMessage() const { return m_error; }

 private:
  void* m_context;
  std::string m_error;
};
