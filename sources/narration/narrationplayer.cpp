// NarrationPlayer: recording, saving, the playback operations and the files.
// The per-frame update is in narrationplayerupdate.cpp.
#include "narration/narrationplayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <glm/geometric.hpp>
#include <memory>

#include "capture/capturemanager.h"
#include "capture/keyframecapturereceiver.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/narrationlibrary.h"
#include "datalibraries/supplementalfilemanager.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/drawingmanager/drawingmanager.h"
#include "foundation/labelmanager/labelmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/voxels/raster.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustate.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "presentations/presentationmanager.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "qxframework/qxvr/qxvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/largerecordstore.h"
#include "statesync/worldstate.h"
#include "vrscene/dronecamera.h"
#include "vrscene/hud.h"
#include "vrscene/roommanager.h"
#include "vrscene/vrselector.h"

namespace {

// The cast is valid only because the type was checked first. A missing project and one of another
// kind both give null, so callers need a single test.
VoxelProject* AsVolume(BaseProject* project) {
  return project && project->GetType() == BaseProject::kVoxelProject ? static_cast<VoxelProject*>(project)
                                                                     : nullptr;
}

void Call(CSharpCallback* callback) {
  if (callback) callback->PerformVoidCallback();
}

}  // namespace

// Invalid handles replace the empty memory files that NarrationFile's constructor makes, so a new
// player does not seem to hold a recording. The voice buffer gets its full size here, and
// UpdateAudioBuffer relies on that for its bounds check.
NarrationPlayer::NarrationPlayer(Core* core) : m_core(core), m_audioBuffer(kAudioBufferBytes, 0) {
  m_narration.narration.recording = QX::FileHandle();
  m_narration.preview = QX::FileHandle();
}

NarrationPlayer::~NarrationPlayer() = default;

void NarrationPlayer::ClearStream() {
  m_stream = QX::FileHandle();
  m_preview = QX::FileHandle();
}

// The name travels with the stream: Record hands m_recordingName to the handle it creates.
// SaveRecording falls back to m_recordingName when this is empty.
std::string NarrationPlayer::GetCurrentRecordingName() const {
  return m_stream.GetPath();
}

// Gives a fraction, not a percentage: position 250 in a stream of 1000 bytes is 0.25. No stream or
// an empty one counts as finished, which also avoids a division by zero.
float NarrationPlayer::GetPlaybackPercentage() const {
  if (!m_stream.Valid() || m_stream.GetSize() == 0) return 1.0f;
  return static_cast<float>(m_stream.Tell()) / static_cast<float>(m_stream.GetSize());
}

// Names that arrive outside a recording are dropped. Record empties the collection at its start,
// so it holds what the latest recording needs.
void NarrationPlayer::RequireSupplementalFile(const std::string& name) {
  if (m_state != Recording || name.empty()) return;
  m_requiredSupplementalFiles.insert(name);
}

void NarrationPlayer::PerformVolumeCallback() {
  if (m_volumeCallback) m_volumeCallback->PerformVoidCallback();
}

// ---------------------------------------------------------------------------
// Recording

void NarrationPlayer::RecordWithCountdown(const std::string& name) {
  // A second request during the countdown changes neither the remaining time nor the name chosen
  // first.
  if (IsCountingDown()) return;
  m_countdown = kCountdownSeconds;
  m_recordingName = name;
}

