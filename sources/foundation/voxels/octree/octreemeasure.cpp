// Measurements on the GPU over exactly the blocks drawn in a frame: a
// request raises a flag, the next Draw runs one compute pass over its draw
// list, reads the result back and finishes it in the same call. One kind of
// pass per Draw, by priority: histogram, colocalisation, count volume,
// intensity versus distance, cull mask. What the programs count is in
// docs/measurement_shaders.md.
//
// Counts are per block; each block's count is weighted by the volume of one
// of its voxels, so blocks of different levels add up to comparable volumes.
//
// The intensity-versus-distance pass casts the ray caster's grid of parallel
// rays through its box: every drawn voxel inside the box adds its intensity
// to the sample of the ray it falls on, weighted by the full-resolution
// voxels it stands for, so blocks of different levels add up alike.
#include <epoxy/gl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/common.hpp>
#include <glm/exponential.hpp>
#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include <json/json.h>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/autocount/histogramthreshold.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/octree/octreeinternal.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "projects/itransformation.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projects/raycaster.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshader.h"

namespace {

using namespace QX::OptionalUniform;
using octree_internal::CurrentRoiManager;
using octree_internal::OwnerRayCaster;

constexpr GLuint kProfileBinding = 1;
constexpr GLuint kColocBinding = 2;
constexpr GLuint kCountBinding = 3;
constexpr GLuint kHistogramBinding = 4;
constexpr GLuint kCullImageUnit = 2;
constexpr int kMaskUnit = 6;
constexpr int kHistogramBins = 256;
constexpr int kListBins = 65536;
// Voxels along z one invocation of Histogram.cs takes (its kRun).
constexpr int kHistogramRun = 64;
using octree_internal::kMaskedVolumeEntries;
// Counter buffers beyond this are refused rather than allocated.
constexpr uint64_t kMaxMeasureBytes = uint64_t(1) << 30;

enum class Pass { kHistogram, kColoc, kCount, kIntensityVsDistance, kCullMask };

void SetIvec3(const QX::Shader& program, const char* name, glm::ivec3 value) {
  if (const GLint location = Location(program, name); location != -1)
    glUniform3i(location, value.x, value.y, value.z);
}
// Plane pixels added on each side of a small ray grid, so the median filter
// has neighbours at the box's edge.
constexpr int kGridMargin = 12;
constexpr int kMaxIntervals = 512;

// The render's look, four lanes each, as the volume shaders apply it.
struct MeasurementLanes {
  glm::vec4 intensity{1.0f};
  glm::vec4 contrast{1.0f};
  glm::vec4 thresholdLow{0.0f};
  glm::vec4 thresholdHigh{1.0f};
  glm::vec4 windowLow{0.0f};
  glm::vec4 windowHigh{1.0f};
};

// Absent vector sliders read as the default record (zero values); the
// float sliders "Brightness" and "Contrast" are checked before a pass.
MeasurementLanes LanesOf(RenderSchemes::Render& render) {
  const auto floatValue = [&](const char* name, float neutral) {
    const RenderSchemes::FloatParameter* p = render.FindFloatParameter(name);
    return p ? p->GetValue() : neutral;
  };
  const auto vec2Value = [&](const char* name) {
    const RenderSchemes::Render::Vect2Parameter* p = render.FindVect2Parameter(name);
    return p ? p->GetValue() : RenderSchemes::Render::Vect2Parameter("invalid").GetValue();
  };
  const auto vec4Value = [&](const char* name) {
    const RenderSchemes::Render::Vect4Parameter* p = render.FindVect4Parameter(name);
    return p ? p->GetValue() : RenderSchemes::Render::Vect4Parameter("invalid").GetValue();
  };
  const float brightness = floatValue("Brightness", 1.0f);
  const glm::vec2 threshold = vec2Value("Threshold");
  const glm::vec2 window = vec2Value("Window");
  MeasurementLanes lanes;
  lanes.intensity = glm::vec4(brightness, 0.0f, 0.0f, 0.0f);
  lanes.contrast = glm::vec4(floatValue("Contrast", 1.0f));
  lanes.thresholdLow = glm::vec4(threshold.x);
  lanes.thresholdHigh = glm::vec4(threshold.y);
  lanes.windowLow = glm::vec4(window.x);
  lanes.windowHigh = glm::vec4(window.y);
  if (render.IsOptionEnabled("COLORRGB")) {
    const RenderSchemes::Render::Vect3Parameter* rgb = render.FindVect3Parameter("Brightness");
    const glm::vec3 b = rgb ? rgb->GetValue() : RenderSchemes::Render::Vect3Parameter("invalid").GetValue();
    lanes.intensity = brightness * glm::vec4(b, floatValue("Brightness  Ch. 4", 1.0f));
    lanes.contrast *= vec4Value("Contrast");
    lanes.thresholdHigh = glm::min(lanes.thresholdHigh, vec4Value("RGBA Threshold High"));
    lanes.thresholdLow =
        glm::min(glm::max(lanes.thresholdLow, vec4Value("RGBA Threshold Low")), lanes.thresholdHigh);
    lanes.windowHigh = glm::min(lanes.windowHigh, vec4Value("RGBA Window High"));
    lanes.windowLow =
        glm::min(glm::max(lanes.windowLow, vec4Value("RGBA Window Low")), lanes.windowHigh);
  }
  return lanes;
}

void SetLanes(const QX::Shader& program, const MeasurementLanes& lanes) {
  SetVec4(program, "u_intensity", lanes.intensity);
  SetVec4(program, "u_contrast", lanes.contrast);
  SetVec4(program, "u_threshold_low", lanes.thresholdLow);
  SetVec4(program, "u_threshold_high", lanes.thresholdHigh);
  SetVec4(program, "u_window_low", lanes.windowLow);
  SetVec4(program, "u_window_high", lanes.windowHigh);
}

// The level of the coarsest block in the list (its smallest node id).
int CoarsestLevel(const std::vector<DrawListEntry>& list, int treeK) {
  int32_t smallest = INT32_MAX;
  for (const DrawListEntry& entry : list) smallest = std::min(smallest, entry.id);
  return OctreeDriver::LevelOfNode(smallest, treeK);
}

// After an automatic window or threshold: the volume menu shows the new
// sliders, and the other users of the session get them (not while a
// narration plays back).
void ShareChangedRender(RenderSchemes::Render& render, Core* core, bool attached) {
  if (!core) return;
  if (MenuStateMachine* menus = core->GetMenuStateMachine()) {
    if (auto* volumeMenu = dynamic_cast<DenseVoxelActionMenuState*>(menus->GetTopState()))
      volumeMenu->RebuildShaderControls();
  }
  const NarrationPlayer* narration = core->GetNarrationPlayer();
  if (narration && narration->GetState() == NarrationPlayer::Playing) return;
  MultiplayerClient* client = core->GetMultiplayerClient();
  if (!client) return;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string json = Json::writeString(writer, render.Serialize());
  if (attached) {
    client->UpdateAttachedShaderUniforms(json);
  } else {
    client->UpdateShaderUniforms(json);
  }
}

}  // namespace

