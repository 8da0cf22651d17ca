// Core: the session object. It creates every manager that lives for the
// whole session in one fixed order, hands them out through its getters,
// holds the open projects and destroys everything in another fixed order,
// the event manager last (the others unsubscribe from it as they go).
//
// Both orders are the ordered step lists of core.cpp (ConstructionSteps and
// DestructionSteps), the one place where a manager is added. A partial core
// (Core(), or Core(dpi, false)) runs only the steps marked partial: the data
// libraries and the card manager; every other getter then returns null.
//
// Ownership: Core owns every member, the projects from the moment they are
// handed to it, but not the native window handle.
//
// Threads: built, used and destroyed on the thread that owns the GL context
// (construction and destruction create and free GL objects); no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

class AudioRecorder;
class AudioScene;
class AvatarManager;
class BaseProject;
class CaptureManager;
class EC2Handler;
class HUD;
class ImageArc;
class ImageRender;
class FlipMenu;
class NarrationLibrary;
class SupplementalLibrary;
class Podium;
class CardManager;
class PresentationLibrary;
class PythonScriptLibrary;
class ShaderSettingLibrary;
class TeleprompterScriptLibrary;
class CloudXRConcierge;
class LearningModuleState;
class ConfettiManager;
class ConfirmationPrompt;
class DDEHandler;
class DroneCamera;
class NNGListener;
class VolumeLibrary;
class VoxelProject;
class GeometryRenderer;
class InputManager;
class KeyFrameManager;
class LabelTextureFactory;
class MaskOctreeRasterExtractor;
class MenuStateMachine;
class MonitorLaser;
class MultiplayerClient;
class MultiplayerServer;
class NarrationPlayer;
class PresentationManager;
class Preview;
class ObjectScene;
class PrimativeMeshRenderer;
class RoomManager;
class ScreenSaver;
class ServerSecretaryRelay;
class SSMHandler;
class S3Handler;
class PresentationsDataSupplier;
class ViewDataSupplier;
class SupplementalFileManager;
class Tablet;
class Teleprompter;
class UserAuthenticator;
class CorvaneRelay;
class UserGeometrySync;
class VirtualDisplay;
class VRSelector;
class Wristwatch;
namespace StateSync {
class WorldState;
}
namespace VoiceCmd {
class VoiceCommandManager;
}
namespace QX {
class Camera;
class EventManager;
class IMaterialFactory;
class VRWorldTransform;
}  // namespace QX

class Core {
 public:
  // One step of building or tearing down the session.
  struct Step {
    const char* name;
    bool partial;  // also run by a partial core (construction only)
    void (*run)(Core& core, const glm::ivec2& dpi);
  };
  static const std::vector<Step>& ConstructionSteps();
  static const std::vector<Step>& DestructionSteps();
  // One step of closing the projects (CloseProjects).
  struct ClosingStep {
    const char* name;
    void (*run)(Core& core);
  };
  static const std::vector<ClosingStep>& ClosingSteps();

  // dpi: the monitor's dots per inch; full: every manager (true) or only the
  // data libraries and the card manager (false).
  explicit Core(glm::ivec2 dpi, bool full = true);
  // A partial core.
  Core();
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  bool IsFull() const { return m_full; }