// Starts from Idle only, and the checks come before any member changes, so a refused call leaves
// the player as it was. The client gets the stream before WriteStartState runs, because the start
// values are sent as ordinary client updates and belong at the beginning of the recording.
bool NarrationPlayer::Record() {
  if (m_state != Idle) {
    LOG_WITH_POSITION(LOG_ERROR, "NarrationPlayer is in wrong state for recording.");
    return false;
  }
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  if (!client) return false;
  m_stream = QX::FileHandle(new MemoryFileAppenable(), m_recordingName);
  m_requiredSupplementalFiles.clear();
  // A client left initialised by a server search keeps its clock running and
  // would not reset the world state: start it afresh so the stream starts
  // at 0.
  if (client->GetState() != MultiplayerClient::Connected) client->Deinit();
  client->Init();
  client->Record(m_stream);
  m_state = Recording;
  WriteStartState();

  // Drops the preview of an earlier recording, so that it cannot be saved with this one if no new
  // frame is captured.
  m_preview = QX::FileHandle();
  if (CaptureManager* capture = m_core->GetCaptureManager()) {
    capture->SetReciever(std::make_shared<CallbackCaptureReceiver>(
        glm::ivec2(kPreviewWidth, kPreviewHeight), false, [this](Raster frame) {
          // The preview is built in a local handle and assigned last, so m_preview does not refer
          // to a half-written image. The frame is flipped vertically before it is stored.
          QX::FileHandle preview(new MemoryFileAppenable());
          QXSerialisation::WriteRaster(preview, frame.MirrorY());
          m_preview = preview;
        }));
  }
  m_hideInterfacesCounter = 2;
  return true;
}

