/*
 * Runs the exercises of a learning module: Init ties one to the core and prepares its results,
 * then frame updates, button presses, GUI actions or callbacks drive it to Complete, while Stop
 * ends it without giving points. The kinds differ in what they wait for and what they show, and
 * share the flags and results held in IExercise. The core and the services fetched from it are
 * tested for null before use, so without a HUD or a scene that part is skipped. Init must come
 * first, because the other methods find those services through the core it stores.
 */
#include "presentations/exercises.h"

#include <utility>

#include <glm/geometric.hpp>

#include "core/core.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/surfacemesh.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/primativemeshrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "menustates/menustatemachine.h"
#include "menustates/multiplechoicemenustate.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxvrworldtransform.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/hud.h"
#include "vrscene/vrselector.h"

namespace {

HUD* HudOf(const Core* core) { return core ? core->GetHUD() : nullptr; }

// "true" and "false" against the action's state; empty matches anything.
bool StateMatches(const std::string& expected, bool actual) {
  if (expected.empty()) return true;
  if (expected == "true") return actual;
  if (expected == "false") return !actual;
  // Text other than these two words, "True" for example, matches neither state, so an event
  // carrying it holds the exercise at that step.
  return false;
}

}  // namespace

IExercise::IExercise(void* context, std::string prompt, std::string explanation, int points)
    : m_context(context),
      m_prompt(std::move(prompt)),
      m_explanation(std::move(explanation)),
      m_points(points) {}

IExercise::~IExercise() = default;

bool IExercise::OnPress(const QX::VR::IControllerPtr&, const QX::VR::IControllerPtr&,
                        QX::VR::IController::Button) {
  return false;
}

bool IExercise::OnUnpress(const QX::VR::IControllerPtr&, const QX::VR::IControllerPtr&,
                          QX::VR::IController::Button) {
  return false;
}

void IExercise::Reset() {
  m_started = false;
  m_completed = false;
  m_stopped = false;
}

// Writes the fallback into the results only: m_explanation stays empty and GetExplanation still
// returns it so. Elapsed time, earned points and the selected answer are not touched and keep
// their values from an earlier run.
void IExercise::InitCommon(Core* core) {
  m_core = core;
  m_results.explanation = m_explanation.empty() ? m_prompt : m_explanation;
  m_results.possiblePoints = m_points;
}

MenuExercise::MenuExercise(void* context, std::string prompt, std::string explanation, int points,
                           std::vector<MenuEvent> events)
    : IExercise(context, std::move(prompt), std::move(explanation), points), m_events(std::move(events)) {}

void MenuExercise::Init(Core* core) {
  InitCommon(core);
  // Reset leaves this index alone, so a repeated run starts from the first event only after
  // another Init.
  m_nextEvent = 0;
  if (QX::EventManager* events = core ? core->GetEventManager() : nullptr)
    events->Subscribe<QX::BasicEvents::GUIAction>(this, 255);
}

// Moves forward by at most one event per action. An action that does not match is ignored and
// loses no progress: with events A and B, the actions A, C, B still reach the end. Finishing is
// left to the next Update, so this handler does not unsubscribe while an action is being
// delivered.
void MenuExercise::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  // Actions can still arrive between the last match and the Update that completes the exercise;
  // without this test they would index past the end.
  if (m_nextEvent < 0 || static_cast<size_t>(m_nextEvent) >= m_events.size()) return;
  const MenuEvent& next = m_events[static_cast<size_t>(m_nextEvent)];
  if (!next.action.empty() && next.action != action.action) return;
  if (!next.argument.empty() && next.argument != action.argument) return;
  if (!StateMatches(next.checked, action.value != 0)) return;
  if (!StateMatches(next.pressed, action.flag)) return;
  ++m_nextEvent;
}

void MenuExercise::Update(float /*seconds*/) {
  // An exercise without events completes on its first Update.
  if (m_nextEvent < 0 || static_cast<size_t>(m_nextEvent) >= m_events.size()) {
    Complete();
    return;
  }
  if (HUD* hud = HudOf(m_core))
    hud->ShowMessageAt(m_events[static_cast<size_t>(m_nextEvent)].prompt, 1000, 0.0002f, glm::vec3(0.0f, 0.08f, 0.0f));
}

void MenuExercise::Leave() {
  if (QX::EventManager* events = m_core ? m_core->GetEventManager() : nullptr)
    events->Unsubscribe<QX::BasicEvents::GUIAction>(this);
}

void MenuExercise::Stop() {
  Leave();
  m_stopped = true;
}

