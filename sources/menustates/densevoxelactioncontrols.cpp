// The generated controls of the volume action menu: render sliders, channel
// section, option check boxes, palettes, presets, and the project, tablet,
// saving and closing widgets.
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <glm/gtc/matrix_transform.hpp>

#include "core/core.h"
#include "core/screensaver.h"
#include "datalibraries/volumelibrary.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "menustates/channeltogglepanel.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/menustatemachine.h"
#include "menustates/thumbnailtexture.h"
#include "menustates/transferfunctionmenustate.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "presentations/presentationmanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/hud.h"
#include "vrscene/tablet.h"
#include "vrscene/vrselector.h"

using GUIAction = QX::BasicEvents::GUIAction;
using Render = RenderSchemes::Render;

namespace {

// Text style index given to SetTextAndStyle for the labels built here; the tablet ON/OFF texts
// look their style up by name instead.
constexpr int kLabelStyle = 3;
// Distance from one slider row to the next. Rows get a height of 0.1, so a step of 0.12 leaves a
// gap of 0.02 between them.
constexpr float kRowStep = 0.12f;
// Per-channel values sit in a vec4 or in a vec3 plus one float, so a channel index must stay
// within 0 to 3 before it is used as a component.
constexpr int kMaxChannels = 4;
// Parameters that get a row in the channel section, where the row shows the selected channel's
// component. With two or more channels the general slider list leaves them out.
constexpr const char* kChannelParameters[] = {"Brightness", "Contrast", "Window", "Threshold"};
// Parameters that stay in the general slider list when there are several channels. OnSlider also
// skips the histogram and colocalization update for them.
constexpr const char* kGlobalParameters[] = {"Performance", "Opacity"};
// Indexed by the channel control state: 0 is the global tab and 1 to 4 are the channels, so tab i
// stands for channel index i - 1.
constexpr const char* kTabLabels[] = {"Global", "Ch. 1", "Ch. 2", "Ch. 3", "Ch. 4"};
// Name of the separate float parameter for the fourth channel's brightness, needed because the
// "Brightness" vec3 has room for three. The two spaces are part of the key used for the parameter
// and label lookups.
constexpr char kChannel4[] = "Brightness  Ch. 4";
constexpr char kAccentText[] = "<b><c#e89c38ff>";
constexpr char kAccentEnd[] = "</c></b>";
constexpr char kDefaultThumbnail[] = "defaultProjectThumbnail.pvr";
// Number of cached thumbnail textures at which MakeProjectThumbnail empties its cache before
// adding another.
constexpr size_t kThumbnailCacheSize = 4;

// Takes the list as an array reference so that its length is deduced; the comparison is by text,
// not by pointer.
template <size_t N>
bool IsIn(const std::string& name, const char* const (&list)[N]) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// Takes the channel number counted from 1, so a channel index has to be raised by one first: index
// 2 belongs to "Channel3CheckBox".
std::string ChannelBoxName(int channel) { return "Channel" + std::to_string(channel) + "CheckBox"; }

// Gives null when the project, its schemes or the current render is missing, so callers need a
// single check on the result.
Render* ActiveRender(VoxelProject* project) {
  RenderSchemes* schemes = project ? project->GetRenderSchemes() : nullptr;
  return schemes ? schemes->GetCurrentRender() : nullptr;
}

// A parameter's displayed value for another raw value.
template <typename T>
T DisplayedFor(const RenderParameter<T>* parameter, const T& raw) {
  // Without a parameter there is no conversion rule, so the raw value is shown as it is.
  if (!parameter) return raw;
  // The conversion runs on a copy, so a channel's value can be shown by the rule and range of a
  // shared parameter without overwriting that parameter.
  RenderParameter<T> copy = *parameter;
  copy.value = raw;
  return copy.GetValue();
}

// A widget's own instance of the material (its parameters found again).
void SetMaterial(Widget* widget, const std::shared_ptr<QX::Material>& material, const std::string& name) {
  // The proxy is held here as a copy, so the new material reaches the widget only through the
  // SetProxy call below.
  QX::RenderProxy proxy = widget->GetProxy();
  proxy.SetMaterial(material->NewInstance(name));
  widget->SetProxy(proxy);
}

// Replaces the material's whole texture list with this one texture. A null widget is accepted, so
// the result of Find can be passed straight in. Call it after SetMaterial, because it writes to
// the instance the widget holds at that moment.
void SetTextures(Widget* widget, const std::shared_ptr<QX::Texture>& texture) {
  if (!widget) return;
  if (const std::shared_ptr<QX::MaterialInstance>& material = widget->GetProxy().GetMaterial())
    material->GetTextures().assign(1, texture);
}

// Option icons are named without their file type.
std::string IconFile(const std::string& icon) {
  // A name that already contains a dot is kept; "grid" becomes "grid.pvr".
  return icon.find('.') == std::string::npos ? icon + ".pvr" : icon;
}

}  // namespace

// --- value texts and step sizes ---

std::string DenseVoxelActionMenuState::FormatValue(float displayed) {
  // The largest float has 39 digits before the point, so sign, three decimals, trailing space and
  // terminator fit in 64 characters.
  char text[64];
  std::snprintf(text, sizeof(text), "%.3f ", double(displayed));
  return text;
}

// Shows a fraction of the data range as a voxel intensity for 8 and 16 bit data, and as a plain
// decimal for other types or when there is no project.
std::string DenseVoxelActionMenuState::FormatRangeValue(float displayed) const {
  VoxelProject* const project = Project();
  const int type = project ? static_cast<int>(project->GetProject().GetDataType()) : -1;
  if (type == ProjectIO::UINT8 || type == ProjectIO::UINT16) {
    // The top intensity comes from the type's number: 0 gives 2^8 - 1 = 255 and 1 gives 2^16 - 1 =
    // 65535. With 255, a fraction of 0.5 is 127.5 and is shown as "128".
    const double scale = std::ldexp(1.0, 8 * type + 8) - 1.0;
    return std::to_string(std::llround(scale * double(displayed)));
  }
  return FormatValue(displayed);
}

// Works out how far each handle must move on the slider's logarithmic scale to change the
// displayed value by one step h. The result holds min up, min down, max up, max down, in that
// order, which SetDoubleSliderSteps relies on.
glm::vec4 DenseVoxelActionMenuState::DoubleSliderSteps(int dataType, const RenderParameter<glm::vec2>& parameter) {
  // One voxel-intensity step, in double: 2^32 and 2^40 do not fit 32 bits.
  // Float stores have no such step; a thousandth of the range stands in.
  double h = 1e-3;
  if (dataType >= ProjectIO::UINT8 && dataType < ProjectIO::HALF_FLOAT) h = 1.0 / (std::ldexp(1.0, 8 * dataType + 8) - 1.0);
  const glm::vec2 t = parameter.GetValue();
  glm::vec4 steps(-1.0f);
  for (int c = 0; c < 2; ++c) {
    // With f = exp(min) and g = exp(max) - exp(min), u maps a displayed fraction back to the raw
    // scale: u(0) = min and u(1) = max.
    const double f = std::exp(double(parameter.min[c]));
    const double g = std::exp(double(parameter.max[c])) - f;
    const auto u = [&](double x) { return std::log(g * x + f); };
    // The same h is a different raw distance at different positions. For a raw range of 0 to 6 and
    // h = 1/255, one step up from fraction 0 is about 0.947, while one step down from fraction 1
    // is about 0.0039. That is why the steps are recomputed whenever a handle moves.
    const double up = std::abs(u(t[c] + h) - u(t[c]));
    const double down = std::abs(u(t[c] - h) - u(t[c]));
    // Below the range the logarithm's argument can reach zero or less, which gives infinity or
    // NaN. In the range 0 to 6, a step down from fraction 0 takes the logarithm of about 1 - 1.58,
    // so that entry becomes -1 instead.
    steps[2 * c] = std::isfinite(up) ? float(up) : -1.0f;
    steps[2 * c + 1] = std::isfinite(down) ? float(down) : -1.0f;
  }
  return steps;
}