// Sends the whole scene as it stands when the recording begins: settings, room, menu, projects and
// viewer. Playback outside a session starts from a reset world state, so whatever is left out here
// would be unknown until it next changes during the recording. Needs a core with a client, which
// Record has checked; the other parts of the core may be absent.
void NarrationPlayer::WriteStartState() {
  MultiplayerClient& client = *m_core->GetMultiplayerClient();
  StateSync::WorldState* world = m_core->GetWorldState();

  const std::string image = m_core->GetSupplementalFileManager()
                                ? m_core->GetSupplementalFileManager()->GetDisplayImageName()
                                : std::string();
  // The image was put up before the recording began, when RequireSupplementalFile ignores names,
  // so it is added directly.
  if (!image.empty()) m_requiredSupplementalFiles.insert(image);
  client.UpdateSupplementalImage(image, QX::FileHandle());

  client.UpdateAvatarEmotion(static_cast<uint8_t>(ConfigManager::GetVariable<int>("avatarEmotion")));
  client.UpdateUserColor(ConfigManager::GetVariable<int>("avatarColorARGB"));
  const RoomManager* room = m_core->GetRoom();
  const int skybox = ConfigManager::GetVariable<int>("skyboxID");
  if (room) client.UpdateIsRoomOn(room->GetRoomVisibleState());
  // The exclusive or toggles the bit with value 8 and leaves the others alone: 2 becomes 10, and
  // 10 becomes 2. Without a room the configured number is sent unchanged.
  client.UpdateSkyboxID(room && room->GetKeepTVandFloor() ? (skybox ^ 8) : skybox);

  const MenuStateMachine* menus = m_core->GetMenuStateMachine();
  const MenuState* top = menus ? menus->GetTopState() : nullptr;
  client.UpdateNarrationMenuState(top ? top->GetId() : 0);

  client.UpdateRoomBrightnessValue(ConfigManager::GetVariable<float>("roomBrightness"));
  client.UpdateAutoBrightness(ConfigManager::GetVariable<bool>("useAutoRoomBrightness"));
  if (room) {
    client.UpdateConferenceTableID(room->GetTableMode());
    client.UpdateChairCount(static_cast<uint8_t>(room->GetChairCount()));
  }
  client.UpdateUserAvatarInfo(ConfigManager::GetVariable<std::string>("avatarGlbURL"),
                              static_cast<uint8_t>(ConfigManager::GetVariable<int>("avatarGlbVersion")),
                              true);

  const float cutOffset = ConfigManager::GetVariable<float>("surfaceCutOffset");
  const bool cutMesh = ConfigManager::GetVariable<bool>("cutMesh");
  client.UpdateMeshCutDistance(cutOffset);
  client.UpdateCutMeshes(cutMesh);
  // Both cut settings go to the client and into the local world state, so a change to one path
  // needs the same change in the other.
  if (world) {
    world->Write<float>(StateSync::WorldState::MESH_CUT_DISTANCE, cutOffset);
    world->Write<uint8_t>(StateSync::WorldState::CUT_MESHES, cutMesh ? 1 : 0);
  }
  client.UpdateCutplaneAngleOffset(ConfigManager::GetVariable<float>("cutplaneAngleOffset"));
  if (VRSelector* selector = m_core->GetVRSelector(); selector && selector->GetVR())
    client.UpdateHardwareType(static_cast<uint8_t>(selector->GetVR()->GetHardwareType()));

  // The project is named first; the transforms, settings and movie values that follow belong to
  // it. A project that is not a volume is treated like no project.
  if (VoxelProject* main = AsVolume(m_core->GetProject())) {
    client.UpdateOpenedProject(main->GetProjectName());
    if (main->GetTransformation()) client.UpdateProjectTransform(main->GetTransformation()->GetTransform());
    if (const std::shared_ptr<MeshSet> meshes = main->GetMeshSetPtr())
      client.UpdateMeshTransform(meshes->GetTransform());
    main->ShareProjectSettings();
    if (const std::shared_ptr<MeshSet> meshes = main->GetMeshSetPtr()) meshes->ShareMeshTransforms();
    client.UpdateTimepointID(static_cast<uint32_t>(main->GetCurrentFrameId()));
    client.UpdateIsMoviePlaying(main->IsPlaying());
    client.UpdateFrameHz(static_cast<uint8_t>(main->GetFrameHzIndex()));
    client.UpdateSpinData(main->GetRotateZ());
  } else {
    // A lone line break stands for "no project opened". StopPlaying recognises the same text when
    // it compares a restored state with the open projects.
    client.UpdateOpenedProject("\n");
  }
  if (VoxelProject* attached = AsVolume(m_core->GetAttachedProject())) {
    client.UpdateAttachedProject(attached->GetProjectName());
    if (attached->GetTransformation())
      client.UpdateAttachedProjectTransform(attached->GetTransformation()->GetTransform());
    attached->ShareProjectSettings();
    if (const std::shared_ptr<MeshSet> meshes = attached->GetMeshSetPtr()) meshes->ShareMeshTransforms();
  }

  // These defaults, the origin and a view along negative z, stay in force when there is neither a
  // drone nor a tracked point or camera to ask.
  glm::vec3 position(0.0f);
  glm::vec3 look(0.0f, 0.0f, -1.0f);
  const DroneCamera* drone = m_core->GetDroneCamera();
  if (drone && drone->GetIsDroneEnabled()) {
    position = drone->GetDronePosition();
    const glm::vec3 toFocus = drone->GetFocusPoint() - position;
    // A drone standing exactly on its focus point has no direction, and normalising the zero
    // vector would divide by zero, so the default look is kept. From (0, 0, 5) towards the origin
    // the difference is (0, 0, -5) and the look becomes (0, 0, -1).
    if (glm::length(toFocus) > 0.0f) look = glm::normalize(toFocus);
  } else {
    if (const QX::VRWorldTransform* world = m_core->GetVRWorldTransform())
      position = world->GetWorldTrackedPoint();
    if (const QX::Camera* camera = m_core->GetCamera()) look = camera->GetDirection();
  }
  client.UpdateNarrationViewerPosition(position);
  client.UpdateNarrationViewerLookDirection(look);
}

// Hands the projects' own databases to their annotation managers again; entries that are not
// volumes are skipped. The core must exist, which PlayPresentation checks before it calls.
void NarrationPlayer::ReloadAnnotations(bool drawingsOnly) {
  for (BaseProject* project : {m_core->GetProject(), m_core->GetAttachedProject()}) {
    VoxelProject* volume = AsVolume(project);
    if (!volume) continue;
    const ProjectIO::DBAccessor& db = volume->GetProject().GetDBAccessor();
    if (DrawingManager* drawings = volume->GetDrawingManager()) drawings->InjectDB(db);
    if (drawingsOnly) return;
    if (CountingPointManager* points = volume->GetCountingPointManager()) points->InjectDB(db);
    if (LabelManager* labels = volume->GetLabelManager()) labels->InjectDB(db);
  }
}