void OctreeDriver::RunMeasurementPass() {
  const bool histogram = m_histogramPending;
  if (!histogram && !m_calculateColoc && !m_countVolume && !m_intenVsDis && !m_cullMask) return;
  if (!m_renderer || !m_schemes || !m_transformation || !m_project.IsBound()) return;
  RenderSchemes::Render* render = m_schemes->GetCurrentRender();
  if (!render) return;
  if (!render->FindFloatParameter("Brightness") || !render->FindFloatParameter("Contrast")) {
    // Once until a pass runs again: the request is kept and retried each frame.
    if (!m_reportedMissingSliders)
      LOG_WITH_POSITION(LOG_WARNING, "Measurement skipped: the render \"%s\" has no \"Brightness\" or \"Contrast\".",
                        render->GetName().c_str());
    m_reportedMissingSliders = true;
    return;
  }
  m_reportedMissingSliders = false;
  const Pass pass = histogram         ? Pass::kHistogram
                    : m_calculateColoc ? Pass::kColoc
                    : m_countVolume    ? Pass::kCount
                    : m_intenVsDis     ? Pass::kIntensityVsDistance
                                       : Pass::kCullMask;
  const uint64_t n = m_drawList.size();
  const int channels = std::clamp(static_cast<int>(m_project.GetChannelCount()), 1, 4);
  const int bins = m_histogramMode == 3 ? kListBins : kHistogramBins;
  const bool maskType = m_renderer->GetMaskType();
  RayCaster* rayCaster = OwnerRayCaster(m_core, m_isAttached);
  ROIManager* roi = CurrentRoiManager(m_core);

  // Weights, buffer and program.
  m_blockWeights.assign(n, 0.0f);
  QX::Shader* program = nullptr;
  bool buffered = true;
  switch (pass) {
    case Pass::kHistogram:
      program = m_renderer->GetHistogramProgram();
      buffered = CreateMeasureBuffer(n * (uint64_t(channels) * uint64_t(bins) + 1), kHistogramBinding);
      if (!buffered) m_histogramPending = false;
      break;
    case Pass::kColoc:
      program = m_renderer->GetColocalProgram();
      buffered = CreateMeasureBuffer(3 * n, kColocBinding);
      if (!buffered) m_calculateColoc = false;
      break;
    case Pass::kCount:
      program = m_renderer->GetCountProgram();
      buffered = CreateMeasureBuffer(uint64_t(kMaskedVolumeEntries) * n, kCountBinding);
      if (!buffered) m_countVolume = false;
      break;
    case Pass::kIntensityVsDistance:
      program = m_renderer->GetIntensityVsDistanceProgram();
      // Nothing drawn, the root not resident, or no ray caster: the request waits.
      buffered = rayCaster && SetUpIntensityVsDistance();
      break;
    case Pass::kCullMask:
      program = m_renderer->GetMaskProgram();
      break;
  }
  if (!buffered || !program || !program->IsLinked()) {
    ReleaseMeasureBuffer();
    m_blockWeights.clear();
    return;
  }

  // The render's look and the pass's uniforms.
  program->Use();
  const glm::vec3 volMin = m_transformation->GetBoundingBox().min;
  const glm::vec3 ext = m_transformation->GetBoundingBox().max - volMin;
  if (pass == Pass::kHistogram && m_histogramMode != 0) {
    SetLanes(*program, MeasurementLanes());  // the raw data is measured
  } else {
    SetLanes(*program, LanesOf(*render));
  }
  SetInt(*program, "u_useMask", roi && roi->GetLocked() ? 1 : 0);
  SetUint(*program, "u_maskID", m_maskID);
  SetFloat(*program, "u_maskType", maskType ? 1.0f : 0.0f);
  switch (pass) {
    case Pass::kHistogram:
      SetInt(*program, "u_channelCount", channels);
      SetUint(*program, "u_offset", static_cast<uint32_t>(uint64_t(channels) * n * uint64_t(bins)));
      SetInt(*program, "u_resolution", bins);
      // The list of values present holds 8-bit data as 0..255.
      SetFloat(*program, "u_valueScale",
               bins == kListBins && m_project.GetDataType() == ProjectIO::UINT8 ? 255.0f : float(bins - 1));
      if (m_histogramMode == 3) SetInt(*program, "u_useMask", 0);
      break;
    case Pass::kColoc: {
      const glm::ivec2 pair = roi ? roi->GetColocChannels() : glm::ivec2(0, 1);
      SetInt(*program, "u_chn1", pair.x);
      SetInt(*program, "u_chn2", pair.y);
      break;
    }
    case Pass::kCount:
      SetInt(*program, "u_blockCount", 1);
      break;
    case Pass::kIntensityVsDistance: {
      glm::vec4 weights(0.0f);
      for (int c = 0; c < channels; ++c) weights[c] = 1.0f / float(channels);
      SetInt(*program, "u_disIntervalCount", m_disIntervalCount);
      SetMat4(*program, "u_boxITransform", glm::inverse(rayCaster->GetTransform()));
      SetVec3(*program, "u_objectDimensions", ext);
      SetVec2(*program, "u_planeRes", rayCaster->GetGridSize());
      SetVec4(*program, "u_weights", weights);
      break;
    }
    case Pass::kCullMask: {
      const glm::ivec3 raster = n > 0 && IsNode(m_drawList[0].id)
                                    ? m_blocks[static_cast<size_t>(m_drawList[0].id)].texture.GetSize()
                                    : m_blockSize;
      SetIvec3(*program, "u_rasterSize", raster);
      if (!maskType)
        glBindImageTexture(kCullImageUnit, m_renderer->GetMaskTexture().GetTextureID(), 0, GL_TRUE, 0, GL_WRITE_ONLY,
                           GL_R16);
      SetIvec3(*program, "u_rangeMin", glm::ivec3(-1));
      SetIvec3(*program, "u_rangeMax", glm::ivec3(-1));
      SetInt(*program, "u_colormap", 5);
      SetFloat(*program, "u_positiveMask", 1.0f);
      SetInt(*program, "u_cullOnly", 1);
      const bool overlap = m_renderer->GetOverlapMasks();
      SetInt(*program, "u_cullValue", overlap ? int(DenseVoxelRenderer::MaskValueOf(m_maskID, true)) : int(m_maskID));
      const auto [low, high] = render->GetNativeThresholds(channels);
      SetVec4(*program, "u_nativeThresholdLow", low);
      SetVec4(*program, "u_nativeThresholdHigh", high);
      if (channels == 1)
        SetVec2(*program, "u_nativeThreshold", glm::clamp(render->GetNativeThreshold(0, false), 0.0f, 1.0f));
      SetInt(*program, "u_cullPaint", 1);
      break;
    }
  }
  SetMat4(*program, "u_roiITransform",
          render->IsOptionEnabled("ROI") ? m_renderer->GetROIInverseTransform() : glm::mat4(1.0f));
  SetInt(*program, "u_voxels", 0);
  SetInt(*program, "u_mask", kMaskUnit);
  SetInt(*program, "u_overlapMask", m_renderer->GetOverlapMasks() ? 1 : 0);
  // Without mask blocks the mask is the dense one over the region of interest.
  VoxelBlockTexture denseMask = maskType ? VoxelBlockTexture() : m_renderer->GetMaskTexture();
  denseMask.Bind(kMaskUnit);

  // The blocks, in list order.
  const int kPrime = m_treeK == 8 ? 8 : 4;
  size_t measured = 0;
  for (size_t i = 0; i < m_drawList.size(); ++i) {
    const DrawListEntry& entry = m_drawList[i];
    if (!IsNode(entry.id)) continue;
    VoxelBlockTexture& texture = m_blocks[static_cast<size_t>(entry.id)].texture;
    // A block released since it was drawn has nothing to measure.
    if (!texture.IsAllocated()) continue;
    // The mask first: loading or creating a mask block uses unit 0.
    const bool withMask = maskType && static_cast<size_t>(entry.id) < m_maskTextures.size();
    if (withMask) {
      EnsureMaskBlock(entry.id);
      // A block without a stored mask gets a zero one to paint into.
      if (pass == Pass::kCullMask && !m_maskTextures[static_cast<size_t>(entry.id)].IsAllocated())
        UploadMaskTexture(entry.id, ZeroMaskRaster());
      m_maskTextures[static_cast<size_t>(entry.id)].Bind(kMaskUnit);
    }
    texture.Bind(0);
    SetInt(*program, "u_listItem", static_cast<int>(i));
    SetVec3(*program, "u_bbMin", (entry.min - volMin) / ext);
    SetVec3(*program, "u_bbMax", (entry.max - volMin) / ext);
    switch (pass) {
      case Pass::kIntensityVsDistance: {
        const int level = LevelOfNode(entry.id, m_treeK);
        SetUint(*program, "u_voxelWeight",
                static_cast<uint32_t>(octree_internal::IntPow(kPrime, std::max(m_height - level, 0))));
        break;
      }
      case Pass::kCullMask:
        if (withMask) {
          const VoxelBlockTexture& mask = m_maskTextures[static_cast<size_t>(entry.id)];
          glBindImageTexture(kCullImageUnit, mask.GetTextureID(), 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R16);
          m_updatedMaskBlocks.insert(entry.id);
        }
        break;
      default:
        m_blockWeights[i] = BlockWeight(entry, m_blockSize);
        break;
    }
    glm::ivec3 groups = glm::max(m_blockSize / 4, glm::ivec3(1));
    // An invocation of the histogram program takes a run of voxels along z.
    if (pass == Pass::kHistogram) groups.z = std::max((m_blockSize.z + 4 * kHistogramRun - 1) / (4 * kHistogramRun), 1);
    glDispatchCompute(static_cast<GLuint>(groups.x), static_cast<GLuint>(groups.y), static_cast<GLuint>(groups.z));
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT |
                    GL_TEXTURE_FETCH_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
    texture.Unbind();
    if (withMask) m_maskTextures[static_cast<size_t>(entry.id)].Unbind();
    ++measured;
  }

  // Nothing resident to count (only placeholders in the list): the request
  // waits for blocks rather than report an empty result.
  if (measured == 0 && (pass == Pass::kHistogram || pass == Pass::kColoc || pass == Pass::kCount)) {
    if (pass == Pass::kCount) SetInt(*program, "u_blockCount", 0);
    denseMask.Unbind();
    ReleaseMeasureBuffer();
    m_blockWeights.clear();
    return;
  }

  // Finishing, by the same priority.
  switch (pass) {
    case Pass::kHistogram:
      FinishHistogram();
      break;
    case Pass::kColoc:
      FinishColoc();
      break;
    case Pass::kCount:
      SetInt(*program, "u_blockCount", 0);
      FinishCountVolume();
      m_countVolume = false;
      break;
    case Pass::kIntensityVsDistance:
      FinishIntensityVsDistance();
      m_intenVsDis = false;
      break;
    case Pass::kCullMask:
      // Other users of the mask program mesh with it.
      SetInt(*program, "u_cullPaint", 0);
      glBindImageTexture(kCullImageUnit, 0, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R16);
      FinishCullMask();
      break;
  }
  denseMask.Unbind();
  ReleaseMeasureBuffer();
  m_blockWeights.clear();
}

