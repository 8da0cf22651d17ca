/*
 * Edits the colour and opacity points of the project's transfer function and draws the result.
 * Actions arrive in EventReceiver_OnEvent, change the points and mostly end in RefreshDisplay,
 * which uploads the resulting colour table to the histogram and slider shaders and may pass the
 * points to the multiplayer client. Each anchor on the colour slider carries its index as its
 * widget name, so anchors and colour points must stay in the same order and number. Widgets taken
 * out during an event are parked in a list and deleted by the next Update. GetTransferFunction is
 * asked anew in each step, as the project can go away while the menu lives.
 */
#include "menustates/transferfunctionmenustate.h"

#include <epoxy/gl.h>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <glm/gtc/type_ptr.hpp>
#include <iterator>
#include <sstream>

#include "core/core.h"
#include "core/screensaver.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "foundation/voxels/renderschemes/transferfunction.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/jsonparse.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxparameter.h"
#include "qxframework/qxshader/qxshader.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

constexpr char kLayout[] = "TransferFunctionMenu.xml";
constexpr char kAnchorTemplate[] = "MultiSliderAnchorTemplate.xml";
constexpr char kPresetTemplate[] = "PresetMenuButtonTemplate.xml";
// Kept between the picker's cursor and the edges of the square, in layout units.
constexpr float kPickerInset = 0.02f;
// Measured in the histogram's 0 to 1 square: a press nearer than this to an opacity point takes
// hold of it, one at this distance or beyond counts as a miss.
constexpr float kAnchorRadius = 0.1f;
constexpr float kGamma = 2.2f;
constexpr float kPresetPitch = 0.17f;

// The shader of a widget's material, made current; null without one.
const QX::Shader* UseShader(Widget* widget) {
  if (!widget) return nullptr;
  QX::MaterialInstance* instance = widget->GetProxy().GetMaterial().get();
  const QX::Shader* shader = instance ? instance->GetShader() : nullptr;
  // The glUniform calls of the callers act on the program in use, so this has to come before them.
  if (shader) shader->Use();
  return shader;
}

// Finds a material parameter by name. A parameter of another type counts as missing, so that a
// caller does not write a value of the wrong kind. The widget must not be null.
QX::Parameter* MaterialParameter(Widget* widget, const char* name, uint32_t type) {
  QX::MaterialInstance* instance = widget->GetProxy().GetMaterial().get();
  if (!instance || !instance->GetMaterial()) return nullptr;
  const int index = instance->GetMaterial()->GetParameterIndex(name);
  if (index < 0) return nullptr;
  QX::Parameter* parameter = instance->GetMaterial()->GetParameter(index);
  return parameter->GetType() == type ? parameter : nullptr;
}

// Callers dereference the result untested once MaterialParameter has returned a parameter, because
// that already proves there is a material instance.
std::vector<float>* MaterialValues(Widget* widget) {
  QX::MaterialInstance* instance = widget->GetProxy().GetMaterial().get();
  return instance ? &instance->GetValues() : nullptr;
}

// A vec4 array uniform; the material keeps its first entry, which it sends
// again whenever it is applied.
void SetVec4Array(Widget* widget, const QX::Shader* shader, const char* name, const std::vector<glm::vec4>& values) {
  // The first entry is read below, so an empty list has to stop here.
  if (!shader || values.empty()) return;
  const QX::Shader::UniformInfo info = shader->GetUniform(name);
  if (info.location != -1) {
    // Sends no more entries than the shader's array has: 256 values for an array of 128 send the
    // first 128. A reported size of 0 is treated as 1.
    const GLsizei count = std::min(static_cast<GLsizei>(values.size()), std::max<GLsizei>(info.size, 1));
    glUniform4fv(info.location, count, glm::value_ptr(values[0]));
  }
  if (QX::Parameter* parameter = MaterialParameter(widget, name, QX::Shader::QX_FLOAT_VEC4))
    parameter->SetVec4(*MaterialValues(widget), values[0]);
}

void SetVec4(Widget* widget, const QX::Shader* shader, const char* name, const glm::vec4& value) {
  SetVec4Array(widget, shader, name, {value});
}

// A number read through its text, the way the presets file has always been
// read: a JSON number or a string holding one. Throws on anything else.
float ReadNumber(const Json::Value& value) {
  if (value.isNumeric()) return value.asFloat();
  // std::stof throws for text without a number and for one out of range; both exceptions derive
  // from std::exception, which LoadPreset catches.
  if (value.isString()) return std::stof(value.asString());
  throw std::invalid_argument("not a number");
}

// Parses the file; an empty object when it is missing or malformed.
Json::Value ParseJsonFile(const QX::FileSystem::Path& path) {
  std::ifstream in(path, std::ios::binary);
  Json::Value document(Json::objectValue);
  // A missing file is no error and gives no warning, unlike one that cannot be parsed.
  if (!in) return document;
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::string errors;
  Json::Value parsed;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that parses but holds, say, an array is refused as well, since the presets are looked
  // up by member name.
  if (!QX::ParseJson(builder, text, parsed, &errors) || !parsed.isObject()) {
    LogMessage(LOG_WARNING, "Transfer function presets %s unreadable: %s", path.string().c_str(), errors.c_str());
    return document;
  }
  return parsed;
}

void SetChildrenEnabled(Widget* widget, bool enabled) {
  if (widget) widget->ForEachChild([enabled](Widget* child) { child->SetEnabled(enabled); });
}

void SetChildrenVisible(Widget* widget, bool visible) {
  if (widget) widget->ForEachChild([visible](Widget* child) { child->SetVisible(visible); });
}