  QX::EventManager* GetEventManager() const { return m_eventManager; }
  // The desktop key, button and wheel bindings.
  InputManager* GetInputManager() const { return m_inputManager; }
  GeometryRenderer* GetGeometryRenderer() const { return m_geometryRenderer; }
  UserGeometrySync* GetUserGeometrySync() const { return m_userGeometrySync; }
  MultiplayerClient* GetMultiplayerClient() const { return m_multiplayerClient; }
  // The session server this machine can host; it runs only once started.
  MultiplayerServer* GetLocalServer() const { return m_localServer; }
  NarrationPlayer* GetNarrationPlayer() const { return m_narrationPlayer; }
  // The supplemental files of the session (the image on the room's screen).
  SupplementalFileManager* GetSupplementalFileManager() const { return m_supplementalFileManager; }
  PresentationManager* GetPresentationManager() const { return m_presentationManager; }
  KeyFrameManager* GetKeyFrameManager() const { return m_keyFrameManager; }
  StateSync::WorldState* GetWorldState() const { return m_worldState; }
  // The display of the local user's menus; the second one (mode 0) draws
  // other users' menus for the menu machine.
  VirtualDisplay* GetVirtualDisplay() const { return m_virtualDisplay; }
  VirtualDisplay* GetSecondVirtualDisplay() const { return m_secondVirtualDisplay; }
  Tablet* GetTablet() const { return m_tablet; }
  // The watch on the wrist of the primary hand.
  Wristwatch* GetWristwatch() const { return m_wristwatch; }
  HUD* GetHUD() const { return m_hud; }
  // The two- or three-answer question asked in the headset.
  ConfirmationPrompt* GetConfirmationPrompt() const { return m_confirmationPrompt; }
  CaptureManager* GetCaptureManager() const { return m_captureManager; }
  // The headset back-end choice; the live back end is its GetVR.
  VRSelector* GetVRSelector() const { return m_vrSelector; }
  // The desktop user's pointer into a headset user's scene.
  MonitorLaser* GetMonitorLaser() const { return m_monitorLaser; }
  // The studio camera.
  DroneCamera* GetDroneCamera() const { return m_droneCamera; }
  ImageRender* GetImageRender() const { return m_imageRender; }
  ImageArc* GetImageArc() const { return m_imageArc; }
  // The presenter's lectern and the wrist's four toggles.
  Podium* GetPodium() const { return m_podium; }
  FlipMenu* GetFlipMenu() const { return m_flipMenu; }
  // The recorded narrations.
  NarrationLibrary* GetNarrationLibrary() const { return m_narrationLibrary; }
  // The supplemental pictures and card files, with the slide show's folder.
  SupplementalLibrary* GetSupplementalLibrary() const { return m_supplementalLibrary; }
  Teleprompter* GetTeleprompter() const { return m_teleprompter; }
  // The preview the session shows now; Core deletes the one it holds at the end.
  Preview* GetPreview() const { return m_preview; }
  void SetPreview(Preview* preview) { m_preview = preview; }
  // The stack of menu states.
  MenuStateMachine* GetMenuStateMachine() const { return m_menuStateMachine; }
  // Sound and the audio devices.
  AudioScene* GetAudioScene() const { return m_audioScene; }
  AudioRecorder* GetAudioRecorder() const { return m_audioRecorder; }
  // The client of the cloud streaming concierge.
  CloudXRConcierge* GetCloudXRConcierge() const { return m_cloudXRConcierge; }
  LearningModuleState* GetLearningModuleState() const { return m_learningModuleState; }
  // Exhibit mode's show of library volumes while the headset lies still.
  ScreenSaver* GetScreenSaver() const { return m_screenSaver; }
  // The meeting room.
  RoomManager* GetRoom() const { return m_room; }
  // The back-end log-in: user token and cloud credentials.
  UserAuthenticator* GetUserAuthenticator() const { return m_userAuthenticator; }
  CorvaneRelay* GetCorvaneRelay() const { return m_corvaneRelay; }
  S3Handler* GetS3Handler() const { return m_s3Handler; }
  EC2Handler* GetEC2Handler() const { return m_ec2Handler; }
  SSMHandler* GetSSMHandler() const { return m_ssmHandler; }
  // The session's exporter of image and mask slice stacks.
  MaskOctreeRasterExtractor* GetMaskOctreeExtractor() const { return m_maskOctreeExtractor; }
  QX::VRWorldTransform* GetVRWorldTransform() const { return m_vrWorldTransform; }
  // Push-to-talk voice commands.
  VoiceCmd::VoiceCommandManager* GetVoiceCommandManager() const { return m_voiceCommandManager; }
  QX::Camera* GetCamera() const { return m_camera; }
  // The registry of interactive objects, alive for the session.
  ObjectScene* GetObjectScene() const { return m_objectScene; }
  // The maker of scene-model materials, loaded from "Materials.xml"; scene
  // loaders are given it.
  QX::IMaterialFactory* GetMaterialFactory() const { return m_materialFactory; }
  // Caption and label textures rendered once and cached by text.
  LabelTextureFactory* GetLabelTextureFactory() const { return m_labelTextureFactory; }
  // The coloured spheres added for one frame and drawn in every view of it.
  PrimativeMeshRenderer* GetInstancedMeshRenderer() const { return m_instancedMeshRenderer; }

