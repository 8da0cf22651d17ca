/*
 * Turns render-scheme XML into Render records, using pugixml for the tree and plain attribute
 * reads for the values. Parse loads the bytes, collects the global options of the document and
 * then hands each render element to ReadRender, which gathers parameters, options and option
 * rules. Rules are checked against both option lists, so the globals have to be read before the
 * first render. A parameter with a logarithmic scale has its default converted once, while it is
 * read. Results go to the caller's vectors by appending, so several files can add to the same
 * lists.
 */
#include "foundation/voxels/renderschemes/schemefile.h"

#include <pugixml.hpp>

#include <cmath>

#include "qxframework/qxassert.h"
#include "qxframework/qxparameterreader.h"

namespace RenderSchemeFile {

namespace {

using Render = RenderSchemes::Render;
using Option = Render::Option;

// Only the first character counts: "1", "true" and "Yes" are true, while "on" is false. pugixml
// gives an empty string for a missing attribute, whose first character is the terminator, so an
// absent flag reads as false.
bool ReadBool(const pugi::xml_node& node, const char* name) {
  const char first = node.attribute(name).value()[0];
  return first == '1' || first == 't' || first == 'T' || first == 'y' || first == 'Y';
}

// Numbers as atof reads them; a vector takes its components from the first
// pieces of the text (missing ones read as 0).
template <typename T>
T ReadNumbers(const pugi::xml_node& node, const char* name) {
  T value{};
  QX::ParameterReader(node.attribute(name).value()).Read(value);
  return value;
}

// Converts a default from the file's linear scale to the logarithm that the slider holds. With
// unit set the value is an offset above exp(min): min 0 and value 1 give log(1 + 1), about 0.693,
// and value 0 gives min itself. Without unit, value 1 gives 0.
float StoredLogValue(float value, float min, bool unit) {
  return unit ? std::log(std::exp(min) + value) : std::log(value);
}

template <typename T>
RenderParameter<T> ReadParameter(const pugi::xml_node& node) {
  RenderParameter<T> parameter;
  parameter.name = node.attribute("name").value();
  parameter.uniform = node.attribute("uniform").value();
  parameter.logScale = ReadBool(node, "logScale");
  parameter.isDouble = ReadBool(node, "double");
  parameter.unit = ReadBool(node, "unit");
  parameter.multiChannel = ReadBool(node, "multiChannel");
  parameter.min = ReadNumbers<T>(node, "min");
  parameter.max = ReadNumbers<T>(node, "max");
  parameter.value = ReadNumbers<T>(node, "default");
  // The conversion needs logScale, unit and min, so it comes after they are read. Only the default
  // is converted; min and max are kept as the file has them, since StoredLogValue takes min as a
  // logarithm already.
  if (parameter.logScale) {
    if constexpr (std::is_same_v<T, float>) {
      parameter.value = StoredLogValue(parameter.value, parameter.min, parameter.unit);
    } else {
      // Each component is converted against its own component of min.
      for (int i = 0; i < T::length(); ++i) {
        parameter.value[i] = StoredLogValue(parameter.value[i], parameter.min[i], parameter.unit);
      }
    }
  }
  return parameter;
}

void ReadParameterElement(const pugi::xml_node& node, Render& render) {
  const std::string type = node.attribute("type").value();
  if (type == "float") {
    render.GetFloatVect().push_back(ReadParameter<float>(node));
  } else if (type == "vec2") {
    render.GetVect2().push_back(ReadParameter<glm::vec2>(node));
  } else if (type == "vec3") {
    render.GetVect3().push_back(ReadParameter<glm::vec3>(node));
  } else if (type == "vec4") {
    render.GetVect4().push_back(ReadParameter<glm::vec4>(node));
  }
  // Any other type is not a parameter this engine knows.
}

// The option a rule names must exist, or the rule would silently forbid (or
// never constrain) a combination. Conditions may name an option by its defines.
const char* UnknownName(const Render::Rule& rule, const std::vector<Option>& options,
                        const std::vector<Option>& globalOptions) {
  // Looks through the render's own options and then the global ones. With orDefines, a match on
  // the defines text counts as well as one on the name.
  const auto known = [&](const std::string& name, bool orDefines) {
    for (const std::vector<Option>* list : {&options, &globalOptions}) {
      for (const Option& option : *list) {
        if (option.name == name || (orDefines && option.defines == name)) return true;
      }
    }
    return false;
  };
  // The pointer returned here and below points into the rule's own strings, so it is valid only
  // while the rule lives and is unchanged. A null result means that each name was found.
  if (!known(rule.condition, true)) return rule.condition.c_str();
  for (const std::string& name : rule.activated) {
    if (!known(name, false)) return name.c_str();
  }
  for (const std::string& name : rule.deactivated) {
    if (!known(name, false)) return name.c_str();
  }
  return nullptr;
}

// Builds one render from its element. The globals are used only for checking rules and are not
// stored in the render here.
Render ReadRender(const pugi::xml_node& node, const std::vector<Option>& globalOptions) {
  const std::string name = node.attribute("name").value();
  LogMessage(LOG_INFO, "render: %s", name.c_str());
  Render render(name, node.attribute("fshader").value(), node.attribute("vshader").value(),
                node.child("defaultDefines").attribute("list").value());

  for (const pugi::xml_node& parameter : node.children("parameter")) ReadParameterElement(parameter, render);

  std::vector<Option> options;
  for (const pugi::xml_node& element : node.children("option")) {
    Option option;
    option.name = element.attribute("name").value();
    option.icon = element.attribute("icon").value();
    option.text = element.attribute("text").value();
    option.defines = element.attribute("defines").value();
    option.hideif = element.attribute("hideif").value();
    option.addDivider = element.attribute("addDivider").value();
    options.push_back(option);
  }

  std::map<std::string, Render::Rule> rules;
  for (const pugi::xml_node& element : node.children("option_rule")) {
    Render::Rule rule;
    for (const pugi::xml_node& active : element.children("active")) rule.activated.push_back(active.attribute("name").value());
    for (const pugi::xml_node& inactive : element.children("inactive")) {
      rule.deactivated.push_back(inactive.attribute("name").value());
    }
    rule.condition = element.attribute("condition").value();
    // A rule with one unknown name is dropped whole, while the render and its other rules are
    // still read.
    if (const char* unknown = UnknownName(rule, options, globalOptions)) {
      LOG_WITH_POSITION(LOG_WARNING, "Render %s: option rule %s names the unknown option '%s'; rule ignored",
                        name.c_str(), rule.condition.c_str(), unknown);
      continue;
    }
    // A later rule for the same condition replaces the earlier one.
    rules[rule.condition] = rule;
  }
  render.SetOptionsAndRules(options, rules);
  return render;
}

}  // namespace

bool Parse(const std::string& bytes, const std::string& path, std::vector<Render>& renders,
           std::vector<Option>& globalOptions) {
  pugi::xml_document document;
  const pugi::xml_parse_result result =
      document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
  // A missing document element is left to the root check below, which reports it as an error
  // instead of a warning.
  if (!result && result.status != pugi::status_no_document_element) {
    // What the parser built before the fault is still used.
    LOG_WITH_POSITION(LOG_WARNING, "Scheme file %s is malformed: %s at offset %lld; reading what precedes it",
                      path.c_str(), result.description(), static_cast<long long>(result.offset));
  }
  const pugi::xml_node root = document.first_child();
  if (!root) {
    LOG_WITH_POSITION(LOG_ERROR, "No root node in document!");
    return false;
  }

  // Collected in a local list first, so that a render's rules may name a global option wherever it
  // stands in the document. Globals already in the caller's vector from an earlier call are not
  // consulted for these rules.
  std::vector<Option> globals;
  for (const pugi::xml_node& element : root.children("global_option")) {
    Option option;
    option.name = element.attribute("name").value();
    option.defines = element.attribute("defines").value();
    globals.push_back(option);
  }

  LogMessage(LOG_INFO, "loading: renderArray");
  for (const pugi::xml_node& element : root.children("render")) renders.push_back(ReadRender(element, globals));
  globalOptions.insert(globalOptions.end(), globals.begin(), globals.end());
  return true;
}

}  // namespace RenderSchemeFile
