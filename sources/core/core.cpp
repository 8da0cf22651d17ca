/*
 * Builds, owns and tears down the session's managers and its projects by running tables of named
 * steps. The constructor walks the construction table, either whole or only the steps marked
 * partial, and the destructor walks a separate table with its own order. Steps find each other's
 * results through the Core they are given, so a step's place in the table decides what it may use.
 * Up to two projects, a main and an attached one, are owned here; closing them runs a third table
 * and leaves the managers alive. The remaining methods choose between the projects, report free
 * video memory and load the fonts.
 */
#include "core/core.h"

#include <epoxy/gl.h>

#include <pugixml.hpp>

#include "audio/audiorecorder.h"
#include "audio/audioscene.h"
#include "avatarmanager/avatarmanager.h"
#include "capture/capturemanager.h"
#include "cloudxr/cloudxrconcierge.h"
#include "corvane/corvanerelay.h"
#include "configsettings/configmanager.h"
#include "core/inputmanager.h"
#include "core/screensaver.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/notebookimporter.h"
#include "datalibraries/narrationlibrary.h"
#include "datalibraries/supplementallibrary.h"
#include "datalibraries/presentationlibrary.h"
#include "datalibraries/pythonscriptlibrary.h"
#include "datalibraries/shadersettinglibrary.h"
#include "datalibraries/teleprompterscriptlibrary.h"
#include "datalibraries/supplementalfilemanager.h"
#include "datalibraries/volumelibrary.h"
#include "datasuppliers/datasuppliers.h"
#include "ddehandler/ddehandler.h"
#include "foundation/voxels/conversion/maskoctreerasterextractor.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/primativemeshrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "multiplayer/multiplayerserver.h"
#include "multiplayer/serversecretaryrelay.h"
#include "online/userauthenticator.h"
#include "aws/ec2handler.h"
#include "aws/s3handler.h"
#include "aws/ssmhandler.h"
#include "narration/narrationplayer.h"
#include "narration/teleprompter.h"
#include "presentations/learningmodulestate.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "ipc/nnglistener.h"
#include "materialmanager/materialfactory.h"
#include "menustates/menustatemachine.h"
#include "presentations/presentationmanager.h"
#include "presentations/preview.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"
#include "statesync/worldstate.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/confettimanager.h"
#include "vrscene/confirmationprompt.h"
#include "vrscene/dronecamera.h"
#include "vrscene/flipmenu.h"
#include "vrscene/hud.h"
#include "vrscene/imagearc.h"
#include "vrscene/imagerender.h"
#include "vrscene/monitorlaser.h"
#include "vrscene/podium.h"
#include "vrscene/roommanager.h"
#include "vrscene/tablet.h"
#include "vrscene/vrselector.h"
#include "vrscene/wristwatch.h"

namespace {

// Takes the pointer by reference so that the member itself becomes null, which makes a second call
// harmless. The member still points at the object while its destructor runs. T must be a complete
// type here, or its destructor would not run, so the header of each deleted class has to stay
// included.
template <typename T>
void Delete(T*& member) {
  delete member;
  member = nullptr;
}

}  // namespace

