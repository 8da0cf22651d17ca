/*
 * Carries one volume project from opening to teardown. Init builds the placement, the renderers
 * and the render schemes; OpenProjectFile then binds a project store to the octree and hands its
 * database to the managers, and refuses to run before Init. From then on Update advances loading,
 * playback, live growth and shared settings, and OnNonUIRender draws the result. The octree, the
 * meshes and the eye position all depend on the one transformation owned here, whose bounding box
 * is the stack centred on the origin.
 */
#include "projects/voxelproject/voxelproject.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/inputmanager.h"
#include "core/screensaver.h"
#include "menustates/menustatemachine.h"
#include "datalibraries/volumelibrary.h"
#include "projectfileio/datatypes.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/countingpointmanager/countproofreader.h"
#include "foundation/decoratortoolmanager/decoratortoolmanager.h"
#include "foundation/drawingmanager/drawingmanager.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"
#include "foundation/meshreviewpointmanager/meshreviewpointmanager.h"
#include "foundation/labelmanager/labelmanager.h"
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "foundation/pointtracemanager/pointtracemanager.h"
#include "foundation/memorymanagement/memoryreserver.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/swcmanager/swcmanager.h"
#include "foundation/voxels/autocount/autocounter.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/conversion/liveprojectbuilder.h"
#include "foundation/voxels/dvidgrabber.h"
#include "foundation/voxels/renderschemes/dataslicerenderer.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "keyframemanager/keyframemanager.h"
#include "molecules/pdbmanager.h"
#include "projects/cutplanemanager.h"
#include "projects/headslabmanager.h"
#include "projects/usercoordinateframetransformation.h"
#include "projects/voxelproject/crosshair.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "sphinxvoicecontroller/grammarrule.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"
#include "statesync/worldstate.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/roommanager.h"
#include "vrscene/tablet.h"

// Makes just the voice grammar. The transformation and the renderers are null until Init, which is
// why opening, updating and drawing test for the transformation first.
VoxelProject::VoxelProject(Core* core, bool isAttached)
    : BaseProject(core, isAttached),
      m_voiceGrammar(std::make_shared<VoiceCmd::GrammarGroup>(VoiceCmd::GrammarGroup::Sequence, false)) {}

// Creates the slice renderer on demand, so a call ahead of Init gets one as well. Init replaces
// the object, so a pointer fetched earlier must not be kept across it.
DataSliceRenderer* VoxelProject::GetDataSliceRenderer() {
  if (!m_dataSliceRenderer) m_dataSliceRenderer = std::make_unique<DataSliceRenderer>();
  return m_dataSliceRenderer.get();
}


// Work that may still run or call back into this project is stopped first, while the members it
// uses exist. Then the other participants are told, and the placement goes at the end because the
// message to them depends on it being there.
VoxelProject::~VoxelProject() {
  StopTotalGrayValue();
  CloseAutoCountingProgress();
  LockBackgroundTasks();
  // Mesh steps write to the project's database, which closes with it.
  if (MeshManager* meshes = GetMeshManager()) meshes->StopTasks();
  ReleaseROIManager();
  Core* core = GetCore();
  // Its keys must not call a project that is gone.
  if (core && core->GetInputManager()) core->GetInputManager()->RemoveCallbacks(this);
  if (MenuStateMachine* menus = core ? core->GetMenuStateMachine() : nullptr) menus->SetToolListDirty(true);
  MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  if (client && m_transformation) {
    // The others stop showing the project.
    if (GetIsAttached()) {
      // A real placement has 1 in its last corner, so an all-zero matrix cannot be mistaken for
      // one.
      client->UpdateAttachedProjectTransform(glm::mat4(0.0f));
    } else {
      client->UpdateProjectTransform(glm::mat4(0.0f));
    }
  }
  ReleaseMultivariateData();
  // The base class was given a plain pointer to the object owned here, so it is cleared before the
  // object is freed.
  SetTransformation(nullptr);
  m_transformation.reset();
}