// Leaves the channel first, so later GUI actions no longer reach a finished exercise; Stop does
// the same but gives no points.
void MenuExercise::Complete() {
  Leave();
  Score();
  m_completed = true;
}

MultipleChoiceExercise::MultipleChoiceExercise(void* context, std::string prompt, std::string explanation,
                                               int points, std::vector<std::string> options,
                                               std::string answer)
    : IExercise(context, std::move(prompt), std::move(explanation), points),
      m_options(std::move(options)),
      m_answer(std::move(answer)) {}

MultipleChoiceExercise::~MultipleChoiceExercise() = default;

void MultipleChoiceExercise::Init(Core* core) {
  InitCommon(core);
  // Known before the question is asked; the selected answer stays as it was until Answer writes
  // it.
  m_results.correctAnswer = m_answer;
}

void MultipleChoiceExercise::Start() {
  // Started again (its module run anew): its earlier menu goes first.
  CloseMenu();
  VirtualDisplay* display = m_core ? m_core->GetVirtualDisplay() : nullptr;
  if (display) display->ResetPosition();
  // Pushing pauses the old top, builds the menu, registers its panel for
  // input and tells a session the new top.
  if (MenuStateMachine* menus = m_core ? m_core->GetMenuStateMachine() : nullptr) {
    m_menu = menus->PushState<MultipleChoiceMenuState>();
    // The menu belongs to the state machine and may outlive this exercise. The weak pointer
    // expires with m_alive, so the captured this is not used after destruction.
    std::weak_ptr<bool> alive = m_alive;
    m_menu->SetAnswerCallback([this, alive](const std::string& choice) {
      if (alive.lock()) Answer(choice);
    });
  }
  if (display) {
    display->SetViewVisible(1, false);
    display->SetViewVisible(2, false);
    display->StartTransitionToNormalMode();
  }
  // Set even when no menu could be pushed, because the views may be hidden by now and CloseMenu
  // shows them again only while this is true.
  m_open = true;
  if (m_menu) m_menu->SetQuestion(m_options, m_prompt);
  m_started = true;
}

void MultipleChoiceExercise::CloseMenu() {
  // Makes closing repeatable: after Answer has completed the exercise, a later Stop pops nothing
  // and leaves the views as others have set them.
  if (!m_open) return;
  m_open = false;
  MenuStateMachine* menus = m_core ? m_core->GetMenuStateMachine() : nullptr;
  // Only our own menu: a state pushed over it, or one left after the menu
  // was closed by others, is not ours to pop.
  if (menus && m_menu && menus->GetTopState() == m_menu) menus->PopState();
  m_menu = nullptr;
  if (VirtualDisplay* display = m_core ? m_core->GetVirtualDisplay() : nullptr) {
    display->SetViewVisible(1, true);
    display->SetViewVisible(2, true);
  }
}

void MultipleChoiceExercise::Stop() {
  CloseMenu();
  m_stopped = true;
}

void MultipleChoiceExercise::Complete() {
  CloseMenu();
  m_completed = true;
}

void MultipleChoiceExercise::Answer(const std::string& choice) {
  Complete();
  const bool right = choice == m_answer;
  if (HUD* hud = HudOf(m_core)) {
    hud->ShowFadingMessage(right ? "Correct! The answer is " + m_answer : "Incorrect! The correct answer is " + m_answer,
                           3000, 0.0003f);
  }
  m_results.selectedAnswer = choice;
  // Score would give full points whatever the pick, so the points are set here. A wrong pick
  // writes 0, which also replaces points earned in an earlier run.
  m_results.earnedPoints = right ? m_points : 0;
}

ControllerExercise::ControllerExercise(void* context, std::string prompt, std::string explanation, int points,
                                       std::vector<ButtonStep> steps)
    : IExercise(context, std::move(prompt), std::move(explanation), points), m_steps(std::move(steps)) {}

// Compares the whole string. The empty model that ModelOf returns when there is no selector or VR
// system therefore counts as another controller.
bool ControllerExercise::IsWindowsMRController(const std::string& model) {
  return model == "WindowsMR: 0x045E/0x066A/0/1" || model == "WindowsMR: 0x045E/0x066A/0/2";
}

