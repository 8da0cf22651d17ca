#include "toolchain/toolfactory/toolfactory.h"

#include <pugixml.hpp>

#include "qxframework/qxparameterreader.h"

namespace {

class EmptyToolParameter : public ToolParameter {
 public:
  bool IsEmpty() const override { return true; }
};

template <class T>
std::shared_ptr<ToolParameter> MakeParameter(const std::string& name, const char* text) {
  T value{};
  QX::ParameterReader(text).Read(value);
  return std::make_shared<ToolParameterValue<T>>(name, std::move(value));
}

}  // namespace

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

const std::shared_ptr<ToolParameter>& ToolFactory::FindParameter(const ParameterMap& parameters,
                                                                 const std::string& name) {
  static const std::shared_ptr<ToolParameter> empty = std::make_shared<EmptyToolParameter>();
  const auto found = parameters.find(name);
  return found != parameters.end() && found->second ? found->second : empty;
}

bool ToolFactory::HasParameter(const ParameterMap& parameters, const std::string& name) {
  return parameters.count(name) != 0;
}