  // The user's project list, read when the core is built.
  VolumeLibrary* GetVolumeLibrary() const { return m_volumeLibrary; }
  CardManager* GetCardManager() const { return m_cardManager; }
  // The presentation files, listed when the core is built.
  PresentationLibrary* GetPresentationLibrary() const { return m_presentationLibrary; }
  // The user's ordered Python and teleprompter scripts and saved looks.
  PythonScriptLibrary* GetPythonScriptLibrary() const { return m_pythonScriptLibrary; }
  TeleprompterScriptLibrary* GetTeleprompterScriptLibrary() const { return m_teleprompterScriptLibrary; }
  ShaderSettingLibrary* GetShaderSettingLibrary() const { return m_shaderSettingLibrary; }
  ConfettiManager* GetConfettiManager() const { return m_confettiManager; }
  // The users' avatar models.
  AvatarManager* GetAvatarManager() const { return m_avatarManager; }
  // The room relay: public and private rooms, access codes, scheduled rooms.
  ServerSecretaryRelay* GetServerSecretaryRelay() const { return m_serverSecretaryRelay; }
  // The back-end catalogue of shared project views and of shared presentations.
  ViewDataSupplier* GetViewDataSupplier() const { return m_viewDataSupplier; }
  PresentationsDataSupplier* GetPresentationsDataSupplier() const { return m_presentationsDataSupplier; }
  // Launch requests from other local programs.
  DDEHandler* GetDDEHandler() const { return m_ddeHandler; }
  // The local message socket; destroyed first, before what its commands use.
  NNGListener* GetNNGListener() const { return m_nngListener; }

  // The main project and the project attached beside it; null when none.
  BaseProject* GetProject() const { return m_project; }
  BaseProject* GetAttachedProject() const { return m_attachedProject; }
  bool HasAttachedProject() const { return m_attachedProject != nullptr; }
  // The project the user works on: the attached project when it is current,
  // else the main project as a volume project (null when it is none).
  VoxelProject* GetCurrentProject() const;
  // The other one: the attached project when it is not current, else the
  // main project as a volume project.
  VoxelProject* GetPreviousProject() const;
  // The user works on the main project and the attached one is bound to it.
  bool HasBoundProject() const;
  // Back to the main project current and the attached one bound; changes
  // the projects, not the core.
  void ResetProjectSelection() const;
  // Deletes the held main and attached projects and holds the given one as
  // the main project (null closes everything). The project already held as
  // main changes nothing; the attached project given here moves to the main
  // slot instead of being deleted.
  void SetProject(BaseProject* project);
  // Deletes the held attached project and holds the given one (null only
  // removes). The project already held changes nothing; the main project
  // cannot also be the attached one (refused with a warning).
  void SetAttachedProject(BaseProject* project);
  // The one way to close the projects, and the first half of replacing
  // them (the card manager's opening calls it before it holds the new one):
  // the menu stack goes back to the idle state alone (so no menu outlives
  // its project), the main project and then the attached one are deleted,
  // and the tools that keep project state are reset. The steps are
  // ClosingSteps, in that order.
  void CloseProjects();

  // The native window handle, stored for hosts; not owned.
  void InjectHWND(void* hwnd) { m_hwnd = hwnd; }
  void* GetHWND() const { return m_hwnd; }

  // The OpenGL query name that reports free video memory in KiB (0: none).
  int GetVRamSizeGLint() const { return m_vramSizeGLint; }
  void SetVRamSizeGLint(int name) { m_vramSizeGLint = name; }
  // Free video memory in KiB: the query when it is set and the driver knows
  // it, else the setting "freeVideoMemoryKiB" (software renderers have no
  // such query), which then is the whole budget rather than what is free;
  // fromSetting tells which. Needs a current GL context when the query is set.
  int32_t QueryFreeVideoMemoryKiB(bool* fromSetting = nullptr) const;

  void SetBuildNumber(int buildNumber) { m_buildNumber = buildNumber; }
  int GetBuildNumber() const { return m_buildNumber; }

  // Reads "fonts/fonts.xml" from the resources and sets the text engine up
  // with its typefaces and styles, replacing what it held. A missing file or
  // one without "typefaces" is logged and leaves the engine as it was.
  void LoadFontStyles();
  // Builds one menu display with its grab handle in the object scene.
  VirtualDisplay* CreateVirtualDisplay(const glm::ivec2& dpi, int mode);