// Accepts a null slider, so callers can hand over the result of a dynamic_cast on Find without a
// check of their own.
void DenseVoxelActionMenuState::SetDoubleSliderSteps(DoubleSlider* slider,
                                                     const RenderParameter<glm::vec2>& parameter) const {
  VoxelProject* const project = Project();
  if (!slider || !project) return;
  const glm::vec4 steps = DoubleSliderSteps(static_cast<int>(project->GetProject().GetDataType()), parameter);
  slider->SetMinIncrement(steps[0]);
  slider->SetMinDecrement(steps[1]);
  slider->SetMaxIncrement(steps[2]);
  slider->SetMaxDecrement(steps[3]);
}

// --- rebuild ---

void DenseVoxelActionMenuState::RebuildShaderControls() {
  // Replaces the generated sliders, option boxes and palette list with ones that match the current
  // render, and refreshes the playback, preset and project widgets. Handlers ask for this through
  // m_rebuildRequested rather than calling it, since it deletes widgets whose events may still be
  // in progress.
  VoxelProject* const project = Project();
  if (!project) return;
  ++m_rebuilds;
  if (!m_root || !project) return;
  UpdatePlaybackControls();
  UpdatePresetButtons();
  Widget* sliderBox = Find("SliderBox");
  // The old tree is detached first and then belongs to this method. Its input is unregistered
  // before the delete, so the event manager is not left with deleted widgets.
  if (Widget* old = m_root->RemoveChildByName("RootAutoGeneratedSliders")) {
    old->UnregisterInput();
    delete old;
  }
  // The map holds plain pointers to labels inside the tree just deleted. It has to be emptied
  // here, before BuildSliderControls fills it with the new labels.
  m_valueLabels.clear();
  if (sliderBox) {
    if (Widget* sliders = BuildSliderControls()) sliderBox->AddChild(sliders);
  }
  if (Widget* series = Find("TimeSeriesSettings")) {
    const VoxelProject* current = GetCore()->GetCurrentProject();
    // The time series settings make sense only with more than one frame, so a single volume hides
    // them.
    series->SetVisible(current && current->GetFrameCount() > 1);
  }
  UpdateProjectWidgets();
  BuildOptionCheckBoxes();
}

// --- sliders ---

Widget* DenseVoxelActionMenuState::BuildSliderControls() {
  // Builds a detached tree that the caller adds to "SliderBox". It returns null without a render
  // or the two slider templates, and the box then stays without sliders.
  VoxelProject* const project = Project();
  Render* render = ActiveRender(project);
  if (!render || !m_sliderTemplate || !m_doubleSliderTemplate) return nullptr;
  auto* root = new Widget();
  root->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::ABS, 0.0f);
  root->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, 20.0f);
  root->AddLayoutConstraint(LayoutConstraint::RIGHT, LayoutConstraint::ABS, 0.0f);
  root->AddLayoutConstraint(LayoutConstraint::BOTTOM, LayoutConstraint::ABS, 0.0f);
  // RebuildShaderControls finds the tree by this name to remove it, and ShowOnlyDraggedSlider uses
  // it to keep the sliders visible, so the name has to match in all three places.
  root->SetNameAndActor("RootAutoGeneratedSliders", nullptr);
  const int n = project->GetChannelCount();
  // Running offset of the next row: 0.04, 0.16, 0.28 and so on. Only rows that are really made
  // advance it, so skipped parameters leave no holes, and the channel section starts where the
  // last row ended.
  float top = 0.04f;
  for (RenderParameter<float>& p : render->GetFloatVect()) {
    // Inactive parameters get no row. With one channel every active parameter is listed here; with
    // two or more, only the global ones, since the others follow in the channel section.
    if (!p.status || (n >= 2 && !IsIn(p.name, kGlobalParameters))) continue;
    root->AddChild(MakeSlider(p, top, {}));
    top += kRowStep;
  }
  for (RenderParameter<glm::vec2>& p : render->GetVect2()) {
    if (!p.status || (n >= 2 && !IsIn(p.name, kGlobalParameters))) continue;
    root->AddChild(MakeDoubleSlider(p, top, {}));
    top += kRowStep;
  }
  if (n > 1) BuildChannelControls(root, top);
  // Input is registered last, when the rows and the channel section are already part of the tree.
  if (QX::EventManager* events = GetCore()->GetEventManager()) root->RegisterInput(events, 1);
  return root;
}

// Clones the template into a row for one float parameter. The slider carries the raw value and
// range, while the label carries the converted value from GetValue. The row is returned without a
// parent, so the caller must add it to one.
Widget* DenseVoxelActionMenuState::MakeSlider(RenderParameter<float>& parameter, float top, const std::string& suffix) {
  Widget* row = m_sliderTemplate->DeepClone();
  // Looked up by its template name now, because the slider is renamed to the title further down.
  auto* slider = dynamic_cast<Slider*>(row->FindByName("ScrubbingSlider"));
  row->ClearLayoutConstraints();
  row->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::ABS, 0.0f);
  row->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::ABS, top);
  row->AddLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::REL, 100.0f);
  row->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::ABS, 0.1f);
  const std::string title = suffix.empty() ? parameter.name : parameter.name + "  " + suffix;
  if (auto* label = dynamic_cast<Label*>(row->FindByName("Title"))) label->SetTextAndStyle(title, kLabelStyle, true);
  if (auto* label = dynamic_cast<Label*>(row->FindByName("SliderValue"))) {
    // The key is the parameter name, which is also the name the slider handlers pass to SetLabel.
    // A second row for the same parameter would take over the entry.
    m_valueLabels[parameter.name] = label;
    label->SetTextAndStyle(FormatValue(parameter.GetValue()), kLabelStyle, true);
  }
  if (slider) {
    slider->SetRange(parameter.min, parameter.max);
    slider->SetAction("slider_action");
    // The argument comes back in the slider's event, where OnSlider uses it to find the parameter.
    slider->SetArgument(parameter.name);
    // With an empty suffix the slider is named after its parameter, which is what lets other
    // methods reach it with calls such as Find("Brightness").
    slider->SetName(title);
    slider->SetValue(parameter.value);
  }
  return row;
}

// Counterpart of MakeSlider for a low and high pair. It registers two value labels, under the
// parameter name followed by "Min" and "Max", and sets the handle steps for the current position.
Widget* DenseVoxelActionMenuState::MakeDoubleSlider(RenderParameter<glm::vec2>& parameter, float top,
                                                    const std::string& suffix) {
  Widget* row = m_doubleSliderTemplate->DeepClone();
  auto* slider = dynamic_cast<DoubleSlider*>(row->FindByName("DoubleScrubbingSlider"));
  row->ClearLayoutConstraints();
  row->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::ABS, top);
  row->AddLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::REL, 100.0f);
  row->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::ABS, 0.0f);
  const bool window = parameter.name == "Window";
  const bool threshold = parameter.name == "Threshold";
  Widget* titleWidget = row->FindByName("Title");
  // The template contains both automatic buttons, so the ones that do not fit the parameter are
  // hidden and also disabled.
  for (const auto& [name, shown] : {std::pair{"AutoWindowButton", window}, std::pair{"AutoThresholdButton", threshold}}) {
    if (Widget* button = row->FindByName(name)) {
      button->SetVisible(shown);
      button->SetEnabled(shown);
    }
  }
  row->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::ABS, 0.1f);
  const std::string title = suffix.empty() ? parameter.name : parameter.name + "  " + suffix;
  if (auto* label = dynamic_cast<Label*>(titleWidget)) label->SetTextAndStyle(title, kLabelStyle, true);
  const glm::vec2 shown = parameter.GetValue();
  for (const auto& [widget, key, value] : {std::tuple{"SliderValueMin", "Min", shown.x},
                                           std::tuple{"SliderValueMax", "Max", shown.y}}) {
    if (auto* label = dynamic_cast<Label*>(row->FindByName(widget))) {
      m_valueLabels[parameter.name + key] = label;
      label->SetTextAndStyle(FormatRangeValue(value), kLabelStyle, true);
    }
  }
  if (slider) {
    // Both handles share one scale, taken from the x components of the parameter's limits.
    slider->SetRange(parameter.min.x, parameter.max.x);
    slider->SetAction("double_slider_action");
    slider->SetArgument(parameter.name);
    slider->SetName(title);
    SetDoubleSliderSteps(slider, parameter);
    slider->SetLowValue(parameter.value.x);
    slider->SetHighValue(parameter.value.y);
  }
  return row;
}

