// VoxelProject: the project of an opened volume. It owns the volume's
// project store, its placement (made by Init), the octree driver that
// streams its blocks, the render schemes, the dense voxel renderer and, for
// an acquisition still running, the live project builder.
//
// Lifetime: construct (nothing registered), Init (placement and renderers;
// GL context current), hand to Core, OpenProjectFile once, LoadFirstFrame,
// then Update and OnNonUIRender every frame. Core deletes it.
//
// Voice: saying a channel's colour name ("green") shows or hides every
// channel of that colour; the recogniser's words follow the channels'
// colours.
//
// Threads: the frame thread (the one owning the GL context).
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "foundation/multivariatedata/visualization.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "projectfileio/projectio.h"
#include "projects/baseproject.h"

class Crosshair;
class DenseVoxelRenderer;
class IAutoCounter;
class KeyFrameManager;
class MultiplayerClient;
class LiveProjectBuilder;
class DataSliceRenderer;
class MeshSet;
class PDBManager;
class RenderSchemes;
class UserCoordinateFrameTransformation;
namespace VoiceCmd {
class GrammarGroup;
}

class VoxelProject : public BaseProject {
 public:
  // Frame-load states: before the first frame, a frame loading, complete.
  enum FrameLoadState : int { kNoFrame = 0, kFrameLoading = 1, kFrameComplete = 2 };
  // The ten channel colours.
  enum Colors : int {
    kRed = 0,
    kOrange = 1,
    kYellow = 2,
    kGreen = 3,
    kLightBlue = 4,
    kBlue = 5,
    kViolet = 6,
    kWhite = 7,
    kGrey = 8,
    kBlack = 9,
  };
  static constexpr int kColorCount = 10;
  static constexpr int kMaxChannels = 4;
  // State of the channel-control panel, kept for the front end.
  enum class ChannelControlState : int { kDefault = 0 };
  // Playback rates in frames per second; indices wrap into the table.
  static constexpr std::array<float, 9> kFrameRates = {0.5f, 1.0f, 3.0f, 5.0f, 10.0f, 15.0f, 20.0f, 30.0f, 60.0f};
  static constexpr int kDefaultFrameHzIndex = 5;
  // Presets the menus offer (shown as 1 to 3).
  static constexpr int kShaderPresets = 3;

  explicit VoxelProject(Core* core, bool isAttached = false);
  ~VoxelProject() override;

  Type GetType() override { return kVoxelProject; }
  void Update(float dt) override;
  void OnNonUIRender(int view, bool flag, QX::Camera* camera) override;
  std::string GetProjectUnit() const override { return m_voxelUnit; }

  // The placement and the renderers; once, right after construction.
  virtual void Init();
  // Foveated rendering on or off (the M key).
  void OnFoveatedToggle();
  // Opens the store behind path and binds everything to it. A path that is
  // missing or holds no readable project is reported (logged) and leaves the
  // project without a store: false.
  virtual bool OpenProjectFile(const char* path, bool isAttached, bool share = true);
  // Loads the managers' records again, after the metadata behind the project
  // changed (another experiment, for instance).
  void ReinjectDB() override;

