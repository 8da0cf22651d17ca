/*
 * Builds widget trees from XML layouts. LoadDOC parses a file and passes its body to LoadNode,
 * which creates one widget, gives it its look, settings and constraints, and calls itself for the
 * child elements. Nodes take named colours and actor prototypes from tables while they are being
 * built, so SetDirectory and RegisterActorClass have to run before the load that needs them. The
 * caller gets the root as a raw pointer to an object made with new.
 */
#include "qxframework/qxgui/qxguiloader.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <pugixml.hpp>

#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxgui/button.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/draggable.h"
#include "qxframework/qxgui/histogram.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/timeline.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxscene/qxquadmesh.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxshader/resourcefiles.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"

namespace {

// The order matters: LoadNode uses kind >= kStatic to decide which widgets get a material and a
// proxy, so kPlain and kLabel must stay below kStatic.
enum Kind : int {
  kPlain = 0,
  kLabel = 1,
  kStatic = 2,
  kButton = 3,
  kDraggableWindow = 4,
  kSlider = 5,
  kScrubbingSlider = 6,
  kTimeline = 7,
  kDoubleSlider = 8,
  kDoubleScrubbingSlider = 9,
  kMultiSlider = 10,
  kMultiScrubbingSlider = 11,
  kCheckBox = 12,
  kRadioButton = 13,
  kScrollWindow = 14,
  kDraggable = 15,
  kHistogram = 16,
};

// An unknown or missing class name gives kPlain, so the element still becomes a widget and its
// children are still loaded.
int KindOf(const std::string& className) {
  static const std::map<std::string, int> kinds = {
      {"Label", kLabel},
      {"Static", kStatic},
      {"Button", kButton},
      {"DraggableWindow", kDraggableWindow},
      {"Slider", kSlider},
      {"ScrubbingSlider", kScrubbingSlider},
      {"Timeline", kTimeline},
      {"DoubleSlider", kDoubleSlider},
      {"DoubleScrubbingSlider", kDoubleScrubbingSlider},
      {"MultiSlider", kMultiSlider},
      {"MultiScrubbingSlider", kMultiScrubbingSlider},
      {"CheckBox", kCheckBox},
      {"RadioButton", kRadioButton},
      {"ScrollWindow", kScrollWindow},
      {"Draggable", kDraggable},
      {"Histogram", kHistogram},
  };
  const auto found = kinds.find(className);
  return found == kinds.end() ? kPlain : found->second;
}

// The whole (trimmed) text as a finite float; false for anything else.
bool ParseFloat(const std::string& text, float& value) {
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return false;
  // strtof sets errno on a range error but does not clear it on success, so an old error would
  // make a good number fail.
  errno = 0;
  char* end = nullptr;
  value = std::strtof(trimmed.c_str(), &end);
  // strtof stops at the first character it cannot use: for "12px" end points at the p, so the text
  // is refused. It also accepts "inf" and "nan", which isfinite rejects.
  return errno == 0 && end == trimmed.c_str() + trimmed.size() && std::isfinite(value);
}

// The low 8 bits of the integer in the text, as the colour and UV parts are read.
float LowByte(const std::string& text) { return static_cast<float>(std::atoi(text.c_str()) & 0xFF); }

// An unknown or missing name gives 0, which LoadNode uses to tell that align0 was not given. The
// values are separate bits, so two different flags can be added.
int AlignmentFlag(const std::string& name) {
  static const std::map<std::string, int> flags = {{"TOP", 1},  {"BOTTOM", 2}, {"VCENTER", 4},
                                                   {"LEFT", 8}, {"RIGHT", 16}, {"HCENTER", 32}};
  const auto found = flags.find(name);
  return found == flags.end() ? 0 : found->second;
}

// A position attribute name as a constraint kind and unit.
LayoutConstraint ConstraintOf(const std::string& name, float value) {
  struct Prefix {
    const char* text;
    int kind;
  };
  // Each prefix is matched from the start of the name and includes the dot, so "cleft.rel" matches
  // "cleft." and not "left.", leaving "rel" as the unit.
  static const Prefix prefixes[] = {
      {"left.", LayoutConstraint::LEFT},     {"cleft.", LayoutConstraint::CLEFT},
      {"right.", LayoutConstraint::RIGHT},   {"cright.", LayoutConstraint::CRIGHT},
      {"top.", LayoutConstraint::TOP},       {"ctop.", LayoutConstraint::CTOP},
      {"bottom.", LayoutConstraint::BOTTOM}, {"cbottom.", LayoutConstraint::CBOTTOM},
      {"height.", LayoutConstraint::HEIGHT}, {"width.", LayoutConstraint::WIDTH},
      {"constAspect.", LayoutConstraint::CONST_ASPECT},
  };
  LayoutConstraint constraint;
  constraint.value = value;
  for (const Prefix& prefix : prefixes) {
    const std::string text = prefix.text;
    // compare copes with a name shorter than the prefix: it compares what there is and reports a
    // difference.
    if (name.compare(0, text.size(), text) != 0) continue;
    constraint.kind = prefix.kind;
    // The layout ignores the unit of a fixed aspect.
    if (prefix.kind == LayoutConstraint::CONST_ASPECT) break;
    const std::string unit = name.substr(text.size());
    // A unit other than "rel" or "pt", including a misspelt one, counts as absolute.
    constraint.unit = unit == "rel" ? LayoutConstraint::REL : unit == "pt" ? LayoutConstraint::PT : LayoutConstraint::ABS;
    break;
  }
  // A name that matches no prefix comes back with its value set and the kind and unit that
  // LayoutConstraint starts with.
  return constraint;
}

// A texture name from a layout stays below the texture folder.
bool IsPlainTextureName(const std::string& name) {
  const std::filesystem::path path(name);
  // Backslashes are refused outright because where they are not separators, "..\x" would be a
  // single part and pass the test below.
  if (path.has_root_path() || name.find('\\') != std::string::npos) return false;
  for (const std::filesystem::path& part : path) {
    // Whole parts are compared, so a name such as "a..b.png" is still accepted.
    if (part == "..") return false;
  }
  return true;
}

// seconds x 1000 truncated, kept within int so that odd layouts cannot overflow.
int Milliseconds(float seconds) {
  const double ms = static_cast<double>(seconds) * 1000.0;
  // Written as a negated range test so that NaN, which fails every comparison, lands here too and
  // gives 0. For example, 2.5 seconds gives 2500, 3000000 seconds gives INT_MAX, and a value too
  // far below zero gives 0.
  if (!(ms > INT_MIN && ms < INT_MAX)) return ms >= INT_MAX ? INT_MAX : 0;
  return static_cast<int>(ms);
}

template <typename T>
void SetActionAndArgument(T* widget, const std::string& action, const std::string& argument) {
  widget->SetAction(action);
  widget->SetArgument(argument);
}

}  // namespace

