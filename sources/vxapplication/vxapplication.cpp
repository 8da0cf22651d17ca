/*
 * Starts and ends a session of the program. SetupFileSystem mounts the data archive, reads the
 * build information and settings and sets the resource directories; it has to run before Init,
 * which loads shaders from there and passes the build number on. Init creates Core first and then
 * the objects that point into it, stopping early when there is no window. Free takes them apart
 * with Core after its dependants, and a null m_core is what marks a session as ended.
 */
#include "vxapplication/vxapplication.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "aboutjsonparser/aboutjsonparser.h"
#include "avatarmanager/avatarmanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "core/inputmanager.h"
#include "ddehandler/ddehandler.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "vrscene/roommanager.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "projects/mousemanipulator.h"
#include "foundation/voxels/dicomreader.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "online/urlservice.h"
#include "platform/glcontext.h"
#include "platform/user.h"
#include "platform/workerglcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcameracontroller.h"
#include "qxframework/qxcommon/platformutils.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/zipreader.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxmaterials/qxparameter.h"
#include "qxframework/qxscene/postprocessfilters.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"
#include "toolchain/toolchain.h"
#include "tutorial/tutorial.h"
#include "online/versionchecker.h"
#include "usagereporter/usagereporter.h"
#include "vrscene/vrselector.h"
#include "vxapplication/bitmaptextconsole.h"
#include "vxapplication/boostinit.h"
#include "vxapplication/dataarchive.h"

namespace {

// A build-information value: the first word after the tag, at most this long.
constexpr size_t kMaxBuildValue = 1023;

// The first word after "<tag>:" and optional white space; false when the
// line has another tag or no word after it.
bool TaggedValue(const std::string& line, const char* tag, std::string& value) {
  // The colon is part of the comparison, so a line starting with "BUILDER:" does not match the tag
  // BUILD. From "BUILD: 1234 x" the value is "1234"; "BUILD:" alone gives false and leaves value
  // untouched.
  const std::string prefix = std::string(tag) + ":";
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  size_t start = prefix.size();
  while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
  size_t end = start;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  if (end == start) return false;
  value = line.substr(start, std::min(end - start, kMaxBuildValue));
  return true;
}

void SetSetting(const char* name, bool value) { ConfigManager::SetVariable(name, value); }

}  // namespace

// A fixed value, independent of m_buildNumber; Core gets its number through ParseBuildNumber.
int GetBuildNumber() { return -1; }

vxApplication::vxApplication() = default;

// A host that freed the session already, or never started one, is no fault.
vxApplication::~vxApplication() {
  // Free logs a warning when there is no core, so it is called just for a live session.
  if (m_core) Free();
}

void vxApplication::SetupFileSystem() {
  QX::FileSystem::DumpSystemPaths();

  // The places are tried in order and the first archive that opens wins: the parent of the working
  // directory, the working directory, then the program files. A copy in the parent directory
  // therefore hides the other two.
  const std::string parentArchive = std::string("../") + kDataArchiveName;
  QX::FileHandle zipfile = QX::FileSystem::OpenFile(parentArchive, QX::IFile::FILE_READ, QX::Location::WorkingDir);
  if (!zipfile.Valid()) {
    zipfile = QX::FileSystem::OpenFile(kDataArchiveName, QX::IFile::FILE_READ, QX::Location::WorkingDir);
  }
  if (!zipfile.Valid()) {
    zipfile = QX::FileSystem::OpenFile(kDataArchiveName, QX::IFile::FILE_READ, QX::Location::ProgramFiles);
  }
  VXASSERT(zipfile.Valid(), "Missing data.qx. Did you run 'buildDataWithArchive.py'?");
  // Validity is tested again, so a run that gets past the assertion goes on without an archive.
  if (zipfile.Valid()) {
    auto archive = std::make_shared<QX::ZipReader>(zipfile, kDataArchiveKey);
    if (archive->IsValid()) {
      QX::FileSystem::AddArchive(archive);
    } else {
      LOG_WITH_POSITION(LOG_ERROR, "The data archive %s is damaged and is not used.", zipfile.GetPath().c_str());
    }
  }

  // The archive carries the default settings, so it has to be mounted before the configuration is
  // loaded.
  ReadBuildInfo();
  ConfigManager::LoadConfig();

  QX::ShaderManager::GetInstance().SetDirectory("shaders/");
  QX::TextureManager::GetInstance().SetDirectory("Textures/");
  GUILoader::GetInstance().SetDirectory("Menus/");
}