// The session's managers in the order they are created. Later steps use
// earlier members (the event manager exists before anything subscribes to
// it), so a new manager goes in at its place in this list, never at the end
// by default.
const std::vector<Core::Step>& Core::ConstructionSteps() {
  // Built at the first call and shared by every Core, so the lambdas capture nothing and work on
  // the Core passed in. The flag in the middle marks the steps that a partial Core runs as well.
  // The notebook import leaves no member behind: its importer is a local that is gone when the
  // step returns, and it needs the card manager from the step before.
  static const std::vector<Step> steps = {
      {"font styles", false, [](Core& core, const glm::ivec2&) { core.LoadFontStyles(); }},
      {"volume library", true,
       [](Core& core, const glm::ivec2&) {
         // The seven library steps share this form: create the library, then fill it with
         // ReloadLibrary. They are flagged partial, so they also run in a Core that has no event
         // manager, renderer or displays, and must not come to depend on those.
         core.m_volumeLibrary = new VolumeLibrary();
         core.m_volumeLibrary->ReloadLibrary();
       }},
      {"supplemental library", true,
       [](Core& core, const glm::ivec2&) {
         core.m_supplementalLibrary = new SupplementalLibrary();
         core.m_supplementalLibrary->ReloadLibrary();
       }},
      {"narration library", true,
       [](Core& core, const glm::ivec2&) {
         core.m_narrationLibrary = new NarrationLibrary();
         core.m_narrationLibrary->ReloadLibrary();
       }},
      {"presentation library", true,
       [](Core& core, const glm::ivec2&) {
         core.m_presentationLibrary = new PresentationLibrary();
         core.m_presentationLibrary->ReloadLibrary();
       }},
      {"Python script library", true,
       [](Core& core, const glm::ivec2&) {
         core.m_pythonScriptLibrary = new PythonScriptLibrary();
         core.m_pythonScriptLibrary->ReloadLibrary();
       }},
      {"teleprompter script library", true,
       [](Core& core, const glm::ivec2&) {
         core.m_teleprompterScriptLibrary = new TeleprompterScriptLibrary();
         core.m_teleprompterScriptLibrary->ReloadLibrary();
       }},
      {"shader setting library", true,
       [](Core& core, const glm::ivec2&) {
         // The last library step. Of the steps after it, only the card manager is also built in a
         // partial Core.
         core.m_shaderSettingLibrary = new ShaderSettingLibrary();
         core.m_shaderSettingLibrary->ReloadLibrary();
       }},
      {"card manager", true, [](Core& core, const glm::ivec2&) { core.m_cardManager = new CardManager(&core); }},
      {"notebook import", false, [](Core& core, const glm::ivec2&) { NotebookImporter import(*core.m_cardManager); }},
      {"event manager", false, [](Core& core, const glm::ivec2&) { core.m_eventManager = new QX::EventManager(); }},
      {"geometry renderer", false,
       [](Core& core, const glm::ivec2&) {
         // Loading the shaders belongs to this step, so every later step meets a renderer on which
         // LoadShaders has already been called.
         core.m_geometryRenderer = new GeometryRenderer(0);
         core.m_geometryRenderer->LoadShaders();
       }},
      {"user geometry sync", false,
       [](Core& core, const glm::ivec2&) { core.m_userGeometrySync = new UserGeometrySync(&core); }},
      {"input manager", false,
       [](Core& core, const glm::ivec2&) {
         // Needs the event manager made three steps earlier. That manager is handed a pointer to
         // the input manager, so the input manager has to be deleted first, as the destruction
         // table does.
         core.m_inputManager = new InputManager();
         core.m_eventManager->Subscribe<QX::BasicEvents::OnMouseButtonEvent>(core.m_inputManager, 255);
         core.m_eventManager->Subscribe<QX::BasicEvents::OnKeyEvent>(core.m_inputManager, 255);
         core.m_eventManager->Subscribe<QX::BasicEvents::OnScrollEvent>(core.m_inputManager, 255);
       }},
      {"material factory", false,
       [](Core& core, const glm::ivec2&) {
         // LoadMaterials is called through the local, whose type is MaterialFactory however the
         // member is declared. This step must stay above the two virtual displays, because
         // CreateVirtualDisplay passes the factory to their Init.
         auto* factory = new MaterialFactory();
         core.m_materialFactory = factory;
         factory->LoadMaterials();
       }},
      {"object scene", false, [](Core& core, const glm::ivec2&) { core.m_objectScene = new ObjectScene(); }},
      {"first virtual display", false,
       [](Core& core, const glm::ivec2& dpi) { core.m_virtualDisplay = core.CreateVirtualDisplay(dpi, 1); }},
      {"second virtual display", false,
       [](Core& core, const glm::ivec2& dpi) { core.m_secondVirtualDisplay = core.CreateVirtualDisplay(dpi, 0); }},
      {"tablet", false,
       [](Core& core, const glm::ivec2&) {
         // The tablet receives a Core that is still being built. Its constructor and Init can use
         // what the steps above have made, such as the displays, but not the menu state machine or
         // the meeting room, which come later. The same holds for every step that passes the core
         // on.
         core.m_tablet = new Tablet(&core);
         core.m_tablet->Init(glm::ivec2(780, 520), glm::ivec2(72, 72));
       }},
      {"wristwatch", false,
       [](Core& core, const glm::ivec2&) {
         core.m_wristwatch = new Wristwatch(&core);
         core.m_wristwatch->Init(glm::ivec2(50, 90), glm::ivec2(36, 36));
       }},
      {"audio recorder", false, [](Core& core, const glm::ivec2&) { core.m_audioRecorder = new AudioRecorder(); }},
      {"menu state machine", false,
       [](Core& core, const glm::ivec2&) {
         // Both displays must exist by now, and the presenter display is set before Init so that
         // Init finds the two of them in place. The destruction table deletes the state machine
         // before the displays it was given.
         core.m_menuStateMachine = new MenuStateMachine(core.m_virtualDisplay);
         core.m_menuStateMachine->SetPresenterDisplay(core.m_secondVirtualDisplay);
         core.m_menuStateMachine->Init(&core);
       }},
      {"meeting room", false,
       [](Core& core, const glm::ivec2&) {
         core.m_room = new RoomManager();
         core.m_room->Init(&core);
       }},
      // Reads the remembered credentials; renews expired cloud ones with the token.
      {"user authenticator", false,
       [](Core& core, const glm::ivec2&) { core.m_userAuthenticator = new UserAuthenticator(); }},
      {"data-sharing relay", false,
       [](Core& core, const glm::ivec2&) {
         // Takes the room manager and the user authenticator from the two steps just above; moved
         // ahead of them, it would be given pointers that are not yet set.
         core.m_corvaneRelay = new CorvaneRelay();
         core.m_corvaneRelay->SetRoomManager(core.m_room, core.m_userAuthenticator);
       }},
      {"VR world transform", false,
       [](Core& core, const glm::ivec2&) { core.m_vrWorldTransform = new QX::VRWorldTransform(); }},
      {"label texture factory", false,
       [](Core& core, const glm::ivec2&) {
         // Init is part of the step, so later steps find the factory with its Init already done.
         core.m_labelTextureFactory = new LabelTextureFactory();
         core.m_labelTextureFactory->Init();
       }},
      {"voice command manager", false,
       [](Core& core, const glm::ivec2&) {
         // Its recogniser starts with the first frame that has a window or a
         // headset to speak to (vxApplication's update).
         core.m_voiceCommandManager = new VoiceCmd::VoiceCommandManager();
         core.m_voiceCommandManager->SetCore(&core);
       }},
      {"camera", false, [](Core& core, const glm::ivec2&) { core.m_camera = new QX::Camera(); }},
      {"key frame manager", false,
       [](Core& core, const glm::ivec2&) { core.m_keyFrameManager = new KeyFrameManager(&core); }},
      {"VR selector", false,
       [](Core& core, const glm::ivec2&) { core.m_vrSelector = new VRSelector(&core); }},
      {"monitor laser", false, [](Core& core, const glm::ivec2&) { core.m_monitorLaser = new MonitorLaser(&core); }},
      {"screen saver", false, [](Core& core, const glm::ivec2&) { core.m_screenSaver = new ScreenSaver(&core); }},
      {"capture manager", false,
       [](Core& core, const glm::ivec2&) { core.m_captureManager = new CaptureManager(&core); }},
      {"image render", false, [](Core& core, const glm::ivec2&) { core.m_imageRender = new ImageRender(&core); }},
      {"avatar manager", false,
       [](Core& core, const glm::ivec2&) { core.m_avatarManager = new AvatarManager(&core); }},
      {"drone camera", false, [](Core& core, const glm::ivec2&) { core.m_droneCamera = new DroneCamera(&core); }},
      {"teleprompter", false,
       [](Core& core, const glm::ivec2&) {
         core.m_teleprompter = new Teleprompter(&core);
         core.m_teleprompter->Init();
       }},
      {"audio scene", false, [](Core& core, const glm::ivec2&) { core.m_audioScene = new AudioScene(&core); }},
      {"narration player", false,
       [](Core& core, const glm::ivec2&) { core.m_narrationPlayer = new NarrationPlayer(&core); }},
      {"local multiplayer server", false,
       [](Core& core, const glm::ivec2&) { core.m_localServer = new MultiplayerServer(); }},
      {"world state", false,
       [](Core& core, const glm::ivec2&) {
         // Reset runs before the next step hands this state to the multiplayer client. The
         // destruction table keeps the same dependency by deleting the client first and the state
         // later.
         core.m_worldState = new StateSync::WorldState();
         core.m_worldState->Reset();
       }},
      {"multiplayer client", false,
       [](Core& core, const glm::ivec2&) { core.m_multiplayerClient = new MultiplayerClient(core.m_worldState); }},
      {"supplemental file manager", false,
       [](Core& core, const glm::ivec2&) { core.m_supplementalFileManager = new SupplementalFileManager(&core); }},
      {"presentation manager", false,
       [](Core& core, const glm::ivec2&) { core.m_presentationManager = new PresentationManager(&core); }},
      {"confetti manager", false,
       [](Core& core, const glm::ivec2&) { core.m_confettiManager = new ConfettiManager(&core); }},
      {"room and access-code relay", false,
       [](Core& core, const glm::ivec2&) { core.m_serverSecretaryRelay = new ServerSecretaryRelay(); }},
      {"head-up display", false,
       [](Core& core, const glm::ivec2&) {
         core.m_hud = new HUD(&core);
         core.m_hud->Init(glm::ivec2(1920, 1080), glm::ivec2(50, 50));
       }},
      {"DDE handler", false, [](Core& core, const glm::ivec2&) { core.m_ddeHandler = new DDEHandler(&core); }},
      {"view data supplier", false, [](Core& core, const glm::ivec2&) { core.m_viewDataSupplier = new ViewDataSupplier(); }},
      {"presentations data supplier", false,
       [](Core& core, const glm::ivec2&) { core.m_presentationsDataSupplier = new PresentationsDataSupplier(); }},
      {"local message listener", false,
       [](Core& core, const glm::ivec2&) { core.m_nngListener = new NNGListener(&core); }},
      {"account identifier", false,
       [](Core& core, const glm::ivec2&) {
         // The host's identifier of the signed-in account; empty keeps the
         // relay's "-1". It keys the account's rooms: never logged.
         const std::string id = ConfigManager::GetVariable<std::string>("accountIdentifier");
         // Uses the relay created some steps earlier. A setting stored with another type also
         // reads as an empty string, so it takes the same path as an empty one and SetLicenseID is
         // not called.
         if (!id.empty()) core.m_serverSecretaryRelay->SetLicenseID(id);
       }},
      {"image arc", false, [](Core& core, const glm::ivec2&) { core.m_imageArc = new ImageArc(&core); }},
      {"preview", false,
       [](Core& core, const glm::ivec2&) {
         // The core is handed over before Init, so Init can already use it. The step has to stay
         // above the podium, which takes this preview.
         core.m_preview = new SlidePreview();
         core.m_preview->SetCore(&core);
         core.m_preview->Init();
       }},
      // Takes the preview above as its recorder's.
      {"podium", false, [](Core& core, const glm::ivec2&) { core.m_podium = new Podium(&core); }},
      {"instanced mesh renderer", false,
       [](Core& core, const glm::ivec2&) { core.m_instancedMeshRenderer = new PrimativeMeshRenderer(&core); }},
      {"confirmation prompt", false,
       [](Core& core, const glm::ivec2&) { core.m_confirmationPrompt = new ConfirmationPrompt(&core); }},
      {"flip menu", false,
       [](Core& core, const glm::ivec2&) {
         core.m_flipMenu = new FlipMenu(&core);
         core.m_flipMenu->SyncGrabMove();
       }},
      {"mask octree extractor", false,
       [](Core& core, const glm::ivec2&) { core.m_maskOctreeExtractor = new MaskOctreeRasterExtractor(&core); }},
      // Each cloud handler takes its credentials from the user authenticator.
      {"S3 handler", false,
       [](Core& core, const glm::ivec2&) { core.m_s3Handler = new S3Handler(core.m_userAuthenticator); }},
      {"EC2 handler", false,
       [](Core& core, const glm::ivec2&) { core.m_ec2Handler = new EC2Handler(core.m_userAuthenticator); }},
      {"SSM handler", false,
       [](Core& core, const glm::ivec2&) { core.m_ssmHandler = new SSMHandler(core.m_userAuthenticator); }},
      {"cloud streaming concierge", false,
       [](Core& core, const glm::ivec2&) { core.m_cloudXRConcierge = new CloudXRConcierge(); }},
      {"learning module state", false,
       [](Core& core, const glm::ivec2&) { core.m_learningModuleState = new LearningModuleState(&core); }},
  };
  // Returned by reference: every caller walks the same table, and none may change it.
  return steps;
}

