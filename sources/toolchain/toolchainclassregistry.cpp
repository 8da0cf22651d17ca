/*
 * Binds the class names that tool descriptions use to the C++ types built for them, and builds a
 * component when given such a name. While static objects are initialised, s_registered runs
 * RegisterAll, where each row wraps one type in a creator and moves it into the shared map
 * s_classes. From then on Create finds the creator by name and lets it add the component to the
 * caller's tool, while IsRegistered and GetClassNames only read the map. Look-ups therefore depend
 * on that initialisation having finished, and they take no lock because nothing here writes the
 * map afterwards.
 */
#include "toolchain/toolchainclassregistry.h"

#include <utility>

#include "qxframework/qxassert.h"
#include "toolchain/components/cutplane/cutplane.h"
#include "toolchain/components/cutplane/cutplanetoolmenuhandler.h"
#include "toolchain/components/cutplane/cutplanetoolscene.h"
#include "toolchain/components/cameratool/cameratoollogic.h"
#include "toolchain/components/cameratool/cameratoolmenuhandler.h"
#include "toolchain/components/coordinatetool/coordinatereaderscene.h"
#include "toolchain/components/coordinatetool/coordinatetoolmenuhandler.h"
#include "toolchain/components/countingtool/countingtoollogic.h"
#include "toolchain/components/countingtool/countingtoolmenuhandler.h"
#include "toolchain/components/countingtool/countingtoolscene.h"
#include "toolchain/components/raycastertool/raycastertoollogic.h"
#include "toolchain/components/roitool/roitoollogic.h"
#include "toolchain/components/roitool/roitoolmenuhandler.h"
#include "toolchain/components/roitool/roitoolscene.h"
#include "toolchain/components/raycastertool/raycastertoolmenuhandler.h"
#include "toolchain/components/transformationtool/transformationtool.h"
#include "toolchain/components/transformationtool/transformationtoolmenuhandler.h"
#include "toolchain/components/transformationtool/transformationtoolscene.h"
#include "toolchain/components/voicerecordertool/voicerecordertoollogic.h"
#include "toolchain/components/voicerecordertool/voicerecordertoolmenuhandler.h"
#include "toolchain/components/decoratortool/decoratortoollogic.h"
#include "toolchain/components/decoratortool/decoratortoolmenuhandler.h"
#include "toolchain/components/decoratortool/decoratortoolscene.h"
#include "toolchain/components/dvidslicetool/dvidslicetoollogic.h"
#include "toolchain/components/dvidslicetool/dvidslicetoolmenuhandler.h"
#include "toolchain/components/dvidslicetool/dvidslicetoolscene.h"
#include "toolchain/components/meshcorrectortool/meshcorrectortoollogic.h"
#include "toolchain/components/meshcorrectortool/meshcorrectortoolmenuhandler.h"
#include "toolchain/components/meshcorrectortool/meshcorrectortoolscene.h"
#include "toolchain/components/meshreviewtool/meshreviewtoollogic.h"
#include "toolchain/components/meshreviewtool/meshreviewtoolmenuhandler.h"
#include "toolchain/components/meshreviewtool/meshreviewtoolscene.h"
#include "toolchain/components/meshselectortool/meshselectortoollogic.h"
#include "toolchain/components/meshselectortool/meshselectortoolmenuhandler.h"
#include "toolchain/components/narratortool/narrationtoollogic.h"
#include "toolchain/components/narratortool/narratortoolmenuhandler.h"
#include "toolchain/components/drawingtool/drawingtoollogic.h"
#include "toolchain/components/dronedirectortool/dronedirectortoollogic.h"
#include "toolchain/components/dronedirectortool/dronedirectortoolmenuhandler.h"
#include "toolchain/components/drawingtool/drawingtoolmenuhandler.h"
#include "toolchain/components/labeltool/labeltoollogic.h"
#include "toolchain/components/keyframetool/keyframetoollogic.h"
#include "toolchain/components/keyframetool/keyframetoolmenuhandler.h"
#include "toolchain/components/keyframetool/keyframetoolscene.h"
#include "toolchain/components/labeltool/labeltoolmenuhandler.h"
#include "toolchain/components/multivariatedatatool/multivariatedatatoollogic.h"
#include "toolchain/components/multivariatedatatool/multivariatedatatoolmenuhandler.h"
#include "toolchain/components/multiplayertool/multiplayertoollogic.h"
#include "toolchain/components/multiplayertool/multiplayertoolmenuhandler.h"
#include "toolchain/components/measuringtool/measuringtoollogic.h"
#include "toolchain/components/measuringtool/measuringtoolmenuhandler.h"
#include "toolchain/components/measuringtool/measuringtoolscene.h"
#include "toolchain/components/oniontrackertool/oniontrackertoollogic.h"
#include "toolchain/components/oniontrackertool/oniontrackertoolmenuhandler.h"
#include "toolchain/components/oniontrackertool/oniontrackertoolscene.h"
#include "toolchain/components/pointtracertool/pointtracerlogic.h"
#include "toolchain/components/pointtracertool/pointtracertoolmenuhandler.h"
#include "toolchain/components/pointtracertool/pointtracertoolscene.h"
#include "toolchain/components/proofreadtool/proofreadtoollogic.h"
#include "toolchain/components/proofreadtool/proofreadtoolscene.h"
#include "toolchain/components/swctool/swctoollogic.h"
#include "toolchain/components/swctool/swctoolmenuhandler.h"
#include "toolchain/components/swctool/swctoolscene.h"
#include "toolchain/controllerexercisecomponent.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/defaulttoolmenuaction.h"
#include "toolchain/defaulttoolobjectmover.h"
#include "toolchain/linepointercomponent.h"
#include "toolchain/movementcomponent.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/swipecontrolcomponent.h"
#include "toolchain/teleportcomponent.h"
#include "toolchain/toolscene.h"

