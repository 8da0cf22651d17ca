/*
 * Presents the region of interest of the open volume project as an image source, so that it can be
 * read like a file. The constructor takes the project and its voxel size, SetIncludedChannels may
 * then narrow or reorder the channels, and ReadBlock shifts each requested box by the region's
 * corner, fetches it with GetCustomBlock and rearranges the channels. The region is asked for anew
 * in GetSize and in every ReadBlock, so it must not change during an extraction.
 * CopyColorsToROIProject separately carries the display settings over to the new project, in the
 * same channel order.
 */
#include "foundation/voxels/projectextractorreader.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/core.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/projectblocks.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "projectfileio/datatypes.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"

namespace {

// Runs of blanks count as one separator, so an empty or blank text gives no values at all.
std::vector<std::string> SplitAtBlanks(const std::string& text) {
  std::vector<std::string> values;
  std::istringstream in(text);
  for (std::string value; in >> value;) values.push_back(value);
  return values;
}

std::string Join(const std::vector<std::string>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += (i ? " " : "") + values[i];
  return text;
}

// The sign is tested first because a negative index would turn into a huge number in the cast.
bool Has(const std::vector<std::string>& values, int index) {
  return index >= 0 && size_t(index) < values.size();
}

}  // namespace

// An early return leaves the reader without a project; GetProjectExtractorDataProvider checks
// IsValid for this case and hands out an empty provider.
ProjectExtractorReader::ProjectExtractorReader(Core* core) {
  BaseProject* current = core ? core->GetProject() : nullptr;
  VoxelProject* volume = BaseProject::ToVoxelProject(current);
  if (!volume || !volume->GetProjectFile().IsBound() || !current->GetROIManager()) {
    LOG_WITH_POSITION(LOG_ERROR, "No volume project is open to extract the region of interest from.");
    return;
  }
  m_current = current;
  m_project = volume->GetProjectFile();
  // The total stays at the project's own count and is what later selections are checked against;
  // m_channelCount follows the selection.
  m_totalChannelCount = m_channelCount = static_cast<int>(m_project.GetChannelCount());
  m_voxelSize = m_project.GetVoxelSize();
  m_valid = true;
}

ProjectExtractorReader::~ProjectExtractorReader() {
  m_project.Close();
}

void ProjectExtractorReader::SetIncludedChannels(const std::vector<int>& channels) {
  IReader::SetIncludedChannels(channels);
  m_channelCount = static_cast<int>(channels.size());
  const bool all = int(channels.size()) == m_totalChannelCount;
  // Accepted are all channels in any order, or one to three of them, each index within the
  // project. In a project of 4 channels {3, 0} and {3, 2, 1, 0} pass, while {0, 4} fails on its
  // range. After a refused list, an empty one included, ReadBlock fails until a usable list is
  // set.
  m_channelsUsable =
      !channels.empty() && (all || channels.size() <= 3) &&
      std::all_of(channels.begin(), channels.end(), [&](int c) { return c >= 0 && c < m_totalChannelCount; });
  if (!m_channelsUsable)
    LOG_WITH_POSITION(LOG_ERROR, "%d included channels cannot be extracted from a project of %d channels.",
                      int(channels.size()), m_totalChannelCount);
}

glm::ivec3 ProjectExtractorReader::GetSize() const {
  if (!IsValid()) return glm::ivec3(0);
  const glm::vec3 extent = m_current->GetROIManager()->GetROIDimensions();
  // Rounded up so that a partly covered voxel at the far edge is included: an extent of 10.2 with
  // a voxel size of 0.5 is 20.4 voxels and gives 21.
  return glm::ivec3(glm::ceil(extent / m_voxelSize));
}

int ProjectExtractorReader::GetFrameCount() const {
  return IsValid() ? m_project.GetFrameCount() : 0;
}

ProjectIO::DataType ProjectExtractorReader::GetDataType() const {
  return IsValid() ? m_project.GetDataType() : ProjectIO::UINT8;
}