void VoxelProject::Init() {
  m_transformation = std::make_unique<UserCoordinateFrameTransformation>();
  SetTransformation(m_transformation.get());
  m_dvr = std::make_shared<DenseVoxelRenderer>();
  m_dvr->Init(100, 100);
  m_dataSliceRenderer = std::make_unique<DataSliceRenderer>();
  m_dataSliceRenderer->Init();
  m_renderSchemes = std::make_unique<RenderSchemes>();
  m_playbackClock = 0.0f;
  m_frameLoadState = kNoFrame;
  m_transformation->SetBoundingBox({glm::vec3(-1.0f), glm::vec3(1.0f)});
  m_crosshair = std::make_shared<Crosshair>(GetCore());
  // Foveation needs a headset's eye tracking; the monitor draws the whole view.
  m_dvr->SetFoveated(false);
  RegisterInputBindings();
  Core* core = GetCore();
  if (VoiceCmd::VoiceCommandManager* voice = core ? core->GetVoiceCommandManager() : nullptr) {
    voice->GetGrammarRegistry()->RegisterRule(VoiceCmd::DenseVoxelViewer, m_voiceGrammar);
  }
  UpdateVCmdGrammarRule();
}

// Returns false with a log line, and with no manager bound, when Init has not run, the path or the
// store is bad, or the octree cannot be set up. The octree comes before the managers, and the
// bounding box before the scale bar and the room position. With share false, the room position is
// not reset here and neither the settings nor the transform is sent to the other participants.
bool VoxelProject::OpenProjectFile(const char* path, bool isAttached, bool share) {
  if (!m_transformation) {
    LOG_WITH_POSITION(LOG_ERROR, "A volume project was opened before it was initialised.");
    return false;
  }
  // The openers check the path, but the file can vanish or be cut short
  // between their check and this opening: nothing is bound to a bad store.
  std::error_code error;
  // The overload with an error code reports a failed lookup as false instead of throwing, so it
  // ends in the same log line as a missing file.
  if (!path || !*path || !std::filesystem::exists(path, error)) {
    LOG_WITH_POSITION(LOG_ERROR, "The project file %s does not exist.", path ? path : "(none)");
    return false;
  }
  ProjectIO::Project project = ProjectIO::OpenProject(path);
  if (project.GetStatus() != ProjectIO::PS_VALID) {
    LOG_WITH_POSITION(LOG_ERROR, "The project file %s could not be read.", path);
    return false;
  }
  m_path = path;
  m_project = project;
  if (VolumeLibrary* library = GetCore() ? GetCore()->GetVolumeLibrary() : nullptr) {
    library->NoteProjectOpened(path, m_project.GetProjectCreationTime(),
                               ProjectIO::GetDataTypeAsString(m_project.GetDataType()));
  }

  InitChannelColors();
  m_voxelUnit = m_project.GetVoxelUnit();
  SetProjectName(m_project.GetProjectName());
  SetColorBlindMode();
  // Needs the colours and voxel unit set up above as little as the managers below, but the
  // managers must wait for it: a failure here returns before any of them holds this database.
  if (!m_octree.Init(m_project, m_transformation.get(), m_renderSchemes.get(), m_dvr.get(), GetCore(),
                     GetIsAttached())) {
    LOG_WITH_POSITION(LOG_ERROR, "The project file %s could not be shown.", path);
    // Puts back an empty project and path, so the file that failed is not left half bound.
    m_project = ProjectIO::Project();
    m_path.clear();
    return false;
  }
  LoadShaderSettings();
  if (CountingPointManager* points = GetCountingPointManager()) points->InjectDB(m_project.GetDBAccessor());
  if (CountProofreader* proof = GetCountProofreader()) proof->InjectDB(m_project.GetDBAccessor());
  LoadTrace();
  if (DVIDGrabber* grabber = GetDVIDGrabber()) grabber->InjectDB(m_project.GetDBAccessor());
  if (DecoratorToolManager* decorations = GetDecoratorToolManager()) decorations->InjectDB(m_project.GetDBAccessor());
  if (DrawingManager* drawings = GetDrawingManager()) drawings->InjectDB(m_project.GetDBAccessor());
  if (CutPlaneManager* cutPlanes = GetCutPlaneManager()) cutPlanes->InjectDB(m_project.GetDBAccessor());
  if (ROIManager* roi = GetROIManager()) {
    roi->SetOwnOctree(&m_octree);
    roi->InjectDB(m_project.GetDBAccessor());
  }
  if (MeasuringToolManager* measurements = GetMeasuringToolManager()) measurements->InjectDB(m_project.GetDBAccessor());
  if (LabelManager* labels = GetLabelManager()) labels->InjectDB(m_project.GetDBAccessor());
  if (PointTraceManager* traces = GetPointTraceManager()) traces->InjectDB(m_project.GetDBAccessor());
  if (OnionTrackingManager* onion = GetOnionTrackingManager()) onion->InjectDB(m_project.GetDBAccessor());
  if (MeshReviewPointManager* review = GetMeshReviewPointManager()) review->InjectDB(m_project.GetDBAccessor());
  // An attached project does not bind its database to the key frames.
  if (KeyFrameManager* keyFrames = GetKeyFrames(); keyFrames && !GetIsAttached()) {
    keyFrames->InjectDB(m_project.GetDBAccessor());
  }

  m_stackSize = GetStackSize();
  m_frameCount = m_project.GetFrameCount();
  // Half the stack to each side of the origin: a size of 4 x 2 x 1 gives the corners (-2, -1,
  // -0.5) and (2, 1, 0.5). The transformation's fit scale comes from the longest edge, here 1 / 4
  // = 0.25, so the box has to be set before the placement is reset.
  m_transformation->SetBoundingBox({m_stackSize * -0.5f, m_stackSize * 0.5f});
  if (MeasuringToolManager* measurements = GetMeasuringToolManager()) {
    measurements->PlaceScaleBar(m_transformation->GetBoundingBox().max);
  }
  if (share) {
    ResetPositionInRoom();
    SetIsTransformationDirty(true);
  }
  if (m_dvr) m_dvr->SetVoxelSize(m_project.GetVoxelSize());
  LoadMeshes();
  LoadCutPlanes(share);
  // A damaged record costs the playback rate and nothing more: the error is logged and the opening
  // goes on.
  try {
    SetFrameHzIndex(m_project.GetDBAccessor().GetExperimentInt(PlaybackHzKey(m_shaderPreset), m_frameHzIndex), false);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The playback rate of %s could not be read: %s", m_path.c_str(), error.what());
  }
  LoadSavedColorMatrix(true);

  // The project becomes live when its database names a directory that exists now. If the directory
  // has gone, it opens as an ordinary project with no builder.
  const std::string live = m_project.GetDBAccessor().GetValueOrDefault("liveDirectory", std::string());
  if (!live.empty() && QX::FileSystem::IsDirectory(live.c_str(), QX::Location::WorkingDir)) MakeLiveProject();

  Core* core = GetCore();
  if (share) ShareProjectSettings();
  if (share && core && core->GetMultiplayerClient()) {
    if (isAttached) {
      core->GetMultiplayerClient()->UpdateAttachedProjectTransform(m_transformation->GetTransform());
    } else {
      core->GetMultiplayerClient()->UpdateProjectTransform(m_transformation->GetTransform());
    }
  }
  m_citation = m_project.GetCitation();
  if (core && core->GetWorldState()) {
    // A change of mode also resets the placement to the default for the new mode; if the mode is
    // already right, the placement is left alone.
    m_transformation->SetMirrorMode(
        core->GetWorldState()->Read<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED) != 0);
  }
  InitMultivariateData();
  // The colours the volume opened with are the words to say.
  UpdateVCmdGrammarRule();
  // Set after all the bindings above, so a failed opening never reaches it.
  m_opened = true;
  EstimateTotalGrayValue();
  // Which tools can be used may have changed.
  if (MenuStateMachine* menus = core ? core->GetMenuStateMachine() : nullptr) menus->SetToolListDirty(true);
  return true;
}