  // ---- Frames and playback ----
  int GetFrameCount() const;
  int GetCurrentFrameId() const { return m_currentFrame; }
  float GetCurrentFrameTime() const { return 0.0f; }
  int GetAltFrameId() const { return m_altFrameId; }
  void SetAltFrameId(int id) { m_altFrameId = id; }
  // Frames outside the project and the current frame are ignored. During
  // playback no frame is shared: peers play from the shared play state.
  void LoadFrame(int frame, bool share);
  // Frame 0, shared, when the project has a frame.
  void LoadFirstFrame();
  void LoadNextFrame() { SwitchFrame(true); }
  void LoadPreviousFrame() { SwitchFrame(false); }
  void SwitchFrame(bool forward);
  void SetPlayState(bool play, bool share);
  bool IsPlaying() const { return m_playing; }
  bool GetPlayState() const { return m_playing; }
  void ToggleLoop() { m_looping = !m_looping; }
  bool IsLooping() const { return m_looping; }
  int GetFrameHzIndex() const { return m_frameHzIndex; }
  float GetFrameHzValue() const { return kFrameRates[static_cast<size_t>(m_frameHzIndex)]; }
  int GetFrameHzIndexEnd() const { return static_cast<int>(kFrameRates.size()); }
  // Any index is taken modulo the table size, negative ones too.
  void SetFrameHzIndex(int index, bool share);
  // Back to the default rate, always shared; the key-frame time stays.
  void ResetFrameHz();
  // Puts the key-frame timeline at the movie's time.
  void UpdateKeyFrameTime();
  // Playback reached a step while the shown frame still missed blocks.
  bool IsMovieStalling() const { return m_movieStalling; }
  bool AreMovieControlsDirty() const { return m_movieControlsDirty; }
  void SetAreMovieControlsDirty(bool dirty) { m_movieControlsDirty = dirty; }
  float GetStartTime() const { return m_startTime; }
  float GetEndTime() const { return m_endTime; }
  // The two frame textures on texture units 0 and 1, and off them again; an
  // empty slot binds nothing. Host operations: no step of the
  // frame calls them, and nothing fills the frame textures, which stay empty.
  void BindFrame();
  void UnBindFrame();

  // ---- Channel colours ----
  int GetChannelCount() const;
  // Channels outside 0..3 give black and change nothing.
  glm::vec3 GetColorForChannel(int channel) const;
  // Pushes the colour to the renderer; neither stored nor shared.
  void SetColorForChannel(int channel, const glm::vec3& colour);
  Colors GetColorIdForChannel(int channel) const;
  // Stores, shows and shares the choice; nothing while a narration plays back.
  void SetColorIdForChannel(int channel, Colors id);
  // "" for an id outside the table.
  static std::string GetColorNameStr(Colors id);
  // Exact names only; anything else is black.
  static Colors GetColorTypeFromStr(const std::string& name);
  // The colour an id stands for (black outside the table).
  static glm::vec3 GetColorOfId(int id);
  void ToggleColorChannelSwitch(unsigned channel);
  bool GetColorChannelSwitch(int channel) const;
  void SetColorBlindMode();
  // The stored colour ids of the current preset; with migrate, first moves
  // the colour lists of the oldest key names to today's.
  void LoadSavedColorMatrix(bool migrate);
  ChannelControlState GetChannelControlState() const { return m_channelControlState; }
  void SetChannelControlState(ChannelControlState state) { m_channelControlState = state; }

  // ---- Shader presets and shared settings ----
  int GetShaderPreset() const { return m_shaderPreset; }
  bool HasShaderPreset(int preset) const;
  void SetShaderPreset(int preset);
  // Stores the look in the current preset: the render schemes' state, the
  // channel colours and the playback rate. False (logged) when no project
  // is open or the project database refuses a write; it stops there. A
  // project whose library entry has no picture yet gets one from the next
  // frame (unless another capture runs).
  bool SaveShaderSettings();
  void ShareProjectSettings() override;
  void ShareShaderSettings() const;
  // Applies what the other users changed (the world state's last values).
  void ReceiveSharedProjectSettings();
  void SetIsAdjustingUniforms(bool adjusting) { m_isAdjustingUniforms = adjusting; }
  // The metadata keys of a preset's playback rate and colour ids.
  static std::string PlaybackHzKey(int preset);
  static std::string ColorSwitchKey(int preset);
  // Shared uniform documents above this size are not parsed.
  static constexpr size_t kMaxSharedUniformBytes = 1 << 20;
  // Shared transfer-function lists above this many points are ignored.
  static constexpr size_t kMaxSharedControlPoints = 4096;

  // ---- Cut planes and slab ----
  void SetCutPlaneObject(const glm::vec4& plane, bool share = false) override;
  void SetSlab(const glm::vec4& first, const glm::vec4& second, bool share = false) override;
  void ResetCutPlaneObject() override;
  void NextCutplaneObject() override;
  void PreviousCutplaneObject() override;
  std::vector<glm::vec4> GetPlaneList() const { return m_octree.GetCutPlaneList(); }
  int GetPlaneCount() const { return m_octree.GetCutPlaneCount(); }
  // The cut planes, and the cut-plane manager's colours, in the project
  // metadata. False (logged) when no project is open or the project
  // database refuses the write.
  bool SaveCutPlanes();
  bool SaveCutPlanesColorList();
  bool HasOnScreenCutPlaneConfig() const { return m_hasOnScreenCutPlaneConfig; }
  void SetHasOnScreenCutPlaneConfig(bool shown) { m_hasOnScreenCutPlaneConfig = shown; }
  // Before the first frame and while a frame loads.
  bool IsBusy() const { return m_frameLoadState != kFrameComplete; }
  int GetFrameLoadState() const { return m_frameLoadState; }