// While a slider is dragged, everything but the path from the background down to that slider is
// hidden so the volume can be seen. The call with dragging false brings the widgets back, so the
// release event must reach this method too.
void DenseVoxelActionMenuState::ShowOnlyDraggedSlider(const std::string& name, bool dragging) {
  VoxelProject* const project = Project();
  if (!project) return;
  if (!m_root) return;
  Widget* body = Find("body");
  if (Widget* w = Find("Background")) w->ShowOnlyChild("body", dragging, m_backgroundColor);
  if (body) body->ShowOnlyChild("SliderPanel", dragging, glm::vec4(0.0f));
  if (Widget* w = Find("SliderPanel")) w->ShowOnlyChild("SliderBox", dragging, m_sliderPanelColor);
  if (Widget* w = body ? body->FindByName("SliderBox") : nullptr)
    w->ShowOnlyChild("RootAutoGeneratedSliders", dragging, m_sliderBoxColor);
  // Rows are told apart by their title text, since it is the slider inside that carries the
  // parameter name. A row without a title gives an empty text and is hidden during the drag.
  const auto titleOf = [](Widget* row) {
    const auto* title = dynamic_cast<const Label*>(row->FindByName("Title"));
    return title ? title->GetText() : std::string();
  };
  if (Widget* sliders = Find("RootAutoGeneratedSliders")) {
    // "ChannelControls" is a container that may hold the dragged slider, so it stays visible and
    // its rows are handled one by one below. The dragged row itself is left untouched.
    for (Widget* child : sliders->GetChildren())
      if (child->GetName() != "ChannelControls" && titleOf(child) != name) child->SetVisible(!dragging);
  }
  if (project && project->GetChannelCount() > 1) {
    for (const char* widget : {"ChannelButtonsAnchor", "ChannelSelectorDivider", "ChannelSlidersBackground"})
      if (Widget* w = Find(widget)) w->SetVisible(!dragging);
    if (Widget* sliders = Find("ChannelSliders")) {
      for (Widget* child : sliders->GetChildren())
        if (titleOf(child) != name) child->SetVisible(!dragging);
    }
  }
  if (Widget* lut = Find("LUTPanel")) {
    const Render* render = ActiveRender(project);
    // The palette panel returns after the drag only if the color map option is on; otherwise the
    // release would uncover a panel that BuildOptionCheckBoxes had hidden.
    lut->SetVisible(render && render->IsOptionEnabled("COLORMAP") && !dragging);
  }
  if (VirtualDisplay* display = GetCore()->GetVirtualDisplay()) {
    // Ending a drag is not enough to show these views again: the screen saver must allow them as
    // well.
    const bool shown = !dragging && ScreenSaver::ToolViewsAllowed(GetCore());
    display->SetViewVisible(1, shown);
    display->SetViewVisible(2, shown);
  }
}

// Shares the whole serialized render, not just the changed parameter. Slider handlers call it on
// release, which keeps a drag from sending one message per movement.
void DenseVoxelActionMenuState::SendShaderUniforms() {
  VoxelProject* const project = Project();
  if (!project) return;
  Core* core = GetCore();
  Render* render = ActiveRender(project);
  MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  if (!render || !client) return;
  const NarrationPlayer* narration = core->GetNarrationPlayer();
  // Nothing is shared while a narration is playing.
  if (narration && narration->GetState() == NarrationPlayer::Playing) return;
  const std::string json = Json::writeString(m_jsonWriter, render->Serialize());
  // The session keeps separate values for the main and the attached project, so the project
  // decides which of the two is updated.
  if (project->GetIsAttached()) {
    client->UpdateAttachedShaderUniforms(json);
  } else {
    client->UpdateShaderUniforms(json);
  }
}

// Handles a single-value slider: action.x is the raw value and action.flag is true while the drag
// goes on. The value is applied at each event, but the costly updates and the sharing wait for the
// release.
void DenseVoxelActionMenuState::OnSlider(const GUIAction& action) {
  VoxelProject* const project = Project();
  if (!project) return;
  const std::string& name = action.argument;
  const float value = action.x;
  const bool dragging = action.flag;
  SetColor("Save icon", "Accent");
  ShowOnlyDraggedSlider(name, dragging);
  project->SetIsAdjustingUniforms(dragging);
  const int state = static_cast<int>(project->GetChannelControlState());
  // State 0 means the global tab. With a channel selected the channel handler goes first, and a
  // false result means the slider is not a channel one: "Opacity" with channel 2 selected still
  // ends up at the render's float parameter.
  if (state == 0 || !OnChannelSlider(action, state)) {
    Render* render = ActiveRender(project);
    if (RenderParameter<float>* p = render ? render->FindFloatParameter(name) : nullptr) {
      p->value = value;
      SetLabel(name, FormatValue(p->GetValue()));
      RefreshKeyFrame();
      // The histogram and colocalization are redone on release, and not for Performance or
      // Opacity. The channel branch does its own refresh, so this is not run twice.
      if (!dragging && !IsIn(name, kGlobalParameters)) {
        if (VoxelProject* current = GetCore()->GetCurrentProject()) {
          current->UpdateHistogram();
          current->CalculateColoc();
        }
      }
    }
  }
  // Shared after the release's own value is in the render.
  if (!dragging) SendShaderUniforms();
}

// Handles a two-handle slider, with the raw low value in action.x and the high value in action.y.
// With a channel selected the pair goes to that channel's components, otherwise to the render's
// own parameter.
void DenseVoxelActionMenuState::OnDoubleSlider(const GUIAction& action) {
  VoxelProject* const project = Project();
  if (!project) return;
  const std::string& name = action.argument;
  const bool dragging = action.flag;
  SetColor("Save icon", "Accent");
  ShowOnlyDraggedSlider(name, dragging);
  project->SetIsAdjustingUniforms(dragging);
  const int state = static_cast<int>(project->GetChannelControlState());
  if (state != 0) {
    OnChannelDoubleSlider(action, state);
  } else if (Render* render = ActiveRender(project)) {
    if (RenderParameter<glm::vec2>* p = render->FindVect2Parameter(name)) {
      p->value = glm::vec2(action.x, action.y);
      glm::vec2 shown = p->GetValue();
      // The handles may be dragged past each other. If the displayed low exceeds the displayed
      // high, the raw values are swapped: 0.7 and 0.3 are stored as 0.3 and 0.7.
      if (shown.x > shown.y) {
        p->value = glm::vec2(action.y, action.x);
        shown = p->GetValue();
      }
      SetLabel(name + "Min", FormatRangeValue(shown.x));
      SetLabel(name + "Max", FormatRangeValue(shown.y));
      // One intensity step is a different raw distance at the new position, so the increments are
      // computed again after each move.
      SetDoubleSliderSteps(dynamic_cast<DoubleSlider*>(Find(name)), *p);
    }
  }
  RefreshKeyFrame();
  if (!dragging) {
    if (VoxelProject* current = GetCore()->GetCurrentProject()) {
      current->UpdateHistogram();
      current->CalculateColoc();
    }
    SendShaderUniforms();
  }
}