bool NarrationPlayer::StopRecording() {
  if (m_state != Recording) {
    LOG_WITH_POSITION(LOG_ERROR, "NarrationPlayer is in wrong state to stop recording.");
    return false;
  }
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  // Cleared even without a client, so that the project list of an earlier recording cannot end up
  // in this one.
  m_requiredProjects.clear();
  if (client) {
    // The project names and the clock are read while the client still runs, before it is
    // disconnected and shut down. The cast cuts the duration to whole seconds: 12.9 is stored as
    // 12.
    for (const std::string& name : client->GetRecordedProjects()) m_requiredProjects.push_back(name);
    m_recordedDuration = static_cast<int>(client->GetTime());
    client->Disconnect();
    client->Deinit();
  }
  // The recording changed only the shared copies; the projects' own
  // annotations come back from their databases.
  ReloadAnnotations(false);
  if (HUD* hud = m_core->GetHUD()) hud->ShowMessage("Select \"Save\" or \"Delete\"", 2000);
  // The stream and preview stay in memory in this state until SaveRecording writes them or
  // DiscardRecording drops them.
  m_state = Recorded;
  return true;
}

// Hands the recorded stream, its duration and the lists of required files to the library, which
// makes the file. The name comes from the stream, then from m_recordingName, then from the clock.
// The player goes back to Idle and lets go of the stream whether or not a file was made; only the
// return value tells the two apart.
bool NarrationPlayer::SaveRecording() {
  NarrationLibrary* library = m_core ? m_core->GetNarrationLibrary() : nullptr;
  std::string name = GetCurrentRecordingName();
  if (name.empty()) name = m_recordingName;
  // A name with nothing usable in it is saved under the time instead.
  if (NarrationLibrary::SafeName(name).empty()) name = GetTimeStampFilename();
  // A missing stream or preview is replaced by an empty memory file, so the library gets valid
  // handles and the rewind below has something to act on.
  QX::FileHandle stream = m_stream.Valid() ? m_stream : QX::FileHandle(new MemoryFileAppenable());
  QX::FileHandle preview = m_preview.Valid() ? m_preview : QX::FileHandle(new MemoryFileAppenable());
  stream.Seek(0);
  const std::string path =
      library ? library->CreateNarrationFile(m_core->GetBuildNumber(), name, stream, m_recordedDuration,
                                             m_requiredProjects, GetRequiredSupplementalFiles(), preview)
              : std::string();
  // A failed save keeps the path of the last successful one.
  if (!path.empty()) m_savedPath = path;
  ClearStream();
  m_state = Idle;
  m_areMenusDirty = {true, true};
  if (MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr)
    client->UpdateNarrationState(0);
  return !path.empty();
}

void NarrationPlayer::DiscardRecording() {
  ClearStream();
  m_state = Idle;
  if (MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr)
    client->UpdateNarrationState(0);
}

// ---------------------------------------------------------------------------
// Voice

void NarrationPlayer::UpdateAudioBuffer(const int16_t* buffer, unsigned size, double timestamp) {
  // The size counts bytes, not samples: 480 samples of 16 bits are 960. The limit protects the
  // fixed buffer that the copy below fills.
  if (!buffer || size > kAudioBufferBytes) {
    LOG_WITH_POSITION(LOG_ERROR, "A voice buffer of %u bytes does not fit the narration's %zu.", size,
                      kAudioBufferBytes);
    return;
  }
  std::memcpy(m_audioBuffer.data(), buffer, size);
  // A buffer delivered again with the same timestamp is copied but not marked pending a second
  // time. The test is for difference, not order, so an earlier timestamp also counts as new.
  if (timestamp != m_lastAudioTimestamp) {
    m_lastAudioTimestamp = timestamp;
    m_audioPending = true;
  }
}