bool OctreeDriver::CreateMeasureBuffer(uint64_t entries, uint32_t binding) {
  ReleaseMeasureBuffer();
  GLint64 limit = 0;
  glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &limit);
  const uint64_t bytes = entries * sizeof(uint32_t);  // entries < 2^40: no overflow
  if (entries > (uint64_t(1) << 40) || limit <= 0 || bytes > uint64_t(limit) || bytes > kMaxMeasureBytes) {
    LOG_WITH_POSITION(LOG_WARNING, "Measurement skipped: %llu bytes of counters exceed the limit of %lld.",
                      static_cast<unsigned long long>(bytes),
                      static_cast<long long>(std::min<uint64_t>(uint64_t(std::max<GLint64>(limit, 0)), kMaxMeasureBytes)));
    return false;
  }
  m_measureValues.assign(static_cast<size_t>(entries), 0u);
  glGenBuffers(1, &m_measureBuffer);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_measureBuffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(bytes), m_measureValues.data(), GL_DYNAMIC_READ);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, m_measureBuffer);
  return true;
}

void OctreeDriver::ReadMeasureBuffer(uint32_t binding) {
  if (m_measureBuffer == 0) return;
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_measureBuffer);
  if (!m_measureValues.empty())
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0,
                       static_cast<GLsizeiptr>(m_measureValues.size() * sizeof(uint32_t)), m_measureValues.data());
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, 0);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  glDeleteBuffers(1, &m_measureBuffer);
  m_measureBuffer = 0;
}