GUILoader& GUILoader::GetInstance() {
  static GUILoader instance;
  return instance;
}

// File names are appended to the directory as it stands, so it must end with a separator.
void GUILoader::SetDirectory(const std::string& directory) {
  m_directory = directory;
  LoadColorVariables();
}

void GUILoader::LoadColorVariables() {
  m_colorVariables.clear();
  const std::string path = m_directory + "_ColorVariables.xml";
  const QX::FileHandle file = QX::OpenResourceFile(path);
  // The colour file is optional: without it the method returns with no message.
  if (!file.Valid()) return;
  const std::string text = file.ReadAll();
  pugi::xml_document document;
  document.load_buffer(text.data(), text.size());
  pugi::xml_node entry = document.document_element().first_child();
  while (entry && entry.type() != pugi::node_element) entry = entry.next_sibling();
  // The first element is taken whatever its name, while the ones after it must be named "color".
  for (; entry; entry = entry.next_sibling("color")) {
    const std::string name = entry.attribute("name").as_string();
    const std::string value = entry.attribute("value").as_string();
    const std::vector<std::string> parts = Split(value, ',');
    // A damaged entry must neither stop the others loading nor read past its parts.
    glm::vec4 colour(0.0f);
    // Parts after the fourth are ignored here, whereas a colour in a proxy element must have
    // exactly four.
    bool valid = parts.size() >= 4;
    for (int i = 0; valid && i < 4; ++i) {
      valid = ParseFloat(parts[static_cast<size_t>(i)], colour[i]);
      // Scales 0-255 to 0-1: 255 becomes about 1 and 128 about 0.502.
      colour[i] *= 0.003921569f;
    }
    if (!valid) {
      LOG_WITH_POSITION(LOG_WARNING, "Color variable %s skipped: \"%s\" is not four numbers.", name.c_str(),
                        value.c_str());
      continue;
    }
    // The colour is kept in two forms: numbers for GetColorVariable and the text for LoadNode,
    // which parses it again by its own rules. If a name occurs twice, the later valid entry wins.
    m_colorVariables[name] = colour;
    m_colorVariableTexts[name] = value;
  }
}