// The look the project was left with (preset 0). Damaged settings are
// reported and leave the defaults of what they did not reach.
void VoxelProject::LoadShaderSettings() {
  if (!m_renderSchemes || m_renderSchemes->GetRenderCount() == 0) return;
  try {
    m_renderSchemes->LoadShaderSettings(m_project, 0);
    // With nothing saved for preset 0, the window is fitted to the data instead of staying at its
    // default.
    if (!RenderSchemes::HasShaderSettings(m_project, 0)) SetWindowFromDataRange();
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The render settings of %s could not be read: %s", m_path.c_str(), error.what());
  }
  // Runs after the try block, so it also happens when the settings were damaged, and it overrides
  // what they said: several channels turn the option on, a single channel turns it off. A render
  // that does not exist is skipped.
  const bool channels = m_project.GetChannelCount() > 1;
  for (int index : {0, 1, 3}) {
    if (RenderSchemes::Render* render = m_renderSchemes->GetRender(index)) {
      render->EnableOption("COLORRGB", channels, false);
    }
  }
}

// Uses the lowest and highest value found in block (0, 0) as the window, expressed as fractions of
// the data type's range: 8-bit values from 51 to 204 give 0.2 to 0.8. If the block is absent or
// unreadable, the window and thresholds keep their values.
void VoxelProject::SetWindowFromDataRange() {
  double scale = 0.0;
  switch (m_project.GetDataType()) {
    case ProjectIO::UINT8: scale = 255.0; break;
    case ProjectIO::UINT16: scale = 65535.0; break;
    case ProjectIO::UINT32: scale = 4294967295.0; break;
    default: return;  // floating-point values are their own texture values
  }
  if (!m_project.DoesBlockExist(0, 0)) return;
  Raster root = m_project.GetBlockSynchronous(0, 0, MemoryReservation(), true);
  if (!root.Valid()) return;
  double low = 0.0;
  double high = 0.0;
  // A block with one constant value would give a window of zero width. Written as a negated
  // comparison, the test also rejects limits that are not numbers.
  if (!ProjectIO::GetValueRange(root, m_project.GetDataType(), int(m_project.GetChannelCount()), false, low, high) ||
      !(high > low))
    return;
  const glm::vec2 window(float(low / scale), float(high / scale));
  for (int i = 0; i < m_renderSchemes->GetRenderCount(); ++i) {
    RenderSchemes::Render* render = m_renderSchemes->GetRender(i);
    if (auto* parameter = render->FindVect2Parameter("Window")) parameter->value = window;
    // The thresholds are raw values too: their defaults, fractions of the
    // type's range, become the same fractions of the data's.
    if (auto* threshold = render->FindVect2Parameter("Threshold")) {
      const glm::vec2 t = threshold->value;
      const auto within = [&](float f) { return window.x + f * (window.y - window.x); };
      // With a window of 0.2 to 0.8, a lower threshold of 0.25 becomes 0.2 + 0.25 * 0.6 = 0.35. An
      // upper threshold of 1 or more is kept as it is, where scaling would pull it down to the top
      // of the window and cut off brighter values that the sampled block did not contain.
      threshold->value = glm::vec2(within(t.x), t.y >= 1.0f ? t.y : within(t.y));
    }
  }
}