// Each switch to on starts a fresh output and drops what was dubbed before. Switching off only
// clears the flag; StopPlaying stores the new voice only if the flag is still set then.
void NarrationPlayer::SetIsRedubbingAudio(bool on) {
  if (on) m_redubOutput = QX::FileHandle(new MemoryFileAppenable(), m_recordingName);
  m_isRedubbingAudio = on;
}

// ---------------------------------------------------------------------------
// Playback operations

NarrationFile NarrationPlayer::ReadNarrationFile(const std::string& name) const {
  // The result for each failure below: its recording handle is made invalid, which is what Play
  // tests. The lists are empty and the duration is 0.
  NarrationFile empty;
  empty.narration.recording = QX::FileHandle();
  NarrationLibrary* library = m_core ? m_core->GetNarrationLibrary() : nullptr;
  const std::string fileName = name + NarrationLibrary::kExtension;
  if (!library || !library->HasFile(fileName)) {
    LOG_WITH_POSITION(LOG_ERROR, "Narration Library does not contain file '%s'", fileName.c_str());
    return empty;
  }
  QX::FileHandle file = QX::FileSystem::OpenFile(library->GetPathFromFilename(fileName), QX::IFile::FILE_READ,
                                                 QX::Location::ProgramData);
  if (!file.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Failed to open selected vxn file");
    return empty;
  }
  // Read into a second record, so that an error halfway returns the empty one and not a partly
  // filled one.
  NarrationFile record;
  try {
    QX::Deserialise(file, record);
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR, "The narration %s cannot be read: %s", fileName.c_str(), e.what());
    return empty;
  }
  if (record.narration.recording.Valid()) record.narration.recording.Seek(0);
  return record;
}

std::vector<std::string> NarrationPlayer::GetRecordingNames() const {
  std::vector<std::string> names;
  if (NarrationLibrary* library = m_core ? m_core->GetNarrationLibrary() : nullptr) {
    // The stem drops the extension, "talk.vxn" giving "talk", and ReadNarrationFile appends it
    // again, so these names can be passed straight back to the player.
    for (const NarrationLibrary::Path& path : library->GetFiles()) names.push_back(path.stem().string());
  }
  return names;
}

// Opens and reads the whole narration for this one list, as the two queries below do for theirs,
// so asking all three reads the file three times. An unreadable narration gives an empty list,
// just like one that needs no projects.
std::vector<std::string> NarrationPlayer::GetRecordingRequiredProjects(const std::string& name) const {
  return ReadNarrationFile(name).projectNames;
}

std::vector<std::string> NarrationPlayer::GetRecordingRequiredSupplementalFiles(
    const std::string& name) const {
  return ReadNarrationFile(name).supplementaryFilePaths;
}

int NarrationPlayer::GetRecordingDurationSeconds(const std::string& name) const {
  return ReadNarrationFile(name).narration.narrationDurationSeconds;
}

// Starts with the 4 bytes of the list's count. In the .vxn layout the list {"ab", "cde"} takes 4 +
// (4 + 2) + (4 + 3) = 17 bytes.
int NarrationPlayer::GetSerializedSize(const std::vector<std::string>& strings) {
  int size = 4;
  for (const std::string& text : strings) size += GetSerializedSize(text);
  return size;
}