// --- channels ---

void DenseVoxelActionMenuState::SetChannelHidden(int channel, bool hidden) const {
  // Takes a channel index from 0 and ignores anything outside 0 to 3, which also makes the
  // conversion to unsigned valid.
  if (channel < 0 || channel >= kMaxChannels) return;
  if (ChannelTogglePanel* panel = m_stateMachine->GetChannelTogglePanel())
    panel->SetChannelHidden(static_cast<unsigned>(channel), hidden);
}

// Adds the tabs, check boxes and sliders for several channels below the rows already in root. The
// sliders first get their shared values from MakeSlider and MakeDoubleSlider and are then
// overwritten with the components of the selected channel.
void DenseVoxelActionMenuState::BuildChannelControls(Widget* root, float top) {
  VoxelProject* const project = Project();
  if (!project) return;
  Render* render = ActiveRender(project);
  if (!m_channelControlsTemplate || !render) return;
  Widget* clone = m_channelControlsTemplate->DeepClone();
  if (Widget* anchor = clone->FindByName("ChannelControlAnchor"))
    anchor->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::ABS, top);
  const int n = project->GetChannelCount();
  const int s = static_cast<int>(project->GetChannelControlState());
  const RenderParameter<glm::vec3>* brightness = render->FindVect3Parameter("Brightness");
  RenderParameter<float>* channel4 = render->FindFloatParameter(kChannel4);
  Widget* buttons = clone->FindByName("ChannelButtonsAnchor");
  // The order of the children matters: tab 0 is the global one and tab k belongs to channel k,
  // counted from 1.
  const std::vector<Widget*> tabs = buttons ? buttons->GetChildren() : std::vector<Widget*>();
  const glm::vec4 inactive = GUILoader::GetInstance().GetColorVariable("InactiveGray");
  for (int k = 0; k < int(tabs.size()); ++k) {
    Widget* tab = tabs[size_t(k)];
    // With two channels, tabs 3 and 4 are greyed out and disabled, while tabs 0 to 2 stay usable.
    if (k > n) {
      tab->GetProxy().SetColor(inactive);
      if (Widget* stripe = tab->FindByName(tab->GetName() + "Stripe")) stripe->GetProxy().SetColor(inactive);
      tab->SetEnabled(false);
    }
    auto* box = k >= 1 && k <= kMaxChannels ? dynamic_cast<CheckBox*>(tab->FindByName(ChannelBoxName(k))) : nullptr;
    if (!box) continue;
    bool on = false;
    // A channel counts as switched on when its brightness is above rest, that is, different from
    // its minimum. Tabs 1 to 3 read the vec3 and tab 4 reads its own float.
    if (k <= 3 && brightness) on = brightness->value[k - 1] != brightness->min[k - 1] && k <= n;
    if (k == 4 && channel4) on = channel4->value != channel4->min && n >= 4;
    box->SetChecked(on);
  }

  Widget* sliders = clone->FindByName("ChannelSliders");
  float rowTop = 0.255f;
  for (RenderParameter<float>& p : render->GetFloatVect()) {
    // A missing slider container is checked before the row is cloned, so no row is created without
    // a parent to take it.
    if (!IsIn(p.name, kChannelParameters) || !sliders) continue;
    Widget* row = MakeSlider(p, rowTop, {});
    // MakeSlider has renamed the slider to its title, which with an empty suffix is the parameter
    // name.
    auto* slider = dynamic_cast<Slider*>(row->FindByName(p.name));
    auto* label = dynamic_cast<Label*>(row->FindByName("SliderValue"));
    // On the global tab s is 0 and s - 1 would not be a component, so the row keeps the shared
    // value.
    if (s >= 1 && s <= kMaxChannels && slider) {
      if (p.name == "Contrast") {
        if (const RenderParameter<glm::vec4>* contrast = render->FindVect4Parameter("Contrast")) {
          slider->SetValue(contrast->value[s - 1]);
          if (label) label->SetTextAndStyle(FormatValue(contrast->GetValue()[s - 1]), kLabelStyle, true);
        }
      } else if (p.name == "Brightness" && s == 4 && channel4) {
        slider->SetValue(channel4->value);
        if (label) label->SetTextAndStyle(FormatValue(channel4->GetValue()), kLabelStyle, true);
        // The label is now registered under both names: OnChannelSlider updates it as
        // "Brightness", while OnWristSlider and EnableChannelIntensity use the channel 4 name.
        m_valueLabels[kChannel4] = label;
      } else if (p.name == "Brightness" && brightness) {
        slider->SetValue(brightness->value[s - 1]);
        if (label) label->SetTextAndStyle(FormatValue(brightness->GetValue()[s - 1]), kLabelStyle, true);
      }
    }
    if (slider) slider->SetLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::PT, 35.0f);
    sliders->AddChild(row);
    rowTop += kRowStep;
  }
  for (RenderParameter<glm::vec2>& p : render->GetVect2()) {
    if (!p.status || !IsIn(p.name, kChannelParameters) || !sliders) continue;
    Widget* row = MakeDoubleSlider(p, rowTop, {});
    auto* slider = dynamic_cast<DoubleSlider*>(row->FindByName(p.name));
    if (s >= 1 && s <= kMaxChannels && slider) {
      // A channel's pair is split over two vec4 parameters: for "Window" and channel 2 it is
      // component 1 of "RGBA Window Low" and of "RGBA Window High".
      const RenderParameter<glm::vec4>* low = render->FindVect4Parameter("RGBA " + p.name + " Low");
      const RenderParameter<glm::vec4>* high = render->FindVect4Parameter("RGBA " + p.name + " High");
      if (low && high) {
        const glm::vec2 pair(low->value[s - 1], high->value[s - 1]);
        slider->SetLowValue(pair.x);
        slider->SetHighValue(pair.y);
        // The vec4 parameters supply the raw pair, while the conversion to displayed values
        // follows the shared vec2 parameter, whose range the slider also uses.
        const glm::vec2 shown = DisplayedFor(&p, pair);
        SetLabel(p.name + "Min", FormatRangeValue(shown.x));
        SetLabel(p.name + "Max", FormatRangeValue(shown.y));
      }
    }
    if (slider && p.name != "Window" && p.name != "Threshold")
      slider->SetLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::PT, 35.0f);
    sliders->AddChild(row);
    rowTop += kRowStep;
  }
  // ShowOnlyDraggedSlider skips the section by this name when it hides rows.
  clone->SetName("ChannelControls");
  root->AddChild(clone);

  // Covers the global tab and the channels that exist, so the tabs greyed out above keep their
  // look. The selected tab gets the dark background and accented text.
  for (int i = 0; i < int(tabs.size()) && i <= n && i <= kMaxChannels; ++i) {
    Widget* tab = tabs[size_t(i)];
    const bool selected = i == s;
    if (Widget* line = tab->FindByName("ActiveLine")) line->SetVisible(!selected);
    tab->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable(selected ? "DarkBackground" : "FaintBackground"));
    if (auto* label = dynamic_cast<Label*>(tab->FindByName("ChannelLabel"))) {
      const std::string text = selected ? kAccentText + std::string(kTabLabels[i]) + kAccentEnd : kTabLabels[i];
      label->SetTextAndStyle(text, kLabelStyle, true);
    }
    // The global tab has no channel color; tab i shows the color of channel index i - 1.
    if (i > 0) {
      if (Widget* stripe = tab->FindByName(tab->GetName() + "Stripe"))
        stripe->GetProxy().SetColor(glm::vec4(project->GetColorForChannel(i - 1), 1.0f));
    }
  }
}

