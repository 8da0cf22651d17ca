// IExercise and its five kinds: the data of one exercise of a learning
// module (texts, points, the kind's own steps), its progress flags and
// results, and what each kind does while LearningModuleState runs it: a menu
// exercise follows GUI actions, a multiple-choice exercise asks its question
// in a pushed menu, a controller exercise watches the buttons held, a prompt
// exercise shows a "Continue" point in the scene and a mesh-selection
// exercise waits for the named mesh to be selected.
//
// Exercises are held by shared pointers, also through IExercise: the
// destructor is virtual, so a menu exercise deleted through the base still
// leaves the GUI-action channel it joined. Scoring sets the earned points to
// the exercise's points.
//
// Threads: the frame thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxvr/qxvr.h"

class Core;
class CSharpCallback;
class FixedInteractivePoint;
class MultipleChoiceMenuState;
struct ExerciseRecord;
namespace QX {
class Texture;
}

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
  void Score() { m_results.earnedPoints = m_points; }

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

  // Also joins the core's GUI actions (mask 255): from then on, also while
  // earlier exercises run, matching actions move through the events.
  void Init(Core* core) override;
  bool GetIsFailable() const override { return false; }
  // Completes once every event was seen; until then shows the next prompt.
  void Update(float seconds) override;
  void Stop() override;
  void Complete() override;
  // The next event matches when its action and argument are empty or equal
  // the action's, and its checked and pressed texts are empty or "true" /
  // "false" as the action's value (non-zero: checked) and flag (pressed)
  // are; any other text never matches.
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) override;

  const std::vector<MenuEvent>& GetEvents() const { return m_events; }
  int GetNextEventIndex() const { return m_nextEvent; }

 private:
  friend struct ExerciseRecord;
  void Leave();

  std::vector<MenuEvent> m_events;
  int m_nextEvent = 0;
};

class MultipleChoiceExercise : public IExercise {
 public:
  MultipleChoiceExercise() : IExercise(nullptr, {}, {}, 0) {}
  MultipleChoiceExercise(void* context, std::string prompt, std::string explanation, int points,
                         std::vector<std::string> options, std::string answer);

  MultipleChoiceExercise(const MultipleChoiceExercise&) = delete;
  MultipleChoiceExercise& operator=(const MultipleChoiceExercise&) = delete;
  ~MultipleChoiceExercise() override;

  void Init(Core* core) override;
  bool GetIsFailable() const override { return false; }
  bool RequiresVR() const override { return false; }
  // Pushes the question menu (views 1 and 2 hidden while it is open).
  void Start() override;
  // Both pop the question menu and show views 1 and 2 again.
  void Stop() override;
  void Complete() override;
  // The menu's pick: completes, shows whether it was right for 3 s and
  // scores the points only for the exact answer.
  void Answer(const std::string& choice);

  std::vector<std::string> GetOptions() const { return m_options; }
  std::string GetAnswer() const { return m_answer; }
  // The question menu while it is pushed, else null.
  MultipleChoiceMenuState* GetMenu() const { return m_menu; }

 private:
  friend struct ExerciseRecord;
  void CloseMenu();

  std::vector<std::string> m_options;
  std::string m_answer;
  MultipleChoiceMenuState* m_menu = nullptr;  // owned by the menu state machine
  bool m_open = false;                         // views 1 and 2 are hidden for it
  // The menu's answer callback holds this weakly: a pick that arrives after
  // the exercise is gone does nothing.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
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

  // The model strings of the one kind of controller whose grip is read
  // from its additional button, as with the Oculus headset (selector state 2).
  static bool IsWindowsMRController(const std::string& model);

  // Replaces the prompt by "Press " and the steps' button labels joined by
  // " + ", named for the headset and controllers in use.
  void Init(Core* core) override;
  bool GetIsFailable() const override { return false; }
  // Shows the prompt.
  void Update(float seconds) override;
  // Completes when every step's button is held at once on the pressing
  // controller or on the other one; never consumes the press.
  bool OnPress(const QX::VR::IControllerPtr& controller, const QX::VR::IControllerPtr& other,
               QX::VR::IController::Button button) override;

  const std::vector<ButtonStep>& GetSteps() const { return m_steps; }

 private:
  friend struct ExerciseRecord;
  bool IsOculusMode() const;
  void Check(const QX::VR::IControllerPtr& controller);

  std::vector<ButtonStep> m_steps;
};

class PromptExercise : public IExercise {
 public:
  PromptExercise() : IExercise(nullptr, {}, {}, 0) {}
  PromptExercise(void* context, std::string prompt, std::string explanation, int points)
      : IExercise(context, std::move(prompt), std::move(explanation), points) {}
  ~PromptExercise() override;

  // Puts a "Continue" point into the object scene (clicking it completes the
  // exercise) and renders its label. Each exercise has a group of its own,
  // so completing one prompt never takes away another's point.
  void Init(Core* core) override;
  bool GetIsFailable() const override { return false; }
  // Shows the prompt and draws the point and its label in front of the user.
  void Update(float seconds) override;
  // Both take the point out of the object scene.
  void Stop() override;
  void Complete() override;

  const std::shared_ptr<FixedInteractivePoint>& GetPoint() const { return m_point; }
  const std::string& GetGroupName() const { return m_group; }
  glm::ivec2 GetLabelSize() const { return m_labelSize; }
  // Where the point stands for that tracked point and world pose.
  static glm::vec3 PointPosition(const glm::vec3& tracked, const glm::mat4& pose);

 private:
  friend struct ExerciseRecord;
  void ClearPoint();

  std::shared_ptr<FixedInteractivePoint> m_point;
  std::shared_ptr<QX::Texture> m_label;
  glm::ivec2 m_labelSize{0};
  std::string m_group;
  // Seconds since the prompt was last put on the HUD.
  static constexpr float kRenewSeconds = 0.2f;
  float m_sinceShown = kRenewSeconds;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class MeshSelectionExercise : public IExercise {
 public:
  MeshSelectionExercise() : IExercise(nullptr, {}, {}, 0) {}
  MeshSelectionExercise(void* context, std::string prompt, std::string explanation, int points,
                        std::string mesh)
      : IExercise(context, std::move(prompt), std::move(explanation), points), m_mesh(std::move(mesh)) {}

  void Init(Core* core) override;
  bool GetIsFailable() const override { return false; }
  // Shows what to select; completes when the current project's selected
  // mesh has exactly that name.
  void Update(float seconds) override;
  void Stop() override;
  void Complete() override;

  const std::string& GetMeshName() const { return m_mesh; }

 private:
  friend struct ExerciseRecord;
  std::string m_mesh;
};