// The order members are deleted in; a member that is null is skipped. The
// projects go before the managers they use, the event manager last, because
// every receiver unsubscribes from it in its destructor.
const std::vector<Core::Step>& Core::DestructionSteps() {
  // Not the construction order reversed: the volume library, for example, is second in both
  // tables. The destructor runs every entry whatever its flag says, and a partial Core gets
  // through because deleting a null member does nothing. That relies on members whose construction
  // step was skipped being null. A manager added to the construction table needs an entry here
  // too, placed before whatever its destructor still uses.
  static const std::vector<Step> steps = {
      // First: a command in flight uses the projects and the managers below.
      {"local message listener", true, [](Core& core, const glm::ivec2&) { Delete(core.m_nngListener); }},
      {"volume library", true, [](Core& core, const glm::ivec2&) { Delete(core.m_volumeLibrary); }},
      {"main project", true, [](Core& core, const glm::ivec2&) { Delete(core.m_project); }},
      {"attached project", true, [](Core& core, const glm::ivec2&) { Delete(core.m_attachedProject); }},
      {"label texture factory", true, [](Core& core, const glm::ivec2&) { Delete(core.m_labelTextureFactory); }},
      {"meeting room", true, [](Core& core, const glm::ivec2&) { Delete(core.m_room); }},
      {"data-sharing relay", true, [](Core& core, const glm::ivec2&) { Delete(core.m_corvaneRelay); }},
      {"user authenticator", true, [](Core& core, const glm::ivec2&) { Delete(core.m_userAuthenticator); }},
      {"menu state machine", true, [](Core& core, const glm::ivec2&) { Delete(core.m_menuStateMachine); }},
      {"first virtual display", true, [](Core& core, const glm::ivec2&) { Delete(core.m_virtualDisplay); }},
      {"second virtual display", true, [](Core& core, const glm::ivec2&) { Delete(core.m_secondVirtualDisplay); }},
      {"tablet", true, [](Core& core, const glm::ivec2&) { Delete(core.m_tablet); }},
      {"wristwatch", true, [](Core& core, const glm::ivec2&) { Delete(core.m_wristwatch); }},
      {"audio recorder", true, [](Core& core, const glm::ivec2&) { Delete(core.m_audioRecorder); }},
      {"object scene", true, [](Core& core, const glm::ivec2&) { Delete(core.m_objectScene); }},
      {"material factory", true, [](Core& core, const glm::ivec2&) { Delete(core.m_materialFactory); }},
      {"input manager", true, [](Core& core, const glm::ivec2&) { Delete(core.m_inputManager); }},
      {"geometry renderer", true, [](Core& core, const glm::ivec2&) { Delete(core.m_geometryRenderer); }},
      {"user geometry sync", true, [](Core& core, const glm::ivec2&) { Delete(core.m_userGeometrySync); }},
      {"voice command manager", true, [](Core& core, const glm::ivec2&) { Delete(core.m_voiceCommandManager); }},
      {"VR world transform", true, [](Core& core, const glm::ivec2&) { Delete(core.m_vrWorldTransform); }},
      {"card manager", true, [](Core& core, const glm::ivec2&) { Delete(core.m_cardManager); }},
      {"key frame manager", true, [](Core& core, const glm::ivec2&) { Delete(core.m_keyFrameManager); }},
      {"VR selector", true, [](Core& core, const glm::ivec2&) { Delete(core.m_vrSelector); }},
      {"monitor laser", true, [](Core& core, const glm::ivec2&) { Delete(core.m_monitorLaser); }},
      {"screen saver", true, [](Core& core, const glm::ivec2&) { Delete(core.m_screenSaver); }},
      {"capture manager", true, [](Core& core, const glm::ivec2&) { Delete(core.m_captureManager); }},
      {"multiplayer client", true, [](Core& core, const glm::ivec2&) { Delete(core.m_multiplayerClient); }},
      {"audio scene", true, [](Core& core, const glm::ivec2&) { Delete(core.m_audioScene); }},
      {"narration player", true, [](Core& core, const glm::ivec2&) { Delete(core.m_narrationPlayer); }},
      // Stops a running server first.
      {"local multiplayer server", true, [](Core& core, const glm::ivec2&) { Delete(core.m_localServer); }},
      {"world state", true, [](Core& core, const glm::ivec2&) { Delete(core.m_worldState); }},
      {"supplemental library", true, [](Core& core, const glm::ivec2&) { Delete(core.m_supplementalLibrary); }},
      {"supplemental file manager", true,
       [](Core& core, const glm::ivec2&) { Delete(core.m_supplementalFileManager); }},
      {"narration library", true, [](Core& core, const glm::ivec2&) { Delete(core.m_narrationLibrary); }},
      {"confetti manager", true, [](Core& core, const glm::ivec2&) { Delete(core.m_confettiManager); }},
      {"presentation library", true, [](Core& core, const glm::ivec2&) { Delete(core.m_presentationLibrary); }},
      {"presentation manager", true, [](Core& core, const glm::ivec2&) { Delete(core.m_presentationManager); }},
      {"head-up display", true, [](Core& core, const glm::ivec2&) { Delete(core.m_hud); }},
      {"room and access-code relay", true,
       [](Core& core, const glm::ivec2&) { Delete(core.m_serverSecretaryRelay); }},
      {"Python script library", true, [](Core& core, const glm::ivec2&) { Delete(core.m_pythonScriptLibrary); }},
      {"teleprompter script library", true,
       [](Core& core, const glm::ivec2&) { Delete(core.m_teleprompterScriptLibrary); }},
      {"shader setting library", true, [](Core& core, const glm::ivec2&) { Delete(core.m_shaderSettingLibrary); }},
      {"teleprompter", true, [](Core& core, const glm::ivec2&) { Delete(core.m_teleprompter); }},
      {"DDE handler", true, [](Core& core, const glm::ivec2&) { Delete(core.m_ddeHandler); }},
      // Deletes the preview that the core does not hold, before the core deletes the one it holds.
      {"podium", true, [](Core& core, const glm::ivec2&) { Delete(core.m_podium); }},
      {"preview", true, [](Core& core, const glm::ivec2&) { Delete(core.m_preview); }},
      {"view data supplier", true, [](Core& core, const glm::ivec2&) { Delete(core.m_viewDataSupplier); }},
      {"image render", true, [](Core& core, const glm::ivec2&) { Delete(core.m_imageRender); }},
      {"image arc", true, [](Core& core, const glm::ivec2&) { Delete(core.m_imageArc); }},
      {"presentations data supplier", true,
       [](Core& core, const glm::ivec2&) { Delete(core.m_presentationsDataSupplier); }},
      {"avatar manager", true, [](Core& core, const glm::ivec2&) { Delete(core.m_avatarManager); }},
      {"drone camera", true, [](Core& core, const glm::ivec2&) { Delete(core.m_droneCamera); }},
      {"flip menu", true, [](Core& core, const glm::ivec2&) { Delete(core.m_flipMenu); }},
      {"instanced mesh renderer", true, [](Core& core, const glm::ivec2&) { Delete(core.m_instancedMeshRenderer); }},
      {"confirmation prompt", true, [](Core& core, const glm::ivec2&) { Delete(core.m_confirmationPrompt); }},
      {"mask octree extractor", true, [](Core& core, const glm::ivec2&) { Delete(core.m_maskOctreeExtractor); }},
      {"S3 handler", true, [](Core& core, const glm::ivec2&) { Delete(core.m_s3Handler); }},
      {"EC2 handler", true, [](Core& core, const glm::ivec2&) { Delete(core.m_ec2Handler); }},
      {"SSM handler", true, [](Core& core, const glm::ivec2&) { Delete(core.m_ssmHandler); }},
      {"cloud streaming concierge", true, [](Core& core, const glm::ivec2&) { Delete(core.m_cloudXRConcierge); }},
      // The camera and the learning-module state share their place.
      {"camera", true,
       [](Core& core, const glm::ivec2&) {
         // One entry deletes two members, so the learning-module state has no name of its own in
         // this table although it has its own construction step.
         Delete(core.m_camera);
         Delete(core.m_learningModuleState);
       }},
      {"event manager", true, [](Core& core, const glm::ivec2&) { Delete(core.m_eventManager); }},
  };
  return steps;
}

