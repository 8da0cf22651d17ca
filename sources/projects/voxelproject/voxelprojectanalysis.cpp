// Requests of the menus and tools for work on the volume: meshes, masks,
// histograms, colocalisation, counting, and the stored total intensities.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/autocount/autocounter.h"
#include "foundation/voxels/renderschemes/dataslicerenderer.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "menustates/menustatemachine.h"
#include "menustates/transferfunctionmenustate.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/tablet.h"
#include "vrscene/vrselector.h"

namespace {

constexpr const char* kWaitingLine = "[[[[[[[[[[[[[[Waiting on previous tasks.]]]]]]]]]]]]]]";
// Compared with Tablet::GetPage, so that CreateHistogram and CalculateColoc ask for a pass only
// while its page is showing.
constexpr int kHistogramPage = 0;
constexpr int kColocPage = 1;

// Native thresholds go through here before they reach the mask program or the dilation, which then
// get both bounds within 0 to 1.
glm::vec2 Clamped(glm::vec2 v) { return glm::clamp(v, glm::vec2(0.0f), glm::vec2(1.0f)); }

// A render without the parameter counts as neutral.
template <typename T>
auto ParameterValue(T* parameter, float fallback) -> decltype(parameter->GetValue()) {
  // The fallback is converted to the parameter's own value type, so 1.0f for a vec4 parameter
  // gives four ones and the caller can still index a channel.
  return parameter ? parameter->GetValue() : decltype(parameter->GetValue())(fallback);
}

// Low above high closes the range at the high bound.
glm::vec2 Narrowed(glm::vec2 range, float low, float high) {
  // The result is the overlap of both ranges: (0.1, 0.9) with 0.3 and 0.7 gives (0.3, 0.7). With
  // 0.5 and 0.4 it gives (0.4, 0.4), so x never ends above y.
  range.x = std::max(low, range.x);
  range.y = std::min(high, range.y);
  if (range.y <= range.x) range.x = range.y;
  return range;
}

// Adds every value of the block to its channel's sum. Values lie interleaved along a scan line, so
// the index modulo the channel count names the channel: with three channels, value 7 belongs to
// channel 1. The memcpy reads a T without requiring the row's bytes to be aligned for it.
template <typename T>
void SumRows(const Raster& block, int channels, std::array<uint64_t, 4>& sums) {
  const glm::ivec3 size = block.GetSize();
  const size_t values = static_cast<size_t>(size.x) * static_cast<size_t>(channels);
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      const unsigned char* bytes = block.GetScanLinePtr(y, z);
      // One channel needs no modulo per value; a local sum per row gives the same total.
      if (channels == 1) {
        uint64_t sum = 0;
        for (size_t i = 0; i < values; ++i) {
          T v;
          std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
          sum += v;
        }
        sums[0] += sum;
        continue;
      }
      for (size_t i = 0; i < values; ++i) {
        T v;
        std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
        sums[i % static_cast<size_t>(channels)] += v;
      }
    }
  }
}

void SumFloatRows(const Raster& block, int channels, std::array<double, 4>& sums) {
  const glm::ivec3 size = block.GetSize();
  const size_t values = static_cast<size_t>(size.x) * static_cast<size_t>(channels);
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      const unsigned char* bytes = block.GetScanLinePtr(y, z);
      for (size_t i = 0; i < values; ++i) {
        float v;
        std::memcpy(&v, bytes + i * sizeof(float), sizeof(float));
        // A single NaN would turn the whole channel's sum into NaN, and TotalGrayValues would then
        // report 0 for it.
        if (!std::isnan(v)) sums[i % static_cast<size_t>(channels)] += v;
      }
    }
  }
}