// An unknown name gives transparent black, which a caller cannot tell from a variable with that
// value except by the logged error.
glm::vec4 GUILoader::GetColorVariable(const std::string& name) const {
  const auto found = m_colorVariables.find(name);
  if (found != m_colorVariables.end()) return found->second;
  LOG_WITH_POSITION(LOG_ERROR, "Unknown color variable %s requested.", name.c_str());
  return glm::vec4(0.0f);
}

Widget* GUILoader::LoadDOC(const char* fileName) {
  // A std::string must not be built from a null pointer, so null becomes an empty name.
  const std::string name = fileName ? fileName : "";
  LogMessage(LOG_INFO, "GUILoader::LoadDOC Reading GUI xml file: %s", name.c_str());
  const QX::FileHandle file = QX::OpenResourceFile(m_directory + name);
  if (!file.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Missing file: %s", name.c_str());
    return nullptr;
  }
  const std::string text = file.ReadAll();
  pugi::xml_document document;
  // A document that does not parse has no body, even where pugixml kept part of it.
  const bool parsed = document.load_buffer(text.data(), text.size());
  // pugixml lets child() be called on a null node and returns another null node, so the one test
  // below covers a failed parse, a missing document element and a missing body.
  const pugi::xml_node body = parsed ? document.document_element().child("body") : pugi::xml_node();
  if (!body) {
    LOG_WITH_POSITION(LOG_ERROR, "No root node in document!");
    return nullptr;
  }
  Widget* root = LoadNode(body);
  // The root fills the screen whatever its own position says.
  root->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::ABS, 0.0f);
  root->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::ABS, 0.0f);
  root->AddLayoutConstraint(LayoutConstraint::RIGHT, LayoutConstraint::ABS, 0.0f);
  root->AddLayoutConstraint(LayoutConstraint::BOTTOM, LayoutConstraint::ABS, 0.0f);
  return root;
}