ProjectIO::Channels ProjectExtractorReader::GetChannelsCount() const {
  return static_cast<ProjectIO::Channels>(std::min(m_channelCount, 4));
}

Raster ProjectExtractorReader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame, int) {
  return ReadBlock(offset, size, frame);
}

Raster ProjectExtractorReader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  if (!IsValid()) return {};
  if (!m_channelsUsable) {
    SetLastReadError("the included channels cannot be extracted");
    return {};
  }
  ProjectIO::Project project = m_project;
  const ROIManager* roi = m_current->GetROIManager();
  const glm::vec3 m = roi->GetMin() / m_voxelSize;
  const glm::vec3 d = project.GetProjectDimensions() / m_voxelSize;
  // The region's minimum is measured from the project's centre, block positions from its corner,
  // hence the added half. With d = 1000 and m = -200 the region starts at voxel 300, and an offset
  // of 64 reads from 364. The corner is cut to whole voxels before the offset is added, so
  // neighbouring blocks meet without gaps.
  const glm::vec3 start = glm::vec3(glm::ivec3(d / 2.0f + m) + offset);
  // The last argument chooses the polling path: a block that does not arrive in time leaves zeros
  // in the raster and does not fail the read.
  Raster raster = GetCustomBlock(project, frame, project.GetPyramidHeight(), start, glm::vec3(size), false);
  // All channels in their own order need no rearranging; all of them in
  // another order do (the copied colours follow that order too).
  bool identity = int(m_includedChannels.size()) == m_totalChannelCount;
  for (size_t i = 0; identity && i < m_includedChannels.size(); ++i)
    identity = m_includedChannels[i] == int(i);
  // With no selection, or with all channels in their own order, the raster already has the right
  // layout and the split below is saved.
  if (!raster.Valid() || m_includedChannels.empty() || identity) return raster;
  std::vector<Raster> parts;
  // The parts follow the order of the list, so {2, 0} puts channel 2 first in the result.
  for (int c : m_includedChannels) parts.push_back(raster.ExtractChannel(c));
  switch (parts.size()) {
    case 1:
      return parts[0];
    case 2:
      return Raster::Combine(parts[0], parts[1]);
    case 3:
      return Raster::Combine(parts[0], parts[1], parts[2]);
    default:
      return Raster::Combine(parts[0], parts[1], parts[2], parts[3]);
  }
}

