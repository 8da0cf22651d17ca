// LearningModule: a named, ordered list of exercises, read from a
// learning-module XML file (LearningModuleLoader) or from a presentation
// file. Copies share the exercise objects.
//
// Threads: the frame thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

class IExercise;

constexpr int k_learningModuleVersion = 1;
constexpr int k_mutipleChoiceExerciseVersion = 1;

class LearningModule {
 public:
  // The kinds of exercise, by the number stored with each.
  enum ExerciseType : int {
    MenuExerciseType = 0,
    MultipleChoiceExerciseType = 1,
    ControllerExerciseType = 2,
    PromptExerciseType = 3,
    MeshSelectionExerciseType = 4,
    NoExerciseType = 2048,
  };

  struct ExerciseInfo {
    int version = k_learningModuleVersion;
    int type = NoExerciseType;
    std::shared_ptr<IExercise> exercise;
  };

  LearningModule() = default;
  explicit LearningModule(std::string name) : m_name(std::move(name)) {}

  int GetVersion() const { return m_version; }
  void SetVersion(int version) { m_version = version; }
  std::string GetName() const { return m_name; }
  std::vector<ExerciseInfo> GetExercises() const { return m_exercises; }
  void AddExercise(const ExerciseInfo& exercise) { m_exercises.push_back(exercise); }

 private:
  int m_version = k_learningModuleVersion;
  std::string m_name;
  std::vector<ExerciseInfo> m_exercises;
};