void OctreeDriver::ReleaseMeasureBuffer() {
  if (m_measureBuffer != 0) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    glDeleteBuffers(1, &m_measureBuffer);
    m_measureBuffer = 0;
  }
  m_measureValues.clear();
  m_measureValues.shrink_to_fit();
}

float OctreeDriver::BlockWeight(const DrawListEntry& entry, glm::ivec3 blockSize) {
  const glm::vec3 size = glm::max(glm::vec3(blockSize), glm::vec3(1.0f));
  const glm::vec3 voxel = (entry.max - entry.min) / size;
  return voxel.x * voxel.y * voxel.z;
}

OctreeDriver::HistogramSums OctreeDriver::SumHistogram(const std::vector<uint32_t>& values,
                                                       const std::vector<float>& weights, int channels, int bins) {
  HistogramSums sums;
  sums.bins.assign(static_cast<size_t>(std::max(bins, 0)), glm::vec4(0.0f));
  if (channels < 1 || channels > 4 || bins <= 0) return sums;
  const size_t h = size_t(channels) * size_t(bins);
  const size_t n = weights.size();
  if (values.size() < n * h + n) return sums;
  const size_t o = n * h;
  // Summed in double: float sums of many counts lose the small bins.
  std::vector<double> totals(4, 0.0);
  std::vector<double> binSums(h, 0.0);
  double extra = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double w = weights[i];
    extra += double(values[o + i]) * w;
    const uint32_t* block = values.data() + i * h;
    for (size_t j = 0; j < h; ++j) {
      if (block[j] == 0) continue;
      binSums[j] += double(block[j]) * w;
    }
  }
  for (size_t j = 0; j < h; ++j) {
    const size_t c = j / size_t(bins);
    sums.bins[j % size_t(bins)][int(c)] = float(binSums[j]);
    totals[c] += binSums[j];
  }
  for (int c = 0; c < 4; ++c) sums.totals[c] = float(totals[size_t(c)]);
  sums.extra = float(extra);
  return sums;
}

