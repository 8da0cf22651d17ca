/*
 * Turns the tool list into two sets of tools and looks them up by name. Each pass of ReadSet
 * builds a right-hand and a left-hand copy of a tool, fills both with components through the class
 * registry, then configures and sorts them and stores the pair in the maps it was given. The pass
 * for the hand set also keeps m_incompleteTools up to date, which later filters the names on
 * offer. The static parameter helpers are separate from all this and serve components that read
 * their own elements.
 */
#include "toolchain/toolfactory/toolfactory.h"

#include <algorithm>

#include <pugixml.hpp>

#include "qxframework/qxassert.h"
#include "qxframework/qxshader/resourcefiles.h"
#include "toolchain/tool.h"
#include "toolchain/toolchainclassregistry.h"
#include "toolchain/toolcomponent.h"

#include "qxframework/qxparameterreader.h"

namespace {

// Answering true here makes GetValue return null before it compares type words, so GetValueOr
// yields its fallback for every type.
class EmptyToolParameter : public ToolParameter {
 public:
  bool IsEmpty() const override { return true; }
};

template <class T>
std::shared_ptr<ToolParameter> MakeParameter(const std::string& name, const char* text) {
  // Value-initialised, so a number starts as 0 and not as an undefined value before the reader
  // runs.
  T value{};
  QX::ParameterReader(text).Read(value);
  // The type word is not passed on: ToolParameterValue takes it from TypeWord<T>, so word and
  // stored type cannot disagree. The static_cast in GetValue depends on that.
  return std::make_shared<ToolParameterValue<T>>(name, std::move(value));
}

}  // namespace

// Only direct children are read, so the parameters nested in a "part" element do not mix with
// those of the element around it.
ToolFactory::ParameterMap ToolFactory::ReadParameters(const pugi::xml_node& element) {
  ParameterMap parameters;
  for (const pugi::xml_node& child : element.children("parameter"))
    parameters[child.attribute("name").value()] = ReadParameter(child);
  return parameters;
}

std::shared_ptr<ToolParameter> ToolFactory::ReadParameter(const pugi::xml_node& parameter) {
  const std::string name = parameter.attribute("name").value();
  const std::string type = parameter.attribute("type").value();
  const char* text = parameter.attribute("value").value();
  // A new type needs a branch here and a TypeWord specialisation with the same word.
  if (type == "int") return MakeParameter<int32_t>(name, text);
  if (type == "float") return MakeParameter<float>(name, text);
  if (type == "string") return MakeParameter<std::string>(name, text);
  if (type == "vec2") return MakeParameter<glm::vec2>(name, text);
  if (type == "vec3") return MakeParameter<glm::vec3>(name, text);
  if (type == "vec4") return MakeParameter<glm::vec4>(name, text);
  if (type == "quat") return MakeParameter<glm::quat>(name, text);
  if (type == "mat3") return MakeParameter<glm::mat3>(name, text);
  if (type == "mat4") return MakeParameter<glm::mat4>(name, text);
  return nullptr;
}

// The reference points into the map or at the static parameter, so for a name that was found it
// lasts only as long as that map entry.
const std::shared_ptr<ToolParameter>& ToolFactory::FindParameter(const ParameterMap& parameters,
                                                                 const std::string& name) {
  static const std::shared_ptr<ToolParameter> empty = std::make_shared<EmptyToolParameter>();
  const auto found = parameters.find(name);
  return found != parameters.end() && found->second ? found->second : empty;
}

// Also true for a parameter of an unknown type, which is stored as an empty pointer and for which
// FindParameter returns the empty parameter.
bool ToolFactory::HasParameter(const ParameterMap& parameters, const std::string& name) {
  return parameters.count(name) != 0;
}

namespace {

constexpr char kToolList[] = "Toolchain.xml";

std::shared_ptr<Tool> Lookup(const std::map<std::string, std::shared_ptr<Tool>>& tools, const std::string& name) {
  const auto found = tools.find(name);
  return found == tools.end() ? nullptr : found->second;
}

}  // namespace

ToolFactory::~ToolFactory() = default;

void ToolFactory::LoadTools(const std::weak_ptr<Toolchain>& toolchain) {
  // The result is dropped because the second pass opens the same file and reports its absence, so
  // the fault is logged once.
  ReadSet(m_rightRemoteTools, m_leftRemoteTools, toolchain, false);
  LogMessage(LOG_INFO, "Reading tools list: %s", kToolList);
  if (!ReadSet(m_rightTools, m_leftTools, toolchain, true))
    LOG_WITH_POSITION(LOG_ERROR, "Missing file: %s", kToolList);
}