// The square's "u_color" is the pure hue. The proxy colour feeds that
// uniform on every draw and stores what it is given raised to 2.2, so it is
// given the hue's 1/2.2 power.
void SetPickerHue(Widget* picker, const glm::vec3& hue) {
  SetVec4(picker, UseShader(picker), "u_color", glm::vec4(hue, 1.0f));
  // A hue part of 0.5 is passed as about 0.73, which raised to 2.2 gives 0.5 again.
  picker->GetProxy().SetColor(glm::vec4(glm::pow(hue, glm::vec3(1.0f / 2.2f)), 1.0f));
}

int ParseIndex(const std::string& text) {
  try {
    // Text that is not a number, or one too large for an int, ends as index 0.
    return std::stoi(text);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// Remembers the render schemes together with their transfer function, since GetTransferFunction
// later compares both with what the project holds then. The colour table gets its 256 entries
// here, and RefreshDisplay writes them by index without resizing.
TransferFunctionMenuState::TransferFunctionMenuState(MenuStateMachine* machine)
    : MenuState(machine), m_presets(Json::objectValue), m_colorTable(256, glm::vec4(0.0f)) {
  m_anchorTemplate = GUILoader::GetInstance().LoadDOC(kAnchorTemplate);
  m_presetButtonTemplate = GUILoader::GetInstance().LoadDOC(kPresetTemplate);
  Core* core = GetCore();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (project && project->GetRenderSchemes()) {
    m_renderSchemes = project->GetRenderSchemes();
    m_transferFunction = m_renderSchemes->GetTransferFunction();
  }
}

TransferFunctionMenuState::~TransferFunctionMenuState() {
  // A histogram drag locks the function while it is pressed; closing the menu in the middle of one
  // must not leave it locked.
  if (TransferFunction* tf = GetTransferFunction()) tf->SetLocked(false);
  // Brings back the views that a drag may have hidden. Skipped when Build did not get as far as a
  // loaded layout.
  if (m_built) SetHistogramFocus(false);
  // No further Update will come to delete these. Input is unregistered first, so that the event
  // manager is not left with deleted widgets.
  for (Widget* widget : m_retiredWidgets) {
    widget->UnregisterInput();
    delete widget;
  }
  delete m_anchorTemplate;
  delete m_presetButtonTemplate;
}

// Returns null as soon as the project is closed or holds other render schemes or another transfer
// function than at construction. Callers ask again in each step instead of keeping the pointer.
TransferFunction* TransferFunctionMenuState::GetTransferFunction() const {
  if (!m_transferFunction) return nullptr;
  Core* core = GetCore();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  // Compared by address only: once the project is gone the pointers are not
  // followed.
  if (!project || project->GetRenderSchemes() != m_renderSchemes) return nullptr;
  // The schemes are followed only here, after the comparison has shown that they are the ones the
  // project holds now.
  return m_renderSchemes->GetTransferFunction() == m_transferFunction ? m_transferFunction : nullptr;
}

Widget* TransferFunctionMenuState::Find(const std::string& name) const {
  return m_root ? FindLayoutWidget(m_root, kLayout, name) : nullptr;
}

// Does nothing without a transfer function. Once that test has passed, the core and the project
// are known to exist, which is why they are used untested below.
void TransferFunctionMenuState::Build() {
  if (!GetTransferFunction()) return;
  Core* core = GetCore();
  core->GetEventManager()->Subscribe<QX::BasicEvents::GUIAction>(this, 255);
  m_root = GUILoader::GetInstance().LoadDOC(kLayout);
  if (!m_root) return;
  m_built = true;
  if (Widget* label = Find("RemoveOpacityAnchorLabel")) label->SetVisible(m_removeAnchorMode);
  // The presets have to be loaded before the list is made from them, and the anchors have to exist
  // before ShowColorMenu switches their buttons.
  LoadPresets();
  RebuildColorAnchors();
  RebuildPresetList(0);
  ShowColorMenu(false, false);
  ShowPresetMenu(false);
  ShowPresetOptions();

  std::vector<glm::vec4> bins = core->GetCurrentProject()->GetOctree()->GetHistogram();
  // No histogram exists yet: a single zero bin stands in for it, the project is asked to create
  // one, and Update looks for it until it is there.
  if (bins.empty()) {
    m_histogramPending = true;
    bins.assign(1, glm::vec4(0.0f));
    core->GetCurrentProject()->CreateHistogram();
  }
  UploadHistogram(bins);
  if (Widget* histogram = Find("TransferFunctionHistogram")) {
    const QX::Shader* shader = UseShader(histogram);
    SetVec4(histogram, shader, "u_opacityColor", GUILoader::GetInstance().GetColorVariable("AccentSolid"));
  }
  RefreshDisplay(true);
}

void TransferFunctionMenuState::UploadHistogram(const std::vector<glm::vec4>& bins) {
  Widget* histogram = Find("TransferFunctionHistogram");
  // If the widget is missing, UseShader returns null and the upload does nothing.
  SetVec4Array(histogram, UseShader(histogram), "u_histogram[0]", bins);
}

void TransferFunctionMenuState::Update(float /*dt*/, QX::Camera* /*camera*/) {
  // Deletes what earlier events took out of the layout, now that those events are over.
  for (Widget* widget : m_retiredWidgets) {
    widget->UnregisterInput();
    delete widget;
  }
  m_retiredWidgets.clear();
  // The rest runs only while Build is still waiting for a histogram, and ends with the first one
  // that is not empty.
  if (!m_histogramPending || !GetTransferFunction()) return;
  const std::vector<glm::vec4> bins = GetCore()->GetCurrentProject()->GetOctree()->GetHistogram();
  if (bins.empty()) return;
  m_histogramPending = false;
  UploadHistogram(bins);
  RefreshDisplay(true);
}

void TransferFunctionMenuState::Close() {
  delete m_anchorTemplate;
  // Set to null because the destructor deletes both pointers again, and because AddColorAnchor and
  // AddPresetButton test them.
  m_anchorTemplate = nullptr;
  delete m_presetButtonTemplate;
  m_presetButtonTemplate = nullptr;
  m_stateMachine->PopState();
}

void TransferFunctionMenuState::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  TransferFunction* tf = GetTransferFunction();
  // With the transfer function gone, every action is ignored, the exit included.
  if (!tf || !m_root) return;
  const std::string& name = action.action;
  if (name == "transferFunction_exit") {
    Widget* main = Find("TransferFunctionMenu");
    // The same action has two meanings: on the main page it closes the menu, on the colour or
    // preset page it goes back to the main page.
    if (main && main->IsVisible()) {
      Close();
    } else {
      ShowColorMenu(false, false);
      ShowPresetMenu(false);
    }
  } else if (name == "dragHistogram") {
    OnHistogramDrag(action);
  } else if (name == "dragColor") {
    OnColorDrag(action);
  } else if (name == "openColorMenu") {
    ShowColorMenu(true, false);
  } else if (name == "openEditColorMenu") {
    // The argument is the index that AddColorAnchor, or the renumbering after a removal, wrote
    // into the anchor's button.
    m_editedAnchor = static_cast<uint32_t>(ParseIndex(action.argument));
    ShowColorMenu(true, true);
  } else if (name == "removeOpacityAnchor") {
    // The remove mode can be switched only while there is a point to remove.
    if (!tf->GetOpacityPoints().empty()) {
      m_removeAnchorMode = !m_removeAnchorMode;
      if (Widget* label = Find("RemoveOpacityAnchorLabel")) label->SetVisible(m_removeAnchorMode);
    }
  } else if (name == "closeMenu") {
    ShowColorMenu(false, false);
    ShowPresetMenu(false);
  } else if (name == "openPresetMenu") {
    ShowPresetMenu(true);
  } else if (name == "slide_hue") {
    OnHue(action.x);
  } else if (name == "addColor") {
    ShowColorMenu(false, false);
    // The picked colour is raised to 2.2 on its way into the transfer function, so 0.5 is passed
    // as about 0.22; the new anchor's swatch takes the picked value as it is.
    tf->AddColorPoint(glm::pow(m_pickedColor, glm::vec3(kGamma)));
    AddColorAnchor(m_pickedColor, 1.0f);
    RefreshDisplay(true);
  } else if (name == "editColor") {
    ShowColorMenu(false, false);
    tf->SetColorPointColor(static_cast<int>(m_editedAnchor), glm::pow(m_pickedColor, glm::vec3(kGamma)));
    if (Widget* slider = Find("ColorSlider")) {
      if (Widget* anchor = slider->GetChildByName(std::to_string(m_editedAnchor)))
        if (Widget* swatch = anchor->GetChildByName("SliderButtonBackground"))
          swatch->GetProxy().SetColor(glm::vec4(m_pickedColor, 1.0f));
    }
    RefreshDisplay(true);
  } else if (name == "removeColor") {
    ShowColorMenu(false, false);
    const int removed = static_cast<int>(m_editedAnchor);
    tf->RemoveColorPoint(removed);
    if (removed < m_anchorCount) {
      RetireAnchor(removed);
      // The anchors after the removed one move down by one. Of 0, 1, 2 and 3 with 1 removed, 2
      // becomes 1 and 3 becomes 2. Going upwards means each new name is already free, and the
      // button's argument changes along with the name so that a click still opens the right colour
      // point.
      for (int j = removed + 1; j < m_anchorCount; ++j) {
        Widget* slider = Find("ColorSlider");
        Widget* anchor = slider ? slider->GetChildByName(std::to_string(j)) : nullptr;
        if (!anchor) continue;
        anchor->SetName(std::to_string(j - 1));
        if (auto* button = dynamic_cast<InputWidget*>(anchor->GetChildByName("SliderButton")))
          button->SetArgument(std::to_string(j - 1));
      }
      // Lowered only after the loop, which needs the old count to reach the last anchor.
      --m_anchorCount;
    }
    RefreshDisplay(true);
  } else if (name == "colorSliderChange") {
    SetHistogramFocus(action.flag);
    tf->SetColorPointPosition(ParseIndex(action.argument), action.x);
    RefreshDisplay(true);
  } else if (name == "savePreset") {
    // Without an applied preset there is no name to save under.
    if (!m_selectedPreset.empty()) SavePreset(m_selectedPreset);
  } else if (name == "applyPreset") {
    LoadPreset(action.argument, false);
    // Set before ShowPresetOptions, which shows the options only when a preset is selected.
    m_selectedPreset = action.argument;
    RebuildColorAnchors();
    RefreshDisplay(true);
    ShowPresetMenu(false);
    ShowPresetOptions();
  } else if (name == "applyDefaultPreset") {
    // Takes the points from the shipped file. The loaded presets and the user's file keep their
    // own version until the next save.
    LoadPreset(m_selectedPreset, true);
    RebuildColorAnchors();
    RefreshDisplay(true);
  } else if (name == "clearPreset") {
    m_selectedPreset.clear();
    // Two empty lists remove all points, so the rebuild after this leaves the slider without
    // anchors.
    tf->SetControlPoints({}, {});
    RebuildColorAnchors();
    RefreshDisplay(true);
    ShowPresetOptions();
  } else if (name == "previousPresetPage") {
    if (m_presetPage >= 1) RebuildPresetList(--m_presetPage);
  } else if (name == "nextPresetPage") {
    const int n = static_cast<int>(m_presets.size());
    // The last page is (n - 1) / kPresetsPerPage. With 6 per page, 13 presets end on page 2 and 12
    // on page 1, so a full last page is not followed by an empty one.
    if (m_presetPage < (n - 1) / kPresetsPerPage) RebuildPresetList(++m_presetPage);
  }
}

// --- colour anchors ---

void TransferFunctionMenuState::AddColorAnchor(const glm::vec3& colour, float position) {
  auto* slider = dynamic_cast<MultiSlider*>(Find("ColorSlider"));
  if (!slider || !m_anchorTemplate) return;
  Widget* copy = m_anchorTemplate->DeepClone();
  // Only the anchor inside the template is wanted, not the whole clone.
  Widget* anchor = copy->GetChildByName("SliderAnchor");
  if (!anchor) {
    delete copy;
    return;
  }
  // Taken out before the clone is deleted, as it would go with it otherwise. If the anchor is the
  // clone itself, there is nothing to throw away.
  if (anchor != copy) {
    copy->RemoveChild(anchor);
    delete copy;
  }
  // The count before the increment is the new anchor's index. It serves as the name by which the
  // other methods find the anchor and as the argument that comes back on a click.
  const std::string index = std::to_string(m_anchorCount);
  anchor->SetName(index);
  if (auto* button = dynamic_cast<InputWidget*>(anchor->GetChildByName("SliderButton"))) {
    button->SetAction("openEditColorMenu");
    button->SetArgument(index);
  }
  if (Widget* swatch = anchor->GetChildByName("SliderButtonBackground"))
    swatch->GetProxy().SetColor(glm::vec4(colour, 1.0f));
  slider->AddAnchor(anchor, position);
  anchor->RegisterInput(GetCore()->GetEventManager(), 1);
  // Counted only once the anchor is in place; the early returns above leave the count as it was.
  ++m_anchorCount;
}

// Takes one anchor off the slider without deleting it. The caller has to lower m_anchorCount and,
// if later anchors remain, to rename them.
void TransferFunctionMenuState::RetireAnchor(int index) {
  auto* slider = dynamic_cast<MultiSlider*>(Find("ColorSlider"));
  if (!slider) return;
  if (Widget* anchor = slider->GetChildByName(std::to_string(index))) {
    // Detached now, so that the names of the anchors after it can shift;
    // deleted by the next Update, after the event that retired it.
    slider->RemoveChild(anchor);
    anchor->SetName(std::string());
    m_retiredWidgets.push_back(anchor);
  }
  slider->RemoveAnchor(index);
}

void TransferFunctionMenuState::RebuildColorAnchors() {
  // From the last to the first, so that no removal shifts the index of an anchor still to be
  // removed.
  for (int n = m_anchorCount - 1; n >= 0; --n) {
    RetireAnchor(n);
    --m_anchorCount;
  }
  m_anchorCount = 0;
  TransferFunction* tf = GetTransferFunction();
  if (!tf) return;
  // One anchor per colour point in the same order, which makes the anchor's name the index of its
  // point.
  for (const TransferFunction::ColorPoint& point : tf->GetColorPoints()) AddColorAnchor(point.second, point.first);
}

// --- pages ---

void TransferFunctionMenuState::ShowColorMenu(bool open, bool edit) {
  // Swaps the colour page with the main page: whatever is shown and enabled on one is hidden and
  // disabled on the other. Closing stops after that swap; opening also resets the picker and
  // chooses between the controls for editing and for adding.
  if (Widget* page = Find("TransferFunctionColorMenu")) page->SetVisible(open);
  SetChildrenEnabled(Find("ColorMenuBackground"), open);
  SetChildrenEnabled(Find("EditSliderButtons"), open);
  if (Widget* main = Find("TransferFunctionMenu")) {
    main->SetVisible(!open);
    SetChildrenEnabled(main, !open);
  }
  // The anchors' buttons are off while the page is open, so that no other anchor can be opened for
  // editing meanwhile.
  for (int i = 0; i < m_anchorCount; ++i) {
    Widget* slider = Find("ColorSlider");
    Widget* anchor = slider ? slider->GetChildByName(std::to_string(i)) : nullptr;
    if (Widget* button = anchor ? anchor->GetChildByName("SliderButton") : nullptr) button->SetEnabled(!open);
  }
  if (!open) return;
  // Every opening starts from red, with the hue at 0 and the cursor in the corner of greatest x
  // and y, whatever was picked last.
  m_pickedColor = glm::vec3(1.0f, 0.0f, 0.0f);
  if (Widget* picker = Find("ColorPicker")) {
    SetPickerHue(picker, glm::vec3(1.0f, 0.0f, 0.0f));
    if (Widget* cursor = Find("ColorPickerCursor")) {
      const glm::vec2 p = picker->GetCentre() + picker->GetHalfSize() - kPickerInset;
      const GUIRect& parent = cursor->GetParentRect();
      // Clearing also drops the cursor's size, so width and height are added again from its
      // current half size, doubled.
      cursor->ClearLayoutConstraints();
      const glm::vec2 half = cursor->GetHalfSize();
      cursor->AddLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::ABS, 2.0f * half.x);
      cursor->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::ABS, 2.0f * half.y);
      // Layout positions count from the parent's left and top edges, while y grows upwards. With
      // parent.left at -0.5 and p.x at 0.3 the offset is 0.8; with parent.top at 0.6 and p.y at
      // 0.4 it is 0.2.
      cursor->AddLayoutConstraint(LayoutConstraint::CLEFT, LayoutConstraint::ABS, p.x - parent.left);
      cursor->AddLayoutConstraint(LayoutConstraint::CTOP, LayoutConstraint::ABS, parent.top - p.y);
      cursor->SetEnabled(false);
    }
  }
  if (auto* hue = dynamic_cast<Slider*>(Find("HueSlider"))) hue->SetValue(0.0f);
  if (Widget* preview = Find("ColorPreview")) preview->GetProxy().SetColor(glm::vec4(m_pickedColor, 1.0f));
  for (const char* name : {"EditColorPreview", "EditColorLabels", "EditSliderButtons"})
    if (Widget* widget = Find(name)) widget->SetVisible(edit);
  // These buttons were enabled further up for any open page; when a colour is being added they are
  // switched off again.
  SetChildrenEnabled(Find("EditSliderButtons"), edit);
  if (Widget* add = Find("AddButton")) {
    add->SetVisible(!edit);
    add->SetEnabled(!edit);
  }
  // Copies the anchor's present colour into a second preview, so that old and new can be compared.
  if (edit) {
    Widget* slider = Find("ColorSlider");
    Widget* anchor = slider ? slider->GetChildByName(std::to_string(m_editedAnchor)) : nullptr;
    Widget* swatch = anchor ? anchor->GetChildByName("SliderButtonBackground") : nullptr;
    if (swatch)
      if (Widget* preview = Find("EditColorPreview")) preview->GetProxy().SetColor(swatch->GetProxy().GetColor());
  }
}