namespace {

// ln((1 - b / 255) e^-4 + b / 255): a bin as the log-scale slider value,
// whose effective value (exp, offset above e^-4 relative to the range) is
// b / 255.
float SliderValueOfBin(int bin) {
  const double t = double(bin) / 255.0;
  return float(std::log((1.0 - t) * std::exp(-4.0) + t));
}

// A log-scale slider takes the value as it is; a linear one the fraction
// b / 255 the value stands for, so the slider shows the same window.
template <typename T>
T StoredSliderValue(const RenderParameter<T>& parameter, T logValue) {
  if (parameter.logScale) return logValue;
  const float e4 = std::exp(-4.0f);
  return glm::clamp((glm::exp(logValue) - T(e4)) / (1.0f - e4), T(0.0f), T(1.0f));
}

}  // namespace

std::pair<glm::vec4, glm::vec4> OctreeDriver::AutoWindowValues(const std::vector<glm::vec4>& histogram, int channels,
                                                               glm::vec2 saturated) {
  glm::vec4 lowValue(-4.0f);
  glm::vec4 highValue(0.0f);
  if (histogram.size() < size_t(kHistogramBins)) return {lowValue, highValue};
  for (int c = 0; c < std::min(channels, 4); ++c) {
    int low = 0;
    int high = 255;
    const float zero = histogram[0][c];
    if (zero != 1.0f) {
      const float rest = 1.0f - zero;
      float sum = 0.0f;
      for (int v = 1; v < 256; ++v) {
        sum += histogram[size_t(v)][c] / rest;
        if (histogram[size_t(v)][c] > 0.0f && sum > saturated.x) {
          low = v - 1;
          break;
        }
      }
      float sum2 = 0.0f;
      for (int v = 255; v > low; --v) {
        sum2 += histogram[size_t(v)][c] / rest;
        if (histogram[size_t(v)][c] > 0.0f && sum2 > saturated.y) {
          high = v;
          break;
        }
      }
    }
    lowValue[c] = SliderValueOfBin(low);
    highValue[c] = SliderValueOfBin(high);
  }
  return {lowValue, highValue};
}