 private:
  QX::EventManager* m_eventManager = nullptr;
  InputManager* m_inputManager = nullptr;
  GeometryRenderer* m_geometryRenderer = nullptr;
  UserGeometrySync* m_userGeometrySync = nullptr;
  MultiplayerClient* m_multiplayerClient = nullptr;
  MultiplayerServer* m_localServer = nullptr;
  NarrationPlayer* m_narrationPlayer = nullptr;
  SupplementalFileManager* m_supplementalFileManager = nullptr;
  PresentationManager* m_presentationManager = nullptr;
  KeyFrameManager* m_keyFrameManager = nullptr;
  StateSync::WorldState* m_worldState = nullptr;
  ObjectScene* m_objectScene = nullptr;
  QX::IMaterialFactory* m_materialFactory = nullptr;
  QX::VRWorldTransform* m_vrWorldTransform = nullptr;
  LabelTextureFactory* m_labelTextureFactory = nullptr;
  VoiceCmd::VoiceCommandManager* m_voiceCommandManager = nullptr;
  PrimativeMeshRenderer* m_instancedMeshRenderer = nullptr;
  VolumeLibrary* m_volumeLibrary = nullptr;
  CardManager* m_cardManager = nullptr;
  PresentationLibrary* m_presentationLibrary = nullptr;
  PythonScriptLibrary* m_pythonScriptLibrary = nullptr;
  TeleprompterScriptLibrary* m_teleprompterScriptLibrary = nullptr;
  ShaderSettingLibrary* m_shaderSettingLibrary = nullptr;
  ConfettiManager* m_confettiManager = nullptr;
  AvatarManager* m_avatarManager = nullptr;
  ServerSecretaryRelay* m_serverSecretaryRelay = nullptr;
  ViewDataSupplier* m_viewDataSupplier = nullptr;
  PresentationsDataSupplier* m_presentationsDataSupplier = nullptr;
  DDEHandler* m_ddeHandler = nullptr;
  NNGListener* m_nngListener = nullptr;
  BaseProject* m_project = nullptr;
  BaseProject* m_attachedProject = nullptr;
  QX::Camera* m_camera = nullptr;
  VirtualDisplay* m_virtualDisplay = nullptr;
  VirtualDisplay* m_secondVirtualDisplay = nullptr;
  Tablet* m_tablet = nullptr;
  Wristwatch* m_wristwatch = nullptr;
  HUD* m_hud = nullptr;
  ConfirmationPrompt* m_confirmationPrompt = nullptr;
  CaptureManager* m_captureManager = nullptr;
  VRSelector* m_vrSelector = nullptr;
  MonitorLaser* m_monitorLaser = nullptr;
  DroneCamera* m_droneCamera = nullptr;
  ImageRender* m_imageRender = nullptr;
  ImageArc* m_imageArc = nullptr;
  Podium* m_podium = nullptr;
  FlipMenu* m_flipMenu = nullptr;
  NarrationLibrary* m_narrationLibrary = nullptr;
  SupplementalLibrary* m_supplementalLibrary = nullptr;
  Teleprompter* m_teleprompter = nullptr;
  Preview* m_preview = nullptr;
  MenuStateMachine* m_menuStateMachine = nullptr;
  AudioScene* m_audioScene = nullptr;
  AudioRecorder* m_audioRecorder = nullptr;
  CloudXRConcierge* m_cloudXRConcierge = nullptr;
  LearningModuleState* m_learningModuleState = nullptr;
  ScreenSaver* m_screenSaver = nullptr;
  RoomManager* m_room = nullptr;
  UserAuthenticator* m_userAuthenticator = nullptr;
  CorvaneRelay* m_corvaneRelay = nullptr;
  S3Handler* m_s3Handler = nullptr;    // with m_userAuthenticator as owner
  EC2Handler* m_ec2Handler = nullptr;  // with m_userAuthenticator as owner
  SSMHandler* m_ssmHandler = nullptr;  // with m_userAuthenticator as owner
  MaskOctreeRasterExtractor* m_maskOctreeExtractor = nullptr;
  void* m_hwnd = nullptr;
  int m_vramSizeGLint = 0;
  int m_buildNumber = 0;
  bool m_full = false;
};