void vxApplication::ReadBuildInfo() {
  const QX::FileHandle file = QX::FileSystem::OpenFile("buildInfo.txt", QX::IFile::FILE_READ, QX::Location::Resources);
  // Without the file both members keep the values they had.
  if (!file.Valid()) return;
  // Every line is logged, whether or not its tag is known. If a tag occurs twice, the later line
  // wins.
  for (const std::string& line : SplitLines(file.ReadAll())) {
    LogMessage(LOG_INFO, "%s", line.c_str());
    std::string value;
    if (TaggedValue(line, "BUILD", value)) {
      m_buildNumber = value;
    } else if (TaggedValue(line, "GIT_DESCRIBE", value)) {
      m_gitDescribe = value;
    }
  }
}

// Leading digits are enough: "1234-rc" gives 1234. Text without leading digits, an empty string
// and a number too large for int all give 0, the same as a local build.
int vxApplication::ParseBuildNumber(const std::string& buildNumber) {
  if (buildNumber == "local") return 0;
  int number = 0;
  const char* begin = buildNumber.data();
  const auto [end, error] = std::from_chars(begin, begin + buildNumber.size(), number);
  return error == std::errc() ? number : 0;
}

// Copies the world matrices of the room's camera nodes into the camera track. It needs Core to
// exist, and does nothing when the room or the track is missing.
void vxApplication::AddIntroKeyFrames() {
  RoomManager* room = m_core->GetRoom();
  KeyFrameManager* keyFrames = m_core->GetKeyFrameManager();
  const std::shared_ptr<ITrack> track = keyFrames ? keyFrames->GetKeyFrameTrack(KeyFrameManager::kCameraTrack) : nullptr;
  if (!room || !track) return;
  // The room hides itself for some skyboxes; its nodes are wanted anyway.
  ConfigManager::SetTransientInt("skyboxID", -1);
  QX::SceneNode* root = room->GetNode();
  // Cleared before the null test below, so the override does not outlast the GetNode call even
  // when the function returns early.
  ConfigManager::ClearTransientInt("skyboxID");
  if (!root) return;
  // Times one unit apart, such as 6000 and 6001, leave almost no room for a move between the two
  // cameras, so the view cuts there; the wider gaps leave time to travel.
  static constexpr std::pair<const char*, int> kIntro[] = {
      {"Camera_000", 0},    {"Camera_001", 3000},  {"Camera_002", 6000},  {"Camera_003", 6001}, {"Camera_004", 9000},
      {"Camera_005", 9001}, {"Camera_006", 15000}, {"Camera_007", 15001}, {"Camera_008", 19000}};
  for (const auto& [name, time] : kIntro) {
    if (QX::SceneNode* node = root->FindNode(name)) {
      // A camera missing from the room costs its own key frame and a warning; the others are still
      // added.
      track->AddKeyFrame(time, 0, node->GetWorldMatrix());
    } else {
      LOG_WITH_POSITION(LOG_WARNING, "The room has no intro camera %s.", name);
    }
  }
}