glm::vec4 OctreeDriver::AutoThresholdValues(const std::vector<glm::vec4>& histogram, int channels) {
  glm::vec4 lowValue(-4.0f);
  if (histogram.size() < size_t(kHistogramBins)) return lowValue;
  for (int c = 0; c < std::min(channels, 4); ++c) {
    int a = 0;
    if (histogram[0][c] != 1.0f) {
      std::vector<double> values(255);
      for (int v = 1; v < 256; ++v) values[size_t(v - 1)] = double(histogram[size_t(v)][c]);
      a = FindHistogramThreshold(values);
    }
    lowValue[c] = SliderValueOfBin(a);
  }
  return lowValue;
}

void OctreeDriver::FinishHistogram() {
  const int channels = std::clamp(static_cast<int>(m_project.IsBound() ? m_project.GetChannelCount() : 1), 1, 4);
  const int bins = m_histogramMode == 3 ? kListBins : kHistogramBins;
  const size_t n = m_drawList.size();
  const size_t o = n * size_t(channels) * size_t(bins);
  if (o == 0) return;  // nothing drawn: the request stays pending
  ReadMeasureBuffer(kHistogramBinding);
  m_blockWeights.resize(n, 0.0f);
  const HistogramSums sums = SumHistogram(m_measureValues, m_blockWeights, channels, bins);
  m_histogram = sums.bins;
  m_porosity = sums.totals[0] != 0.0f ? sums.extra / sums.totals[0] : sums.extra;
  ReleaseMeasureBuffer();
  m_blockWeights.clear();

  VoxelProject* current = m_core ? m_core->GetCurrentProject() : nullptr;
  if (m_histogramMode == 3) {
    m_intensityList.clear();
    for (int v = 1; v < bins; ++v)
      if (m_histogram[size_t(v)][0] > 0.0f) m_intensityList.push_back(float(v));
    m_histogramMode = 0;
    m_histogramReady = false;
    m_histogramPending = false;
    m_intensityListReady = true;
    if (current) current->CreateMeshByIntensity();
    return;
  }

  for (int c = 0; c < channels; ++c) {
    if (sums.totals[c] == 0.0f) continue;
    for (glm::vec4& bin : m_histogram) bin[c] /= sums.totals[c];
  }

  RenderSchemes::Render* render = m_schemes ? m_schemes->GetCurrentRender() : nullptr;
  if (m_histogramMode == 1 || m_histogramMode == 2) {
    const bool rgb = render && render->IsOptionEnabled("COLORRGB");
    const auto store = [&](auto* parameter, auto logValue) {
      if (parameter) parameter->value = StoredSliderValue(*parameter, logValue);
    };
    if (m_histogramMode == 1) {
      const auto [low, high] = AutoWindowValues(m_histogram, channels, m_saturatedPercentage);
      if (render) {
        store(render->FindVect2Parameter("Window"),
              channels < 2 ? glm::vec2(low[0], high[0]) : glm::vec2(-4.0f, 0.0f));
        if (rgb) {
          store(render->FindVect4Parameter("RGBA Window Low"), low);
          store(render->FindVect4Parameter("RGBA Window High"), high);
        }
      }
    } else {
      const glm::vec4 low = AutoThresholdValues(m_histogram, channels);
      if (render) {
        store(render->FindVect2Parameter("Threshold"), channels < 2 ? glm::vec2(low[0], 0.0f) : glm::vec2(-4.0f, 0.0f));
        if (rgb) {
          store(render->FindVect4Parameter("RGBA Threshold Low"), low);
          store(render->FindVect4Parameter("RGBA Threshold High"), glm::vec4(0.0f));
        }
      }
    }
    // The request stays pending: the next Draw measures the plain histogram.
    m_histogramMode = 0;
    m_histogramReady = false;
    if (render) ShareChangedRender(*render, m_core, m_isAttached);
  } else {
    glm::vec4 averages(0.0f);
    for (int v = 1; v < kHistogramBins && size_t(v) < m_histogram.size(); ++v) averages += float(v) * m_histogram[size_t(v)];
    for (int c = channels; c < 4; ++c) averages[c] = -1.0f;
    m_averageIntensities = averages;
    const float scale = 1.0f / std::log2(101.0f);
    for (glm::vec4& bin : m_histogram) bin = glm::log2(bin * 100.0f + 1.0f) * scale;
    m_histogramReady = true;
    m_histogramPending = false;
  }
  if (m_histogramFlag) {
    if (current) current->UpdateMaskMVD(m_maskID, m_histogram);
    m_histogramFlag = false;
  }
}

