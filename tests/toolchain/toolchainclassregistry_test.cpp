/*
 * Checks which component classes the registry holds, in what order it logs them, how it creates a
 * component by name and what becomes of a replaced creator. The table of names, less the set still
 * awaited, gives the expected list, which is compared with what the registry reports and logs. Two
 * small doubles, a bare component and a creator with counters, serve where a test registers a name
 * of its own. The registry outlives each test, so those names carry a marker that is filtered out
 * before comparing, and the destruction count is compared with an earlier reading.
 */
#include "toolchain/toolchainclassregistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/logcapture.h"

namespace {

// Every component class the tool chain knows, in registration order.
const std::vector<std::string> kTable = {
    "DefaultToolScene", "DefaultToolDevices", "DefaultToolMenuAction", "DefaultToolObjectMover",
    "TeleportComponent", "LinePointerComponent", "TransformationTool", "CutPlane", "CutPlaneToolScene",
    "SWCToolScene", "SWCToolLogic", "CountingToolScene", "CountingToolLogic", "MeasuringToolLogic",
    "MeasuringToolScene", "RoiToolLogic", "RoiToolScene", "RoiToolMenuHandler", "CoordinateReaderScene",
    "OnionTrackerToolLogic", "OnionTrackerToolScene", "DecoratorToolScene", "DecoratorToolLogic",
    "MeshSelectorToolLogic", "MeshCorrectorToolLogic", "MeshCorrectorToolScene", "PointTracerLogic",
    "PointTracerToolScene", "CameraToolLogic", "CameraToolMenuHandler", "MultivariateDataToolLogic",
    "MultivariateDataToolMenuHandler", "VoiceRecorderToolLogic", "VoiceRecorderToolMenuHandler",
    "RadialMenuComponent", "MultiplayerToolMenuHandler", "MultiplayerToolLogic", "SwipeControlComponent",
    "LabelToolLogic", "LabelToolMenuHandler", "KeyFrameToolLogic", "KeyFrameToolScene", "KeyFrameToolMenuHandler",
    "ProofreadToolLogic", "ProofreadToolScene", "MeshReviewToolLogic", "MeshReviewToolScene",
    "MeshReviewToolMenuHandler", "DVIDSliceToolLogic", "DVIDSliceToolScene", "DVIDSliceToolMenuHandler",
    "DroneDirectorToolLogic", "DroneDirectorToolScene", "DroneDirectorToolMenuHandler", "RayCasterToolLogic",
    "RayCasterToolMenuHandler", "NarratorToolLogic", "NarratorToolMenuHandler", "SWCToolMenuHandler",
    "TransformationToolMenuHandler", "TransformationToolScene", "CutPlaneToolMenuHandler",
    "CountingToolMenuHandler", "MeasuringToolMenuHandler", "CoordinateToolMenuHandler",
    "OnionTrackerToolMenuHandler", "DecoratorToolMenuHandler", "MeshSelectorToolMenuHandler",
    "MeshCorrectorToolMenuHandler", "PointTracerToolMenuHandler", "DrawingToolLogic", "DrawingToolMenuHandler",
    "MovementComponent", "ControllerExerciseComponent"};

// The classes not built yet; each issue that builds one removes it here.
const std::set<std::string> kAwaited = [] {
  // Starts from the whole table and takes out the built names, so kTable must be defined above
  // this set: within one source file such objects are initialised in order of definition. Running
  // the lambda at once lets the result stay const.
  std::set<std::string> awaited(kTable.begin(), kTable.end());
  // Erasing a name that is not in the set does nothing, so a misspelt entry here leaves the real
  // class awaited; the comparison with the registry then fails because that class is registered
  // but not expected.
  for (const char* built : {
           "DefaultToolScene",
           "DefaultToolDevices",
           "DefaultToolMenuAction",
           "DefaultToolObjectMover",
           "TeleportComponent",
           "LinePointerComponent",
           "TransformationTool",
           "CutPlane",
           "CutPlaneToolScene",
           "SWCToolScene",
           "SWCToolLogic",
           "SWCToolMenuHandler",
           "CountingToolScene",
           "CountingToolLogic",
           "MeasuringToolLogic",
           "MeasuringToolScene",
           "RoiToolLogic",
           "RoiToolScene",
           "RoiToolMenuHandler",
           "CoordinateReaderScene",
           "DecoratorToolScene",
           "DecoratorToolLogic",
           "MeshSelectorToolLogic",
           "MeshCorrectorToolLogic",
           "MeshCorrectorToolScene",
           "CameraToolLogic",
           "CameraToolMenuHandler",
           "MultivariateDataToolLogic",
           "MultivariateDataToolMenuHandler",
           "RadialMenuComponent",
           "MultiplayerToolMenuHandler",
           "MultiplayerToolLogic",
           "SwipeControlComponent",
           "LabelToolLogic",
           "LabelToolMenuHandler",
           "ProofreadToolLogic",
           "ProofreadToolScene",
           "MeshReviewToolLogic",
           "MeshReviewToolScene",
           "MeshReviewToolMenuHandler",
           "DVIDSliceToolLogic",
           "DVIDSliceToolScene",
           "DVIDSliceToolMenuHandler",
           "DroneDirectorToolLogic",
           "DroneDirectorToolScene",
           "DroneDirectorToolMenuHandler",
           "RayCasterToolLogic",
           "RayCasterToolMenuHandler",
           "TransformationToolMenuHandler",
           "TransformationToolScene",
           "CutPlaneToolMenuHandler",
           "CountingToolMenuHandler",
           "MeasuringToolMenuHandler",
           "CoordinateToolMenuHandler",
           "DecoratorToolMenuHandler",
           "MeshSelectorToolMenuHandler",
           "MeshCorrectorToolMenuHandler",
           "DrawingToolLogic",
           "DrawingToolMenuHandler",
           "MovementComponent",
           "ControllerExerciseComponent",
           "OnionTrackerToolLogic",
           "OnionTrackerToolScene",
           "OnionTrackerToolMenuHandler",
           "PointTracerLogic",
           "PointTracerToolScene",
           "PointTracerToolMenuHandler",
           "KeyFrameToolLogic",
           "KeyFrameToolScene",
           "KeyFrameToolMenuHandler",
           "VoiceRecorderToolLogic",
           "VoiceRecorderToolMenuHandler",
           "NarratorToolLogic",
           "NarratorToolMenuHandler",
       })
    awaited.erase(built);
  // The list above names all 74 classes of the table, so the set ends up empty here and Expected()
  // returns the whole table.
  return awaited;
}();

// Contains "Probe", the marker LibraryNames() filters on; a test name without it would show up
// among the library's classes in a later or repeated run.
const std::string kProbePrefix = "RegistryProbe";

// Keeps the order of the table, which the check of the log lines relies on; the check of the names
// sorts a copy first.
std::vector<std::string> Expected() {
  std::vector<std::string> names;
  for (const std::string& name : kTable)
    if (!kAwaited.count(name)) names.push_back(name);
  return names;
}

// The names registered by the library. The probes of this file and of the
// executable's other test files (which a shuffled run may start first) are
// left out: every one of them has "Probe" in its name, no library class has.
std::vector<std::string> LibraryNames() {
  std::vector<std::string> names = ToolchainClassRegistry::GetClassNames();
  // remove_if keeps the order of the names that stay, so comparing the result with a sorted list
  // also checks the order in which the registry reports them.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.find("Probe") != std::string::npos; }),
              names.end());
  return names;
}