// Makes one display with its handle and returns it as a raw pointer that the caller owns; the
// construction steps keep it in a member, which the destruction table deletes. The first display
// is made with mode 1 and the second with mode 0. The material factory and the object scene must
// exist already, and the destruction table deletes both only after the displays.
VirtualDisplay* Core::CreateVirtualDisplay(const glm::ivec2& dpi, int mode) {
  auto* display = new VirtualDisplay();
  display->Init(this, m_materialFactory, 30, 2, glm::vec2(1.175f, 0.4f), 0.5f, dpi);
  display->SetMode(mode);
  // A shared pointer, because the same point is given to the object scene and to the display: what
  // is registered in the scene is the very object that the display uses as its handle.
  auto handle = std::make_shared<InteractivePoint>();
  // Without a scene the display still gets its handle, but nothing adds that handle to a scene
  // created later. Moving the object scene step below the displays would therefore leave both
  // handles out without any error.
  if (m_objectScene) m_objectScene->AddObject(handle, "Default");
  display->SetHandleObject(handle);
  return display;
}

// Runs the steps strictly in table order, each one seeing the members set by those before it. With
// full false just eight steps run: the seven libraries and the card manager. The dpi value is read
// only by the two virtual display steps.
Core::Core(glm::ivec2 dpi, bool full) : m_full(full) {
  for (const Step& step : ConstructionSteps()) {
    // The flag only ever adds steps to a partial Core; a full Core ignores it and runs the whole
    // table.
    if (full || step.partial) step.run(*this, dpi);
  }
}