bool ToolFactory::ReadSet(ToolMap& right, ToolMap& left, const std::weak_ptr<Toolchain>& toolchain, bool handSet) {
  const QX::FileHandle file = QX::OpenResourceFile(kToolList);
  // Leaves before either map is touched, so tools from an earlier load stay.
  if (!file.Valid()) return false;
  const std::string text = file.ReadAll();
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
  // The tools before a fault still build, but the fault must not pass for success.
  if (!parsed && handSet)
    LOG_WITH_POSITION(LOG_ERROR, "%s: %s at offset %lld; the tools after it are not built.", kToolList,
                      parsed.description(), static_cast<long long>(parsed.offset));
  // Locked once for the whole loop; when the tool chain is already gone, the tools are still
  // built, without a link to it.
  const std::shared_ptr<Toolchain> chain = toolchain.lock();
  for (pugi::xml_node element : document.child("tools").children()) {
    const std::string kind = element.name();
    if (kind != "tool" && kind != "premium_tool") continue;
    const std::string name = element.attribute("name").as_string();
    const std::string icon = element.attribute("icon").as_string();
    const std::string displayName = element.attribute("displayName").as_string();
    const std::string voiceCmd = element.attribute("voiceCmd").as_string();
    const std::string description = element.child("description").attribute("text").as_string();
    const int32_t order = element.attribute("order").as_int(0);

    auto r = std::make_shared<Tool>(m_core, name);
    auto l = std::make_shared<Tool>(m_core, name);
    for (const std::shared_ptr<Tool>& tool : {r, l}) {
      tool->SetOrder(order);
      tool->SetVoiceCommand(voiceCmd);
      if (chain) tool->SetToolchain(chain);
    }
    r->SetIsRight(true);
    l->SetIsRight(false);
    // Keeps the first missing class only, for the log line; any missing class marks the tool as
    // incomplete.
    std::string missingClass;
    for (pugi::xml_node component : element.children("component")) {
      const std::string className = component.attribute("class").as_string();
      if (className.empty()) continue;
      // Each hand gets its own component object, so the two copies share no component state. The
      // tools' tables own them; these pointers are only borrowed.
      ToolComponent* forRight = ToolchainClassRegistry::Create(*r, className);
      ToolComponent* forLeft = ToolchainClassRegistry::Create(*l, className);
      if (!forRight || !forLeft) {
        if (missingClass.empty()) missingClass = className;
        continue;
      }
      // Exactly "queue" queues; anything else (or nothing) is "always".
      const int32_t mode = std::string(component.attribute("inputmode").as_string("always")) == "queue"
                               ? ToolComponent::Queue
                               : ToolComponent::Always;
      const int32_t priority = component.attribute("priority").as_int(0);
      for (ToolComponent* created : {forRight, forLeft}) {
        // Initialise comes first, so the mode and priority of the element win over anything it
        // sets.
        created->Initialise(component);
        created->SetInputMode(mode);
        created->SetPriority(priority);
      }
    }
    // Sorting has to wait until here, since priorities are set only after the components are
    // created.
    r->SortComponents();
    l->SortComponents();
    if (!handSet) {
      // GetRemoteTool never loads a model, so remote tools must get theirs now. Hand tools wait
      // for GetRightTool or GetLeftTool.
      r->LoadControllerModelIfNeeded();
      l->LoadControllerModelIfNeeded();
    }
    r->SetTexts(icon, displayName, description);
    l->SetTexts(icon, displayName, description);
    if (handSet) {
      // A tool without all of its parts would look usable and do nothing.
      if (!missingClass.empty()) {
        LogMessage(LOG_INFO, "Tool %s is not offered: its component class %s is not built.", name.c_str(),
                   missingClass.c_str());
        m_incompleteTools.insert(name);
      } else {
        // A later element of the same name replaces the tool, so the mark must follow the last one
        // read: a complete second "A" makes "A" available again after an incomplete first.
        m_incompleteTools.erase(name);
      }
    }
    right[name] = std::move(r);
    left[name] = std::move(l);
  }
  return true;
}

std::shared_ptr<Tool> ToolFactory::GetRightTool(const std::string& name) const {
  std::shared_ptr<Tool> tool = Lookup(m_rightTools, name);
  // Loading on request means a hand tool that nobody takes loads no model through here.
  if (tool) tool->LoadControllerModelIfNeeded();
  return tool;
}

std::shared_ptr<Tool> ToolFactory::GetLeftTool(const std::string& name) const {
  std::shared_ptr<Tool> tool = Lookup(m_leftTools, name);
  if (tool) tool->LoadControllerModelIfNeeded();
  return tool;
}

std::shared_ptr<Tool> ToolFactory::FindRightTool(const std::string& name) const { return Lookup(m_rightTools, name); }

std::shared_ptr<Tool> ToolFactory::FindLeftTool(const std::string& name) const { return Lookup(m_leftTools, name); }

std::shared_ptr<Tool> ToolFactory::GetRemoteTool(const std::string& name, bool isRight) const {
  return Lookup(isRight ? m_rightRemoteTools : m_leftRemoteTools, name);
}

std::vector<std::pair<std::string, int32_t>> ToolFactory::GetToolNames() const {
  std::vector<std::pair<std::string, int32_t>> names;
  // The right-hand map is enough, because ReadSet stores every name in both maps.
  for (const auto& [name, tool] : m_rightTools) {
    if (name == "ToolSelector") continue;
    names.emplace_back(name, tool->GetOrder());
  }
  // The map yields names alphabetically and the stable sort keeps that for equal orders: Arrow 2,
  // Brush 2, Cut 1 becomes Cut, Arrow, Brush. A tool without an "order" counts as 0.
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return names;
}

std::vector<std::pair<std::string, int32_t>> ToolFactory::GetOfferedToolNames() const {
  std::vector<std::pair<std::string, int32_t>> names = GetToolNames();
  std::erase_if(names, [this](const auto& entry) { return m_incompleteTools.count(entry.first) != 0; });
  return names;
}
