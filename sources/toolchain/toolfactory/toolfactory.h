// ToolFactory: builds the tools of "Toolchain.xml". Its static helpers read
// the typed "parameter" children of a component's element (see
// ToolParameter); they hold no state and never throw on bad text.
//
// Threads: the frame thread (the helpers: any).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "toolchain/toolfactory/toolparameter.h"

namespace pugi {
class xml_node;
}

class ToolFactory {
 public:
  using ParameterMap = std::map<std::string, std::shared_ptr<ToolParameter>>;

  // Every "parameter" child of element in document order, under its "name";
  // a later one replaces an earlier of the same name, and a parameter of an
  // unknown type is stored as an empty pointer.
  static ParameterMap ReadParameters(const pugi::xml_node& element);
  // The typed parameter of a "parameter" element ("name", "value" and
  // "type", each empty when absent); an empty pointer for an unknown type.
  static std::shared_ptr<ToolParameter> ReadParameter(const pugi::xml_node& parameter);
  // The parameter of that name, or the one shared empty parameter (empty
  // name and type) when the name is not in the map, or maps to an empty
  // pointer; the map is not changed.
  static const std::shared_ptr<ToolParameter>& FindParameter(const ParameterMap& parameters,
                                                             const std::string& name);
  static bool HasParameter(const ParameterMap& parameters, const std::string& name);
};