// The colour map's uniforms of the mask program, from the render's sliders
// of channel c.
void SetColorMapUniforms(QX::Shader& program, RenderSchemes::Render& render, int c, int channels) {
  namespace U = QX::OptionalUniform;
  float contrast = ParameterValue(render.FindFloatParameter("Contrast"), 1.0f);
  // The schemes name the intensity sliders "Brightness".
  float intensity = ParameterValue(render.FindFloatParameter("Brightness"), 1.0f);
  glm::vec2 threshold = ParameterValue(render.FindVect2Parameter("Threshold"), 0.0f);
  glm::vec2 window = ParameterValue(render.FindVect2Parameter("Window"), 0.0f);
  // With several channels the render has an overall slider and one per channel. Contrast and
  // intensity multiply, so an overall 2.0 and a channel value of 0.5 give 1.0, while threshold and
  // window are narrowed to the channel's range.
  if (channels > 1) {
    contrast *= ParameterValue(render.FindVect4Parameter("Contrast"), 1.0f)[c];
    // The vec3 "Brightness" covers channels 0 to 2 only; the fourth has a float parameter of its
    // own, and indexing the vec3 with 3 would read past its end. The lookup name contains two
    // spaces.
    intensity *= c == 3 ? ParameterValue(render.FindFloatParameter("Brightness  Ch. 4"), 1.0f)
                        : ParameterValue(render.FindVect3Parameter("Brightness"), 1.0f)[c];
    threshold = Narrowed(threshold, ParameterValue(render.FindVect4Parameter("RGBA Threshold Low"), 0.0f)[c],
                         ParameterValue(render.FindVect4Parameter("RGBA Threshold High"), 1.0f)[c]);
    window = Narrowed(window, ParameterValue(render.FindVect4Parameter("RGBA Window Low"), 0.0f)[c],
                      ParameterValue(render.FindVect4Parameter("RGBA Window High"), 1.0f)[c]);
  }
  U::SetFloat(program, "u_contrast", contrast);
  U::SetFloat(program, "u_intensity", intensity);
  U::SetVec2(program, "u_threshold", threshold);
  U::SetVec2(program, "u_window", window);
}

uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  // The builtin returns true when the product does not fit into 64 bits; the result is then the
  // largest value instead of a wrapped, far too small one.
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

}  // namespace

void VoxelProject::CreateHistogram() {
  // Only a histogram someone looks at is made: the tablet's page or the
  // transfer-function editor's.
  const Tablet* tablet = GetCore() ? GetCore()->GetTablet() : nullptr;
  const MenuStateMachine* menus = GetCore() ? GetCore()->GetMenuStateMachine() : nullptr;
  if ((tablet && tablet->GetIsShown() && tablet->GetPage() == kHistogramPage) ||
      (menus && menus->IsTopState(TransferFunctionMenuState::kId))) {
    // The second argument tells the driver what the pass is for: 0 here, 1 in AutoWindow, 2 in
    // AutoThreshold and 3 for the intensity list of CreateMeshByIntensity.
    m_octree.SetCreateHistogram(true, 0, false);
  }
}

void VoxelProject::UpdateHistogram() { CreateHistogram(); }

void VoxelProject::CalculateColoc() {
  const Tablet* tablet = GetCore() ? GetCore()->GetTablet() : nullptr;
  if (!tablet || !tablet->GetIsShown() || tablet->GetPage() != kColocPage) return;
  if (m_project.GetStatus() == ProjectIO::PS_VALID && m_project.GetChannelCount() > 1) m_octree.SetCalculateColoc(true);
}

// Unlike CreateHistogram, this and AutoWindow ask for the pass whatever page or menu is showing.
void VoxelProject::AutoThreshold() { m_octree.SetCreateHistogram(true, 2, false); }

void VoxelProject::AutoWindow() {
  m_octree.SetCreateHistogram(true, 1, false);
  m_octree.SetAutoWindowSaturatedPercentage(glm::vec2(0.3f, 0.0f));
}

void VoxelProject::CastRays() { m_octree.SetGetIntenVsDis(true); }

// Marking the histogram ready after the reset makes the cleared one count as a finished result,
// without a pass of the driver.
void VoxelProject::ShowEmptyHistogram() {
  m_octree.ResetHistogram();
  m_octree.SetIsHistogramReady(true);
}

// The region-of-interest manager, the octree driver and the dense renderer each keep the selected
// id, so a change has to reach all three together.
void VoxelProject::SelectMask(uint16_t id) {
  if (ROIManager* roi = GetROIManager()) roi->SetMaskID(id);
  m_octree.SetMaskID(id);
  if (m_dvr) m_dvr->SetMaskID(id);
}

