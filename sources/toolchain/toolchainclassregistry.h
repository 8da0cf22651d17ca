// ToolchainClassRegistry: turns the class name of a "component" element into
// a live component inside a tool. One process-wide map from class name
// (exact, case-sensitive) to the creator of that class, filled once while
// the library loads (RegisterAll, one ordered list) and only read after.
//
// A creator builds one component of its class for a tool and installs it in
// the slot of the class's family (Tool::AddComponent), releasing what the
// slot held; it leaves input mode and priority alone and reads no XML.
//
// Ownership: the map owns its creators; the tool owns what they create.
// Threads: registration on the loading thread; look-ups and creation on the
// thread that builds the tools. The map has no lock: it is never written
// after start-up.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "toolchain/tool.h"

class ToolComponentCreator {
 public:
  ToolComponentCreator() = default;
  virtual ~ToolComponentCreator();
  ToolComponentCreator(const ToolComponentCreator&) = delete;
  ToolComponentCreator& operator=(const ToolComponentCreator&) = delete;
  // Builds one component for tool and installs it; the tool owns it.
  virtual ToolComponent* Create(Tool& tool) const = 0;
};

template <class T>
class ToolComponentCreatorOf : public ToolComponentCreator {
 public:
  ToolComponent* Create(Tool& tool) const override { return tool.AddComponent<T>(); }
};

class ToolchainClassRegistry {
 public:
  using ClassMap = std::map<std::string, std::unique_ptr<ToolComponentCreator>>;

  // Registers every component class, in one fixed order, each with an info
  // line "Registered toolchain class: <name>".
  static void RegisterAll();
  // Logs the line, then stores creator under name, replacing (and freeing)
  // a creator already there.
  static void Register(const char* name, std::unique_ptr<ToolComponentCreator> creator);
  template <class T>
  static void Register(const char* name) {
    Register(name, std::make_unique<ToolComponentCreatorOf<T>>());
  }
  // The new component, installed in tool; null (nothing logged, the tool
  // untouched) for a name that is not registered.
  static ToolComponent* Create(Tool& tool, const std::string& name);
  static bool IsRegistered(const std::string& name);
  // The registered names in the map's (byte) order.
  static std::vector<std::string> GetClassNames();

 private:
  static ClassMap s_classes;
};