// Works in a fixed order: it reads the label text, proxy, constraints and actor, creates the
// widget, applies the settings and loads the children last. The body element goes through here
// too, so its own class and attributes count.
Widget* GUILoader::LoadNode(const pugi::xml_node& element) {
  const std::string name = element.attribute("name").as_string();
  const int kind = KindOf(element.attribute("class").as_string());

  int styleIndex = 0;
  int alignment = 18;  // BOTTOM + RIGHT
  std::string text;
  if (kind == kLabel) {
    styleIndex = TextEngine::GetInstance().GetStyleIndex(element.attribute("font").as_string());
    // A valid align0 replaces the default and align1 is then added: LEFT and VCENTER give 8 + 4 =
    // 12. Without a valid align0 the 18 stays as the base.
    if (const int first = AlignmentFlag(element.attribute("align0").as_string())) alignment = first;
    alignment += AlignmentFlag(element.attribute("align1").as_string());
    text = element.attribute("text").as_string();
  }

  QX::RenderProxy proxy;
  if (const pugi::xml_node proxyElement = element.child("proxy")) {
    auto quad = std::make_shared<QX::QuadMesh>();
    quad->Rebuild(glm::vec2(0.0f), glm::vec2(1.0f));
    proxy.SetMesh(quad);
    if (kind >= kStatic) {
      const std::string shaderName = proxyElement.attribute("shader").as_string();
      // One name serves both stages: "panel" asks for panel.fs and panel.vs.
      QX::Shader* shader = QX::ShaderManager::GetInstance().GetShader(shaderName + ".fs", shaderName + ".vs");
      std::shared_ptr<QX::Material> material = QX::MaterialLibrary::GetInstance().NewMaterial(name, shader);
      std::shared_ptr<QX::MaterialInstance> instance = material->NewInstance(name);
      for (const char* attribute : {"texture0", "texture1", "texture2", "texture3"}) {
        const std::string texture = proxyElement.attribute(attribute).as_string();
        // Textures are appended without gaps, so if texture0 is missing or refused, texture1 takes
        // index 0.
        if (texture.empty()) continue;
        if (!IsPlainTextureName(texture)) {
          LOG_WITH_POSITION(LOG_ERROR, "Texture name %s refused in GUI XML: it leaves the texture folder.",
                            texture.c_str());
          continue;
        }
        instance->GetTextures().push_back(QX::TextureManager::GetInstance().GetTexture(texture, true));
      }
      proxy.SetMaterial(instance);
    }

    std::string colour = proxyElement.attribute("color").as_string();
    if (!colour.empty() && colour[0] == '$') {
      const std::string variable = colour.substr(1);
      const auto found = m_colorVariableTexts.find(variable);
      if (found != m_colorVariableTexts.end()) {
        colour = found->second;
      } else {
        LOG_WITH_POSITION(LOG_ERROR, "Unknown color variable %s found while parsing GUI XML.", variable.c_str());
        // The bare name normally holds no commas, so it splits into one part and the proxy keeps
        // its default colour.
        colour = variable;
      }
    }
    const std::vector<std::string> parts = Split(colour, ',');
    if (parts.size() == 4) {
      // "255,128,0,255" gives about (1, 0.5, 0, 1). Each part is cut to its low 8 bits, so 256
      // counts as 0.
      proxy.SetColor(glm::vec4(LowByte(parts[0]), LowByte(parts[1]), LowByte(parts[2]), LowByte(parts[3])) *
                     (1.0f / 255.0f));
    }
    // The UV parts are read as whole numbers, so "0.5" counts as 0. The fallback text applies when
    // the attribute is missing; a text without exactly two parts leaves the proxy's value as it
    // was.
    const std::vector<std::string> uv0 = Split(proxyElement.attribute("uv0").as_string("0,0"), ',');
    if (uv0.size() == 2) proxy.SetUV0(glm::vec2(LowByte(uv0[0]), LowByte(uv0[1])));
    const std::vector<std::string> uvt = Split(proxyElement.attribute("uvt").as_string("1,1"), ',');
    if (uvt.size() == 2) proxy.SetUVT(glm::vec2(LowByte(uvt[0]), LowByte(uvt[1])));
  }

  std::vector<LayoutConstraint> constraints;
  // Without a position element this iterates over a null node, which has no attributes, and the
  // list stays empty.
  for (const pugi::xml_attribute& attribute : element.child("position").attributes()) {
    constraints.push_back(ConstraintOf(attribute.name(), attribute.as_float()));
  }

  const std::string action = element.attribute("action").as_string();
  const std::string argument = element.attribute("argument").as_string();
  const float seconds = element.attribute("seconds").as_float(10.0f);
  GUIActor* actor = nullptr;
  if (kind != kRadioButton) {
    // Each widget gets its own clone, so the registered prototype stays unchanged. Radio buttons
    // are left out because the clone is handed over by SetNameAndActor, which is not called for
    // them; it would have no owner.
    if (const GUIActor* prototype = FindActorClass(element.attribute("actor").as_string())) actor = prototype->Clone();
  }
  auto readFloat = [&](const char* attribute, float fallback) { return element.attribute(attribute).as_float(fallback); };

  Widget* widget = nullptr;
  switch (kind) {
    case kLabel: {
      auto* label = new Label();
      label->SetTextAndStyle(text, styleIndex, true);
      label->SetAlignment(alignment);
      widget = label;
      break;
    }
    case kButton:
      widget = new Button();
      SetActionAndArgument(static_cast<Button*>(widget), action, argument);
      break;
    case kDraggableWindow:
      widget = new DraggableWindow();
      SetActionAndArgument(static_cast<DraggableWindow*>(widget), action, argument);
      break;
    case kSlider:
    case kScrubbingSlider: {
      Slider* slider = kind == kSlider ? new Slider() : new ScrubbingSlider();
      slider->SetRange(readFloat("min", 0.0f), readFloat("max", 0.0f));
      slider->SetIncrement(readFloat("increment", -1.0f));
      SetActionAndArgument(slider, action, argument);
      widget = slider;
      break;
    }
    case kTimeline:
      widget = new Timeline();
      break;
    case kDoubleSlider:
    case kDoubleScrubbingSlider: {
      DoubleSlider* slider = kind == kDoubleSlider ? new DoubleSlider() : new DoubleScrubbingSlider();
      slider->SetRange(readFloat("min", 0.0f), readFloat("max", 0.0f));
      slider->SetMinIncrement(readFloat("minIncrement", -1.0f));
      slider->SetMinDecrement(readFloat("minDecrement", -1.0f));
      slider->SetMaxIncrement(readFloat("maxIncrement", -1.0f));
      slider->SetMaxDecrement(readFloat("maxDecrement", -1.0f));
      SetActionAndArgument(slider, action, argument);
      widget = slider;
      break;
    }
    case kMultiSlider:
    case kMultiScrubbingSlider: {
      MultiSlider* slider = kind == kMultiSlider ? new MultiSlider() : new MultiScrubbingSlider();
      slider->SetRange(readFloat("min", 0.0f), readFloat("max", 0.0f));
      slider->SetIncrement(readFloat("increment", -1.0f));
      SetActionAndArgument(slider, action, argument);
      widget = slider;
      break;
    }
    case kCheckBox:
      widget = new CheckBox();
      SetActionAndArgument(static_cast<CheckBox*>(widget), action, argument);
      break;
    case kRadioButton:
      // Takes its action and name through the constructor, which is why the shared naming step
      // below skips this kind.
      widget = new RadioButton(action, name);
      break;
    case kScrollWindow: {
      auto* window = new ScrollWindow();
      window->SetContentLength(readFloat("internalLengthPt", 0.0f));
      const std::string direction = element.attribute("direction").as_string();
      // Any other direction, or none, leaves the window's own default in place.
      if (direction == "horizontal") window->SetHorizontal(true);
      if (direction == "vertical") window->SetHorizontal(false);
      widget = window;
      break;
    }
    case kDraggable:
      widget = new Draggable();
      static_cast<Draggable*>(widget)->SetAction(action);
      break;
    case kHistogram:
      widget = new Histogram();
      break;
    // Plain and Static elements both end here; they differ in that Static also receives the proxy.
    default:
      widget = new Widget();
      break;
  }

  if (kind != kRadioButton) widget->SetNameAndActor(name, actor);
  if (kind >= kStatic) widget->SetProxy(proxy);
  // Set after the proxy, since the check box shows its state through its material.
  if (kind == kCheckBox) static_cast<CheckBox*>(widget)->SetChecked(element.attribute("checked").as_bool(false));
  if (kind == kTimeline) {
    auto* timeline = static_cast<Timeline*>(widget);
    // Without a seconds attribute the fallback of 10 gives a duration of 10000.
    timeline->SetDuration(Milliseconds(seconds));
    for (const LayoutConstraint& c : constraints) {
      if (c.kind != LayoutConstraint::WIDTH) continue;
      // Takes the number of the first width constraint whatever its unit; the same constraint is
      // still added to the layout below.
      timeline->SetWidth(c.value);
      break;
    }
  }

  for (const LayoutConstraint& c : constraints) widget->AddLayoutConstraint(c.kind, c.unit, c.value);
  // Children are added in document order, each with its own subtree complete. Elements with other
  // names, such as proxy and position, are not treated as widgets.
  for (const pugi::xml_node& child : element.children("element")) widget->AddChild(LoadNode(child));
  return widget;
}

// A null prototype is ignored. Registering a name again destroys the earlier prototype, so
// pointers from FindActorClass for that name must not be kept across this call.
void GUILoader::RegisterActorClass(const std::string& name, std::unique_ptr<GUIActor> prototype) {
  if (prototype) m_actorClasses[name] = std::move(prototype);
}

// The map keeps ownership of the result; LoadNode clones it at once. An unknown or empty name
// normally finds nothing, and the widget then gets a null actor.
const GUIActor* GUILoader::FindActorClass(const std::string& name) const {
  const auto found = m_actorClasses.find(name);
  return found == m_actorClasses.end() ? nullptr : found->second.get();
}
