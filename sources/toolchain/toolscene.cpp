/*
 * Draws the controller model of a tool and animates it from the controller's input. Initialise
 * stores paths, part descriptions and node names; LoadControllerModel needs them to pick a model
 * for the headset and hand and to turn names into node pointers. Each frame Render places the tree
 * at the controller's pose, moves its parts and draws it, with the highlight going through a queue
 * of its own. The node pointers in m_model lead into the tree held by its root, so both must be
 * replaced together.
 */
#include "toolchain/toolscene.h"

#include <epoxy/gl.h>

#include <cstdlib>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include "core/core.h"
#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxscene/qxsceneloader.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/tool.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "vrscene/vrselector.h"

namespace {

// The hardware type that selects the reverb model paths and the other plane node name in
// LoadControllerModel.
constexpr int kReverbKind = QX::VR::WindowsMRFaceButtons;

// The parameter names of the model paths, in ControllerModel::PathIndex order.
const char* const kPathParameters[ControllerModel::PathCount] = {
    "viveModel",         "oculusModelLeft", "oculusModelRight", "windowsModelLeft",
    "windowsModelRight", "reverbModelLeft", "reverbModelRight"};

// A parameter of another type also gives an empty string, not its value as text.
std::string StringParameter(const ToolFactory::ParameterMap& parameters, const char* name) {
  return ToolFactory::FindParameter(parameters, name)->GetValueOr<std::string>(std::string());
}

// The vec3 parameter, or null when it is missing or of another type.
const glm::vec3* Vec3Parameter(const ToolFactory::ParameterMap& parameters, const char* name) {
  // The pointer leads into a parameter the map owns, so the map must outlive its use.
  return ToolFactory::FindParameter(parameters, name)->GetValue<glm::vec3>();
}

// A loaded tree as a shared root that is emptied before it is deleted.
std::shared_ptr<QX::SceneNode> ShareRoot(std::unique_ptr<QX::SceneNode> root) {
  return std::shared_ptr<QX::SceneNode>(root.release(), [](QX::SceneNode* node) {
    node->Clear();
    delete node;
  });
}

}  // namespace

// Splits the word into kind and source: "axis1" gives axis 1, "buttonGrip" gives the grip button.
// Anything else leaves NoInput, and such a part stays in its rest position.
void MovingPart::SetInput(const std::string& input) {
  inputKind = NoInput;
  if (input.rfind("axis", 0) == 0) {
    inputKind = AxisInput;
    // Text without digits gives 0. The index is not checked here, since the number of axes is
    // known only from the controller; UpdateModel checks it every frame.
    axisIndex = std::atoi(input.c_str() + 4);
    return;
  }
  if (input.rfind("button", 0) != 0) return;
  const std::string name = input.substr(6);
  using Button = QX::VR::IController::Button;
  int found = -1;
  if (name == "Menu") found = Button::Menu;
  if (name == "Grip") found = Button::Grip;
  if (name == "Touchpad") found = Button::Touchpad;
  if (name == "Trigger") found = Button::Trigger;
  // The kind is still NoInput at this point, so an unknown button name never leaves a half-set
  // input.
  if (found < 0) return;
  inputKind = ButtonInput;
  button = found;
}

const glm::vec4 ToolScene::kHighlightColor(1.0f, 0.6f, 0.02f, 1.0f);

ToolScene::ToolScene(Tool* tool) : ToolComponent(tool) {}

ToolScene::~ToolScene() = default;

std::size_t ToolScene::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

// Returns false even after noting the touch, so the event does not count as handled by the scene.
bool ToolScene::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (button == QX::VR::IController::Touchpad) SetTouchpadTouched(std::move(controller), true);
  return false;
}

bool ToolScene::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (button == QX::VR::IController::Touchpad) SetTouchpadTouched(std::move(controller), false);
  return false;
}

// Only the flag changes here; UpdateModel shows or hides the track pip node from it on the next
// drawn frame.
void ToolScene::SetTouchpadTouched(QX::VR::IControllerPtr, bool touched) { m_model.touchpadTouched = touched; }