// The map deletes creators through pointers to this base class, so the destructor has to be
// virtual for the templated creators to be destroyed correctly.
ToolComponentCreator::~ToolComponentCreator() = default;

// The map exists, empty, before the registration below runs (same file,
// earlier definition); its destructor frees the creators at unload.
ToolchainClassRegistry::ClassMap ToolchainClassRegistry::s_classes;

namespace {

// Nothing reads the value; the initialiser exists for its side effect of filling the map during
// static initialisation. It must stay below the definition of s_classes, since objects in one file
// are initialised from top to bottom. The order between files is not fixed, so a static
// initialiser elsewhere must not look up classes: it could run before the map is filled or even
// constructed.
const bool s_registered = [] {
  // Also logs one line per row, so LogMessage is called before main is entered, or while the
  // library is being loaded.
  ToolchainClassRegistry::RegisterAll();
  return true;
}();

}  // namespace

// Each row instantiates a creator whose Create calls Tool::AddComponent for that type, which is
// why the component headers are included above. The string is the look-up key and is independent
// of the C++ type name: renaming a class leaves existing descriptions working as long as its
// string stays. Row order shows in the log but not in look-ups, because the map sorts its keys. If
// a string appeared twice, the later row would win. A second call would replace every creator with
// an equal one and add no entries.
void ToolchainClassRegistry::RegisterAll() {
  // One row per component class that exists, in the fixed table order; a
  // class is added here, in its place, when it is built.
  Register<ToolScene>("DefaultToolScene");
  Register<DefaultToolDevices>("DefaultToolDevices");
  Register<DefaultToolMenuAction>("DefaultToolMenuAction");
  Register<DefaultToolObjectMover>("DefaultToolObjectMover");
  Register<TeleportComponent>("TeleportComponent");
  Register<LinePointerComponent>("LinePointerComponent");
  Register<TransformationTool>("TransformationTool");
  // Keys are matched exactly, including case: "CutPlane" finds this row, while "Cutplane", the
  // spelling used in the tool name "CutplaneTool", finds nothing and Create returns null.
  Register<CutPlane>("CutPlane");
  Register<CutPlaneToolScene>("CutPlaneToolScene");
  Register<SWCToolScene>("SWCToolScene");
  Register<SWCToolLogic>("SWCToolLogic");
  Register<CountingToolScene>("CountingToolScene");
  Register<CountingToolLogic>("CountingToolLogic");
  Register<MeasuringToolLogic>("MeasuringToolLogic");
  Register<MeasuringToolScene>("MeasuringToolScene");
  Register<RoiToolLogic>("RoiToolLogic");
  Register<RoiToolScene>("RoiToolScene");
  Register<RoiToolMenuHandler>("RoiToolMenuHandler");
  Register<CoordinateReaderScene>("CoordinateReaderScene");
  Register<OnionTrackerToolLogic>("OnionTrackerToolLogic");
  Register<OnionTrackerToolScene>("OnionTrackerToolScene");
  Register<DecoratorToolScene>("DecoratorToolScene");
  Register<DecoratorToolLogic>("DecoratorToolLogic");
  Register<MeshSelectorToolLogic>("MeshSelectorToolLogic");
  Register<MeshCorrectorToolLogic>("MeshCorrectorToolLogic");
  Register<MeshCorrectorToolScene>("MeshCorrectorToolScene");
  Register<PointTracerLogic>("PointTracerLogic");
  Register<PointTracerToolScene>("PointTracerToolScene");
  Register<CameraToolLogic>("CameraToolLogic");
  Register<CameraToolMenuHandler>("CameraToolMenuHandler");
  Register<MultivariateDataToolLogic>("MultivariateDataToolLogic");
  Register<MultivariateDataToolMenuHandler>("MultivariateDataToolMenuHandler");
  Register<VoiceRecorderToolLogic>("VoiceRecorderToolLogic");
  Register<VoiceRecorderToolMenuHandler>("VoiceRecorderToolMenuHandler");
  Register<RadialMenuComponent>("RadialMenuComponent");
  Register<MultiplayerToolMenuHandler>("MultiplayerToolMenuHandler");
  Register<MultiplayerToolLogic>("MultiplayerToolLogic");
  Register<SwipeControlComponent>("SwipeControlComponent");
  Register<LabelToolLogic>("LabelToolLogic");
  Register<LabelToolMenuHandler>("LabelToolMenuHandler");
  Register<KeyFrameToolLogic>("KeyFrameToolLogic");
  Register<KeyFrameToolScene>("KeyFrameToolScene");
  Register<KeyFrameToolMenuHandler>("KeyFrameToolMenuHandler");
  Register<ProofreadToolLogic>("ProofreadToolLogic");
  Register<ProofreadToolScene>("ProofreadToolScene");
  Register<MeshReviewToolLogic>("MeshReviewToolLogic");
  Register<MeshReviewToolScene>("MeshReviewToolScene");
  Register<MeshReviewToolMenuHandler>("MeshReviewToolMenuHandler");
  Register<DVIDSliceToolLogic>("DVIDSliceToolLogic");
  Register<DVIDSliceToolScene>("DVIDSliceToolScene");
  Register<DVIDSliceToolMenuHandler>("DVIDSliceToolMenuHandler");
  Register<DroneDirectorToolLogic>("DroneDirectorToolLogic");
  // The generic ToolScene again, under a second key; "DefaultToolScene" creates the same type.
  // Both names therefore fill the same slot of a tool, so creating one after the other in a single
  // tool leaves just the later component.
  Register<ToolScene>("DroneDirectorToolScene");
  Register<DroneDirectorToolMenuHandler>("DroneDirectorToolMenuHandler");
  Register<RayCasterToolLogic>("RayCasterToolLogic");
  Register<RayCasterToolMenuHandler>("RayCasterToolMenuHandler");
  // Key and type differ here: descriptions say "NarratorToolLogic", the class is
  // NarrationToolLogic. Changing the string to match the class would make Create return null for
  // the old name.
  Register<NarrationToolLogic>("NarratorToolLogic");
  Register<NarratorToolMenuHandler>("NarratorToolMenuHandler");
  Register<SWCToolMenuHandler>("SWCToolMenuHandler");
  Register<TransformationToolMenuHandler>("TransformationToolMenuHandler");
  Register<TransformationToolScene>("TransformationToolScene");
  Register<CutPlaneToolMenuHandler>("CutPlaneToolMenuHandler");
  Register<CountingToolMenuHandler>("CountingToolMenuHandler");
  Register<MeasuringToolMenuHandler>("MeasuringToolMenuHandler");
  Register<CoordinateToolMenuHandler>("CoordinateToolMenuHandler");
  Register<OnionTrackerToolMenuHandler>("OnionTrackerToolMenuHandler");
  Register<DecoratorToolMenuHandler>("DecoratorToolMenuHandler");
  Register<MeshSelectorToolMenuHandler>("MeshSelectorToolMenuHandler");
  Register<MeshCorrectorToolMenuHandler>("MeshCorrectorToolMenuHandler");
  Register<PointTracerToolMenuHandler>("PointTracerToolMenuHandler");
  Register<DrawingToolLogic>("DrawingToolLogic");
  Register<DrawingToolMenuHandler>("DrawingToolMenuHandler");
  Register<MovementComponent>("MovementComponent");
  Register<ControllerExerciseComponent>("ControllerExerciseComponent");
}

