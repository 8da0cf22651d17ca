// Tutorial: the guided sequence of steps that walks a new user through the
// controllers, read from "Tutorial.xml" in the resources. While it runs, the
// current step's text is shown as a panel one unit in front of the head; a
// step ends on its named event (a teleport press, a menu move, ...) or when
// its duration has passed, and its boolean variables tell the tool chain's
// default components which buttons to label and whether to ignore input.
//
// "Tutorial.xml":
//   <tutorial>
//     <step name=".." text=".." endevent=".." duration="ms">
//       <var name=".." value="true|false"/>
//     </step>
//   </tutorial>
// A missing attribute reads "" (duration 0: no time limit); a var without a
// value is false and a repeated name keeps the last value.
//
// Threads: the frame thread; nothing is locked.
#pragma once

#include <map>
#include <string>
#include <vector>

class Core;

class Tutorial {
 public:
  struct Step {
    std::string name;
    std::string text;
    std::string endevent;
    int duration = 0;  // milliseconds; 0 means no time limit
    std::map<std::string, bool> variables;
  };

  // Text panel: label texture size, its placement region, billboard size.
  static constexpr int kTextureWidth = 900;
  static constexpr int kTextureHeight = 300;
  static constexpr int kFontStyle = 3;
  static constexpr float kPanelSize = 0.0012f;

  static Tutorial& GetInstance();

  // Keeps the session's core (its renderers and world transform; null draws
  // nothing) and loads the steps. The core must outlive the frames that
  // follow, until the next Init.
  void Init(Core* core);
  // Reads "Tutorial.xml" from the resources. A missing file is logged and
  // changes nothing; otherwise the steps the parser could read replace the
  // list and the current step is 0. Running is left as it was.
  void Load();

  // Runs the loaded steps from the first one, with a fresh step time.
  void Start();
  void Stop();
  bool IsRunning() const { return m_running; }
  int GetCurrentStep() const { return m_currentStep; }
  int GetStepTime() const { return m_stepTime; }
  const std::vector<Step>& GetSteps() const { return m_steps; }

  // Ends the current step when name is its endevent (exact); the sequence
  // stops at once after its last step.
  void OnEvent(const std::string& name);
  // The current step's variable; false when nothing runs or the step lacks it.
  bool GetStepVariable(const std::string& name) const;

  // One frame of dt seconds: the step time, the text panel, the time limit.
  // A step that times out hands over on this frame; the end of the list is
  // seen on the next.
  void Update(float dt);

 private:
  bool HasCurrentStep() const { return m_currentStep >= 0 && m_currentStep < static_cast<int>(m_steps.size()); }
  void Draw(const std::string& text) const;

  std::vector<Step> m_steps;
  Core* m_core = nullptr;
  int m_currentStep = 0;
  int m_stepTime = 0;  // milliseconds since the current step began
  bool m_running = false;
};