bool NarrationPlayer::Play(const std::string& name) {
  PresentationManager* presentations = m_core ? m_core->GetPresentationManager() : nullptr;
  if (presentations && presentations->GetState() == PresentationManager::Playing) {
    LOG_WITH_POSITION(LOG_ERROR, "Unable to play narration because a presentation is playing.");
    return false;
  }
  if (m_state == Recording) {
    LOG_WITH_POSITION(LOG_ERROR, "NarrationPlayer is in wrong state for playing.");
    return false;
  }
  // A narration that cannot be read leaves what plays (or waits) alone.
  NarrationFile record = ReadNarrationFile(name);
  if (!record.narration.recording.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Recording named '%s' not found. Not playing.", name.c_str());
    return false;
  }
  // Has to run before the new record is stored: StopPlaying clears the narration, stream and
  // playing name, and with redubbing on it first saves the old narration under the old name.
  if (m_state == Playing) StopPlaying();
  m_narration = std::move(record);
  m_stream = m_narration.narration.recording;
  m_playingName = name;
  // Closes menus until the root or the state that IsState7AtDepth3 accepts is on top. The test of
  // GetTopState ends the loop when no state is left to pop.
  if (MenuStateMachine* menus = m_core->GetMenuStateMachine()) {
    while (!menus->IsState7AtDepth3() && !menus->IsAtRoot() && menus->GetTopState()) menus->PopState();
  }
  ReloadAnnotations(true);
  MultiplayerClient* client = m_core->GetMultiplayerClient();
  if (client) client->SetIsNarrationPlaying(true);
  m_elapsedSeconds = 0.0;
  m_lastChunkTime = 0.0;
  m_nextTimeMultiplier = 1.0f;
  m_fadeOutTimer = 0.0f;
  m_fadeInTimer = 0.0f;
  m_state = Playing;
  if (client) client->UpdateNarrationState(Playing);
  // The recording brings its own start state, so playback outside a session begins from a cleared
  // world. During a connected session the world state is left alone.
  if ((!client || client->GetState() != MultiplayerClient::Connected) && m_core->GetWorldState())
    m_core->GetWorldState()->Reset();
  // Forgets where the previous narration had placed the viewer, so that its last position does not
  // count for this one.
  m_hasAppliedViewerPosition = false;
  m_lastViewerPosition = glm::vec3(0.0f);
  Call(m_playCallback);
  return true;
}

// Plays a recording handed over by a presentation instead of one from the library, so m_narration
// is not loaded. Unlike Play, it refuses while another narration plays instead of stopping it,
// starts with the fade-out timer set, and does not invoke the play callback.
bool NarrationPlayer::PlayPresentation(const PresentationFile::Narration& narration) {
  if (m_state == Recording || m_state == Playing) {
    LOG_WITH_POSITION(LOG_ERROR, "NarrationPlayer is in wrong state for playing.");
    return false;
  }
  m_stream = narration.narrationRecording;
  if (!m_stream.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Recording named '%s' not found. Not playing.", narration.narrationName.c_str());
    return false;
  }
  // The handle belongs to the presentation's data and may stand anywhere, for instance at the end
  // after an earlier run.
  m_stream.Seek(0);
  m_playingName = narration.narrationName;
  m_fadeOutTimer = kFadeSeconds;
  m_fadeInTimer = 0.0f;
  if (MenuStateMachine* menus = m_core ? m_core->GetMenuStateMachine() : nullptr) {
    while (!menus->IsState7AtDepth3() && !menus->IsAtRoot() && menus->GetTopState()) menus->PopState();
  }
  if (m_core) ReloadAnnotations(true);
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  if (client) client->SetIsNarrationPlaying(true);
  m_elapsedSeconds = 0.0;
  m_lastChunkTime = 0.0;
  m_state = Playing;
  if (client) client->UpdateNarrationState(Playing);
  if ((!client || client->GetState() != MultiplayerClient::Connected) && m_core && m_core->GetWorldState())
    m_core->GetWorldState()->Reset();
  m_hasAppliedViewerPosition = false;
  m_lastViewerPosition = glm::vec3(0.0f);
  return true;
}

// Plays the narration as usual; the flag takes effect in StopPlaying, which then compares the
// projects the narration left behind with those that are open.
bool NarrationPlayer::RestoreState(const std::string& name) {
  m_isRestoringState = true;
  return Play(name);
}

// Changes only the state and tells the client. The stream position and the elapsed time stay as
// they are, so ResumePlaying continues from the same place and TrimRemaining can cut there.
bool NarrationPlayer::PausePlaying() {
  if (m_state != Playing) {
    LOG_WITH_POSITION(LOG_ERROR, "Must be playing to pause. Not pausing.");
    return false;
  }
  m_state = Paused;
  if (MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr)
    client->UpdateNarrationState(Paused);
  return true;
}