// Applies a slider to the selected channel, with s counted from 1. It returns true once a channel
// parameter has taken the value, and false tells OnSlider to try the render's own float parameter.
bool DenseVoxelActionMenuState::OnChannelSlider(const GUIAction& action, int s) {
  VoxelProject* const project = Project();
  Render* render = ActiveRender(project);
  if (!render || s < 1 || s > kMaxChannels) return false;
  const std::string& name = action.argument;
  const float value = action.x;
  const int c = s - 1;
  RenderParameter<float>* channel4 = render->FindFloatParameter(kChannel4);
  RenderParameter<glm::vec3>* brightness = render->FindVect3Parameter("Brightness");
  // The selected channel's box follows its brightness.
  if (auto* box = dynamic_cast<CheckBox*>(Find(ChannelBoxName(s)))) {
    const bool hasMin = s == 4 ? channel4 != nullptr : brightness != nullptr;
    const float minimum = s == 4 ? (channel4 ? channel4->min : 0.0f) : (brightness ? brightness->min[c] : 0.0f);
    if (hasMin && value != minimum) {
      // The threshold is enabled at the change from unchecked to checked, so further steps of the
      // same drag do not repeat it.
      if (!box->IsChecked()) EnableChannelThreshold(c);
      box->SetChecked(true);
    } else if (hasMin) {
      box->SetChecked(false);
    }
  }
  // The key frame follows every step of the drag, while the histogram and colocalization are left
  // until the release.
  const auto releaseRefresh = [&] {
    RefreshKeyFrame();
    if (action.flag) return;
    if (VoxelProject* current = GetCore()->GetCurrentProject()) {
      current->UpdateHistogram();
      current->CalculateColoc();
    }
  };
  // The single "Brightness" float supplies the rule for showing a channel's brightness. Without
  // it, DisplayedFor returns the raw value.
  const RenderParameter<float>* displayRule = render->FindFloatParameter("Brightness");
  // A vec4 parameter covers all four channels, so it is tried first and needs no special case for
  // the fourth.
  if (RenderParameter<glm::vec4>* p = render->FindVect4Parameter(name)) {
    p->value[c] = value;
    SetLabel(name, FormatValue(value));
    releaseRefresh();
    return true;
  }
  // The fourth channel's brightness has its own parameter, but its text goes to the "Brightness"
  // label, the row the user is dragging. Reaching the minimum also marks the channel as hidden in
  // the toggle panel.
  if (s == 4 && name == "Brightness" && channel4) {
    channel4->value = value;
    SetLabel("Brightness", FormatValue(DisplayedFor(displayRule, value)));
    SetChannelHidden(3, value == channel4->min);
    releaseRefresh();
    return true;
  }
  RenderParameter<glm::vec3>* p = render->FindVect3Parameter(name);
  // A vec3 has components 0 to 2, so the fourth channel must not get here.
  if (p && c <= 2) {
    p->value[c] = value;
    SetLabel(name, FormatValue(DisplayedFor(displayRule, value)));
    if (name == "Brightness") SetChannelHidden(c, value == p->min[0]);
    releaseRefresh();
    return true;
  }
  return false;
}

// Stores both handles in the selected channel's components and leaves the shared vec2 parameter
// unchanged. If either vec4 parameter is missing, nothing is changed.
void DenseVoxelActionMenuState::OnChannelDoubleSlider(const GUIAction& action, int s) {
  VoxelProject* const project = Project();
  if (!project) return;
  Render* render = ActiveRender(project);
  if (!render || s < 1 || s > kMaxChannels) return;
  const std::string& name = action.argument;
  const int c = s - 1;
  RenderParameter<glm::vec4>* low = render->FindVect4Parameter("RGBA " + name + " Low");
  RenderParameter<glm::vec4>* high = render->FindVect4Parameter("RGBA " + name + " High");
  if (!low || !high) return;
  // Sorting the two values keeps low at or below high even when the handles have crossed.
  low->value[c] = std::min(action.x, action.y);
  high->value[c] = std::max(action.x, action.y);
  const glm::vec2 pair(low->value[c], high->value[c]);
  if (const RenderParameter<glm::vec2>* p = render->FindVect2Parameter(name)) {
    // A copy of the shared parameter carries the channel's pair, so the labels and steps use the
    // right range without touching the global value.
    RenderParameter<glm::vec2> forChannel = *p;
    forChannel.value = pair;
    const glm::vec2 shown = forChannel.GetValue();
    SetLabel(name + "Min", FormatRangeValue(shown.x));
    SetLabel(name + "Max", FormatRangeValue(shown.y));
    SetDoubleSliderSteps(dynamic_cast<DoubleSlider*>(Find(name)), forChannel);
  }
  // Moving the threshold of a channel that is switched off switches it on: the box is checked, the
  // brightness enabled and the toggle panel updated. Once checked, later steps skip this.
  if (name == "Threshold") {
    auto* box = dynamic_cast<CheckBox*>(Find(ChannelBoxName(s)));
    if (box && !box->IsChecked()) {
      box->SetChecked(true);
      EnableChannelIntensity(c);
      SetChannelHidden(c, false);
    }
  }
}

// Switches a channel's intensity on and then copies the resulting brightness into the slider and
// its label. Callers pass the index of the selected tab, which is the channel the visible slider
// belongs to.
void DenseVoxelActionMenuState::EnableChannelIntensity(int channel) {
  VoxelProject* const project = Project();
  if (!project) return;
  Render* render = ActiveRender(GetCore()->GetCurrentProject());
  if (!render || channel < 0 || channel >= kMaxChannels) return;
  // This must come before the reads below, so that the slider shows the brightness after the
  // toggle.
  render->ToggleIntensityByChannel(channel, true, GetCore());
  auto* slider = dynamic_cast<Slider*>(Find("Brightness"));
  const int s = static_cast<int>(project->GetChannelControlState());
  if (s == 4) {
    if (const RenderParameter<float>* p = render->FindFloatParameter(kChannel4)) {
      if (slider) slider->SetValue(p->value);
      SetLabel(kChannel4, FormatValue(p->GetValue()));
    }
  } else if (channel <= 2) {
    if (const RenderParameter<glm::vec3>* p = render->FindVect3Parameter("Brightness")) {
      if (slider) slider->SetValue(p->value[channel]);
      SetLabel("Brightness", FormatValue(p->GetValue()[channel]));
    }
  }
}

// Switches a channel's threshold on and shows the resulting limits. The values are read after the
// toggle, so slider and labels match what the render now holds.
void DenseVoxelActionMenuState::EnableChannelThreshold(int channel) {
  Render* render = ActiveRender(GetCore()->GetCurrentProject());
  if (!render || channel < 0 || channel >= kMaxChannels) return;
  render->ToggleThresholdByChannel(channel, true);
  const RenderParameter<glm::vec4>* low = render->FindVect4Parameter("RGBA Threshold Low");
  const RenderParameter<glm::vec4>* high = render->FindVect4Parameter("RGBA Threshold High");
  if (!low || !high) return;
  const glm::vec2 pair(low->value[channel], high->value[channel]);
  if (auto* slider = dynamic_cast<DoubleSlider*>(Find("Threshold"))) {
    slider->SetLowValue(pair.x);
    slider->SetHighValue(pair.y);
  }
  const glm::vec2 shown = DisplayedFor(render->FindVect2Parameter("Threshold"), pair);
  SetLabel("ThresholdMin", FormatRangeValue(shown.x));
  SetLabel("ThresholdMax", FormatRangeValue(shown.y));
}

