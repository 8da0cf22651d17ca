// IExercise and its five kinds: the data of one exercise of a learning
// module (texts, points, the kind's own steps) and its progress flags and
// results. Exercises are held by shared pointers, also through IExercise:
// the destructor is virtual, so a menu exercise deleted through the base
// still leaves the GUI-action channel it joined.
//
// Threads: the frame thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxvr/qxvr.h"

class Core;
class CSharpCallback;
struct ExerciseRecord;

class IExercise {
 public:
  // What an exercise reports after it ran; hosts create and read these too.
  struct Results {
    std::string explanation = "N/A";
    float elapsedTimeSeconds = 0.0f;
    int earnedPoints = 0;
    int possiblePoints = 1;
    std::string selectedAnswer = "N/A";
    std::string correctAnswer = "N/A";
  };

  IExercise(void* context, std::string prompt, std::string explanation, int points);
  IExercise(const IExercise&) = delete;
  IExercise& operator=(const IExercise&) = delete;
  virtual ~IExercise();

  virtual void Update(float /*seconds*/) {}
  virtual void Init(Core* core) = 0;
  // True when the press was consumed.
  virtual bool OnPress(const QX::VR::IControllerPtr& controller, const QX::VR::IControllerPtr& other,
                       QX::VR::IController::Button button);
  virtual bool OnUnpress(const QX::VR::IControllerPtr& controller, const QX::VR::IControllerPtr& other,
                         QX::VR::IController::Button button);
  virtual bool GetIsFailable() const = 0;
  virtual void Start() { m_started = true; }
  virtual void Stop() { m_stopped = true; }
  virtual void Complete() { m_completed = true; }
  virtual bool GetIsStarted() const { return m_started; }
  virtual bool GetIsCompleted() const { return m_completed; }
  virtual std::string GetPrompt() const { return m_prompt; }
  virtual std::string GetExplanation() const { return m_explanation; }
  virtual Results GetResults() const { return m_results; }
  virtual bool RequiresVR() const { return true; }
  virtual void SetCallback(std::function<void()> callback) { m_callback = std::move(callback); }
  virtual void SetCSharpCallback(CSharpCallback* callback) { m_csharpCallback = callback; }

  void ElapseTime(float seconds) { m_results.elapsedTimeSeconds += seconds; }
  // Clears the three flags; the results and the kind's own progress stay.
  void Reset();

  Core* GetCore() const { return m_core; }
  void* GetContext() const { return m_context; }
  int GetPoints() const { return m_points; }
  // The version of the kind's stored record.
  int GetClassVersion() const { return m_classVersion; }

 protected:
  // What every kind's Init does: keeps the core and fills the results'
  // explanation (the prompt when there is none) and possible points.
  void InitCommon(Core* core);

  void* m_context;
  Core* m_core = nullptr;
  std::function<void()> m_callback;
  CSharpCallback* m_csharpCallback = nullptr;
  std::string m_prompt;
  std::string m_explanation;
  bool m_started = false;
  bool m_completed = false;
  bool m_stopped = false;
  int m_points;
  int m_classVersion = 1;
  Results m_results;

 private:
  friend struct ExerciseRecord;
};

class MenuExercise : public IExercise, public QX::EventReceiver<QX::BasicEvents::GUIAction> {
 public:
  // Empty texts and settings match anything; checked and pressed hold
  // "true", "false" or nothing.
  struct MenuEvent {
    std::string action;
    std::string argument;
    std::string checked;
    std::string pressed;
    std::string prompt;
  };

  MenuExercise() : IExercise(nullptr, {}, {}, 0) {}
  MenuExercise(void* context, std::string prompt, std::string explanation, int points,
               std::vector<MenuEvent> events);

  void Init(Core* core) override;
  bool GetIsFailable() const override { return false; }
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) override;

  const std::vector<MenuEvent>& GetEvents() const { return m_events; }
  int GetNextEventIndex() const { return m_nextEvent; }

 private:
  friend struct ExerciseRecord;
  std::vector<MenuEvent> m_events;
  int m_nextEvent = 0;
};

class MultipleChoiceExercise : public IExercise {
 public:
  MultipleChoiceExercise() : IExercise(nullptr, {}, {}, 0) {}
  MultipleChoiceExercise(void* context, std::string prompt, std::string explanation, int points,
                         std::vector<std::string> options, std::string answer);

  void Init(Core* core) override;
  bool GetIsFailable() const override { return false; }
  bool RequiresVR() const override { return false; }

  std::vector<std::string> GetOptions() const { return m_options; }
  std::string GetAnswer() const { return m_answer; }

 private:
  friend struct ExerciseRecord;
  std::vector<std::string> m_options;
  std::string m_answer;
};

class ControllerExercise : public IExercise {
 public:
  struct ButtonStep {
    int version = 1;
    QX::VR::IController::Button button = QX::VR::IController::Menu;
    bool press = true;  // false: the button is let go
  };

  ControllerExercise() : IExercise(nullptr, {}, {}, 0) {}
  ControllerExercise(void* context, std::string prompt, std::string explanation, int points,
                     std::vector<ButtonStep> steps);

  void Init(Core* core) override;
  bool GetIsFailable() const override { return false; }

  const std::vector<ButtonStep>& GetSteps() const { return m_steps; }

 private:
  friend struct ExerciseRecord;
  std::vector<ButtonStep> m_steps;
};

class PromptExercise : public IExercise {
 public:
  PromptExercise() : IExercise(nullptr, {}, {}, 0) {}
  PromptExercise(void* context, std::string prompt, std::string explanation, int points)
      : IExercise(context, std::move(prompt), std::move(explanation), points) {}

  void Init(Core* core) override;
  bool GetIsFailable() const override { return false; }

 private:
  friend struct ExerciseRecord;
};

class MeshSelectionExercise : public IExercise {
 public:
  MeshSelectionExercise() : IExercise(nullptr, {}, {}, 0) {}
  MeshSelectionExercise(void* context, std::string prompt, std::string explanation, int points,
                        std::string mesh)
      : IExercise(context, std::move(prompt), std::move(explanation), points), m_mesh(std::move(mesh)) {}

  void Init(Core* core) override;
  bool GetIsFailable() const override { return false; }

  const std::string& GetMeshName() const { return m_mesh; }

 private:
  friend struct ExerciseRecord;
  std::string m_mesh;
};