// With countVolume the mask is measured again and its histogram requested in any case. Otherwise
// the volume the driver already knows decides: above 0 a histogram is requested, at 0 the empty
// one is shown at once.
void VoxelProject::SetMaskID(uint16_t id, bool countVolume) {
  SelectMask(id);
  if (countVolume) {
    m_octree.SetCountVolume(true);
    CreateHistogram();
  } else if (m_octree.GetMaskedVolumeByID(id) > 0.0f) {
    CreateHistogram();
  } else {
    ShowEmptyHistogram();
  }
  CalculateColoc();
}

void VoxelProject::AllowMaskDilation(bool allow) {
  if (m_dvr) m_dvr->SetAllowDilation(allow);
}

void VoxelProject::DilateMasks(bool grow) {
  if (!m_dvr) return;
  if (!grow) {
    m_dvr->StopDilation();
    return;
  }
  // Growth starts only with mask data present and the dilation state at 0, so a repeated request
  // does not restart one under way. Stopping, above, has no such condition.
  if (!m_dvr->HasMaskData() || m_dvr->GetDilationState() != 0) return;
  const ROIManager* roi = GetROIManager();
  const int channel = roi ? roi->GetMaskDilateChannel() : 0;
  RenderSchemes::Render* render = m_renderSchemes ? m_renderSchemes->GetCurrentRender() : nullptr;
  // Without a current render the full range 0 to 1 is used, so the threshold excludes no
  // intensity.
  const glm::vec2 threshold =
      render ? Clamped(render->GetNativeThreshold(channel, m_project.GetChannelCount() > 1)) : glm::vec2(0.0f, 1.0f);
  m_dvr->StartDilation(channel, threshold);
}

// Without a counter there is nothing to wait for. With one, the counting-point manager's flag for
// drawing temporary points is the sign of completion; a missing manager counts as done, so a
// caller does not wait on it endlessly.
bool VoxelProject::AreClimbersDone() const {
  if (!m_autoCounter) return true;
  const CountingPointManager* points = GetCountingPointManager();
  return points ? points->GetDrawTempPoints() : true;
}

bool VoxelProject::GetIsFoveatedEnabled() const { return m_dvr && m_dvr->GetFoveated(); }

void VoxelProject::SetFoveated(bool on) {
  if (m_dvr) m_dvr->SetFoveated(on);
}

void VoxelProject::OnFoveatedToggle() { SetFoveated(!GetIsFoveatedEnabled()); }

void VoxelProject::ResetDataSliceRenderer() {
  if (m_dataSliceRenderer) m_dataSliceRenderer->Reset();
}

void VoxelProject::CreateMeshCallBack() {
  // The setting is cleared even when the virtual display keeps the meshes from being made here.
  ConfigManager::SetVariable("positiveMask", false);
  const VRSelector* selector = GetCore() ? GetCore()->GetVRSelector() : nullptr;
  if (!selector || !selector->ShouldUseVirtualDisplay()) CreateMesh();
}

// Prepares the dense renderer's mask program with the look of the current render and hands it to
// the mesh manager along with the driver's masked tags. A request made while mesh tasks are
// pending is logged and dropped, not queued, so it has to be made again.
void VoxelProject::CreateMesh() {
  MeshManager* meshes = GetMeshManager();
  if (!m_opened || !meshes || !m_dvr) return;
  if (meshes->HasPendingTasks()) {
    LogMessage(LOG_INFO, "%s", kWaitingLine);
    return;
  }
  const int channels = std::max(static_cast<int>(m_project.GetChannelCount()), 1);
  // Keeps the index within the four components of the per-channel parameters that
  // SetColorMapUniforms reads.
  const int c = std::clamp(static_cast<int>(meshes->GetChannel()), 0, kMaxChannels - 1);
  if (const ROIManager* roi = GetROIManager()) {
    const ROIManager::aabbf box = roi->GetNormalizedRoiForMarchingCubes();
    meshes->SetMarchingCubesRoi(box.min, box.max);
  }
  QX::Shader* program = m_dvr->GetMaskProgram();
  RenderSchemes::Render* render = m_renderSchemes ? m_renderSchemes->GetCurrentRender() : nullptr;
  if (!program || !program->IsLinked() || !render) return;
  program->Use();
  namespace U = QX::OptionalUniform;
  const bool colorMap = render->IsOptionEnabled("COLORMAP");
  U::SetInt(*program, "u_overlapMask", 0);
  U::SetInt(*program, "u_useColorMap", colorMap ? 1 : 0);
  U::SetVec2(*program, "u_nativeThreshold", Clamped(render->GetNativeThreshold(c, channels > 1)));
  U::SetInt(*program, "u_cullPaint", 0);
  if (colorMap) SetColorMapUniforms(*program, *render, c, channels);
  // The current frame is -1 until one has been loaded; the mesh manager then gets frame 0.
  meshes->CreateMeshes(m_meshSet.get(), &m_project, program, m_octree.GetMaskedTags(), std::max(m_currentFrame, 0),
                       m_dvr->GetOverlapMasks());
}