void OctreeDriver::FinishColoc() {
  const size_t n = m_drawList.size();
  ReadMeasureBuffer(kColocBinding);
  double sums[3] = {0.0, 0.0, 0.0};
  if (m_measureValues.size() >= 3 * n && m_blockWeights.size() >= n) {
    for (size_t i = 0; i < n; ++i)
      for (size_t l = 0; l < 3; ++l) sums[l] += double(m_measureValues[3 * i + l]) * double(m_blockWeights[i]);
  }
  m_colocCoeff.x = sums[1] > 0.0 ? float(sums[0] / sums[1]) : 0.0f;
  m_colocCoeff.y = sums[2] > 0.0 ? float(sums[0] / sums[2]) : 0.0f;
  ReleaseMeasureBuffer();
  m_blockWeights.clear();
  m_calculateColoc = false;
  m_colocReady = true;
}

void OctreeDriver::FinishCountVolume() {
  const size_t n = m_drawList.size();
  ReadMeasureBuffer(kCountBinding);
  std::fill(m_maskedVolume.begin(), m_maskedVolume.end(), 0.0f);
  ROIManager* roi = CurrentRoiManager(m_core);
  if (roi) roi->SetAreMenusDirty({true, true});
  if (m_maskedVolume.size() >= kMaskedVolumeEntries && m_measureValues.size() >= kMaskedVolumeEntries * n &&
      m_blockWeights.size() >= n) {
    std::vector<double> table(kMaskedVolumeEntries, 0.0);
    for (size_t i = 0; i < n; ++i) {
      const double w = m_blockWeights[i];
      const uint32_t* counts = m_measureValues.data() + kMaskedVolumeEntries * i;
      for (size_t id = 0; id < kMaskedVolumeEntries; ++id)
        if (counts[id] != 0) table[id] += double(counts[id]) * w;
    }
    for (size_t id = 0; id < kMaskedVolumeEntries; ++id) m_maskedVolume[id] = float(table[id]);
  }
  ReleaseMeasureBuffer();
  m_blockWeights.clear();
  if (roi) roi->SetAreMenusDirty({true, true});
  if (VoxelProject* current = m_core ? m_core->GetCurrentProject() : nullptr) current->CreateStackForMaskMVD();
}

void OctreeDriver::FinishCullMask() {
  if (m_renderer->GetMaskType()) {
    if (!ConfigManager::GetVariable<bool>("demoMode")) {
      for (const int node : m_updatedMaskBlocks) {
        if (node < 0 || size_t(node) >= m_maskTextures.size() || !m_maskTextures[size_t(node)].IsAllocated()) continue;
        m_saveQueue.insert(node);
        m_downSampleBlocks.insert(node);
      }
    }
    m_updatedMaskBlocks.clear();
  } else {
    // The dense mask now holds the painted voxels: without the flag a region
    // that had no mask yet would have its (empty) record deleted instead.
    m_renderer->SetHasMaskData(true);
    if (ROIManager* roi = CurrentRoiManager(m_core)) roi->SaveRoiMask();
  }
  m_cullMask = false;
}