bool NarrationPlayer::ResumePlaying() {
  if (m_state != Paused) {
    LOG_WITH_POSITION(LOG_ERROR, "Must be paused to resume. Not resuming.");
    return false;
  }
  m_state = Playing;
  if (MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr)
    client->UpdateNarrationState(Playing);
  return true;
}

bool NarrationPlayer::StopPlaying() {
  MenuStateMachine* menus = m_core ? m_core->GetMenuStateMachine() : nullptr;
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  // The menu is reset before the state is checked, so this happens even when the call then returns
  // false.
  if (menus) menus->SetMenu(0);
  if (client) client->UpdateNarrationMenuState(0);
  if (m_state != Playing && m_state != Paused) {
    LOG_WITH_POSITION(LOG_ERROR, "NarrationPlayer is in wrong state to stop playing.");
    return false;
  }
  NarrationLibrary* library = m_core ? m_core->GetNarrationLibrary() : nullptr;
  // Must come before the playing name and the narration are cleared below, since both are needed
  // to store the new voice in the right file. The output is rewound because dubbing has moved its
  // position.
  if (m_isRedubbingAudio) {
    m_redubOutput.Seek(0);
    m_narration.narration.recording = m_redubOutput;
    // Written through a temporary file: a failed write keeps the old voice.
    if (library) library->UpdateNarrationFile(m_narration, m_playingName);
    m_isRedubbingAudio = false;
    m_redubOutput = QX::FileHandle();
  }
  m_playingName.clear();
  m_fadeOutTimer = 0.0f;
  m_fadeInTimer = 0.0f;
  m_narration = NarrationFile();
  m_stream = QX::FileHandle();
  m_hasAppliedViewerPosition = false;
  m_isThirdPerson = false;
  // Idle is set before the stop callback runs, so a callback that asks for the state already finds
  // the player stopped.
  m_state = Idle;
  if (client) {
    client->UpdateNarrationState(Idle);
    client->SetIsNarrationPlaying(false);
    client->UpdateUserAvatarInfo(std::string(), 0, true);
  }
  SupplementalFileManager* files = m_core ? m_core->GetSupplementalFileManager() : nullptr;
  // In an ordinary stop the slide is reset, except while a presentation plays.
  if (!m_isRestoringState) {
    PresentationManager* presentations = m_core ? m_core->GetPresentationManager() : nullptr;
    if (files && !(presentations && presentations->GetState() == PresentationManager::Playing))
      files->SetSlideIndex(-1);
    Call(m_stopCallback);
    return true;
  }
  // After a restore, the world state still holds what the narration set. The project names are
  // taken from there and compared with the open projects.
  const StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (world) {
    std::string opened;
    std::string attached;
    try {
      world->GetLargeRecordStore().Read(StateSync::LargeRecordStore::OPENED_PROJECT, opened);
      world->GetLargeRecordStore().Read(StateSync::LargeRecordStore::ATTACHED_PROJECT, attached);
    } catch (const std::exception& e) {
      LOG_WITH_POSITION(LOG_ERROR, "The restored projects cannot be read: %s", e.what());
    }
    if (files) files->SetDisplayImage("supplemental/" + world->GetSupplementalImageName());
    const BaseProject* main = m_core->GetProject();
    const BaseProject* other = m_core->GetAttachedProject();
    // "\n" names no project; so does an empty name, which a recording
    // without an attached project leaves (it writes no record for it).
    auto none = [](const std::string& name) { return name.empty() || name == "\n"; };
    // Both sides must agree before the restore counts as done. With "heart" recorded and open, and
    // neither a recorded nor an open attached project, the flag is cleared; with another main
    // project open it stays set.
    const bool mainMatches = main ? main->GetProjectName() == opened : none(opened);
    const bool attachedMatches = other ? other->GetProjectName() == attached : none(attached);
    if (mainMatches && attachedMatches) m_isRestoringState = false;
  }
  Call(m_stopCallback);
  return true;
}