// Returns 0 both for a full start and for one without a window. The order matters: settings come
// first because later steps read them, and Core comes before everything that asks it for a camera,
// a room or an event manager.
int vxApplication::Init() {
  ConfigManager::Init();
  BoostInit();

  // Without a window of its own the application may have no GL context at
  // all; then there is nothing to compile or clear.
  m_hasGL = Platform::HasCurrentGLContext();
  // A program bound by an earlier session in another context is not bound here.
  QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
  if (m_hasGL) {
    TextEngine::GetInstance().SetShader(QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClearDepth(1.0);
  }

  // The process-wide HTTP service outlives applications; a later application
  // in the same process uses the running one.
  WebUtils::Service& http = WebUtils::Service::GetInstance();
  // A connection count of zero is taken to mean that no earlier application has set the service
  // up. Otherwise the settings below are skipped and the existing ones stay.
  if (http.GetConnectionCount() == 0) {
    WebUtils::ConnectionSettings settings;
    settings.m_timeout = 20;
    settings.m_doRedirect = true;
    settings.m_connectTimeout = 5;
    settings.m_maxConnections = 1;
    settings.m_userAgent = "Voxenta";
    settings.m_enableCompression = true;
    settings.m_dumpRequest = true;
    http.Init(2, settings);
  }

  // From here on Free has a session to take down, even if Init leaves early for want of a window.
  m_core = new Core(m_dpi, m_hasGlfw);
  {
    const std::string account = ConfigManager::GetVariable<std::string>("accountIdentifier");
    m_versionChecker = std::make_unique<VersionChecker>(m_buildNumber, account);
    m_usageReporter = std::make_unique<UsageReporter>(m_buildNumber, account);
  }
  // The sun and sky values every lit material shares, once the material list
  // (read by the core) has registered them.
  QX::MaterialLibrary& materials = QX::MaterialLibrary::GetInstance();
  const std::pair<const char*, glm::vec3> lighting[] = {
      {"u_sunDirection", glm::vec3(1.0f)}, {"u_sunLuminance", glm::vec3(1.0f)}, {"u_skyLuminance", glm::vec3(0.5f)}};
  for (const auto& [name, value] : lighting) {
    // A parameter the material list did not register is skipped without a message.
    if (const QX::Parameter* global = materials.FindGlobal(name)) global->SetVec3(materials.GetGlobalValues(), value);
  }
  // Asking for extensions needs a context, so m_hasGL is tested first; without one the second
  // value is chosen.
  const bool nvx = m_hasGL && CheckExtension("GL_NVX_gpu_memory_info");
  m_core->SetVRamSizeGLint(nvx ? 0x9049 : 0x87FC);

  m_aboutJsonParser = new AboutJSONParser();
  m_aboutJsonParser->ParseAboutInfo();

  // Core receives a plain number, while the version checker and the usage reporter got the text as
  // it was read.
  m_core->SetBuildNumber(ParseBuildNumber(m_buildNumber));

  // What follows serves a visible session: camera control, menus, tools and capture buffers. A
  // host without a window is done here, and the members set below stay unset.
  if (!m_hasGlfw) return 0;

  QX::Camera* camera = m_core->GetCamera();
  camera->SetClipPlanes(0.07f, 100.0f);
  // The world has z pointing up.
  camera->SetUpVector(glm::vec3(0.0f, 0.0f, 1.0f));

  AddIntroKeyFrames();
  Tutorial::GetInstance().Init(m_core);

  m_core->GetVRWorldTransform()->SetPosition(s_defaultWorldPosition);

  // The controller is built on the world transform that Core owns, so it must be deleted before
  // Core. The starting position is set on that transform just before.
  m_cameraController = new QX::CameraFreeFlightController(m_core->GetVRWorldTransform());
  m_cameraController->SetCamera(camera);
  QX::EventManager* events = m_core->GetEventManager();
  events->Subscribe<QX::BasicEvents::OnMouseButtonEvent>(m_cameraController, 255);
  events->Subscribe<QX::BasicEvents::OnMouseMoveEvent>(m_cameraController, 255);
  events->Subscribe<QX::BasicEvents::OnKeyEvent>(m_cameraController, 255);
  events->Subscribe<QX::BasicEvents::OnJoystickMoveEvent>(m_cameraController, 255);

  // Holds Core and its camera as plain pointers, so Free deletes it before Core as well.
  m_mouseManipulator = new MouseManipulator(camera);
  m_mouseManipulator->SetCore(m_core);
  events->Subscribe<QX::BasicEvents::OnKeyEvent>(m_mouseManipulator, 255);
  events->Subscribe<QX::BasicEvents::OnScrollEvent>(m_mouseManipulator, 255);
  events->Subscribe<QX::BasicEvents::OnMouseButtonEvent>(m_mouseManipulator, 255);
  events->Subscribe<QX::BasicEvents::OnMouseMoveEvent>(m_mouseManipulator, 255);

  // Its constructor creates GL objects, so a context has to be current here and again when Free
  // deletes it.
  m_textConsole = new BitmapTextConsole();

  // The bottom of the menu stack: no menu shown.
  m_core->GetMenuStateMachine()->PushState<IdleMenuState>();

  m_toolchain = std::make_shared<Toolchain>(m_core);
  // The tools are initialised before the menus, the screen saver and the selector are given them.
  m_toolchain->Init();
  // A plain pointer to an object this class owns; Free drops its toolchain reference before it
  // destroys the reporter.
  m_toolchain->SetUsageReporter(m_usageReporter.get());
  m_core->GetMenuStateMachine()->SetToolchain(m_toolchain);
  m_core->GetScreenSaver()->SetToolchain(m_toolchain);
  m_core->GetVRSelector()->Init(events, m_core->GetMenuStateMachine(), m_toolchain);

  m_renderQueue = new QX::RenderQueue();
  // Settings below -1 are raised to -1, so -5 is passed on as -1.
  m_renderQueue->InitSkybox(true, std::max(ConfigManager::GetVariable<int>("skyboxID"), -1));

  if (InputManager* input = m_core->GetInputManager()) {
    constexpr int kKeyN = 27;
    // Bound to the release of the key. The callback refers to this object, which therefore has to
    // outlive its use by the input manager.
    input->RegisterCallback(kKeyN, InputManager::Release,
                            InputManager::BoundInputCallback::Make(InputManager::Release, this,
                                                                   &vxApplication::ToggleVisibleRoom));
    // Voice commands are connected just when there is an input manager to register with.
    m_core->GetVoiceCommandManager()->RegisterInput(input);
  }

  // Switched off at each windowed start, whatever the loaded settings say.
  SetSetting("dvrStressTest", false);

  const int height = ConfigManager::GetVariable<int>("videoCaptureResolution");
  // Multiplying before dividing keeps the ratio close to 16:9 in whole numbers: 1080 gives 1920,
  // and 480 gives 853, where dividing first would give 848.
  const int width = height * 16 / 9;
  // The two capture buffers and the post-processing buffer below share one size, taken from the
  // setting at this moment; nothing in Init follows a later change of it.
  m_captureFBO.Init(width, height, true, false, true, true);
  m_captureFBOMultisample.InitMultisample(width, height, true, false, true, true);

  RenderSchemes::OpenSchemeFile("shaders/RenderSchemes.xml");
  DICOMReader::RegisterDecoderCodecs();

  // A name that is already set is kept; the login name just fills an empty one.
  if (ConfigManager::GetVariable<std::string>("avatarName").empty()) {
    std::string name = Platform::GetUserLoginName();
    // The limit counts bytes, not characters.
    if (name.size() > 256) name.resize(256);
    ConfigManager::SetVariable("avatarName", name);
  }
  // The own avatar from the cache (the drone camera's mirror shows it).
  m_core->GetAvatarManager()->AddModel(-1, "");

  // Placed after the capture buffers because it reuses their width and height, not because it
  // depends on their contents.
  m_postProcessFBO.Init(width, height, true, true, true, true);
  m_postProcessFilters = std::make_unique<PostProcessFilters>();
  m_postProcessFilters->Init();

  DDEHandler::Init();
  return 0;
}

void vxApplication::InjectHWND(void* hwnd) {
  m_hwnd = hwnd;
  // Before Init there is no core, and the handle is just kept in m_hwnd.
  if (m_core) m_core->InjectHWND(hwnd);
}

// Takes the session down roughly from the outside in. A second call finds m_core null, logs a
// warning and changes nothing.
void vxApplication::Free() {
  if (!m_core) {
    LOG_WITH_POSITION(LOG_WARNING, "vxApplication::Free() was called, but vxApplication has already been freed!");
    return;
  }
  RenderSchemes::Free();
  delete m_renderQueue;
  m_renderQueue = nullptr;
  m_postProcessFilters.reset();
  // The controller and the manipulator were built on Core's camera and world transform, so both go
  // while Core still exists.
  delete m_cameraController;
  m_cameraController = nullptr;
  delete m_mouseManipulator;
  m_mouseManipulator = nullptr;
  delete m_textConsole;
  m_textConsole = nullptr;
  delete m_aboutJsonParser;
  m_aboutJsonParser = nullptr;
  // The tools go with the session they point into.
  m_toolchain.reset();
  // After the toolchain, which was given a plain pointer to the reporter.
  m_usageReporter.reset();
  m_versionChecker.reset();
  delete m_core;
  // Nulling the pointer is what tells the destructor and a second Free that the session has ended.
  m_core = nullptr;
  TextEngine::GetInstance().Free();
  DICOMReader::CleanupDecoderCodecs();
  DDEHandler::Free();
  // The process-wide program and texture caches hold names of this session's
  // context, which its host destroys next: a later session (a restarted
  // driver, another host window) builds its own. Every holder went with Core.
  if (m_hasGL) {
    // Deleting programs is a GL call, so this part is skipped when the session had no context.
    RenderSchemes::ReleasePrograms();
    QX::ShaderManager::GetInstance().ReleasePrograms();
    // So is the worker context sharing its objects (a hidden window's goes here).
    Platform::WorkerGLContext::ForgetCurrentContext();
  }
  // Done with or without GL, so the next session does not find textures cached by this one.
  QX::TextureManager::GetInstance().Clear();
  // A new context may hand out the same program numbers again; a leftover value would make a
  // program look bound when it is not.
  QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
  // Cleared after its last use above; the next Init asks the platform again.
  m_hasGL = false;
  LogMessage(LOG_INFO, "The application's session is freed.");
}