void VoxelProject::CreateMeshByIntensity() {
  MeshManager* meshes = GetMeshManager();
  if (!m_opened || !meshes || !m_dvr) return;
  if (meshes->HasPendingTasks()) {
    LogMessage(LOG_INFO, "%s", kWaitingLine);
    return;
  }
  // Works in two calls: the first finds no list and only requests it, and a later one, once the
  // driver has the list ready, makes the meshes.
  if (!m_octree.GetIsIntensityListReady()) {
    m_octree.SetCreateHistogram(true, 3, false);
    return;
  }
  meshes->SetRoiMeshFlag(false);
  // The list is used up here, so the next request asks for a new one instead of meshing the
  // intensities of an earlier render.
  m_octree.SetIsIntensityListReady(false);
  if (const ROIManager* roi = GetROIManager()) {
    const ROIManager::aabbf box = roi->GetNormalizedRoiForMarchingCubes();
    meshes->SetMarchingCubesRoi(box.min, box.max);
  }
  QX::Shader* program = m_dvr->GetMaskProgram();
  if (!program || !program->IsLinked()) return;
  program->Use();
  namespace U = QX::OptionalUniform;
  // Neutral settings, unlike CreateMesh: no overlap, no colour map and the full threshold range,
  // so the choice of intensities rests on the labels built below.
  U::SetInt(*program, "u_overlapMask", 0);
  U::SetInt(*program, "u_useColorMap", 0);
  U::SetVec2(*program, "u_nativeThreshold", glm::vec2(0.0f, 1.0f));
  U::SetInt(*program, "u_cullPaint", 0);
  // 8-bit values reach the mask pass as the high byte of 16 bits.
  const int shift = m_project.GetDataType() == ProjectIO::UINT8 ? 8 : 0;
  std::vector<uint16_t> labels;
  for (const float value : m_octree.GetIntensityList()) {
    // The negated comparison also drops NaN. The upper bound is 255 for 8-bit data and 65535
    // otherwise, so the shifted value fits 16 bits: for 8-bit data 200 becomes 51200 and 300 is
    // skipped. Fractions are cut off.
    if (!(value >= 0.0f) || value > static_cast<float>(0xFFFF >> shift)) continue;
    labels.push_back(static_cast<uint16_t>(static_cast<uint32_t>(value) << shift));
  }
  meshes->CreateMeshes(m_meshSet.get(), &m_project, program, std::move(labels), std::max(m_currentFrame, 0), false);
}