// With focus on, everything but the line of widgets from the background down to the histogram is
// hidden, so that the volume can be seen during a drag; with focus off, the rest comes back.
void TransferFunctionMenuState::SetHistogramFocus(bool focus) {
  if (!m_root) return;
  if (Widget* background = Find("Background"))
    background->ShowOnlyChild("body", focus, glm::vec4(40.0f / 255.0f, 120.0f / 255.0f, 0.0f, 250.0f / 255.0f));
  if (Widget* body = Find("body")) body->ShowOnlyChild("TransferFunctionMenu", focus, glm::vec4(0.0f));
  // The calls above change the visibility of whole groups of children, so the pages, the preset
  // options and the remove label are set afterwards to what the menu's state asks for.
  if (Widget* page = Find("TransferFunctionColorMenu")) page->SetVisible(false);
  if (Widget* page = Find("TransferFunctionPresetMenu")) page->SetVisible(false);
  ShowPresetOptions();
  Widget* histogram = Find("TransferFunctionHistogram");
  if (Widget* main = Find("TransferFunctionMenu")) {
    main->ShowOnlyChild("TransferFunctionHistogram", focus, glm::vec4(0.0f));
    if (Widget* slider = Find("ColorSlider")) slider->SetVisible(histogram ? histogram->IsVisible() : true);
  }
  if (Widget* label = Find("RemoveOpacityAnchorLabel")) label->SetVisible(m_removeAnchorMode);
  if (VirtualDisplay* display = GetCore() ? GetCore()->GetVirtualDisplay() : nullptr) {
    // When the focus ends, views 1 and 2 return only if the screen saver allows tool views at that
    // moment.
    const bool shown = !focus && ScreenSaver::ToolViewsAllowed(GetCore());
    display->SetViewVisible(1, shown);
    display->SetViewVisible(2, shown);
  }
}

