// ToolFactory: builds the tools of "Toolchain.xml". Its static helpers read
// the typed "parameter" children of a component's element (see
// ToolParameter); they hold no state and never throw on bad text.
//
// Two independent sets are built from the file, each with one copy of
// every tool per hand: the hand tools (the local user's hands and the
// menus) and the remote-display tools (only to draw the tools of other
// users). The maps own the tools, keyed by the tool's name; a later
// element of the same name replaces an earlier one. Root "tools"; its
// "tool" and "premium_tool" children are read alike ("name", "icon",
// "displayName", "voiceCmd", "order", the "text" of "description", and
// "component" children with "class", "inputmode" and "priority"); a
// component class that is not registered is skipped, and its tool is not
// offered for picking.
//
// Threads: the frame thread (the helpers: any).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "toolchain/toolfactory/toolparameter.h"

namespace pugi {
class xml_node;
}

class Core;
class Tool;
class Toolchain;

class ToolFactory {
 public:
  using ParameterMap = std::map<std::string, std::shared_ptr<ToolParameter>>;

  explicit ToolFactory(Core* core = nullptr) : m_core(core) {}
  ~ToolFactory();
  ToolFactory(const ToolFactory&) = delete;
  ToolFactory& operator=(const ToolFactory&) = delete;

  // Reads "Toolchain.xml" twice: the remote-display set (silently; its
  // tools load their controller models at once), then the hand set (a
  // missing file, or one that does not parse, is logged; the tools read
  // before a fault are kept). The tools link to the tool chain.
  void LoadTools(const std::weak_ptr<Toolchain>& toolchain);
  // The hand tool of that name for that hand, its controller model loaded
  // first when it has none yet; empty for an unknown name.
  std::shared_ptr<Tool> GetRightTool(const std::string& name) const;
  std::shared_ptr<Tool> GetLeftTool(const std::string& name) const;
  // The same without loading a model, for reading a tool's texts.
  std::shared_ptr<Tool> FindRightTool(const std::string& name) const;
  std::shared_ptr<Tool> FindLeftTool(const std::string& name) const;
  // The remote-display tool of that name for that hand.
  std::shared_ptr<Tool> GetRemoteTool(const std::string& name, bool isRight) const;
  // (name, order) of every right-hand tool but "ToolSelector", by order.
  std::vector<std::pair<std::string, int32_t>> GetToolNames() const;
  // The same without the tools that name a component class this build
  // lacks: what a user may pick from the tool bar. Such a tool is still
  // built from its other components (a default tool may need it).
  std::vector<std::pair<std::string, int32_t>> GetOfferedToolNames() const;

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
 private:
  using ToolMap = std::map<std::string, std::shared_ptr<Tool>>;
  // Builds one set from the file into the two maps; false without the file.
  // The hand set reports a parse fault; the other set loads the models.
  bool ReadSet(ToolMap& right, ToolMap& left, const std::weak_ptr<Toolchain>& toolchain, bool handSet);

  ToolMap m_rightTools;
  ToolMap m_leftTools;
  // Hand tools that name a component class that is not registered.
  std::set<std::string> m_incompleteTools;
  ToolMap m_rightRemoteTools;
  ToolMap m_leftRemoteTools;
  Core* m_core = nullptr;
};