void VoxelProject::TiledConvolution(bool background) {
  // The test is for the object, not for its progress: a counter that has finished still blocks a
  // new one until it is dropped.
  if (m_autoCounter) {
    LogMessage(LOG_INFO, "========== Auto counter running. ==========");
    return;
  }
  const int channels = std::max(static_cast<int>(m_project.GetChannelCount()), 1);
  // The configured channel may not exist in this project: with two channels, a setting of 5 counts
  // channel 1.
  const int channel = std::clamp(ConfigManager::GetVariable<int>("autoCountChn"), 0, channels - 1);
  float threshold = 1.0f / 255.0f;
  if (m_renderSchemes) {
    if (RenderSchemes::Render* render = m_renderSchemes->GetCurrentRender())
      threshold = render->GetNativeThreshold(channel, channels > 1).x;
  }
  // Has to come before the clamp, which would let NaN through because every comparison with it is
  // false. Afterwards the threshold lies between 1/255 and 1, never at 0.
  if (!std::isfinite(threshold)) threshold = 1.0f / 255.0f;
  threshold = std::clamp(threshold, 1.0f / 255.0f, 1.0f);
  // The member is set before Run, so code that asks for the counter while Run is working already
  // finds it.
  m_autoCounter = std::make_shared<AutoCounterDisField>(this, TaskManager::GetInstance(), threshold, background);
  m_autoCounter->Run();
}

// ---- Total intensity ----

std::optional<std::array<uint64_t, VoxelProject::kMaxChannels>> VoxelProject::TotalGrayValues(const Raster& block,
                                                                                                int height) {
  // The checks below compare positions in Raster's type enum, so they depend on the order of its
  // entries: integer types, half floats and floats each form one unbroken range.
  const int type = static_cast<int>(block.GetDataType());
  const bool integers = type >= Raster::R8 && type <= Raster::RGBA32;
  const bool floats = type >= Raster::RF && type <= Raster::RGBAF;
  if (type >= Raster::RHF && type <= Raster::RGBAHF) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot compute average gray values for half float data.");
    return std::nullopt;
  }
  if (!integers && !floats) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot compute average gray values for unknown data type.");
    return std::nullopt;
  }
  if (!block.Valid() || height < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot compute average gray values without a valid coarsest block.");
    return std::nullopt;
  }
  std::array<uint64_t, kMaxChannels> sums{};
  uint64_t scale = 1;
  // Each level multiplies by 8, that is 2 x 2 x 2: height 3 gives 512. Height 21 gives 2^63, the
  // last that fits; from 22 on the scale stays at the maximum.
  for (int i = 0; i < height; ++i) scale = SaturatingProduct(scale, 8);
  if (integers) {
    // The integer types come in groups of three, one group per channel count, ordered 8, 16 and 32
    // bits within it. Type 4, for example, gives 4 / 3 + 1 = 2 channels and 4 % 3 = 1, so 16 bits.
    const int channels = type / 3 + 1;
    switch (type % 3) {
      case 0: SumRows<uint8_t>(block, channels, sums); break;
      case 1: SumRows<uint16_t>(block, channels, sums); break;
      default: SumRows<uint32_t>(block, channels, sums); break;
    }
    for (uint64_t& sum : sums) sum = SaturatingProduct(sum, scale);
    return sums;
  }
  std::array<double, kMaxChannels> totals{};
  SumFloatRows(block, type - Raster::RF + 1, totals);
  for (size_t i = 0; i < totals.size(); ++i) {
    const double total = totals[i] * static_cast<double>(scale);
    // Negative totals have no unsigned form; past the range saturates.
    if (!(total > 0.0)) continue;
    // As a double this constant is 2^64. Any total below it converts to uint64_t, while converting
    // a larger one, or infinity, would be undefined.
    sums[i] = total >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                              : static_cast<uint64_t>(std::round(total));
  }
  return sums;
}

// The estimate's state, shared by the project and the pool's task. A task
// that has not started when the project goes drops its store handle unrun.
struct VoxelProject::GrayValueJob {
  // Guards the hand-over of the store handle. Whichever of the worker and StopTotalGrayValue locks
  // first decides whether the estimate runs or is dropped.
  std::mutex mutex;
  bool started = false;
  // Atomic because StoreTotalGrayValues reads it between polls without taking the mutex.
  std::atomic<bool> cancelled{false};
  // Held until the worker takes it; empty, not a default project, since
  // making and dropping an unused store starts and joins its threads.
  std::optional<ProjectIO::Project> project;
  std::promise<void> done;
  // Initialised from the promise, so it must stay declared after it. Being shared, it can be
  // waited on repeatedly.
  std::shared_future<void> finished = done.get_future().share();
};