bool OctreeDriver::SetUpIntensityVsDistance() {
  RayCaster* rayCaster = OwnerRayCaster(m_core, m_isAttached);
  // Nothing drawn, or the root not resident yet: the request waits.
  if (!rayCaster || m_drawList.empty() || m_blocks.empty() || !m_blocks[0].texture.IsAllocated()) return false;
  const int level = CoarsestLevel(m_drawList, m_treeK);
  const glm::vec3 voxelSize = m_project.GetVoxelSize();
  const float s = std::ldexp(1.0f, m_height - level);
  rayCaster->ComputeGridSize(voxelSize * s);
  glm::vec2 grid = rayCaster->GetGridSize();

  const int median = m_project.GetMedianFilterSize() / 2;
  if (grid.x <= float(RayCaster::kMaxGridSize - (median + 1))) {
    // A box enlarged earlier and not measured since is still the user's box
    // grown: grow the user's box again, not the grown one.
    const glm::mat4 box =
        rayCaster->HasPendingTransform() ? rayCaster->GetPendingTransform() : rayCaster->GetTransform();
    const glm::vec3 centre(box[3]);
    glm::mat4 rotation(1.0f);
    for (int axis = 0; axis < 3; ++axis) {
      const float length = glm::length(glm::vec3(box[axis]));
      if (length > 0.0f) rotation[axis] = glm::vec4(glm::vec3(box[axis]) / length, 0.0f);
    }
    const float f = (grid.x + 2.0f * kGridMargin) / grid.x;
    const glm::mat4 grown = glm::translate(glm::mat4(1.0f), centre) * rotation *
                            glm::scale(glm::mat4(1.0f), glm::vec3(f, 1.0f, f)) * glm::inverse(rotation) *
                            glm::translate(glm::mat4(1.0f), -centre) * box;
    rayCaster->SetPendingTransform(true, box);
    rayCaster->SetTransform(grown);
    grid += glm::vec2(2.0f * kGridMargin);
    rayCaster->SetGridSize(grid);
  }

  const float t = m_treeK == 8 ? std::ldexp(1.0f, level - m_height) : 1.0f;
  const glm::vec3 b(rayCaster->GetTransform()[1]);
  const glm::vec3 inVoxels = b / voxelSize;
  const float samples = t * std::sqrt(64.0f * glm::dot(inVoxels, inVoxels));
  m_disIntervalCount = std::clamp(static_cast<int32_t>(std::lround(samples)), 1, kMaxIntervals);

  // Every block adds into the one table, so one table is all the buffer holds.
  const uint64_t planePixels = static_cast<uint64_t>(grid.x) * static_cast<uint64_t>(grid.y);
  if (!CreateMeasureBuffer(planePixels * static_cast<uint64_t>(m_disIntervalCount) * 3, kProfileBinding)) {
    // Refused (logged): the request is dropped and the user's box restored.
    if (rayCaster->HasPendingTransform()) {
      rayCaster->SetTransform(rayCaster->GetPendingTransform());
      rayCaster->SetPendingTransform(false, glm::mat4(1.0f));
    }
    m_intenVsDis = false;
    return false;
  }
  return true;
}

void OctreeDriver::FinishIntensityVsDistance() {
  RayCaster* rayCaster = OwnerRayCaster(m_core, m_isAttached);
  if (!rayCaster || m_measureBuffer == 0 || m_disIntervalCount <= 0) return;
  const glm::vec2 grid = rayCaster->GetGridSize();
  const size_t rays = static_cast<size_t>(grid.x) * static_cast<size_t>(grid.y);
  const size_t intervals = static_cast<size_t>(m_disIntervalCount);
  if (m_measureValues.size() != rays * intervals * 3) return;
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_measureBuffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(m_measureValues.size() * sizeof(uint32_t)),
                     m_measureValues.data());
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kProfileBinding, 0);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  // The buffer can be large (rays x samples); it is not kept between passes.
  glDeleteBuffers(1, &m_measureBuffer);
  m_measureBuffer = 0;

  std::vector<std::vector<float>> tables[3];
  for (auto& table : tables) table.assign(rays, std::vector<float>(intervals, 0.0f));
  for (size_t p = 0; p < rays; ++p)
    for (size_t k = 0; k < intervals; ++k)
      for (size_t l = 0; l < 3; ++l) tables[l][p][k] = float(m_measureValues[(p * intervals + k) * 3 + l]);
  m_measureValues.clear();
  m_measureValues.shrink_to_fit();
  rayCaster->SetRayResults(tables[0], tables[1], tables[2]);
}