  ProjectIO::Project& GetProject() { return m_project; }
  ProjectIO::Project GetProjectFile() const { return m_project; }
  std::filesystem::path GetPathToProjectFile() const { return m_path; }
  std::string GetCitation() const { return m_citation; }
  OctreeDriver* GetOctree() { return &m_octree; }
  // Made anew each time the project opens or re-reads its database.
  std::shared_ptr<MeshSet> GetMeshSetPtr() const { return m_meshSet; }
  // No mesh shown, loading or being made: the mesh tools have nothing to
  // work on. False without a mesh set.
  bool HasNoMeshes() const;
  RenderSchemes* GetRenderSchemes() const { return m_renderSchemes.get(); }
  std::weak_ptr<DenseVoxelRenderer> GetDVR() const { return m_dvr; }
  // The slice planes shown in the scene (the octree's orthogonal patches).
  DataSliceRenderer* GetDataSliceRenderer();
  // The molecules shown with the project (made on first use).
  std::shared_ptr<LiveProjectBuilder> GetLiveProjectBuilder() const { return m_liveProjectBuilder; }
  void MakeLiveProject();
  glm::vec3 GetStackSize();
  // The marker a host places in the volume; made by Init.
  std::shared_ptr<Crosshair> GetCrosshair() const { return m_crosshair; }

  // Ask the octree driver for a histogram pass (mode 0) or a colocalisation
  // pass (more than one channel) while the tablet shows them.
  void CreateHistogram();
  void CalculateColoc();

  // Counts the blobs of channel "autoCountChn" in the region of interest
  // into temporary counting points (in the background: on the task pool and
  // in later frames, with the room's progress bar "Auto Counting" open
  // meanwhile). Refused while a counter exists.
  void TiledConvolution(bool background = true);
  // Drops the counter; its queued work then does nothing.
  void ResetAutoCounter() { m_autoCounter.reset(); }
  std::shared_ptr<IAutoCounter> GetAutoCounter() const { return m_autoCounter; }

  // ---- Meshes, masks and analysis ----
  // Surface meshes of the painted masks; nothing before the project opened
  // or while earlier mesh tasks run.
  void CreateMesh();
  // Surface mesh of the intensity range the current render shows; the first
  // call asks the octree driver for the intensity list.
  void CreateMeshByIntensity();
  void CreateMeshCallBack();
  void SetMaskID(uint16_t id, bool countVolume);
  void AllowMaskDilation(bool allow);
  void DilateMasks(bool grow);
  void UpdateHistogram();
  void AutoThreshold();
  void AutoWindow();
  void CastRays();
  bool AreClimbersDone() const;
  bool GetIsFoveatedEnabled() const;
  void SetFoveated(bool on);
  void ResetDataSliceRenderer();
  // Stores each channel's estimated total intensity ("estimatedGrayLevelCh1"
  // to 4) unless stored already. Runs on the task pool: the wait for the
  // coarsest block ends after Project::GetBlockHashWaitMs.
  void EstimateTotalGrayValue();
  // True once no estimate runs (false when it still ran after ms).
  bool WaitForTotalGrayValue(int64_t ms) const;
  // What a coarsest block stands for per channel: each channel's sum times
  // 8^height (saturating). Integer data sum exactly, float data in double
  // (negative totals give 0, NaN voxels add nothing). Nothing for data that
  // cannot be summed, logged once.
  static std::optional<std::array<uint64_t, kMaxChannels>> TotalGrayValues(const Raster& block, int height);