// Re-reads the trace, the molecules and the meshes; the other managers keep what they have.
// LoadMeshes builds a new mesh set, so whoever still holds the previous one is looking at old
// data.
void VoxelProject::ReinjectDB() {
  if (m_project.GetStatus() != ProjectIO::PS_VALID) return;
  LoadTrace();
  LoadMeshes();
}

void VoxelProject::LoadMeshes() {
  MeshManager* meshes = GetMeshManager();
  if (!meshes) return;
  m_meshSet = std::make_shared<MeshSet>(GetCore(), GetIsAttached());
  // Moves mesh coordinates that start at a corner of the stack into the centred frame of the
  // volume: a point at half the stack's size lands on the origin.
  m_meshSet->SetBaseTransform(glm::translate(glm::mat4(1.0f), GetStackSize() * -0.5f));
  meshes->InjectDB(m_project.GetDBAccessor());
  meshes->LoadMeshList(*m_meshSet);
  meshes->LoadMeshes(*m_meshSet);
}

// Requires a mesh set; Update tests for one before calling.
void VoxelProject::PassCutPlanesToMeshes() {
  const std::vector<glm::vec4> planes = m_octree.GetCutPlaneList();
  // The smallest of the octree's count, the length of the copied list and what a mesh set can
  // hold. This keeps the index below inside both, and planes beyond the limit do not cut meshes.
  const int count = std::min({m_octree.GetCutPlaneCount(), static_cast<int>(planes.size()), MeshSet::kMaxCutPlanes});
  for (int i = 0; i < count; ++i) m_meshSet->SetCutPlane(planes[static_cast<size_t>(i)], i);
  // Meshes are cut too when asked; a followed session decides for everyone.
  bool cut = ConfigManager::GetVariable<bool>("cutMesh");
  const StateSync::WorldState* world = GetCore() ? GetCore()->GetWorldState() : nullptr;
  if (world && world->HasFixedBlock() && IsFollowingSession()) {
    cut = world->Read<uint8_t>(StateSync::WorldState::CUT_MESHES) != 0;
  }
  // The planes are handed over either way, and a count of zero is what switches the cutting off.
  m_meshSet->SetPlaneCount(cut ? count : 0);
}

