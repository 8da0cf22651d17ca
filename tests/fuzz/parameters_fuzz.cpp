// The parameter text reader: settings values, scheme file numbers, and the
// typed "parameter" elements of tool components.
#include <string>

#include <pugixml.hpp>

#include "fuzzing.h"
#include "qxframework/qxparameterreader.h"
#include "toolchain/toolfactory/toolfactory.h"

namespace {

template <typename T>
void ReadAs(const QX::ParameterReader& reader) {
  T value{};
  reader.Read(value);
  // What is written back must read again.
  QX::ParameterReader(QX::ParameterReader::ToString(value)).Read(value);
}

// The text as the value of a parameter of every type (and as a type word),
// then as a component element of its own.
void ReadAsToolParameters(const std::string& text) {
  pugi::xml_document doc;
  pugi::xml_node component = doc.append_child("component");
  for (const char* type : {"int", "float", "string", "vec2", "vec3", "vec4", "quat", "mat3", "mat4"}) {
    pugi::xml_node parameter = component.append_child("parameter");
    parameter.append_attribute("name") = type;
    parameter.append_attribute("value") = text.c_str();
    parameter.append_attribute("type") = type;
  }
  pugi::xml_node odd = component.append_child("parameter");
  odd.append_attribute("name") = text.c_str();
  odd.append_attribute("type") = text.c_str();
  component.append_child("parameter");  // no attributes
  const ToolFactory::ParameterMap map = ToolFactory::ReadParameters(component);
  for (const auto& entry : map) ToolFactory::FindParameter(map, entry.first)->IsEmpty();

  pugi::xml_document parsed;
  if (parsed.load_buffer(text.data(), text.size()))
    for (const pugi::xpath_node& node : parsed.select_nodes("//*")) ToolFactory::ReadParameters(node.node());
}

}  // namespace

VX_FUZZ_TARGET(parameters) {
  const QX::ParameterReader reader(std::string(reinterpret_cast<const char*>(data), size));
  reader.GetTokenCount();
  QX::ParameterReader::Tokenize(reader.GetString());
  ReadAs<int>(reader);
  ReadAs<float>(reader);
  ReadAs<bool>(reader);
  ReadAs<glm::vec2>(reader);
  ReadAs<glm::vec3>(reader);
  ReadAs<glm::vec4>(reader);
  ReadAs<glm::quat>(reader);
  ReadAs<glm::mat3>(reader);
  ReadAs<glm::mat4>(reader);
  ReadAsToolParameters(reader.GetString());
  return 0;
}