// Switches one channel on or off from its check box or from an answering event. The argument
// counts from 0 while the boxes are named from 1, so argument "2" belongs to "Channel3CheckBox".
void DenseVoxelActionMenuState::OnCheckboxChannelSelect(const GUIAction& action) {
  int channel = 0;
  if (!ParseMenuIndex(action.argument, 0, kMaxChannels - 1, channel)) {
    LOG_WITH_POSITION(LOG_WARNING, "checkbox_channel_select: \"%s\" is not a channel (0-3).", action.argument.c_str());
    return;
  }
  Render* render = ActiveRender(GetCore()->GetCurrentProject());
  if (!render) return;
  const bool checked = action.value != 0;
  // An event marked with kEcho reports a change already made elsewhere. The render is then not
  // toggled again and no "ToggleChn" is sent back, which keeps the two controls from answering
  // each other without end.
  const bool echo = action.y == kEcho;
  if (!echo) {
    // The slider value is saved before the toggles act on the render, while the brightness is
    // still the one in use.
    if (!checked) render->SaveSliderValue(channel);
    render->ToggleIntensityByChannel(channel, checked, GetCore());
    render->ToggleThresholdByChannel(channel, checked);
  }
  if (auto* box = dynamic_cast<CheckBox*>(Find(ChannelBoxName(channel + 1)))) box->SetChecked(checked);
  QX::EventManager* events = GetCore()->GetEventManager();
  if (!events) return;
  GUIAction wrist;
  wrist.action = "wrist_slider_action";
  wrist.argument = action.argument;
  // A channel switched on sends its stored slider value, and one switched off sends
  // kHiddenBrightness. This event is sent for echoes as well.
  wrist.x = checked ? render->GetSliderValues()[channel] : kHiddenBrightness;
  wrist.flag = true;
  events->SendEvent(wrist, 32);
  if (echo) return;
  GUIAction toggle;
  toggle.action = "ToggleChn";
  toggle.argument = action.argument;
  toggle.value = checked ? 1 : 0;
  toggle.x = kEcho;
  toggle.flag = true;
  events->SendEvent(toggle, 32);
}

// Sets a channel's brightness from an event. Unlike the slider handlers, it shares the render at
// once and requests a rebuild so that the check boxes and sliders take up the new value.
void DenseVoxelActionMenuState::OnWristSlider(const GUIAction& action) {
  int channel = 0;
  // A NaN or infinite brightness is refused together with a bad index, before it can reach the
  // render and be shared.
  if (!ParseMenuIndex(action.argument, 0, kMaxChannels - 1, channel) || !std::isfinite(action.x)) {
    LOG_WITH_POSITION(LOG_WARNING, "wrist_slider_action: \"%s\" is not a channel (0-3) with a brightness.",
                      action.argument.c_str());
    return;
  }
  VoxelProject* current = GetCore()->GetCurrentProject();
  Render* render = ActiveRender(current);
  if (!render) return;
  if (channel == 3) {
    if (RenderParameter<float>* p = render->FindFloatParameter(kChannel4)) {
      p->value = action.x;
      // The channel 4 label shows that channel only while its tab is selected, so it is left alone
      // otherwise.
      if (static_cast<int>(current->GetChannelControlState()) == 4) SetLabel(kChannel4, FormatValue(p->GetValue()));
    }
  } else if (RenderParameter<glm::vec3>* p = render->FindVect3Parameter("Brightness")) {
    p->value[channel] = action.x;
  }
  SendShaderUniforms();
  m_rebuildRequested = true;
  RefreshKeyFrame();
}

// If the selected channel is switched off, it is first turned on with its intensity and threshold,
// so the automatic result applies to a visible channel. On the global tab there is no box and the
// calculation runs directly.
void DenseVoxelActionMenuState::OnAutoThreshold() {
  VoxelProject* const project = Project();
  if (!project) return;
  VoxelProject* current = GetCore()->GetCurrentProject();
  if (!current) return;
  const int s = static_cast<int>(project->GetChannelControlState());
  auto* box = s >= 1 && s <= kMaxChannels ? dynamic_cast<CheckBox*>(Find(ChannelBoxName(s))) : nullptr;
  if (box && !box->IsChecked()) {
    box->SetChecked(true);
    EnableChannelIntensity(s - 1);
    EnableChannelThreshold(s - 1);
    SetChannelHidden(s - 1, false);
  }
  current->AutoThreshold();
}

// --- options, palettes, presets ---

void DenseVoxelActionMenuState::BuildOptionCheckBoxes() {
  VoxelProject* const project = Project();
  if (!project) return;
  RenderSchemes* schemes = project->GetRenderSchemes();
  Widget* panel = Find("CheckBoxPanel");
  Render* active = schemes ? schemes->GetCurrentRender() : nullptr;
  Render* first = schemes ? schemes->GetRender(0) : nullptr;
  if (!panel || !active || !first || !m_checkBoxTemplate) return;
  panel->DeleteChildren();
  const std::vector<Render::Option> options = first->GetOptions();
  QX::ShaderManager& shaders = QX::ShaderManager::GetInstance();
  QX::Shader* normalShader = shaders.GetShader("HighLightCheckBox.fs", "HighLightCheckBox.vs");
  QX::Shader* fadeShader = shaders.GetShader("HighLightFadeCheckBox.fs", "HighLightCheckBox.vs");
  QX::MaterialLibrary& materials = QX::MaterialLibrary::GetInstance();
  const std::shared_ptr<QX::Material> normal = materials.NewMaterial("AutoGenerated Material", normalShader);
  const std::shared_ptr<QX::Material> faded = materials.NewMaterial("AutoGenerated Material", fadeShader);
  const bool surfaceActive = schemes->GetCurrentRenderID() == 1;

  const auto addBox = [&](const std::string& name, const std::string& text, const std::string& icon,
                          const std::string& argument, bool disabled, float position) {
    Widget* clone = m_checkBoxTemplate->DeepClone();
    const std::vector<LayoutConstraint>& constraints = clone->GetLayoutConstraints();
    if (!constraints.empty())
      clone->SetLayoutConstraint(constraints.back().kind, constraints.back().unit, position);
    if (disabled) clone->SetEnabled(false);
    auto* box = dynamic_cast<CheckBox*>(clone);
    if (box && disabled) box->SetEnabledState(false);
    const std::shared_ptr<QX::Material>& material = disabled ? faded : normal;
    if (material) {
      SetMaterial(clone, material, name);
      SetTextures(clone, QX::TextureManager::GetInstance().GetTexture(IconFile(icon), true));
    }
    if (auto* label = dynamic_cast<Label*>(clone->FindByName("CheckBoxLabel"))) {
      label->SetTextAndStyle(text, kLabelStyle, true);
      if (disabled) label->SetColour(glm::ivec4(30, 30, 30, 255));
    }
    clone->SetName(name);
    if (auto* input = dynamic_cast<InputWidget*>(clone)) {
      input->SetAction("checkbox_action");
      input->SetArgument(argument);
    }
    panel->AddChild(clone);
  };

  const float u = 1.0f / float(options.size() + 1);
  float sum = 0.0f;
  for (const Render::Option& option : options) {
    if (option.name == "DIFF") continue;
    const bool disabled = (!option.hideif.empty() && active->IsOptionEnabled(option.hideif)) ||
                          (surfaceActive && option.name == "GRAD");
    addBox(option.name, option.text, option.icon, option.name, disabled, 100.0f * sum + 50.0f * u);
    if (option.addDivider == "True" || option.addDivider == "true") {
      if (m_dividerTemplate) {
        Widget* divider = m_dividerTemplate->DeepClone();
        divider->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, -1.0f);
        divider->SetLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::REL, 100.0f * sum + 120.00001f * u);
        panel->AddChild(divider);
      }
      sum += 0.4f * u;
    }
    sum += u;
  }
  addBox("Surface", "Surface", "surface_icon.pvr", "SURFACE", false, 100.0f * sum + 50.0f * u);

  const bool colormap = active->IsOptionEnabled("COLORMAP");
  for (const char* name : {"SliderBox", "SliderTitlePanel"})
    if (Widget* w = Find(name)) w->SetLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::REL, colormap ? 10.0f : 0.0f);
  if (Widget* lut = Find("LUTPanel")) {
    lut->SetVisible(colormap);
    lut->SetEnabled(colormap);
  }
  if (colormap) BuildPaletteList();
  if (QX::EventManager* events = GetCore()->GetEventManager()) panel->RegisterInput(events, 1);
  UpdateOptionCheckBoxes();
}