  // ---- Multivariate data and scatterplots ----
  using MVDMap = std::map<MVD::DataSource, std::shared_ptr<MVD::Visualization>>;
  MVDMap& GetMultivariateDataMap() { return m_multivariateData; }
  MVD::DataSource GetCurrentMultivariateDataSource() const;
  void CreateStackForMaskMVD();
  // One mask's statistics from its histogram (256 bins, a vec4 of channel
  // values per bin) become its row of the mask-statistics table.
  void UpdateMaskMVD(uint16_t maskID, const std::vector<glm::vec4>& histogram);
  // The masks still to be measured, one per drawn frame (the last first).
  const std::vector<uint16_t>& GetMaskStatisticsStack() const { return m_maskStatisticsStack; }
  void SaveAnnotationMVDAxisIndex();
  bool MaskScatterplotCustomizeColorsPointColors(const std::string& scheme, std::vector<MVD::VisualizationPoint>& points);
  bool AnnotatedMaskScatterplotCustomizeColorsPointColors(const std::string& scheme,
                                                         std::vector<MVD::VisualizationPoint>& points);
  void MaskScatterplotPointHovered(const MVD::VisualizationPoint& point);
  void AnnotatedMaskScatterplotPointHovered(const MVD::VisualizationPoint& point);
  void MaskScatterplotPointSelected(const MVD::VisualizationPoint& point);
  void AnnotatedMaskScatterplotPointSelected(const MVD::VisualizationPoint& point);
  int MaskScatterplotPointSelectedOrHovered(const MVD::VisualizationPoint& point);
  int AnnotatedMaskScatterplotPointSelectedOrHovered(const MVD::VisualizationPoint& point);
  // The mask-statistics column names of a project with that many channels.
  static std::vector<std::string> MaskStatisticsColumnNames(int channels);

  bool GetIsCurrent() const { return m_isCurrent; }
  void SetIsCurrent(bool current) { m_isCurrent = current; }
  bool GetIsBound() const { return m_isBound; }
  void SetIsBound(bool bound) { m_isBound = bound; }

  // The axis correction for a voxel size with "forceIsotropicity" on: each
  // axis stretched by the inverse of its voxel size, the mean of the squared
  // factors 1.
  static glm::vec3 IsotropicCorrection(const glm::vec3& voxelSize);
  // The status line of a live project's dropped frames (empty without frames).
  static std::string DroppedFramesLine(int dropped, int frames);

 protected:
  VoxelProject* ToVoxelProject() override { return this; }

 private:
  // A spoken colour name (command 2) shows or hides the channels of that colour.
  void EventReceiver_OnEvent(const VoiceCmd::VoiceCommandEvent& event) override;
  // The colour names of the four channels become the words of the viewer's
  // voice state and the pattern of command 2.
  void UpdateVCmdGrammarRule() const;
  // The counter's progress in the room's progress bar.
  void UpdateAutoCountingProgress();
  void CloseAutoCountingProgress();
  // Before the volume is drawn: one pending mask measured per frame, then
  // the mask being edited measured again.
  void RunMaskStatisticsPass();
  // A 135 x 135 capture of the next frame becomes the library entry's thumbnail.
  void SetAutoThumbnail();
  void LoadShaderSettings();
  // A project never shown before gets the window of its data's range (the
  // coarsest block's), not the whole range of its voxel type, and its
  // thresholds moved into that range: 16-bit data that uses only the low
  // values would otherwise be black.
  void SetWindowFromDataRange();
  void LoadTrace();
  // A new mesh set, filled from the stored meshes.
  void LoadMeshes();
  // The octree's cut planes, in the mesh set's space.
  void PassCutPlanesToMeshes();
  void UpdateLiveProject();
  // Gives the tablet the histogram and colocalisation results once each.
  void HandResultsToTablet();
  // The playback step of the frame update.
  void UpdatePlayback();
  // Follows the shared play state, rate and frame.
  void FollowSharedPlayback();
  // The colour matrix with hidden channels zeroed, to the renderer.
  void PushColorMatrix();
  void InitChannelColors();
  void LoadCutPlanes(bool share);
  MultiplayerClient* GetClient() const;
  // The M and F5 keys on the Core's input manager; the destructor removes them.
  void RegisterInputBindings();
  // Makes this project the one the user works on, or hands over to the other
  // one (the F5 key).
  void ToggleIsCurrent();
  KeyFrameManager* GetKeyFrames() const;
  // A narration is being played back.
  bool IsNarrationPlaying() const;
  // The session or a narration drives the shared state.
  bool IsFollowingSession() const;
  glm::ivec4 GetColorIds() const;
  // The views of the project's data sources, set up when it opens: one per
  // data source: the imported data set (as itself and as
  // annotated masks) when the project has one, and the mask statistics.
  void InitMultivariateData();
  // Every view forgets its points' handles and its box leaves the scene.
  void ReleaseMultivariateData();
  // The view of the session's current source follows the session.
  void UpdateMultivariateData();
  // The project's histogram shows an empty mask.
  void ShowEmptyHistogram();
  // Selects a mask everywhere and asks for what the tablet shows of it.
  void SelectMask(uint16_t id);
  // The mask a point of the mask table or the annotated table names.
  int MaskOfPoint(const MVD::VisualizationPoint& point, bool annotated);
  bool IsMaskPresent(int id) const;
  std::string GetFirstDataSetColumnName() const;
  // Waits for the running estimate and keeps later ones from starting.
  void StopTotalGrayValue();
  struct GrayValueJob;
  // The worker's part of the estimate; gives up once the job is cancelled.
  static void StoreTotalGrayValues(ProjectIO::Project project, const GrayValueJob& job);