// The same two steps when the project opens and when its records are re-read.
void VoxelProject::LoadTrace() {
  SWCManager* trace = GetSWCManager();
  if (!trace) return;
  trace->SetTransform(m_project.GetSWCTransform());
  trace->InjectDB(m_project.GetDBAccessor());
  // Molecules are placed like the trace.
  if (PDBManager* molecules = GetPDBManager()) {
    molecules->SetTransform(m_project.GetSWCTransform());
    molecules->InjectDB(m_project.GetDBAccessor());
  }
}

glm::vec3 VoxelProject::GetStackSize() { return m_project.GetProjectDimensions(); }

void VoxelProject::MakeLiveProject() {
  // The builder's main-thread work can outlive the project: it checks first.
  OctreeDriver* octree = &m_octree;
  // The captured octree pointer is good only while m_alive exists. The token is tested but not
  // held during the call, so the callback has to run on the thread that destroys the project.
  std::weak_ptr<char> alive = m_alive;
  m_liveProjectBuilder = std::make_shared<LiveProjectBuilder>(m_project, [octree, alive] {
    if (alive.lock()) octree->ClearCache();
  });
}

// Returns factors proportional to 1 / voxel size, scaled so that their squares average 1. For
// voxels of 1 x 1 x 2 the inverse squares are 1, 1 and 0.25 with mean 0.75, giving about (1.155,
// 1.155, 0.577); multiplied by the voxel size, each axis comes to 1.155. Voxels that are already
// cubes give 1 on each axis.
glm::vec3 VoxelProject::IsotropicCorrection(const glm::vec3& v) {
  const glm::vec3 a = glm::vec3(1.0f) / (v * v);
  const float e = 1.0f / ((a.x + a.y + a.z) * 0.33333334f);
  const glm::vec3 k(std::sqrt(a.x * e), std::sqrt(a.y * e), std::sqrt(a.z * e));
  // A voxel size of zero or not a number (damaged metadata) stretches nothing.
  if (!std::isfinite(k.x) || !std::isfinite(k.y) || !std::isfinite(k.z)) return glm::vec3(1.0f);
  return k;
}

std::string VoxelProject::DroppedFramesLine(int dropped, int frames) {
  // Leaves before the division below when there are no frames yet.
  if (frames <= 0) return "";
  char line[128];
  std::snprintf(line, sizeof(line), "<c#ff7777ff>Live Project Frames Dropped:<b> %d%%</b></c>",
                static_cast<int>(static_cast<int64_t>(dropped) * 100 / frames));
  return line;
}

// Called from Update while a builder exists. A change in size is handled before a change in frame
// count, so the new frame is loaded into an octree that already fits the new stack.
void VoxelProject::UpdateLiveProject() {
  const glm::vec3 d = m_project.GetProjectDimensions();
  if (d != m_stackSize) {
    m_stackSize = d;
    m_transformation->SetBoundingBox({d * -0.5f, d * 0.5f});
    // The octree was set up for the previous size, so it is initialised again once the box is
    // right, and the placement is then refitted to that box.
    m_octree.Init(m_project, m_transformation.get(), m_renderSchemes.get(), m_dvr.get(), GetCore(), GetIsAttached());
    ResetPositionInRoom();
  }
  const int frames = m_project.GetFrameCount();
  if (frames != m_frameCount) {
    m_frameCount = frames;
    // Jumps to the newest frame, counted from zero: a count of 12 loads frame 11. If several
    // frames arrived since the last update, those in between are passed over.
    LoadFrame(frames - 1, true);
  }
  RoomManager* room = GetCore() ? GetCore()->GetRoom() : nullptr;
  if (!room) return;
  const std::string dropped = DroppedFramesLine(m_liveProjectBuilder->GetDroppedFramesCount(), m_frameCount);
  // The text contains a percent sign, so it goes through %s and is not used as the format itself.
  if (!dropped.empty()) room->PushTextline("%s", dropped.c_str());
  const float seconds = m_liveProjectBuilder->GetLastFrameSeconds();
  if (seconds != -1.0f) room->PushTextline("<c#ff7777ff>Latency for Last Frame:<b> %.2f seconds</b></c>", seconds);
}