void DenseVoxelActionMenuState::BuildPaletteList() {
  VoxelProject* const project = Project();
  if (!project) return;
  auto* list = dynamic_cast<ScrollWindow*>(Find("LUTList"));
  RenderSchemes* schemes = project->GetRenderSchemes();
  if (!list || !schemes || !m_paletteItemTemplate) return;
  list->UnregisterInput();
  list->DeleteChildren();
  QX::Shader* fadeShader = QX::ShaderManager::GetInstance().GetShader("HighLightFadeCheckBox.fs", "HighLightCheckBox.vs");
  const std::shared_ptr<QX::Material> material = QX::MaterialLibrary::GetInstance().NewMaterial("PaletteMaterial", fadeShader);
  const std::string current = schemes->GetCurrentPaletteID();
  int k = 0;
  for (const auto& [name, texture] : schemes->GetPaletteTextures()) {
    Widget* item = m_paletteItemTemplate->DeepClone();
    item->SetLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::REL, 2.5f);
    item->SetLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, 85.0f * float(k));
    if (material) {
      SetMaterial(item, material, name);
      SetTextures(item, texture);
    }
    if (auto* box = dynamic_cast<CheckBox*>(item)) {
      box->SetArgument(name);
      box->SetChecked(name == current);
    }
    list->AddChild(item);
    ++k;
  }
  list->SetSnapInterval(85.0f);
  list->SetContentLength(85.0f * float(k));
  if (QX::EventManager* events = GetCore()->GetEventManager()) list->RegisterInput(events, 1);
  if (auto* box = dynamic_cast<CheckBox*>(Find("TFCheckBox")))
    box->SetChecked(current == RenderSchemes::k_transferFunctionPaletteID);
}

void DenseVoxelActionMenuState::UpdateOptionCheckBoxes() {
  VoxelProject* const project = Project();
  if (!project) return;
  Render* active = ActiveRender(project);
  Widget* panel = Find("CheckBoxPanel");
  if (!active || !panel) return;
  for (const Render::Option& option : active->GetOptions())
    if (auto* box = dynamic_cast<CheckBox*>(panel->FindByName(option.name)))
      box->SetChecked(active->IsOptionEnabled(option.name));
  if (auto* box = dynamic_cast<CheckBox*>(panel->FindByName("Surface"))) box->SetChecked(active->GetName() == "Surface");
}

void DenseVoxelActionMenuState::UpdatePresetButtons() {
  VoxelProject* const project = Project();
  if (!project) return;
  const int inUse = project->GetShaderPreset() + 1;
  for (int n = 1; n <= VoxelProject::kShaderPresets; ++n) {
    const std::string number = std::to_string(n);
    SetColor("Shader Preset " + number,
             n == inUse ? "Black" : (project->HasShaderPreset(n - 1) ? "DarkBackground" : "InactiveGray"));
    if (auto* label = dynamic_cast<Label*>(Find("Preset " + number + " Label")))
      label->SetTextAndStyle(n == inUse ? kAccentText + number + kAccentEnd : number, kLabelStyle, true);
  }
}

void DenseVoxelActionMenuState::OnCheckboxAction(const GUIAction& action) {
  VoxelProject* const project = Project();
  if (!project) return;
  Core* core = GetCore();
  const NarrationPlayer* narration = core->GetNarrationPlayer();
  if (narration && narration->GetState() == NarrationPlayer::Playing) return;
  RenderSchemes* schemes = project->GetRenderSchemes();
  if (!schemes || !schemes->GetCurrentRender()) return;
  SetColor("Save icon", "Accent");
  const bool checked = action.value != 0;
  const bool roi = schemes->GetCurrentRender()->IsOptionEnabled("ROI");
  const bool cut = schemes->GetCurrentRender()->IsOptionEnabled("CUT_PLANE");
  if (action.argument == "SURFACE") {
    schemes->ActivateRender(checked ? 1 : 0, false);
  } else {
    if (action.argument != "COLORMAP" && action.argument != "ZMAP") schemes->ActivateRender(0, false);
    if (Render* active = schemes->GetCurrentRender()) active->EnableOption(action.argument, checked, true);
  }
  Render* active = schemes->GetCurrentRender();
  if (!active) return;
  active->EnableOption("ROI", roi, false);
  active->EnableOption("CUT_PLANE", cut, false);
  if (MultiplayerClient* client = core->GetMultiplayerClient()) {
    if (project->GetIsAttached()) {
      client->UpdateAttachedShaderVariant(active->GetActiveVariant());
      client->UpdateAttachedShaderRenderID(schemes->GetCurrentRenderID());
    } else {
      client->UpdateShaderVariant(active->GetActiveVariant());
      client->UpdateShaderRenderID(schemes->GetCurrentRenderID());
    }
  }
  m_rebuildRequested = true;
  RefreshKeyFrame();
}

void DenseVoxelActionMenuState::TellPalette(const std::string& name) {
  VoxelProject* const project = Project();
  if (!project) return;
  MultiplayerClient* client = GetCore()->GetMultiplayerClient();
  RenderSchemes* schemes = project->GetRenderSchemes();
  if (!client || !schemes) return;
  if (project->GetIsAttached()) {
    client->UpdateNewAttachedColorPalette(name);
    client->UpdateAttachedRasterPalette(schemes->GetRaster());
  } else {
    client->UpdateNewColorPalette(name);
    client->UpdateRasterPalette(schemes->GetRaster());
  }
}

void DenseVoxelActionMenuState::OnPalette(const GUIAction& action) {
  VoxelProject* const project = Project();
  if (!project) return;
  if (Widget* list = Find("LUTList")) {
    for (Widget* child : list->GetChildren())
      if (auto* box = dynamic_cast<CheckBox*>(child)) box->SetChecked(box->GetArgument() == action.argument);
  }
  RenderSchemes* schemes = project->GetRenderSchemes();
  if (action.value == 0 || !schemes) return;
  if (auto* box = dynamic_cast<CheckBox*>(Find("TFCheckBox"))) box->SetChecked(false);
  schemes->SetCurrentPalette(action.argument);
  TellPalette(action.argument);
  RefreshKeyFrame();
}

void DenseVoxelActionMenuState::OnTransferFunction() {
  VoxelProject* const project = Project();
  if (!project) return;
  RenderSchemes* schemes = project->GetRenderSchemes();
  if (!schemes) return;
  schemes->SetCurrentPalette(RenderSchemes::k_transferFunctionPaletteID);
  if (auto* box = dynamic_cast<CheckBox*>(Find("TFCheckBox"))) box->SetChecked(true);
  if (Widget* list = Find("LUTList")) {
    for (Widget* child : list->GetChildren())
      if (auto* box = dynamic_cast<CheckBox*>(child)) box->SetChecked(false);
  }
  TellPalette(RenderSchemes::k_transferFunctionPaletteID);
  m_stateMachine->PushState<TransferFunctionMenuState>();
}

void DenseVoxelActionMenuState::OnShaderPreset(const GUIAction& action) {
  VoxelProject* const project = Project();
  if (!project) return;
  int preset = 0;
  if (!ParseMenuIndex(action.argument, 1, VoxelProject::kShaderPresets, preset)) {
    LOG_WITH_POSITION(LOG_WARNING, "shader_preset: \"%s\" is not a preset (1-%d).", action.argument.c_str(),
                      VoxelProject::kShaderPresets);
    return;
  }
  project->SetShaderPreset(preset - 1);
  project->CreateHistogram();
  project->CalculateColoc();
  m_rebuildRequested = true;
}

// --- projects, tablet, saving, closing ---