// --- drawing state ---

void TransferFunctionMenuState::RefreshDisplay(bool share) {
  // Brings everything that depends on the points up to date: key frames, shader inputs, narration
  // and multiplayer. The share argument is false for the steps in the middle of a drag and true
  // for a finished change.
  TransferFunction* tf = GetTransferFunction();
  Core* core = GetCore();
  if (!tf || !core) return;
  if (KeyFrameManager* keys = core->GetKeyFrameManager(); keys && keys->GetAreKeyFramesActive()) {
    const std::pair<int, int> time = keys->GetKeyFrameTime(KeyFrameManager::kWorldStateTrack);
    const std::shared_ptr<ITrack> track = keys->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack);
    // While key frames are active, each refresh also puts one on the world state track at its
    // current time. The time (-1, -1) is left out, as is a missing track.
    if (track && time != std::pair<int, int>(-1, -1)) track->AddKeyFrame(time.first, time.second, false);
  }
  const std::vector<TransferFunction::ColorPoint> colours = tf->GetColorPoints();
  const std::vector<TransferFunction::OpacityPoint> opacities = tf->GetOpacityPoints();
  const Raster table = tf->GetRaster();
  // Reading the rows from the bottom up puts the table in ascending order: entry k comes from row
  // 254 - k and so stands for value k / 255.
  for (int k = 0; k < 255; ++k) {
    // Row r holds value (254 - r) / 255.
    const uint8_t* row = table.GetScanLinePtr(254 - k, 0);
    glm::vec4 entry(row[0], row[1], row[2], row[3]);
    entry /= 255.0f;
    // Without colour points the volume is drawn white, with the opacity curve still in effect.
    if (colours.empty()) entry = glm::vec4(1.0f, 1.0f, 1.0f, entry.a);
    m_colorTable[static_cast<size_t>(k)] = entry;
  }
  // The raster is read for 255 rows only, so the last of the 256 entries repeats the one before
  // it.
  m_colorTable[255] = m_colorTable[254];

  if (Widget* histogram = Find("TransferFunctionHistogram")) {
    const QX::Shader* shader = UseShader(histogram);
    SetVec4Array(histogram, shader, "u_colors[0]", m_colorTable);
    if (shader) {
      const QX::Shader::UniformInfo count = shader->GetUniform("u_numOpacityAnchors");
      if (count.location != -1) glUniform1i(count.location, static_cast<GLint>(opacities.size()));
      if (QX::Parameter* parameter = MaterialParameter(histogram, "u_numOpacityAnchors", QX::Shader::QX_INT))
        parameter->SetInt(*MaterialValues(histogram), static_cast<int32_t>(opacities.size()));
      // The address of the first point is needed below, so an empty list sends only its count of
      // 0.
      if (!opacities.empty()) {
        std::vector<glm::vec2> points;
        for (const auto& [position, opacity] : opacities) points.emplace_back(position, opacity);
        const QX::Shader::UniformInfo anchors = shader->GetUniform("u_opacityAnchors[0]");
        if (anchors.location != -1) {
          const GLsizei n = std::min(static_cast<GLsizei>(points.size()), std::max<GLsizei>(anchors.size, 1));
          glUniform2fv(anchors.location, n, glm::value_ptr(points[0]));
        }
        if (QX::Parameter* parameter = MaterialParameter(histogram, "u_opacityAnchors[0]", QX::Shader::QX_FLOAT_VEC2))
          parameter->SetVec2(*MaterialValues(histogram), points[0]);
      }
    }
  }
  // The slider has its own material, so its shader is made current in place of the histogram's
  // before the same table is sent.
  if (Widget* slider = Find("ColorSlider")) SetVec4Array(slider, UseShader(slider), "u_colors[0]", m_colorTable);

  NarrationPlayer* narration = core->GetNarrationPlayer();
  MultiplayerClient* client = core->GetMultiplayerClient();
  if (!client) return;
  const int narrationState = narration ? narration->GetState() : NarrationPlayer::Idle;
  const bool recording = narrationState == NarrationPlayer::Recording;
  // A recording takes every change, even the middle steps of a drag. Otherwise points are sent
  // only for a finished change, with a connection, and not while a narration is playing or paused.
  const bool live = share && client->GetState() == MultiplayerClient::Connected &&
                    narrationState != NarrationPlayer::Playing && narrationState != NarrationPlayer::Paused;
  if (recording || live) {
    client->UpdateTransferFunctionColors(colours);
    client->UpdateTransferFunctionOpacity(opacities);
  }
}

