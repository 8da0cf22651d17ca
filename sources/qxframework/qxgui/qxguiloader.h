// GUILoader: builds widget trees from the XML layouts of menus, tablets and
// tool panels, and keeps the two process-wide tables layouts refer to: the
// colour variables of "_ColorVariables.xml" and the prototypes of the named
// GUI actor classes.
//
// A layout is any root element whose child "body" is the root widget:
//
//   <layout>
//     <body name="Menu" class="Static">
//       <proxy shader="Sprite" color="$Panel"/>
//       <position left.rel="10" width.pt="300"/>
//       <element name="Close" class="Button" action="close" actor="HighlightGrowButton"> ... </element>
//     </body>
//   </layout>
//
// Every file is looked up as directory + name among the resources (the data
// archive, then the resource folders). Failures are logged and the load goes
// on: a missing file or body gives null, an unknown class a plain widget, an
// unknown colour variable the widget's default colour.
//
// Main (GL) thread only: loading builds programs, materials and textures.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <glm/vec4.hpp>

#include "qxframework/qxgui/widget.h"

namespace pugi {
class xml_node;
}

class GUILoader {
 public:
  static GUILoader& GetInstance();

  GUILoader(const GUILoader&) = delete;
  GUILoader& operator=(const GUILoader&) = delete;

  // A plain prefix, so it ends with a separator ("Menus/"); loads the colour
  // variables found there.
  void SetDirectory(const std::string& directory);
  const std::string& GetDirectory() const { return m_directory; }

  // Rereads directory + "_ColorVariables.xml"; nothing when it is missing.
  // An entry whose value is not four numbers is skipped with a log line.
  void LoadColorVariables();
  // Transparent black, logged, for an unknown name.
  glm::vec4 GetColorVariable(const std::string& name) const;
  size_t GetColorVariableCount() const { return m_colorVariables.size(); }

  // The caller owns the tree; null (logged) when the file or its body is missing.
  Widget* LoadDOC(const char* fileName);
  Widget* LoadNode(const pugi::xml_node& element);

  // Takes the prototype; a second one of that name replaces the first.
  void RegisterActorClass(const std::string& name, std::unique_ptr<GUIActor> prototype);
  // Null when no class of that name is registered.
  const GUIActor* FindActorClass(const std::string& name) const;

 private:
  GUILoader() = default;

  std::map<std::string, std::unique_ptr<GUIActor>> m_actorClasses;
  std::map<std::string, glm::vec4> m_colorVariables;
  std::map<std::string, std::string> m_colorVariableTexts;
  std::string m_directory;
};