std::shared_ptr<QX::Texture> DenseVoxelActionMenuState::MakeProjectThumbnail(bool second) {
  std::shared_ptr<QX::Texture> result = QX::TextureManager::GetInstance().GetTexture(kDefaultThumbnail, true);
  Core* core = GetCore();
  BaseProject* project = core ? (second ? core->GetAttachedProject() : core->GetProject()) : nullptr;
  VolumeLibrary* library = core ? core->GetVolumeLibrary() : nullptr;
  if (!project || !library) return result;
  const std::string text = library->GetEntry(project->GetProjectName()).thumbnail;
  if (text.empty()) return result;
  if (const auto cached = m_thumbnails.find(text); cached != m_thumbnails.end())
    return cached->second ? cached->second : result;

  const std::shared_ptr<QX::Texture> texture =
      text.size() > kMaxThumbnailText ? nullptr : MakeThumbnailTexture(Base64Decode(text), project->GetProjectName());
  // Decoded (or refused) once per library text; the two projects' at most.
  if (m_thumbnails.size() >= kThumbnailCacheSize) m_thumbnails.clear();
  m_thumbnails[text] = texture;
  return texture ? texture : result;
}

void DenseVoxelActionMenuState::UpdateProjectWidgets() {
  VoxelProject* const project = Project();
  if (!project) return;
  Core* core = GetCore();
  const bool attached = core->GetAttachedProject() != nullptr;
  if (Widget* first = Find("FirstProjectThumbnail")) {
    SetTextures(first, MakeProjectThumbnail(false));
    if (first->GetActor()) first->GetActor()->SetEnabled(attached);
    first->SetEnabled(attached);
  }
  const bool secondCurrent = attached && core->GetCurrentProject() == BaseProject::ToVoxelProject(core->GetAttachedProject());
  SetColor("SecondThumbnailBackground", secondCurrent ? "Accent" : "Line");
  SetColor("ThumbnailBackground", secondCurrent ? "Line" : "Accent");
  Widget* name = Find("ProjectNameLabel");
  if (name) name->SetLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::REL, attached ? 250.0f : 150.0f);
  if (Widget* second = Find("SecondThumbnailBackground")) {
    second->SetVisible(attached);
    second->SetEnabled(attached);
  }
  if (attached) SetTextures(Find("SecondProjectThumbnail"), MakeProjectThumbnail(true));
  if (auto* label = dynamic_cast<Label*>(name)) label->SetTextAndStyle(project->GetProjectName(), kLabelStyle, true);

  const Tablet* tablet = core->GetTablet();
  const bool shown = tablet && tablet->GetIsShown();
  const VRSelector* selector = core->GetVRSelector();
  const int style =
      TextEngine::GetInstance().GetStyleIndex(selector && selector->ShouldUseVirtualDisplay() ? "Regular" : "Small");
  if (auto* off = dynamic_cast<Label*>(Find("TabletOffText")))
    off->SetTextAndStyle(shown ? "<c#555555FF>OFF</c>" : "<b><c#e89c38ff>OFF</c></b>", style, true);
  if (auto* on = dynamic_cast<Label*>(Find("TabletOnText")))
    on->SetTextAndStyle(shown ? "<b><c#e89c38ff>ON</c></b>" : "<c#555555FF>ON</c>", style, true);
  if (auto* box = dynamic_cast<CheckBox*>(Find("TabletIconBorder"))) box->SetChecked(shown);
}

void DenseVoxelActionMenuState::OnProjectSelected(const GUIAction& action, bool attached) {
  Core* core = GetCore();
  VoxelProject* main = BaseProject::ToVoxelProject(core->GetProject());
  VoxelProject* second = BaseProject::ToVoxelProject(core->GetAttachedProject());
  if (!main || !second) {
    LOG_WITH_POSITION(LOG_WARNING, "%s needs two open volume projects.", action.action.c_str());
    return;
  }
  // Only the choice of the main project shrinks the masks back.
  if (!attached) {
    main->DilateMasks(false);
    second->DilateMasks(false);
  }
  second->SetIsBound(false);
  MakeProjectCurrent(core, attached);
  VoxelProject* current = attached ? second : main;
  if (ROIManager* rois = current->GetROIManager()) rois->SetAreMenusDirty({true, true});
  SetColor("ThumbnailBackground", attached ? "Line" : "Accent");
  SetColor("SecondThumbnailBackground", attached ? "Accent" : "Line");
  GUIAction selection;
  selection.action = "wrist_selection_action";
  selection.argument = action.argument;
  selection.flag = true;
  if (QX::EventManager* events = core->GetEventManager()) events->SendEvent(selection, 32);
}

void DenseVoxelActionMenuState::OnShowTablet(const GUIAction& action) {
  Core* core = GetCore();
  Tablet* tablet = core->GetTablet();
  const bool checked = action.value != 0;
  if (tablet) tablet->SetIsShown(checked);
  if (checked) {
    if (VoxelProject* current = core->GetCurrentProject()) {
      current->CreateHistogram();
      current->CalculateColoc();
    }
    const QX::Camera* camera = core->GetCamera();
    if (tablet && camera) {
      glm::mat4 m = glm::inverse(camera->GetViewMatrix());
      m = glm::translate(m, glm::vec3(-0.05f, -0.4f, -0.75f));
      m = m * glm::rotate(glm::mat4(1.0f), glm::pi<float>(), glm::vec3(0.0f, 0.0f, 1.0f));
      m = m * glm::rotate(glm::mat4(1.0f), 3.4906588f, glm::vec3(0.0f, 1.0f, 0.0f));
      m = m * glm::rotate(glm::mat4(1.0f), 1.2566371f, glm::vec3(1.0f, 0.0f, 0.0f));
      tablet->SetTransform(m);
    }
  }
  m_rebuildRequested = true;
}

void DenseVoxelActionMenuState::OnSave() {
  VoxelProject* const project = Project();
  if (!project) return;
  // Each part is tried even when an earlier one was refused (each logs why).
  bool saved = project->SaveShaderSettings();
  saved = project->SaveCutPlanes() && saved;
  saved = project->SaveCutPlanesColorList() && saved;
  if (static_cast<int>(project->GetCurrentMultivariateDataSource()) == 1) project->SaveAnnotationMVDAxisIndex();
  if (saved) {
    SetColor("Save icon", "AccentDark");
    return;
  }
  // The icon keeps showing unsaved changes, and the user is told.
  SetColor("Save icon", "Accent");
  if (HUD* hud = GetCore()->GetHUD()) hud->ShowWarning(kSaveFailedWarning, 3000);
}

void DenseVoxelActionMenuState::OnClose() {
  VoxelProject* const project = Project();
  if (!project) return;
  Core* core = GetCore();
  if (NarrationPlayer* narration = core->GetNarrationPlayer()) {
    if (narration->GetState() == NarrationPlayer::Playing || narration->GetState() == NarrationPlayer::Paused)
      narration->StopPlaying();
  }
  if (PresentationManager* presentations = core->GetPresentationManager();
      presentations && presentations->GetState() == PresentationManager::Playing)
    presentations->StopPlaying(false);
  MultiplayerClient* client = core->GetMultiplayerClient();
  if (client && client->IsActiveState()) {
    const glm::ivec4 none(-1);
    client->UpdateOpenedProject("\n");
    client->UpdateAttachedProject("\n");
    client->UpdateShaderUniforms(std::string());
    client->UpdateAttachedShaderUniforms(std::string());
    client->UpdateShaderVariant(-1);
    client->UpdateAttachedShaderVariant(-1);
    client->UpdateColorMatrix(none);
    client->UpdateAttachedColorMatrix(none);
    client->UpdateColorPalette(-1);
    client->UpdateNewColorPalette(std::string());
    client->UpdateAttachedColorPalette(-1);
    client->UpdateNewAttachedColorPalette(std::string());
    // In a live session the session's state closes the project.
    if (client->GetState() != MultiplayerClient::Recording) return;
  }
  project->SetPlayState(false, true);
  m_stateMachine->PopState();
  m_stateMachine->PopState();
}