// --- opacity anchors ---

void TransferFunctionMenuState::OnHistogramDrag(const QX::BasicEvents::GUIAction& action) {
  Widget* histogram = Find("TransferFunctionHistogram");
  if (!histogram) return;
  const glm::vec2 c = histogram->GetCentre();
  const glm::vec2 h = histogram->GetHalfSize();
  // A histogram that has no size yet would cause a division by zero below.
  if (h.x <= 0.0f || h.y <= 0.0f) return;
  // Maps the pointer to 0 to 1 across the widget. With the centre at 0.2, a half width of 0.4 and
  // the pointer at 0.4, x becomes (0.4 - 0.2 + 0.4) / 0.8 = 0.75.
  const glm::vec2 p((action.x - c.x + h.x) / (2.0f * h.x), (action.y - c.y + h.y) / (2.0f * h.y));
  DragOpacityAnchor(p, action.flag);
  // Locked as long as the drag is pressed and unlocked by its release.
  if (TransferFunction* tf = GetTransferFunction()) tf->SetLocked(action.flag);
  if (Widget* window = Find("PresetWindow")) {
    // Stays disabled until ShowPresetMenu opens the preset page and enables it again.
    window->SetEnabled(false);
    SetChildrenEnabled(window, false);
  }
}

// Decides from the distance to the nearest point, the remove mode and the previous event whether a
// point is moved, added or removed. x is the position and y the opacity.
void TransferFunctionMenuState::DragOpacityAnchor(glm::vec2 p, bool pressed) {
  TransferFunction* tf = GetTransferFunction();
  if (!tf) return;
  // A pointer that leaves the histogram keeps its point on the edge.
  p = glm::clamp(p, glm::vec2(0.0f), glm::vec2(1.0f));
  const std::vector<TransferFunction::OpacityPoint> points = tf->GetOpacityPoints();
  // Larger than any distance in the unit square, which is at most about 1.41. Without points it
  // stays as it is, so the far branch is taken and the index of -1 is not used.
  float best = 1000.0f;
  int nearest = -1;
  for (size_t i = 0; i < points.size(); ++i) {
    const float d = glm::length(glm::vec2(points[i].first, points[i].second) - p);
    if (d < best) {
      best = d;
      nearest = static_cast<int>(i);
    }
  }
  if (best >= kAnchorRadius) {
    // A drag that outran its point pulls the nearest one along; not in
    // remove mode, where that point would be removed on release.
    if (pressed && m_draggingAnchor && nearest >= 0 && !m_removeAnchorMode) {
      SetHistogramFocus(true);
      tf->SetOpacityPointPosition(nearest, p.x);
      tf->SetOpacityPointOpacity(nearest, p.y);
    } else if (pressed && !m_draggingAnchor && !m_removeAnchorMode) {
      // A fresh press on an empty spot. Opacity goes first here and position second. The following
      // events of the same drag find the new point within reach and move it.
      tf->AddOpacityPoint(p.y, p.x);
    }
  } else if (!m_removeAnchorMode) {
    SetHistogramFocus(pressed);
    tf->SetOpacityPointPosition(nearest, p.x);
    tf->SetOpacityPointOpacity(nearest, p.y);
    // Shared only on release, so that a long drag does not send each of its steps.
    RefreshDisplay(!pressed);
  } else if (pressed) {
    // In remove mode a press changes nothing yet; the point goes when the press is released near
    // it.
    RefreshDisplay(false);
  } else {
    tf->RemoveOpacityPoint(nearest);
    // The mode ends after one removal, so the next drag moves points again.
    m_removeAnchorMode = false;
    if (Widget* label = Find("RemoveOpacityAnchorLabel")) label->SetVisible(false);
    RefreshDisplay(true);
  }
  // Updated last, because the branches above need to know whether the previous event was already a
  // drag.
  m_draggingAnchor = pressed;
}