// Takes ownership of the creator. The name is copied into the map's key, so the pointer has to be
// valid only during the call, but it must not be null because a std::string is built from it.
void ToolchainClassRegistry::Register(const char* name, std::unique_ptr<ToolComponentCreator> creator) {
  LogMessage(LOG_INFO, "Registered toolchain class: %s", name);
  // operator[] adds an empty entry for a new name and returns the existing one otherwise; the move
  // assignment then frees the creator held before, if there was one.
  s_classes[name] = std::move(creator);
}

// The returned pointer is for the caller's use only and must not be deleted, since the tool owns
// the component.
ToolComponent* ToolchainClassRegistry::Create(Tool& tool, const std::string& name) {
  const auto found = s_classes.find(name);
  // Uses find because operator[] would insert an empty entry for each unknown name, and
  // IsRegistered would then report that name as known. The second test covers an entry stored with
  // a null creator, which gives null just like a missing name.
  return found != s_classes.end() && found->second ? found->second->Create(tool) : nullptr;
}

// Tests just for the key, so it would also be true for a name registered with a null creator, for
// which Create returns null.
bool ToolchainClassRegistry::IsRegistered(const std::string& name) { return s_classes.count(name) != 0; }

// Returns copies, so the caller may change or keep the list. Byte order puts capitals before small
// letters: "DVIDSliceToolLogic" comes before "DecoratorToolLogic" because 'V' sorts before 'e',
// and this differs from RegisterAll's row order.
std::vector<std::string> ToolchainClassRegistry::GetClassNames() {
  std::vector<std::string> names;
  names.reserve(s_classes.size());
  for (const auto& entry : s_classes) names.push_back(entry.first);
  return names;
}