  std::filesystem::path m_path;
  std::unique_ptr<RenderSchemes> m_renderSchemes;
  std::string m_voxelUnit;
  std::array<std::shared_ptr<VoxelBlockTexture>, 2> m_frameTextures;
  std::shared_ptr<DenseVoxelRenderer> m_dvr;
  std::unique_ptr<DataSliceRenderer> m_dataSliceRenderer;
  std::shared_ptr<MeshSet> m_meshSet;
  std::shared_ptr<LiveProjectBuilder> m_liveProjectBuilder;
  std::shared_ptr<Crosshair> m_crosshair;
  int m_currentFrame = -1;
  std::string m_citation;
  float m_playbackClock = 0.0f;
  int m_frameLoadState = kNoFrame;
  // The driver's results already handed to the tablet (each once per result).
  bool m_tabletHasHistogram = false;
  bool m_tabletHasColoc = false;
  ProjectIO::Project m_project;
  OctreeDriver m_octree;
  bool m_isCurrent = true;
  bool m_isBound = true;
  glm::vec3 m_stackSize{0.0f};
  int m_frameCount = 0;
  int m_altFrameId = 0;
  int m_lastFrameSeen = -1;
  float m_framePosition = 0.0f;
  bool m_playing = false;
  bool m_looping = true;
  bool m_playingForward = true;
  int m_frameHzIndex = kDefaultFrameHzIndex;
  bool m_movieStalling = false;
  bool m_movieControlsDirty = false;
  float m_startTime = 0.0f;
  float m_endTime = 0.0f;
  glm::mat4 m_colorMatrix{1.0f};
  std::array<Colors, kMaxChannels> m_colorIds{kRed, kGreen, kBlue, kViolet};
  std::array<bool, kMaxChannels> m_channelSwitches{false, false, false, false};
  ChannelControlState m_channelControlState = ChannelControlState::kDefault;
  int m_shaderPreset = 0;
  bool m_isAdjustingUniforms = false;
  bool m_isSlab = false;
  bool m_hasOnScreenCutPlaneConfig = false;
  std::unique_ptr<UserCoordinateFrameTransformation> m_transformation;
  // Expires with the project, for work queued elsewhere that calls back.
  std::shared_ptr<char> m_alive = std::make_shared<char>();
  MVDMap m_multivariateData;
  std::vector<uint16_t> m_maskStatisticsStack;
  bool m_maskStatisticsPassPending = false;
  std::shared_ptr<VoiceCmd::GrammarGroup> m_voiceGrammar;
  // The room's progress bar was opened for the counter and is still open.
  bool m_autoCountBarOpen = false;
  bool m_opened = false;
  std::shared_ptr<GrayValueJob> m_grayValueJob;
  // Last, so it goes before the octree driver it reads.
  std::shared_ptr<IAutoCounter> m_autoCounter;
};