// Builds the partial Core. The zero dpi is never used, since the steps that read it are skipped.
Core::Core() : Core(glm::ivec2(0, 0), false) {}

// Managers and projects alike go through the table, so the order of deletion is changed there and
// not here.
Core::~Core() {
  // Only fills the parameter that the step signature demands; no destruction step reads it.
  const glm::ivec2 none(0, 0);
  for (const Step& step : DestructionSteps()) step.run(*this, none);
}

// Takes ownership of the project and ends the old pair. With main A and attached B, passing a new
// C deletes A and B; passing B deletes A and makes B the main project with nothing attached;
// passing null deletes both. Pointers to the old projects are invalid after the call.
void Core::SetProject(BaseProject* project) {
  // Setting the same project again must stop here, or the next line would delete the object that
  // is about to be stored. Null goes on, because it is the request to drop both projects.
  if (project && project == m_project) return;
  Delete(m_project);
  if (project && project == m_attachedProject) {
    // Cleared without a delete, because the object lives on as the main project. Its bound and
    // current flags are not touched here; ResetProjectSelection is what sets them.
    m_attachedProject = nullptr;
  } else {
    Delete(m_attachedProject);
  }
  // Stored last, after both old projects are gone, so their destructors never see the new project
  // as the main one.
  m_project = project;
}