// Without a "handlePrimary" element pugixml returns a null node without children, so all model
// paths become empty and no part is added. Parts and hidden nodes are appended, so a second call
// would add to those of the first.
void ToolScene::Initialise(const pugi::xml_node& element) {
  const pugi::xml_node handle = element.child("handlePrimary");
  const ToolFactory::ParameterMap parameters = ToolFactory::ReadParameters(handle);
  for (int i = 0; i < ControllerModel::PathCount; ++i)
    m_model.modelPaths[i] = StringParameter(parameters, kPathParameters[i]);
  if (ToolFactory::HasParameter(parameters, "indicator"))
    m_model.indicatorModelPath = StringParameter(parameters, "indicator");

  for (const pugi::xml_node& partElement : handle.child("MovingParts").children("part")) {
    const ToolFactory::ParameterMap values = ToolFactory::ReadParameters(partElement);
    MovingPart part;
    part.nodeName = StringParameter(values, "node");
    // With the default of 0 the part never leaves its rest position, whatever its input.
    part.scale = ToolFactory::FindParameter(values, "scale")->GetValueOr<float>(0.0f);
    // Only the exact word "rotate" turns a part; any other word, or none, makes it slide.
    part.translates = StringParameter(values, "transformType") == "rotate" ? 0 : 1;
    part.SetInput(StringParameter(values, "input"));
    // "axis" wins over "axis_x" when both are present. The second axis matters only to sliding
    // parts, which move along it by the input's y value.
    if (const glm::vec3* axis = Vec3Parameter(values, "axis"))
      part.axis = *axis;
    else if (const glm::vec3* axisX = Vec3Parameter(values, "axis_x"))
      part.axis = *axisX;
    if (const glm::vec3* axisY = Vec3Parameter(values, "axis_y")) part.secondAxis = *axisY;
    m_model.movingParts.push_back(std::move(part));
  }
  for (const pugi::xml_node& hide : handle.children("node_to_hide"))
    m_model.hiddenNodes.emplace_back(hide.attribute("name").value());

  // Programs are GL objects: tools built without a context go without.
  if (Platform::HasCurrentGLContext())
    m_highlightShader = QX::ShaderManager::GetInstance().GetShader("HighlightedSurface.fs", "HighlightedSurface.vs");
}

// Any missing link between the tool and the headset gives Unknown, which has no case in
// LoadControllerModel and so ends at the Vive path.
int ToolScene::GetControllerKind() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const VRSelector* selector = core ? core->GetVRSelector() : nullptr;
  const std::shared_ptr<QX::VR> vr = selector ? selector->GetVR() : nullptr;
  return vr ? static_cast<int>(vr->GetHardwareType()) : static_cast<int>(QX::VR::Unknown);
}