struct RegistryProbe : ToolComponent {
  using ToolComponent::ToolComponent;
  static std::size_t GetFamilyId() {
    // The static is initialised on the first call and kept, so the class draws a single id however
    // often it is asked; a fresh id on each call could not find a component stored under an
    // earlier one.
    static const std::size_t id = ToolComponent::DrawFamilyId();
    return id;
  }
};

// Counts creators destroyed and which one created.
struct CountingCreator : ToolComponentCreator {
  explicit CountingCreator(int id) : id(id) {}
  ~CountingCreator() override { ++destroyed; }
  ToolComponent* Create(Tool& tool) const override {
    lastCreator = id;
    return tool.AddComponent<RegistryProbe>();
  }
  int id;
  // Shared by all instances and not reset between tests, so a test has to compare with a value
  // read beforehand.
  static inline int destroyed = 0;
  static inline int lastCreator = 0;
};

TEST(ToolchainClassRegistry, HoldsTheTableMinusTheAwaitedClasses) {
  EXPECT_EQ(kTable.size(), 74u);
  EXPECT_EQ(std::set<std::string>(kTable.begin(), kTable.end()).size(), 74u) << "names are distinct";
  std::vector<std::string> expected = Expected();
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(LibraryNames(), sorted);

  // Registration again, now that a log sink listens: one line per class, in table order.
  vxtest::LogCapture log;
  ToolchainClassRegistry::RegisterAll();
  std::vector<std::string> lines;
  for (const vxtest::LogCapture::Call& call : log.Calls())
    if (call.text.rfind("Registered toolchain class: ", 0) == 0) lines.push_back(call.text);
  std::vector<std::string> expectedLines;
  for (const std::string& name : expected) expectedLines.push_back("Registered toolchain class: " + name);
  EXPECT_EQ(lines, expectedLines);
  // The loop above passes over other messages; this total makes an extra "I: " entry fail the test
  // too.
  EXPECT_EQ(log.Count("I: "), static_cast<int>(expected.size()));
  EXPECT_EQ(LibraryNames(), sorted) << "registering again changes no name";
}