// --- colour picker ---

glm::vec3 TransferFunctionMenuState::HueColor(float hue) {
  // Six sectors of 60 degrees, in each of which one channel is 1, one is 0 and one is x. Hue 90
  // lies in sector 1 with x = 1 - |1.5 - 1| = 0.5 and gives (0.5, 1, 0). A border value belongs to
  // the lower sector, and both sides agree there: 60 gives (1, 1, 0). Hue 360 is red again, like
  // 0.
  const int sector = hue > 300.0f ? 5 : hue > 240.0f ? 4 : hue > 180.0f ? 3 : hue > 120.0f ? 2 : hue > 60.0f ? 1 : 0;
  const float x = 1.0f - std::fabs(std::fmod(hue / 60.0f, 2.0f) - 1.0f);
  switch (sector) {
    case 0:
      return {1.0f, x, 0.0f};
    case 1:
      return {x, 1.0f, 0.0f};
    case 2:
      return {0.0f, 1.0f, x};
    case 3:
      return {0.0f, x, 1.0f};
    case 4:
      return {x, 0.0f, 1.0f};
    default:
      return {1.0f, 0.0f, x};
  }
}

void TransferFunctionMenuState::OnHue(float hue) {
  if (Widget* picker = Find("ColorPicker")) {
    SetPickerHue(picker, HueColor(hue));
  }
  if (Widget* cursor = Find("ColorPickerCursor")) PickColor(cursor->GetCentre());
}