namespace {

std::string ModelOf(const Core* core, bool rightHand) {
  const VRSelector* selector = core ? core->GetVRSelector() : nullptr;
  const std::shared_ptr<QX::VR> vr = selector ? selector->GetVR() : nullptr;
  return vr ? vr->GetControllerModel(rightHand) : std::string();
}

// The button's name on the controllers in use; the additional button has
// none on the others.
const char* ButtonLabel(int button, bool oculus, bool windowsMR) {
  switch (button) {
    case QX::VR::IController::Menu:
      return "Menu";
    case QX::VR::IController::Face:
      return oculus ? "A/X" : windowsMR ? "B/Y" : "";
    case QX::VR::IController::Grip:
      return oculus ? "A/X" : windowsMR ? "B/Y" : "Grip";
    case QX::VR::IController::Touchpad:
      return "Touchpad";
    case QX::VR::IController::Trigger:
      return "Trigger";
    default:
      return "";
  }
}

}  // namespace

bool ControllerExercise::IsOculusMode() const {
  const VRSelector* selector = m_core ? m_core->GetVRSelector() : nullptr;
  return selector && selector->GetCurrentState() == VRSelector::Oculus;
}

void ControllerExercise::Init(Core* core) {
  // Stored ahead of InitCommon because IsOculusMode reads m_core.
  m_core = core;
  const bool oculus = IsOculusMode();
  const bool windowsMR = IsWindowsMRController(ModelOf(core, false)) || IsWindowsMRController(ModelOf(core, true));
  std::string labels;
  for (const ButtonStep& step : m_steps) {
    if (!labels.empty()) labels += " + ";
    labels += ButtonLabel(step.button, oculus, windowsMR);
  }
  // Built before InitCommon, so an exercise without an explanation reports this text. Steps Grip
  // and Trigger give "Press A/X + Trigger" in Oculus mode and "Press Grip + Trigger" on
  // controllers without a special name.
  m_prompt = "Press " + labels;
  InitCommon(core);
}

void ControllerExercise::Update(float /*seconds*/) {
  if (HUD* hud = HudOf(m_core)) hud->ShowMessage(m_prompt, 500);
}

bool ControllerExercise::OnPress(const QX::VR::IControllerPtr& controller, const QX::VR::IControllerPtr& other,
                                 QX::VR::IController::Button /*button*/) {
  Check(controller);
  if (other) Check(other);
  return false;
}

// Reads the buttons held at this moment, so the order of pressing does not matter, but they must
// all be down on one controller: Trigger on the left and Touchpad on the right do not add up. The
// first step whose button is up ends the check.
void ControllerExercise::Check(const QX::VR::IControllerPtr& controller) {
  if (!controller) return;
  // Those controllers have no grip button of their own: the additional
  // button stands for it.
  const bool faceForGrip = IsOculusMode() || IsWindowsMRController(ModelOf(m_core, controller->m_isRight));
  for (const ButtonStep& step : m_steps) {
    int button = step.button;
    if (button == QX::VR::IController::Grip && faceForGrip) button = QX::VR::IController::Face;
    if (!QX::VR::IController::IsPressed(controller, button)) return;
  }
  // The inherited Complete only sets the flag, so the points must be given here. If both
  // controllers qualify in one press this runs twice with the same result, since Score assigns and
  // does not add.
  Score();
  Complete();
}

PromptExercise::~PromptExercise() = default;

void PromptExercise::Init(Core* core) {
  InitCommon(core);
  // A module run again replaces the point of the run before.
  ClearPoint();
  // The name is made once and kept, so a repeated Init can find its old point. The serial keeps
  // equal prompts apart: two exercises saying "Go" could get "PromptExercise_Go#1" and
  // "PromptExercise_Go#2".
  if (m_group.empty()) {
    static unsigned serial = 0;
    m_group = "PromptExercise_" + m_prompt + "#" + std::to_string(++serial);
  }
  // Starts at the limit so that the first Update shows the prompt at once.
  m_sinceShown = kRenewSeconds;
  m_point = std::make_shared<FixedInteractivePoint>();
  m_point->SetRadius(0.05f);
  m_point->enabled = true;
  // The point is shared with the scene and may outlive the exercise; a release after that finds
  // the weak pointer expired and does nothing.
  std::weak_ptr<bool> alive = m_alive;
  m_point->SetOnRelease([this, alive]() {
    if (alive.lock()) Complete();
  });
  if (ObjectScene* scene = core ? core->GetObjectScene() : nullptr) scene->AddObject(m_point, m_group);
  LabelTextureFactory* labels = core ? core->GetLabelTextureFactory() : nullptr;
  m_label = labels ? labels->GetWhiteLabel("Continue", "Medium", m_labelSize) : nullptr;
}