// Hands over a result at the moment it becomes ready, by comparing this update's state with the
// one remembered from the last, so the tablet is not refilled on each frame.
void VoxelProject::HandResultsToTablet() {
  Tablet* tablet = GetCore() ? GetCore()->GetTablet() : nullptr;
  // While masks wait for their statistics the driver's histograms are theirs.
  const bool histogram =
      m_octree.GetIsHistogramReady() && m_octree.GetHistogramMode() == 0 && m_maskStatisticsStack.empty();
  if (tablet && histogram && !m_tabletHasHistogram) {
    // Column c of the colour matrix is channel c's colour.
    glm::mat4 colours(0.0f);
    std::array<glm::vec4, 4> channelColours{};
    // The matrix has four columns and the averages four components, so channels past the fourth
    // are left out.
    const int channels = std::min(GetChannelCount(), 4);
    for (int c = 0; c < channels; ++c) channelColours[c] = colours[c] = glm::vec4(GetColorForChannel(c), 1.0f);
    const glm::vec4 means = m_octree.GetAverageIntensities();
    // Channels the volume lacks show no average.
    std::array<float, 4> averages{-1.0f, -1.0f, -1.0f, -1.0f};
    for (int c = 0; c < channels; ++c) averages[c] = means[c];
    tablet->SetHistogram(m_octree.GetHistogram(), colours);
    tablet->SetAverageIntensities(averages, channelColours);
    tablet->SetPorosity(m_octree.GetPorosity());
  }
  // Stored on each call: when the result stops being ready this falls back to false, which arms
  // the hand-over for the next one.
  m_tabletHasHistogram = histogram;
  const bool coloc = m_octree.GetIsColocReady();
  if (tablet && coloc && !m_tabletHasColoc) tablet->SetColocResult(m_octree.GetColocCoeff());
  m_tabletHasColoc = coloc;
}

// The order within a frame matters. Shared settings are taken in before the octree updates, so it
// works with them at once; loading state, tablet and playback follow because they look at what the
// octree has just found. The meshes come late, since they take the cut planes and an eye position
// that depends on the axis correction set at the top.
void VoxelProject::Update(float dt) {
  BaseProject::Update(dt);
  UpdateMultivariateData();
  if (!m_transformation || m_project.GetStatus() != ProjectIO::PS_VALID) return;

  // Read and written on each update, so switching the setting takes effect right away, and
  // switching it off restores a factor of 1.
  m_transformation->SetAxisCorrection(ConfigManager::GetVariable<bool>("forceIsotropicity")
                                          ? IsotropicCorrection(m_project.GetVoxelSize())
                                          : glm::vec3(1.0f));
  if (m_liveProjectBuilder) UpdateLiveProject();

  // A captured narration advances one video frame per update.
  const KeyFrameManager* keyFrames = GetKeyFrames();
  const bool capturing = keyFrames && keyFrames->GetIsCapturing();
  const int captureRate = ConfigManager::GetVariable<int>("captureFrameRate");
  // At a capture rate of 30 the clock moves 1/30 second per update however long the frame took to
  // render, which keeps playback in step with the video. A rate of zero or less falls back to real
  // time instead of dividing by it.
  if (capturing && IsNarrationPlaying() && captureRate > 0) {
    m_playbackClock += 1.0f / static_cast<float>(captureRate);
  } else {
    m_playbackClock += dt;
  }
  m_octree.SetUseFakeHeadPosition(capturing);
  const ScreenSaver* saver = GetCore() ? GetCore()->GetScreenSaver() : nullptr;
  m_octree.SetUseHeadClipping(!capturing && !(saver && saver->GetIsScreenSaverOn()));
  const StateSync::WorldState* world = GetCore() ? GetCore()->GetWorldState() : nullptr;
  if (world && world->IsDirty()) ReceiveSharedProjectSettings();

  m_octree.Update();
  // Checked straight after the octree's update; before it, the count of missing blocks would be
  // that of the previous frame.
  if (m_octree.GetCountOfMissingBlock() == 0 && m_frameLoadState == kFrameLoading) m_frameLoadState = kFrameComplete;
  HandResultsToTablet();
  UpdatePlayback();
  UpdateAutoCountingProgress();

  // Milliseconds to seconds: 1500 becomes 1.5.
  if (m_dvr) m_dvr->SetTime(static_cast<float>(GetFadeTimeMs()) * 0.001f);
  if (HeadSlabManager* slab = GetSlabManager()) slab->Update(GetCore()->GetVRWorldTransform(), this);
  // Planes need the render's cut-plane option.
  RenderSchemes::Render* render = m_renderSchemes ? m_renderSchemes->GetCurrentRender() : nullptr;
  // Acts once per activation: the next update finds the option on, so the variant is not sent
  // again on each frame. Nothing in this method turns the option off when the planes are gone.
  if (render && !render->IsOptionEnabled("CUT_PLANE") && m_octree.GetCutPlaneCount() >= 1) {
    render->EnableOption("CUT_PLANE", true, false);
    if (MultiplayerClient* client = GetClient()) {
      GetIsAttached() ? client->UpdateAttachedShaderVariant(render->GetActiveVariant())
                      : client->UpdateShaderVariant(render->GetActiveVariant());
    }
  }
  if (m_liveProjectBuilder) m_liveProjectBuilder->Update();

  if (m_meshSet && GetGrFront()) {
    PassCutPlanesToMeshes();
    QX::Camera* camera = GetCore() ? GetCore()->GetCamera() : nullptr;
    // The last column of the inverse view matrix is the camera's world position, taken here into
    // the project's local frame. Without a camera the origin stands in.
    const glm::vec3 eye =
        camera ? m_transformation->WorldToLocal(glm::vec3(camera->GetInverseViewMatrix()[3])) : glm::vec3(0.0f);
    m_meshSet->Update(*GetGrFront(), eye, dt);
  }
  if (m_crosshair) m_crosshair->Update();
  FollowSharedPlayback();
}