// channels names source channels in the order they have in the region project. The colour switch
// is copied first and does not depend on the render scheme; the uniforms follow only if the source
// has a current render.
void ProjectExtractorReader::CopyColorsToROIProject(VoxelProject* source, ProjectIO::Project roiProject,
                                                    int preset, const std::vector<int>& channels) {
  if (!source || !roiProject.IsBound()) {
    LOG_WITH_POSITION(LOG_ERROR,
                      "Colours are copied from a volume project into a region project; one is missing.");
    return;
  }
  ProjectIO::Project sourceProject = ProjectIO::OpenProject(source->GetPathToProjectFile());
  if (!sourceProject.IsBound()) return;
  ProjectIO::DBAccessor from = sourceProject.GetDBAccessor();
  ProjectIO::DBAccessor to = roiProject.GetDBAccessor();
  const int n = std::clamp(preset, 0, 13);

  const std::string switchKey = std::string("colorSwitch::").substr(size_t(n));
  const std::vector<int32_t> colours = from.GetIntList(from.ExperimentKey(switchKey), {});
  // Entries are packed in the new order: colours {10, 20, 30} with channels {2, 0} become {30,
  // 10}.
  std::vector<int32_t> kept;
  for (int c : channels) {
    if (c >= 0 && size_t(c) < colours.size())
      kept.push_back(colours[size_t(c)]);
    else
      LogMessage(LOG_WARNING, "The colour switch has no entry for channel %d; it is skipped.", c);
  }
  to.PutIntList(to.ExperimentKey(switchKey), kept);

  RenderSchemes* schemes = source->GetRenderSchemes();
  RenderSchemes::Render* render = schemes ? schemes->GetRender(schemes->GetCurrentRenderID()) : nullptr;
  if (!render || channels.empty()) return;
  // Preset 0 has no number in its key, so it uses "renders", while preset 2 uses "renders2".
  const std::string prefix = "renders" + (n > 0 ? std::to_string(n) : std::string());
  auto put = [&](const std::string& uniform, const std::string& value) {
    to.PutString(to.ExperimentKey(prefix + "::" + render->GetName() + "::" + uniform), value);
  };
  const std::map<std::string, std::string> uniforms = render->ToMap();
  auto valuesOf = [&](const std::string& name) {
    auto it = uniforms.find(name);
    return it == uniforms.end() ? std::vector<std::string>() : SplitAtBlanks(it->second);
  };
  for (const auto& [name, text] : uniforms) {
    const std::vector<std::string> values = SplitAtBlanks(text);
    // Only uniforms of three or four values are taken as holding one value per channel; those of
    // any other length are not copied.
    if (values.size() != 3 && values.size() != 4) continue;
    // For a single channel the per-channel uniforms are turned into the scalar ones, u_contrast,
    // u_threshold and u_intensity. Other uniforms are passed over by the continue at the end.
    if (channels.size() == 1) {
      const int c = channels[0];
      if (name == "u_channelContrasts") {
        if (Has(values, c))
          put("u_contrast", values[size_t(c)]);
        else
          LogMessage(LOG_WARNING, "The contrasts have no value for channel %d; they are skipped.", c);
      } else if (name == "u_channelThresholdsHigh") {
        // Two uniforms merge into one, written when the high one comes up. For channel 1, lows
        // "0.1 0.2 0.3" and highs "0.7 0.8 0.9" give "0.2 0.8".
        const std::vector<std::string> low = valuesOf("u_channelThresholdsLow");
        if (Has(values, c) && Has(low, c))
          put("u_threshold", low[size_t(c)] + " " + values[size_t(c)]);
        else
          LogMessage(LOG_WARNING, "The thresholds have no value for channel %d; they are skipped.", c);
      } else if (name == "u_intensity_rgb") {
        auto alpha = uniforms.find("u_intensity_alpha");
        // The fourth channel's intensity is kept in a uniform of its own, so channel 3 is looked
        // up there and never in the rgb values.
        if (c == 3 && alpha != uniforms.end())
          put("u_intensity", alpha->second);
        else if (c != 3 && Has(values, c))
          put("u_intensity", values[size_t(c)]);
        else
          LogMessage(LOG_WARNING, "The intensities have no value for channel %d; they are skipped.", c);
      }
      continue;
    }
    // Starts as a copy, so places beyond the chosen channels keep their source values: "1 2 3"
    // with channels {2, 0} gives "3 1 3". Reading from values rather than from the copy matters,
    // as the copy's first places are already overwritten.
    std::vector<std::string> reordered = values;
    bool complete = true;
    for (size_t j = 0; j < channels.size() && j < values.size(); ++j) {
      if (!Has(values, channels[j])) {
        // One missing value rejects the whole uniform, so a half-reordered list is never stored.
        complete = false;
        break;
      }
      reordered[j] = values[size_t(channels[j])];
    }
    if (complete)
      put(name, Join(reordered));
    else
      LogMessage(LOG_WARNING, "%s has too few values for the chosen channels; it is skipped.", name.c_str());
  }
}

// The provider shares ownership of the reader, which therefore lives as long as the provider needs
// it.
DataProvider GetProjectExtractorDataProvider(Core* core) {
  auto reader = std::make_shared<ProjectExtractorReader>(core);
  if (!reader->IsValid()) return DataProvider();
  return DataProvider(reader);
}
