/*
 * Turns the XML text of learning modules into LearningModule objects with their exercises built.
 * LoadFromXML opens and parses the file, then hands each top-level LearningModule element to a
 * ModuleReader, which builds one exercise from each child element of a kind it knows. The reader
 * writes into the loader's own error text: an unknown element or button name adds a line there and
 * reading goes on. A file that cannot be opened or parsed ends the load early and overwrites the
 * text gathered so far.
 */
#include "presentations/learningmoduleloader.h"

#include <memory>
#include <pugixml.hpp>
#include <utility>

#include "presentations/exercises.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

struct ExerciseButtonName {
  const char* name;
  QX::VR::IController::Button button;
};
// The names a ControllerExercise's button element may give as its value. The match is exact, case
// included, so "grip" is reported as unknown.
constexpr ExerciseButtonName kButtonNames[] = {
    {"Menu", QX::VR::IController::Menu},       {"AdditionalButton", QX::VR::IController::Face},
    {"Grip", QX::VR::IController::Grip},       {"Touchpad", QX::VR::IController::Touchpad},
    {"Trigger", QX::VR::IController::Trigger},
};

// Elements only: text and other nodes between them are no tags.
template <typename F>
void ForEachChildElement(const pugi::xml_node& parent, F each) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element) each(child);
}

// A missing attribute gives an empty string, as pugixml's as_string falls back to one, so callers
// cannot tell it from an attribute that is present but empty.
std::string AttributeText(const pugi::xml_node& node, const char* name) {
  return node.attribute(name).as_string();
}

class ModuleReader {
 public:
  ModuleReader(void* context, std::string& error) : m_context(context), m_error(error) {}

  LearningModule Module(const pugi::xml_node& node) {
    LearningModule module(AttributeText(node, "name"));
    ForEachChildElement(node, [&](const pugi::xml_node& child) {
      LearningModule::ExerciseInfo info;
      info.version = 1;
      if (Exercise(child, info)) module.AddExercise(info);
    });
    return module;
  }

 private:
  // Fills info and returns true for a known kind. For an unknown one it adds a line, leaves info
  // as it came and returns false, so that Module drops the element. Unknown children are only
  // reported: the exercise is still made from the rest.
  bool Exercise(const pugi::xml_node& node, LearningModule::ExerciseInfo& info) {
    const std::string kind = node.name();
    std::string prompt = AttributeText(node, "prompt");
    std::string explanation = AttributeText(node, "explanation");
    // pugixml reads "0x" hexadecimal too, and gives 0 for what is no number.
    const int points = node.attribute("points").as_int(1);
    if (kind == "MenuExercise") {
      std::vector<MenuExercise::MenuEvent> events;
      ForEachChildElement(node, [&](const pugi::xml_node& child) {
        if (std::string(child.name()) != "event")
          return Line(child.name(), " is not a recognized MenuExercise tag\n");
        events.push_back({AttributeText(child, "action"), AttributeText(child, "argument"),
                          AttributeText(child, "checked"), AttributeText(child, "pressed"),
                          AttributeText(child, "prompt")});
      });
      info.type = LearningModule::MenuExerciseType;
      info.exercise =
          std::make_shared<MenuExercise>(m_context, prompt, explanation, points, std::move(events));
    } else if (kind == "MultipleChoiceExercise") {
      std::vector<std::string> options;
      ForEachChildElement(node, [&](const pugi::xml_node& child) {
        if (std::string(child.name()) != "option")
          return Line(child.name(), " is not a recognized MultipleChoiceExercise tag\n");
        options.push_back(AttributeText(child, "value"));
      });
      info.type = LearningModule::MultipleChoiceExerciseType;
      info.exercise = std::make_shared<MultipleChoiceExercise>(
          m_context, prompt, explanation, points, std::move(options), AttributeText(node, "answer"));
    } else if (kind == "ControllerExercise") {
      std::vector<ControllerExercise::ButtonStep> steps;
      ForEachChildElement(node, [&](const pugi::xml_node& child) {
        if (std::string(child.name()) != "button")
          return Line(child.name(), " is not a recognized ControllerExercise tag\n");
        const std::string value = AttributeText(child, "value");
        for (const ExerciseButtonName& name : kButtonNames) {
          if (value == name.name) {
            // Whatever is not exactly "untouch" counts as a press, a missing action included: a
            // button element with the value "Grip" and no action gives {1, Grip, true}.
            steps.push_back({1, name.button, AttributeText(child, "action") != "untouch"});
            return;
          }
        }
        // Reached only when no name matched, as a match returns from the lambda. The step is left
        // out and the other buttons are kept.
        Line(value, " is not a recognized button\n");
      });
      info.type = LearningModule::ControllerExerciseType;
      info.exercise =
          std::make_shared<ControllerExercise>(m_context, prompt, explanation, points, std::move(steps));
    } else if (kind == "PromptExercise") {
      info.type = LearningModule::PromptExerciseType;
      info.exercise = std::make_shared<PromptExercise>(m_context, prompt, explanation, points);
    } else if (kind == "MeshSelectionExercise") {
      info.type = LearningModule::MeshSelectionExerciseType;
      info.exercise = std::make_shared<MeshSelectionExercise>(m_context, prompt, explanation, points,
                                                              AttributeText(node, "name"));
    } else {
      Line(kind, " is not a recognized exercise type\n");
      return false;
    }
    return true;
  }

  void Line(const std::string& what, const char* text) { m_error += "  " + what + text; }

  void* m_context;
  // Refers to the loader's m_error, so a reader must not outlive its loader.
  std::string& m_error;
};

}  // namespace

std::vector<LearningModule> LearningModuleLoader::LoadFromXML(const std::string& path) {
  const QX::FileHandle file = QX::FileSystem::OpenFile(path, QX::IFile::FILE_READ, QX::Location::WorkingDir);
  if (!file.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Missing file: %s", path.c_str());
    m_error = "  The file is invalid";
    return {};
  }
  // Parsed from the bytes of the opened file: what was checked is what is read.
  std::string bytes = file.ReadAll();
  // The in-place parse changes bytes and leaves the document's strings pointing into it, so bytes
  // must outlive document; declared first, it is destroyed last. The modules hold std::string
  // copies made by AttributeText and do not depend on it.
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer_inplace(bytes.data(), bytes.size());
  if (!parsed) {
    m_error = std::string("  ") + parsed.description();
    return {};
  }
  std::vector<LearningModule> modules;
  ModuleReader reader(m_context, m_error);
  ForEachChildElement(document, [&](const pugi::xml_node& node) {
    if (std::string(node.name()) == "LearningModule")
      modules.push_back(reader.Module(node));
    else
      m_error += std::string("  ") + node.name() + " is an invalid tag\n";
  });
  return modules;
}