// Takes ownership of the project and deletes the one attached before; null just detaches and
// deletes. The main project stays as it is, and so do the flags of the new project.
void Core::SetAttachedProject(BaseProject* project) {
  if (project && project == m_attachedProject) return;
  // One object in both members would be deleted twice. The call is refused before anything
  // changes, so the present attached project stays and the main project keeps its owner.
  if (project && project == m_project) {
    LOG_WITH_POSITION(LOG_WARNING, "The main project cannot also be the attached project.");
    return;
  }
  Delete(m_attachedProject);
  m_attachedProject = project;
}

// The attached project decides: it is the answer when its current flag is set, otherwise the main
// project is, without a look at the main project's own flag. The result can be null, so callers
// have to test it.
VoxelProject* Core::GetCurrentProject() const {
  VoxelProject* attached = BaseProject::ToVoxelProject(m_attachedProject);
  if (attached && attached->GetIsCurrent()) return attached;
  return BaseProject::ToVoxelProject(m_project);
}

// The mirror of GetCurrentProject. With a voxel project attached, one of the two methods returns
// it and the other the main project; with none attached, both return the main project. A caller
// that wants two different projects must compare the results.
VoxelProject* Core::GetPreviousProject() const {
  VoxelProject* attached = BaseProject::ToVoxelProject(m_attachedProject);
  if (attached && !attached->GetIsCurrent()) return attached;
  return BaseProject::ToVoxelProject(m_project);
}