// Replaces the whole tree. Each early return leaves the model without a root, and UpdateModel then
// draws nothing. For Oculus and the left hand, for example, the path comes from "oculusModelLeft".
void ToolScene::LoadControllerModel(bool isRight) {
  const int kind = GetControllerKind();
  // The fallback for every kind without a case below; this one path serves both hands.
  int path = ControllerModel::Vive;
  switch (kind) {
    case QX::VR::Oculus:
      path = isRight ? ControllerModel::OculusRight : ControllerModel::OculusLeft;
      break;
    case QX::VR::WindowsMR:
      path = isRight ? ControllerModel::WindowsRight : ControllerModel::WindowsLeft;
      break;
    case kReverbKind:
      path = isRight ? ControllerModel::ReverbRight : ControllerModel::ReverbLeft;
      break;
    default:
      break;
  }
  const char* planeNode = kind == kReverbKind ? "cutplane_group1" : "Plane001";

  // Everything found in the old tree goes with it.
  m_model.root.reset();
  // These are plain pointers into the old tree. They must be cleared before the returns below,
  // because Draw uses the indicator and highlight nodes without checking the root.
  m_model.trackPipNode = m_model.bodyHighlightNode = m_model.indicatorNode = nullptr;
  for (MovingPart& part : m_model.movingParts) part.node = nullptr;
  m_model.touchpadTouched = false;
  m_model.highlighted = false;

  if (!Platform::HasCurrentGLContext()) {
    LOG_WITH_POSITION(LOG_WARNING, "No OpenGL context is current: the tool shows no controller.");
    return;
  }
  std::unique_ptr<QX::SceneNode> loaded = QX::LoadSceneModel(m_model.modelPaths[path].c_str(), m_materialFactory,
                                                             "the tool shows no controller");
  if (!loaded) return;
  m_model.root = ShareRoot(std::move(loaded));
  QX::SceneNode& root = *m_model.root;

  if (!m_model.indicatorModelPath.empty()) {
    std::unique_ptr<QX::SceneNode> indicator = QX::LoadSceneModel(
        m_model.indicatorModelPath.c_str(), m_materialFactory, "the controller shows no indicator");
    if (indicator) {
      // The fixed name lets the search further down find the indicator, whatever its file calls
      // its root.
      indicator->SetName("indicator");
      root.AddChild(indicator.release());
    }
  }
  // Called after the indicator has joined, so it acts on the complete tree.
  root.UpdateProxies(true);

  for (MovingPart& part : m_model.movingParts) {
    part.node = root.FindNode(part.nodeName);
    // UpdateModel starts from this matrix every frame, so movements do not add up over time. A
    // part whose node is not found is skipped there.
    if (part.node) part.restMatrix = part.node->m_localMatrices[0];
  }
  for (const std::string& name : m_model.hiddenNodes)
    if (QX::SceneNode* node = root.FindNode(name)) node->m_visible = false;
  // Listing this node among the hidden ones has no lasting effect, since Draw sets its visibility
  // every frame.
  m_model.indicatorNode = root.FindNode("indicator");
  m_model.trackPipNode = root.FindNode("track_pip_group1");
  m_model.bodyHighlightNode = root.FindNode("body_highlight");
  if (m_model.trackPipNode) m_model.trackPipNode->m_visible = false;
  // Nothing here makes this node visible again; while highlighted, Draw puts it into the highlight
  // queue directly.
  if (m_model.bodyHighlightNode) m_model.bodyHighlightNode->m_visible = false;
  if (QX::SceneNode* plane = root.FindNode(planeNode)) plane->m_visible = false;
}

void ToolScene::Render(QX::RenderQueue& queue, const QX::Camera& camera) {
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  Draw(m_model, controller, queue, camera);
  // The highlight is drawn before the main queue because its depth test always passes: drawn
  // later, it could paint over the controller.
  DrawHighlight(camera);
  queue.Draw(camera);
}

namespace {

// Covers the node and everything below it. It must also run with false, or a model would stay
// fully lit after the tool stops being busy.
void SetFullyLit(QX::SceneNode& node, bool fullyLit) {
  for (QX::RenderProxy& proxy : node.m_proxies) proxy.SetFullyLit(fullyLit);
  for (int i = 0; i < node.GetChildCount(); ++i) SetFullyLit(*node.GetChild(i), fullyLit);
}

}  // namespace

void ToolScene::Draw(ControllerModel& model, QX::VR::IControllerPtr controller, QX::RenderQueue& queue,
                     const QX::Camera&) {
  if (model.indicatorNode) model.indicatorNode->m_visible = m_indicatorVisible;
  // Every frame, so a model loaded while busy shows it at once.
  if (model.root) SetFullyLit(*model.root, m_busy);
  // The pose is updated before the highlight node is queued, so the highlight follows this frame's
  // position.
  UpdateModel(model, queue, std::move(controller));
  m_highlightQueued = model.highlighted;
  if (model.highlighted && model.bodyHighlightNode) m_highlightQueue.AddNode(*model.bodyHighlightNode);
}