// Normalising the columns removes any scale in the pose, so the distances stay fixed. With the
// tracked point at (0, 1.6, 0) and an identity pose the result is (0, 1.475, -0.5), and a pose
// scaled by 2 gives the same. A zero column contributes nothing instead of dividing by zero.
glm::vec3 PromptExercise::PointPosition(const glm::vec3& tracked, const glm::mat4& pose) {
  const auto unit = [](const glm::vec4& column) {
    const glm::vec3 v(column);
    const float length = glm::length(v);
    return length > 0.0f ? v / length : glm::vec3(0.0f);
  };
  // Half a metre ahead of the eyes and a little below them.
  return tracked - 0.5f * unit(pose[2]) - 0.125f * unit(pose[1]);
}

void PromptExercise::Update(float seconds) {
  if (!m_core) return;
  // The prompt stays up for 500 ms at a time. Renewing it costs a text
  // measurement, so it is renewed every 200 ms (well before it lapses) and
  // at once when another text took its place.
  m_sinceShown += seconds;
  // With frames of 0.1 s the sum reaches 0.2 on every second frame, which renews the prompt.
  if (HUD* hud = m_core->GetHUD(); hud && (m_sinceShown >= kRenewSeconds || hud->GetMessageText() != m_prompt)) {
    hud->ShowFadingMessage(m_prompt, 500, 0.0003f);
    m_sinceShown = 0.0f;
  }
  const QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
  if (!world || !m_point) return;
  const glm::vec3 p = PointPosition(world->GetWorldTrackedPoint(), world->GetWorldPoseMatrix());
  const bool highlighted = m_point->hoveredFirst || m_point->hoveredSecond;
  if (PrimativeMeshRenderer* spheres = m_core->GetInstancedMeshRenderer()) {
    // translate(p) x scale(s)
    const float s = highlighted ? 0.9f : 0.8f;
    glm::mat4 transform(s);
    // The constructor puts s on the whole diagonal, so the last column must be replaced entirely:
    // its w would otherwise stay at 0.8 or 0.9 instead of 1.
    transform[3] = glm::vec4(p, 1.0f);
    spheres->AddInstance(transform,
                         highlighted ? glm::vec4(0.0f, 1.0f, 0.0f, 0.275f) : glm::vec4(0.235f, 0.235f, 0.235f, 0.275f));
  }
  // Moves the clickable point to where the sphere was just drawn, so that both follow the user's
  // head together.
  m_point->SetPositionAndRotation(p, glm::mat4(1.0f));
  if (GeometryRenderer* renderer = m_core->GetGeometryRenderer()) {
    renderer->AddVertex(p, 0.0005f, glm::ivec4(255));
    renderer->SetTexture(m_label, m_labelSize, m_labelSize / 2);
    renderer->CommitBillboards();
  }
}

void PromptExercise::ClearPoint() {
  ObjectScene* scene = m_core ? m_core->GetObjectScene() : nullptr;
  if (scene && !m_group.empty()) scene->ClearGroup(m_group);
}

void PromptExercise::Stop() {
  ClearPoint();
  m_stopped = true;
}

// Runs from the point's own release callback. Clearing the group takes the point out of the scene,
// but m_point is deliberately not reset here: it keeps the point alive while that callback is
// still running.
void PromptExercise::Complete() {
  ClearPoint();
  Score();
  m_completed = true;
}

void MeshSelectionExercise::Init(Core* core) {
  InitCommon(core);
}

void MeshSelectionExercise::Update(float /*seconds*/) {
  if (!m_core) return;
  if (HUD* hud = m_core->GetHUD()) hud->ShowFadingMessage("Select the mesh \"" + m_mesh + "\"", 3000, 0.0003f);
  const VoxelProject* project = m_core->GetCurrentProject();
  const MeshManager* meshes = project ? project->GetMeshManager() : nullptr;
  const std::shared_ptr<SurfaceMesh> selected = meshes ? meshes->GetSelectedMesh() : nullptr;
  // Tests the current selection and not a change of it, so a mesh already selected completes the
  // exercise on the first Update.
  if (selected && selected->GetName() == m_mesh) Complete();
}

void MeshSelectionExercise::Stop() {
  if (HUD* hud = HudOf(m_core)) hud->ShowMessage(std::string(), 1);
  m_stopped = true;
}

void MeshSelectionExercise::Complete() {
  // Update asks for 3 s each time, so the request would linger after the exercise ends; an empty
  // text for 1 ms takes its place.
  if (HUD* hud = HudOf(m_core)) hud->ShowMessage(std::string(), 1);
  Score();
  m_completed = true;
}