// True when three things hold together: the current project does not count itself as attached,
// there is an attached voxel project, and that one is bound. While the attached project is the
// current one, its own attached flag is what decides the first condition.
bool Core::HasBoundProject() const {
  const VoxelProject* current = GetCurrentProject();
  const VoxelProject* attached = BaseProject::ToVoxelProject(m_attachedProject);
  return current && !current->GetIsAttached() && attached && attached->GetIsBound();
}

// Makes the main project current and the attached one bound. Afterwards GetCurrentProject yields
// the main project and GetPreviousProject the attached one, if it is a voxel project. The method
// can be const because it changes the projects and not the pointers to them.
void Core::ResetProjectSelection() const {
  if (m_attachedProject) {
    if (VoxelProject* attached = BaseProject::ToVoxelProject(m_attachedProject)) {
      attached->SetIsBound(true);
      attached->SetIsCurrent(false);
    }
    // Outside the inner test on purpose: this switch belongs to every kind of project, while the
    // bound and current flags are reached only through a voxel project.
    m_attachedProject->SetMoveMeshOnly(false);
  }
  if (m_project) {
    if (VoxelProject* main = BaseProject::ToVoxelProject(m_project)) main->SetIsCurrent(true);
    m_project->SetMoveMeshOnly(false);
  }
}

// Separate from the destruction table because the managers go on living and have to let go of the
// projects. The menus therefore act twice, once before the projects are deleted and once after.
const std::vector<Core::ClosingStep>& Core::ClosingSteps() {
  static const std::vector<ClosingStep> steps = {
      // First, while the projects still exist: the menus that show them
      // leave (the viewer state deletes the project it opened as it goes).
      {"menus back to idle",
       [](Core& core) {
         // A partial Core builds no menu state machine, hence the test here and in the last step.
         if (core.m_menuStateMachine) core.m_menuStateMachine->ResetToIdle();
       }},
      {"main project", [](Core& core) { Delete(core.m_project); }},
      {"attached project", [](Core& core) { Delete(core.m_attachedProject); }},
      {"tools that keep project state",
       [](Core& core) {
         // Both project members are null by now, so whatever ResetProjectTools runs must cope with
         // having no project.
         if (core.m_menuStateMachine) core.m_menuStateMachine->ResetProjectTools();
       }},
  };
  return steps;
}