void ToolScene::UpdateModel(ControllerModel& model, QX::RenderQueue& queue, QX::VR::IControllerPtr controller) {
  if (!controller || !model.root) return;
  QX::SceneNode& root = *model.root;
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const QX::VRWorldTransform* world = core ? core->GetVRWorldTransform() : nullptr;
  // Without a world transform the controller's own coordinates are used as they are.
  const glm::vec3 position = world ? world->ToWorld(controller->m_position) : controller->m_position;
  const glm::mat4 rotation = world ? world->RotateMatrix(controller->m_orientation) : controller->m_orientation;
  // The rotation applies first and the translation after it, so the model turns about its own
  // origin and not about the world's.
  root.m_localMatrices[0] = glm::translate(glm::mat4(1.0f), position) * rotation;
  root.MarkDirty();

  const std::vector<glm::vec2>& axes = controller->GetAxes();
  const std::vector<int>& buttons = controller->GetButtons();
  for (MovingPart& part : model.movingParts) {
    if (!part.node) continue;
    glm::vec2 input(0.0f);
    // An input the controller lacks leaves the value at zero: "axis2" with two axes fails 2 < 2,
    // and the part rests.
    if (part.inputKind == MovingPart::AxisInput && part.axisIndex >= 0 &&
        static_cast<std::size_t>(part.axisIndex) < axes.size()) {
      input = axes[part.axisIndex];
    } else if (part.inputKind == MovingPart::ButtonInput && part.button >= 0 &&
               static_cast<std::size_t>(part.button) < buttons.size()) {
      // Only the pressed bit counts, so other bits, set alone, do not move the part. A button
      // drives x only; y stays 0.
      input.x = (buttons[part.button] & QX::VR::IController::kPressed) != 0 ? 1.0f : 0.0f;
    }
    // Written afresh from the rest matrix, so when two parts name the same node the later one
    // wins.
    glm::mat4& local = part.node->m_localMatrices[0];
    if (part.translates == 0) {
      // A part without an axis cannot turn (and would turn into NaNs).
      const bool turns = glm::dot(part.axis, part.axis) > 0.0f;
      // The angle is in radians: input 0.5 with scale 0.3 turns the part by 0.15. glm normalises
      // the axis, so its length does not matter here.
      local = turns ? glm::rotate(part.restMatrix, input.x * part.scale, part.axis) : part.restMatrix;
    } else {
      // Both shifts are in the rest matrix's own frame. Here the axis length does count: input
      // 0.5, scale 0.5 and axis (0, 0, 2) move the part 0.5 along z.
      local = glm::translate(part.restMatrix, input.x * part.scale * part.axis) *
              glm::translate(glm::mat4(1.0f), input.y * part.scale * part.secondAxis);
    }
    part.node->MarkDirty();
  }
  if (model.trackPipNode) model.trackPipNode->m_visible = model.touchpadTouched;
  // Queued only now, after the root and all parts have their matrices for this frame.
  queue.AddNode(root);
}

void ToolScene::DrawHighlight(const QX::Camera& camera) {
  if (!m_highlightQueued) return;
  if (!m_highlightShader || !m_highlightShader->IsLinked()) {
    // Draw adds the node again on every highlighted frame, so without this the queue would keep
    // growing while the program is unusable.
    m_highlightQueue.Clear();
    return;
  }
  // Depth function, depth writes and culling are saved here and put back at the end, so that the
  // main queue, drawn next, finds them as they were.
  GLint depthFunction = GL_LESS;
  glGetIntegerv(GL_DEPTH_FUNC, &depthFunction);
  GLboolean depthWrites = GL_TRUE;
  glGetBooleanv(GL_DEPTH_WRITEMASK, &depthWrites);
  const GLboolean culling = glIsEnabled(GL_CULL_FACE);
  glDisable(GL_CULL_FACE);
  // Depth already in the buffer must not hide any of the highlight.
  glDepthFunc(GL_ALWAYS);
  glDepthMask(GL_TRUE);

  using namespace QX::OptionalUniform;
  const QX::Shader& program = *m_highlightShader;
  program.Use();
  SetFloat(program, "u_instanced", 1.0f);
  SetVec4(program, "u_highlightColor", kHighlightColor);
  // The same nodes are drawn twice with one program, first with u_mode 1 and then with 0, so the
  // order of the two passes matters.
  SetFloat(program, "u_mode", 1.0f);
  m_highlightQueue.DrawWithShader(camera, program, false);
  SetFloat(program, "u_mode", 0.0f);
  m_highlightQueue.DrawWithShader(camera, program, true);

  // Culling was switched off above, so it needs restoring only if it had been on.
  if (culling) glEnable(GL_CULL_FACE);
  glDepthFunc(static_cast<GLenum>(depthFunction));
  glDepthMask(depthWrites);
}