// The camera may be null: the slices and the grabber, which take it by reference, are then
// skipped, while the other calls are passed the pointer as it is. OnDrawFinish has to stay behind
// the octree's Draw.
void VoxelProject::OnNonUIRender(int view, bool flag, QX::Camera* camera) {
  if (!m_transformation || m_project.GetStatus() != ProjectIO::PS_VALID) return;
  // The slices committed this frame (the octree's orthogonal patches, tool
  // slices), in world coordinates, coloured like the current render.
  if (m_dataSliceRenderer && camera) {
    DataSliceRenderer::ProjectView look;
    look.renderSchemes = m_renderSchemes.get();
    look.colorMatrix = m_octree.GetColorMatrix();
    m_dataSliceRenderer->Render(*camera, &look);
  }
  if (GeometryRenderer* front = GetGrFront()) front->Draw(camera, m_transformation->GetCorrectedTransform());
  if (DVIDGrabber* grabber = GetDVIDGrabber(); grabber && camera) grabber->Draw(*camera, this);
  if (m_meshSet) m_meshSet->Draw(camera);
  RunMaskStatisticsPass();
  m_octree.Draw(view, flag, camera);
  m_octree.OnDrawFinish();
}

void VoxelProject::UpdateAutoCountingProgress() {
  RoomManager* room = GetCore() ? GetCore()->GetRoom() : nullptr;
  if (!room) return;
  if (!m_autoCounter) {
    // The counter can be dropped before it reaches the end, so its bar is closed here too.
    CloseAutoCountingProgress();
    return;
  }
  const float progress = m_autoCounter->GetProgress();
  // A finished counter stays at 1, and without this test it would open a new bar after its own had
  // been closed.
  if (!room->HasProgressBar() && progress != 1.0f) {
    room->OpenProgressBar("Auto Counting");
    // Asks the room whether a bar is really there, so that the closing code does not claim one
    // that never opened.
    m_autoCountBarOpen = room->HasProgressBar();
  }
  room->UpdateProgressBar(progress);
  if (progress >= 1.0f) CloseAutoCountingProgress();
}

// Only the bar the counter opened: a finished counter stays until it is
// reset, and must not close the bars of later work every frame.
void VoxelProject::CloseAutoCountingProgress() {
  if (!m_autoCountBarOpen) return;
  // Cleared before the room is looked up, so the claim ends even when there is no room to close
  // the bar in.
  m_autoCountBarOpen = false;
  RoomManager* room = GetCore() ? GetCore()->GetRoom() : nullptr;
  if (room && room->HasProgressBar()) room->CloseProgressBar();
}

// True means there is certainly nothing to show: a set exists, it is empty, and no load or task is
// outstanding. Before LoadMeshes has made a set the answer is false, because it is not known yet.
bool VoxelProject::HasNoMeshes() const {
  if (!m_meshSet) return false;
  MeshManager* meshes = GetMeshManager();
  return m_meshSet->IsLoadQueueEmpty() && m_meshSet->GetMeshes().empty() && !(meshes && meshes->HasPendingTasks());
}