// Can be called again with nothing open: the deletes then find null, and only the menu steps do
// anything. New projects come in through SetProject and SetAttachedProject afterwards.
void Core::CloseProjects() {
  for (const ClosingStep& step : ClosingSteps()) step.run(*this);
}

// Asks OpenGL when m_vramSizeGLint holds the name of a value to query; 0 means there is none, and
// the setting is used. With a name set, the calling thread needs a current GL context. The result
// is in KiB, so 1048576 means 1 GiB. The out parameter may be null; otherwise it tells whether the
// number came from the setting.
int32_t Core::QueryFreeVideoMemoryKiB(bool* fromSetting) const {
  if (fromSetting) *fromSetting = false;
  if (m_vramSizeGLint != 0) {
    // OpenGL keeps errors until they are fetched, and glGetError returns one at a time. Without
    // emptying them first, an old error from unrelated drawing would make the test below reject a
    // good answer.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint kib = 0;
    glGetIntegerv(static_cast<GLenum>(m_vramSizeGLint), &kib);
    // A driver that does not know the name raises an error and writes nothing, so the 0 in kib is
    // not returned as a measurement and the setting is used instead.
    if (glGetError() == GL_NO_ERROR) return kib;
  }
  // Reached both without a query name and after a failed query, so the caller cannot tell the two
  // apart.
  if (fromSetting) *fromSetting = true;
  return ConfigManager::GetVariable<int>("freeVideoMemoryKiB");
}

// Reads the typefaces, gives them to the text engine and then adds the named styles. It is the
// first construction step, so later managers can rely on the styles. When the file or its
// typefaces node is missing, it logs an error and returns before touching the engine, and
// construction carries on.
void Core::LoadFontStyles() {
  static const char* const kFontsFile = "fonts/fonts.xml";
  LogMessage(LOG_INFO, "Reading Font File: %s", kFontsFile);
  const QX::FileHandle file = QX::FileSystem::OpenFile(kFontsFile, QX::IFile::FILE_READ, QX::Location::Resources);
  if (!file.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Missing file: %s", kFontsFile);
    return;
  }
  const std::string text = file.ReadAll();
  pugi::xml_document document;
  document.load_buffer(text.data(), text.size());

  // The typefaces and styles nodes are both looked up directly under the document, side by side.
  // pugixml accepts several top-level elements, though strict XML allows only one, so another
  // parser might refuse this file.
  const pugi::xml_node typefaces = document.child("typefaces");
  if (!typefaces) {
    LOG_WITH_POSITION(LOG_ERROR, "No root node in document!");
    return;
  }
  // The position in this array is the slot in Typeface::paths: 0 for none, 1 for bold, 2 for
  // italic, 3 for both. Reordering the names would put font files into the wrong slots.
  static const char* const kVariants[4] = {"styleNone", "styleBold", "styleItalic", "styleBoldItalic"};
  std::vector<TextEngine::Typeface> list;
  for (const pugi::xml_node typeface : typefaces.children("typeface")) {
    TextEngine::Typeface record;
    for (size_t slot = 0; slot < 4; ++slot) {
      // A typeface may lack variants; the slot then stays as a new Typeface has it. A value of
      // "a.ttf" becomes "fonts/a.ttf".
      const pugi::xml_node variant = typeface.child(kVariants[slot]);
      if (variant) record.paths[slot] = std::string("fonts/") + variant.attribute("value").as_string();
    }
    record.faceIndex = 0;
    // Typefaces keep their order from the file, and one without a single variant still takes a
    // place in the list.
    list.push_back(std::move(record));
  }
  TextEngine& engine = TextEngine::GetInstance();
  // Comes before the styles, so AddStyle works on an engine that already has its typefaces.
  engine.Init(list);
  // A file without a styles node gives an empty range: the typefaces are loaded and no style is
  // added.
  for (const pugi::xml_node style : document.child("styles").children("style")) {
    // pugixml reads a missing attribute as an empty string or 0, so a style that leaves out stroke
    // or shadow gets 0 for it, and one without a height is passed on with height 0.
    engine.AddStyle(style.attribute("name").as_string(), style.child("height").attribute("value").as_int(),
                    style.child("stroke").attribute("value").as_int(), style.child("shadow").attribute("value").as_int());
  }
}