TEST(ToolchainClassRegistry, CreatesByExactNameOnly) {
  const std::string name = kProbePrefix + "CutPlane";
  ToolchainClassRegistry::Register<RegistryProbe>(name.c_str());
  Tool tool(nullptr, "Probe");
  // Each wrong name is a near miss of a registered one or empty: a different case or a trailing
  // space, tried on the probe's name and on the library's own "CutPlane".
  for (const std::string& wrong : {kProbePrefix + "cutplane", name + " ", std::string(), std::string("CutPlane "),
                                   std::string("cutplane")}) {
    EXPECT_EQ(ToolchainClassRegistry::Create(tool, wrong), nullptr) << '"' << wrong << '"';
    EXPECT_EQ(tool.GetComponentTableSize(), 0u) << '"' << wrong << '"';
  }
  ToolComponent* created = ToolchainClassRegistry::Create(tool, name);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(tool.GetComponent<RegistryProbe>(), created);
  // The table is indexed by family id, so it grows just far enough to hold this slot: an id of 5
  // would give a size of 6.
  EXPECT_EQ(tool.GetComponentTableSize(), RegistryProbe::GetFamilyId() + 1);
  // Input mode and priority come from the element later, not from the creator.
  EXPECT_EQ(created->GetInputMode(), ToolComponent::Queue);
  EXPECT_EQ(created->GetPriority(), 0);
}

TEST(ToolchainClassRegistry, ASecondRegistrationFreesTheFirstCreator) {
  const std::string name = kProbePrefix + "Replaced";
  ToolchainClassRegistry::Register(name.c_str(), std::make_unique<CountingCreator>(1));
  // Read after the first registration, because in a repeated run that call itself frees the
  // creator left under this name by the run before. From here on the one destruction counted is
  // that of creator 1.
  const int before = CountingCreator::destroyed;
  ToolchainClassRegistry::Register(name.c_str(), std::make_unique<CountingCreator>(2));
  EXPECT_EQ(CountingCreator::destroyed, before + 1);
  Tool tool(nullptr, "Probe");
  ASSERT_NE(ToolchainClassRegistry::Create(tool, name), nullptr);
  EXPECT_EQ(CountingCreator::lastCreator, 2);
}

}  // namespace