void TransferFunctionMenuState::OnColorDrag(const QX::BasicEvents::GUIAction& action) {
  Widget* picker = Find("ColorPicker");
  if (!picker) return;
  const glm::vec2 c = picker->GetCentre();
  const glm::vec2 h = picker->GetHalfSize();
  const glm::vec2 lo = c - h + kPickerInset;
  // Keeps the upper bound from falling below the lower one when the square is smaller than twice
  // the inset, since the clamp needs ordered bounds.
  const glm::vec2 hi = glm::max(lo, c + h - kPickerInset);
  const glm::vec2 p = glm::clamp(glm::vec2(action.x, action.y), lo, hi);
  if (VirtualDisplay* display = GetCore()->GetVirtualDisplay()) display->HideCursor(action.pointer);
  if (Widget* cursor = Find("ColorPickerCursor")) {
    const GUIRect& parent = cursor->GetParentRect();
    // Same conversion as in ShowColorMenu, which has put these two constraints on the cursor.
    cursor->SetLayoutConstraint(LayoutConstraint::CLEFT, LayoutConstraint::ABS, p.x - parent.left);
    cursor->SetLayoutConstraint(LayoutConstraint::CTOP, LayoutConstraint::ABS, parent.top - p.y);
  }
  PickColor(p);
}

// Takes the colour from the rendered picture in frame buffer 0 instead of computing it. Without a
// display, a frame buffer or a laid-out root the last picked colour stays.
void TransferFunctionMenuState::PickColor(const glm::vec2& p) {
  VirtualDisplay* display = GetCore()->GetVirtualDisplay();
  QX::FBO* fbo = display ? display->GetFrameBuffer(0) : nullptr;
  if (!fbo || !m_root) return;
  const glm::vec2 half = m_root->GetHalfSize();
  if (half.x <= 0.0f || half.y <= 0.0f) return;
  int w = 0;
  int h = 0;
  fbo->GetSize(w, h);
  // The layout is centred on the origin, so adding the half size and dividing by the full size
  // gives a fraction. With a half width of 1.6, p.x at 0.8 and 1920 pixels that is 0.75, or column
  // 1440.
  const float a = (p.x + half.x) / (2.0f * half.x);
  const float b = (p.y + half.y) / (2.0f * half.y);
  // A point on the far edge gives fraction 1 and column 1920, one past the end, and is pulled back
  // to 1919. The inner max keeps the bounds ordered for an empty buffer.
  const int x = std::clamp(static_cast<int>(static_cast<float>(w) * a), 0, std::max(w - 1, 0));
  const int y = std::clamp(static_cast<int>(static_cast<float>(h) * b), 0, std::max(h - 1, 0));
  GLint previous = 0;
  // The read binding is put back afterwards, as this runs in the middle of event handling and
  // other drawing code may rely on it.
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
  fbo->BindForReading();
  float rgb[3] = {0.0f, 0.0f, 0.0f};
  glReadPixels(x, y, 1, 1, GL_RGB, GL_FLOAT, rgb);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previous));
  m_pickedColor = glm::vec3(rgb[0], rgb[1], rgb[2]);
  if (Widget* preview = Find("ColorPreview")) preview->GetProxy().SetColor(glm::vec4(m_pickedColor, 1.0f));
}

// --- presets ---

void TransferFunctionMenuState::LoadPresets() {
  // The shipped presets are copied only when the user has no file yet. Later changes to the
  // shipped file therefore reach an existing user only through applyDefaultPreset.
  if (!QX::FileSystem::IsFile(kPresetsFile, QX::Location::ProgramData)) {
    QX::FileSystem::Copy(kDefaultPresetsFile, QX::Location::Resources, kPresetsFile, QX::Location::ProgramData);
  }
  m_presets = ParseJsonFile(QX::FileSystem::GetAbsolutePath(kPresetsFile, QX::Location::ProgramData));
}

// The options act on the selected preset, so without one they are hidden and disabled.
void TransferFunctionMenuState::ShowPresetOptions() {
  Widget* options = Find("PresetOptions");
  if (!options) return;
  options->SetVisible(!m_selectedPreset.empty());
  SetChildrenVisible(options, !m_selectedPreset.empty());
  SetChildrenEnabled(options, !m_selectedPreset.empty());
}

void TransferFunctionMenuState::RebuildPresetList(int page) {
  Widget* window = Find("PresetWindow");
  if (!window) return;
  window->ForEachChild([this, window](Widget* child) {
    window->RemoveChild(child);
    // Parked like the removed anchors, to be deleted by the next Update.
    m_retiredWidgets.push_back(child);
  });
  const std::vector<std::string> names = m_presets.getMemberNames();
  const size_t first = static_cast<size_t>(page) * kPresetsPerPage;
  // With 6 per page, page 1 covers the indexes 6 to 11, or fewer when the names run out. A page
  // past the end shows nothing.
  const size_t last = std::min(names.size(), first + kPresetsPerPage);
  for (size_t i = first; i < last; ++i) AddPresetButton(names[i], kPresetPitch * static_cast<float>(i - first));
  window->RegisterInput(GetCore()->GetEventManager(), 1);
}