void VoxelProject::EstimateTotalGrayValue() {
  if (m_project.GetStatus() != ProjectIO::PS_VALID || m_project.GetBlockSize() == glm::ivec3(0)) return;
  // A wait of 0 ms only asks whether an earlier estimate is unfinished; one still queued counts
  // too, so at most one is outstanding per project.
  if (!WaitForTotalGrayValue(0)) return;
  std::string stored;
  // Channel 1's record stands for all four, since StoreTotalGrayValues writes them in one go. A
  // value of 8 bytes is accepted as it is.
  if (m_project.GetDBAccessor().Get("estimatedGrayLevelCh1", stored)) {
    if (stored.size() == sizeof(uint64_t)) return;
    LOG_WITH_POSITION(LOG_WARNING, "The stored total intensity of %s has %zu bytes instead of 8: estimated again.",
                      m_path.c_str(), stored.size());
  }
  auto job = std::make_shared<GrayValueJob>();
  job->project.emplace(m_project);
  m_grayValueJob = job;
  // The task captures the job and not this, so it can outlive the project in the pool's queue.
  TaskManager::GetInstance()->AddTask(new TaskManager::Task([job](std::function<void()>&) {
    try {
      std::optional<ProjectIO::Project> project;
      {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->started = !job->cancelled && job->project.has_value();
        // Taken under the lock whether or not the estimate starts, so the job holds no store
        // handle afterwards.
        project.swap(job->project);
      }
      if (job->started) StoreTotalGrayValues(std::move(*project), *job);
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_ERROR, "Total intensity not estimated: %s", error.what());
    }
    // Set last, after the local handle and the one passed on are gone, so whoever waited knows
    // that the worker no longer holds the store. Standard exceptions are caught above because
    // without this call StopTotalGrayValue would wait forever.
    job->done.set_value();
  }));
}

void VoxelProject::StoreTotalGrayValues(ProjectIO::Project project, const GrayValueJob& job) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(ProjectIO::Project::GetBlockHashWaitMs());
  // Without this check a store that lacks the block would be polled until the deadline for
  // nothing.
  if (!project.DoesBlockExist(0, 0)) {
    LOG_WITH_POSITION(LOG_ERROR, "Total intensity not estimated: %s has no coarsest block.",
                      project.GetProjectName().c_str());
    return;
  }
  Raster block = project.GetBlock(0, 0, true);
  while (!block.Valid()) {
    // Checked on each round, about every 5 ms, which keeps the wait in StopTotalGrayValue short.
    if (job.cancelled) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      LOG_WITH_POSITION(LOG_ERROR, "Total intensity not estimated: the coarsest block of %s did not load.",
                        project.GetProjectName().c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    block = project.GetBlock(0, 0, false);
  }
  const auto totals = TotalGrayValues(block, project.GetPyramidHeight());
  if (!totals) return;
  ProjectIO::DBAccessor db = project.GetDBAccessor();
  const int channels = static_cast<int>(project.GetChannelCount());
  // All four keys are written, with 0 for channels the project lacks: two channels leave keys 3
  // and 4 at 0. The values are stored as uint64_t, the 8 bytes EstimateTotalGrayValue looks for.
  for (int i = 0; i < kMaxChannels; ++i) {
    const uint64_t total = i < channels ? (*totals)[size_t(i)] : 0;
    db.PutValue("estimatedGrayLevelCh" + std::to_string(i + 1), total);
  }
}

bool VoxelProject::WaitForTotalGrayValue(int64_t ms) const {
  if (!m_grayValueJob) return true;
  return m_grayValueJob->finished.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

void VoxelProject::StopTotalGrayValue() {
  if (!m_grayValueJob) return;
  {
    std::lock_guard<std::mutex> lock(m_grayValueJob->mutex);
    m_grayValueJob->cancelled = true;
    // A task still queued may sit behind other work of the pool, so it is not waited for: its
    // store handle is released here, and when it runs it finds the flag and does nothing.
    if (!m_grayValueJob->started) {
      m_grayValueJob->project.reset();
      return;
    }
  }
  // A running estimate sees the flag within one poll of its block.
  m_grayValueJob->finished.wait();
}