bool NarrationPlayer::RecordVideo() {
  if (m_playingName.empty() || !m_core->GetCaptureManager() || !m_core->GetKeyFrameManager()) {
    LOG_WITH_POSITION(LOG_ERROR, "No narration plays to film");
    return false;
  }
  // A running key frame sequence is stopped before the capture is set up.
  m_core->GetKeyFrameManager()->SetPlayKeyFrameSequence(false);
  // The narration's name is one file name in the Videos folder, whatever
  // separators or dots it holds.
  std::string name = m_playingName;
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  if (name.empty() || name == "." || name == "..") name = "Narration";
  const std::string base =
      QX::FileSystem::GetAbsolutePath(QX::FileSystem::Path(name), QX::Location::UserVideos).string();
  // Looks for a name not yet taken: if "talk.mp4" exists, "talk2" is tried, then "talk3". The
  // bound on n keeps the search finite.
  std::string stem = base;
  for (int n = 2; QX::FileSystem::IsFile(stem + ".mp4", QX::Location::WorkingDir) && n < 100000; ++n)
    stem = base + std::to_string(n);
  const int r = ConfigManager::GetVariable<int>("videoCaptureResolution");
  const std::string mode = ConfigManager::GetVariable<std::string>("videoCaptureMode");
  // The two stereo modes film a square picture, the others 16:9. Multiplying before dividing
  // matters in integers: 1080 * 16 / 9 is 1920, whereas 16 / 9 alone would be 1.
  const glm::ivec2 size = (mode == "Stereo for PC" || mode == "Stereo for Phone") ? glm::ivec2(r, r)
                                                                                   : glm::ivec2(r * 16 / 9, r);
  auto receiver = std::make_shared<KeyFrameCaptureReceiver>(stem, size, 2147483647, m_core);
  m_videoPath = receiver->GetFilePath();
  m_core->GetCaptureManager()->SetReciever(receiver);
  m_core->GetKeyFrameManager()->SetShouldStartCapture(true);
  return receiver->IsValid();
}

// Cuts the narration at the point where it is paused. The stream position is the number of bytes
// played, and just these are copied: paused at byte 3000 of 8000 after 12.7 seconds, the new
// recording has 3000 bytes and a duration of 12.
bool NarrationPlayer::TrimRemaining() {
  if (m_state != Paused) {
    LOG_WITH_POSITION(LOG_ERROR, "Must be paused to trim narration. Not trimming.");
    return false;
  }
  const size_t played = m_stream.Tell();
  QX::FileHandle trimmed(new MemoryFileAppenable(), m_playingName);
  if (played > 0) trimmed.Write(m_stream.GetPointerConst(), played);
  trimmed.Seek(0);
  // The changes go into a copy, so m_narration still holds the full recording if the library
  // cannot replace the file.
  NarrationFile record = m_narration;
  record.narration.recording = trimmed;
  record.narration.narrationDurationSeconds = static_cast<int32_t>(m_elapsedSeconds);
  // The file is replaced through a temporary one; when that fails the
  // narration stays whole and paused.
  NarrationLibrary* library = m_core->GetNarrationLibrary();
  if (!library || !library->UpdateNarrationFile(record, m_playingName)) {
    LOG_WITH_POSITION(LOG_ERROR, "The narration '%s' could not be trimmed; it is kept as it was.",
                      m_playingName.c_str());
    return false;
  }
  // Stored before StopPlaying because a redub in progress makes it write m_narration once more,
  // and that must already carry the shortened duration.
  m_narration = record;
  m_stream = trimmed;
  StopPlaying();
  m_areMenusDirty = {true, true};
  return true;
}

// Local time with the largest unit first and fixed widths, so names sort by time; digits, "-" and
// "_" are the only characters. Two calls within the same second give the same name.
std::string NarrationPlayer::GetTimeStampFilename() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's own structure, where localtime would use a static one shared between
  // threads.
  localtime_r(&now, &local);
  char text[100];
  std::strftime(text, sizeof(text), "%Y-%m-%d_%H-%M-%S", &local);
  return text;
}