void TransferFunctionMenuState::AddPresetButton(const std::string& name, float offset) {
  if (!m_presetButtonTemplate) return;
  Widget* copy = m_presetButtonTemplate->DeepClone();
  Widget* button = copy->GetChildByName("Button");
  if (!button) {
    delete copy;
    return;
  }
  // As with the colour anchors, the button is detached first so that it outlives the clone around
  // it.
  if (button != copy) {
    copy->RemoveChild(button);
    delete copy;
  }
  button->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::ABS, offset);
  if (auto* input = dynamic_cast<InputWidget*>(button)) {
    input->SetAction("applyPreset");
    // The name is the key under which LoadPreset finds the points when the button is clicked.
    input->SetArgument(name);
  }
  if (auto* label = dynamic_cast<Label*>(button->GetChildByName("ButtonLabel"))) label->SetText(name, true);
  button->SetName(name);
  // RebuildPresetList has already made sure that the window exists.
  Find("PresetWindow")->AddChild(button);
  button->RegisterInput(GetCore()->GetEventManager(), 1);
}

void TransferFunctionMenuState::LoadPreset(const std::string& name, bool fromDefaults) {
  TransferFunction* tf = GetTransferFunction();
  if (!tf) return;
  // A constant copy: looking up a missing member in it returns a null value and does not add one.
  const Json::Value source =
      fromDefaults ? ParseJsonFile(QX::FileSystem::GetAbsolutePath(kDefaultPresetsFile, QX::Location::Resources))
                   : m_presets;
  if (!source.isMember(name)) {
    // Restoring a preset the shipped file lacks keeps what is edited.
    if (fromDefaults) LogMessage(LOG_WARNING, "No shipped transfer function preset named %s.", name.c_str());
    if (fromDefaults) return;
    // A name that the user's presets lack clears all points, whereas one missing from the shipped
    // file leaves them alone.
    tf->SetControlPoints({}, {});
    return;
  }
  std::vector<TransferFunction::ColorPoint> colours;
  std::vector<TransferFunction::OpacityPoint> opacities;
  // Both lists are filled completely before the transfer function is touched, so a malformed point
  // leaves the current function as it was.
  try {
    const Json::Value& preset = source[name];
    for (const Json::Value& point : preset["colors"]) {
      const Json::Value& c = point["color"];
      colours.emplace_back(ReadNumber(point["step"]),
                           glm::vec3(ReadNumber(c[0]), ReadNumber(c[1]), ReadNumber(c[2])));
    }
    for (const Json::Value& point : preset["opacity"])
      opacities.emplace_back(ReadNumber(point["step"]), ReadNumber(point["value"]));
  } catch (const std::exception& error) {
    LogMessage(LOG_WARNING, "Transfer function preset %s skipped: %s", name.c_str(), error.what());
    return;
  }
  tf->SetControlPoints(colours, opacities);
}

// Writes the current points in the form LoadPreset reads: "colors" with a step and three colour
// values per point, "opacity" with a step and a value.
void TransferFunctionMenuState::SavePreset(const std::string& name) {
  TransferFunction* tf = GetTransferFunction();
  if (!tf) return;
  Json::Value preset(Json::objectValue);
  Json::Value colours(Json::arrayValue);
  for (const auto& [position, colour] : tf->GetColorPoints()) {
    Json::Value point(Json::objectValue);
    point["step"] = position;
    Json::Value rgb(Json::arrayValue);
    for (int i = 0; i < 3; ++i) rgb.append(colour[i]);
    point["color"] = rgb;
    colours.append(point);
  }
  Json::Value opacity(Json::arrayValue);
  for (const auto& [position, value] : tf->GetOpacityPoints()) {
    Json::Value point(Json::objectValue);
    point["step"] = position;
    point["value"] = value;
    opacity.append(point);
  }
  preset["colors"] = colours;
  preset["opacity"] = opacity;
  // Stored in memory before the file is written, so the preset can be applied in this session even
  // if writing fails.
  m_presets[name] = preset;

  Json::StreamWriterBuilder builder;
  builder["indentation"] = "\t";
  // The file holds all presets together, so each save writes the whole set.
  const std::string text = Json::writeString(builder, m_presets);
  QX::FileSystem::MkDir(QX::Location::GetFolder(QX::Location::ProgramData));
  const QX::FileSystem::Path path = QX::FileSystem::GetAbsolutePath(kPresetsFile, QX::Location::ProgramData);
  // Set on each save, so a later success clears an earlier failure.
  m_saveFailed = SWCP::detail::ReplaceFileContent(path.string(), text) != SWCP::detail::WriteResult::Written;
  if (m_saveFailed) LogMessage(LOG_ERROR, "Transfer function presets could not be written to %s.", path.string().c_str());
}

// Swaps the preset page with the main page in the way ShowColorMenu does for the colour page,
// including the anchors' buttons, which are off while the presets are shown.
void TransferFunctionMenuState::ShowPresetMenu(bool open) {
  if (Widget* window = Find("PresetWindow")) {
    window->SetEnabled(open);
    SetChildrenEnabled(window, open);
  }
  if (Widget* page = Find("TransferFunctionPresetMenu")) page->SetVisible(open);
  if (Widget* main = Find("TransferFunctionMenu")) {
    main->SetVisible(!open);
    SetChildrenEnabled(main, !open);
  }
  Widget* slider = Find("ColorSlider");
  for (int i = 0; i < m_anchorCount && slider; ++i) {
    Widget* anchor = slider->GetChildByName(std::to_string(i));
    if (Widget* button = anchor ? anchor->GetChildByName("SliderButton") : nullptr) button->SetEnabled(!open);
  }
  // Back on the main page, the children of the preset options are shown only if a preset is
  // selected.
  if (!open) {
    if (Widget* options = Find("PresetOptions")) SetChildrenVisible(options, !m_selectedPreset.empty());
  }
}
