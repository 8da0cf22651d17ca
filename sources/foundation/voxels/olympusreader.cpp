/*
 * Reads sizes, sample type, channel names and voxel blocks from an Olympus image file. OpenFile
 * obtains the accessor and file handles, and SelectArea stores which area later calls refer to.
 * Each query opens that area anew, builds the helper objects it needs and releases the area on
 * return, so no area handle is kept between calls. ReadBlock relies on the other queries for type,
 * channel count and size, then copies image bodies into one interleaved raster.
 */
#include "foundation/voxels/olympusreader.h"

#include <utf8.h>

#include <algorithm>
#include <cstring>

#include "foundation/voxels/olympushelpers/olympusarea.h"
#include "qxframework/qxassert.h"

using Olympus::GetImageAccess;
using Olympus::Handle;

int OlympusReader::s_instanceCount = 0;

namespace {
// Status of the latest library call; kept for debugging only.
int32_t s_lastStatus = 0;
}  // namespace

// Holds a group and one of its areas for the length of a query. The area is asked for only if the
// group was obtained, so Get returns 0 when either step fails. Release runs in reverse order, the
// area before its group.
class OlympusReader::Area {
 public:
  Area(Handle accessor, Handle file, int group, int level, int area) : m_accessor(accessor) {
    s_lastStatus = GetImageAccess().GetGroup(accessor, file, group, &m_group);
    if (m_group) s_lastStatus = GetImageAccess().GetArea(accessor, m_group, level, area, &m_area);
  }
  ~Area() {
    if (m_area) GetImageAccess().ReleaseArea(m_accessor, m_area);
    if (m_group) GetImageAccess().ReleaseGroup(m_accessor, m_group);
  }
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  Handle Get() const { return m_area; }

 private:
  Handle m_accessor = 0;
  Handle m_group = 0;
  Handle m_area = 0;
};

OlympusReader::OlympusReader() {
  // Only the first living reader starts the library; later ones share it.
  if (s_instanceCount == 0) s_lastStatus = GetImageAccess().Initialize(0);
  ++s_instanceCount;
}

OlympusReader::~OlympusReader() {
  CloseAccessor();
  // The comparison uses the count before the decrement, so 1 means the last reader. The accessor
  // is closed above, while the library is still running.
  if (s_instanceCount-- == 1) GetImageAccess().Terminate();
}

// The file is closed through its accessor, so it goes first, then the connection, then the
// accessor itself. The handles end as 0, which makes a second call do nothing; OpenFile and the
// destructor count on that.
void OlympusReader::CloseAccessor() {
  if (m_file) GetImageAccess().Close(m_accessor, m_file);
  if (m_accessor) {
    GetImageAccess().Disconnect(m_accessor);
    GetImageAccess().ReleaseAccessor(&m_accessor);
  }
  m_file = 0;
  m_accessor = 0;
}

bool OlympusReader::OpenFile(const std::string& path) {
  // The previous file is closed before the new path is looked at, so after a failed open no file
  // is open.
  CloseAccessor();
  std::u16string widePath;
  try {
    widePath = utf8::utf8to16(path);
  } catch (const utf8::exception&) {
    LOG_WITH_POSITION(LOG_ERROR, "The path %s is no UTF-8 text", path.c_str());
    return false;
  }
  auto& library = GetImageAccess();
  s_lastStatus = library.GetAccessor(widePath.c_str(), &m_accessor);
  if (m_accessor) s_lastStatus = library.Connect(m_accessor);
  if (m_accessor) s_lastStatus = library.Open(m_accessor, widePath.c_str(), 0, &m_file);
  // Success is judged by the two handles, not by the status values.
  if (!m_accessor || !m_file) {
    LOG_WITH_POSITION(LOG_ERROR, "Can not open the Olympus file %s%s", path.c_str(),
                      Olympus::IsRuntimePresent() ? "" : ": the Olympus image-access library is not available");
    CloseAccessor();
    return false;
  }
  return true;
}

// Nothing is checked here. If the library gives no area for these numbers, the queries return
// their fallback values. OpenFile does not reset the selection.
void OlympusReader::SelectArea(int group, int level, int area) {
  m_group = group;
  m_level = level;
  m_area = area;
}

glm::ivec3 OlympusReader::GetSize() const {
  // Depth starts at 1, so an area without a Z axis counts as a single plane, while width and
  // height stay 0 when nothing can be read.
  glm::ivec3 size(0, 0, 1);
  if (!m_file) return size;
  const Area area(m_accessor, m_file, m_group, m_level, m_area);
  if (!area.Get()) return size;
  const OlympusImageSize image(m_accessor, area.Get());
  const OlympusAxisMap axes(m_accessor, area.Get());
  size.x = image.width;
  size.y = image.height;
  if (axes.Has(u"ZSTACK")) size.z = axes.MaxSize(u"ZSTACK");
  return size;
}

int OlympusReader::GetFrameCount() const {
  if (!m_file) return 1;
  const Area area(m_accessor, m_file, m_group, m_level, m_area);
  if (!area.Get()) return 1;
  const OlympusAxisMap axes(m_accessor, area.Get());
  return axes.Has(u"TIMELAPSE") ? axes.MaxSize(u"TIMELAPSE") : 1;
}

ProjectIO::DataType OlympusReader::GetDataType() const {
  int depth = 0;
  if (m_file) {
    const Area area(m_accessor, m_file, m_group, m_level, m_area);
    if (area.Get()) {
      const OlympusChannelInfo channels(m_accessor, area.Get());
      // The first image channel read stands for the whole area. A depth of 2 bytes gives UINT16; a
      // missing depth, or one other than 1, 2 or 4, gives FLOAT.
      if (!channels.depths.empty()) depth = channels.depths[0];
    }
  }
  switch (depth) {
    case 1: return ProjectIO::UINT8;
    case 2: return ProjectIO::UINT16;
    case 4: return ProjectIO::UINT32;
    default: return ProjectIO::FLOAT;
  }
}

ProjectIO::Channels OlympusReader::GetChannelsCount() const {
  // A count of 0 means no selection, and the number of enabled channels is used instead.
  if (m_channelCount > 0) return static_cast<ProjectIO::Channels>(m_channelCount);
  if (!m_file) return static_cast<ProjectIO::Channels>(0);
  const Area area(m_accessor, m_file, m_group, m_level, m_area);
  if (!area.Get()) return static_cast<ProjectIO::Channels>(0);
  const OlympusChannelInfo channels(m_accessor, area.Get());
  return static_cast<ProjectIO::Channels>(channels.enabledIds.size());
}

std::vector<std::string> OlympusReader::GetChannelNames() {
  std::vector<std::string> names;
  if (!m_file) return names;
  const Area area(m_accessor, m_file, m_group, m_level, m_area);
  if (!area.Get()) return names;
  const OlympusChannelInfo channels(m_accessor, area.Get());
  // The name of each channel's first image channel (a channel may have several).
  for (size_t i = 0; i < channels.enabledIds.size(); ++i) {
    std::string name;
    try {
      if (channels.firstName[i] >= 0) name = utf8::utf16to8(channels.names[channels.firstName[i]]);
    } catch (const utf8::exception&) {
      name.clear();
    }
    // Added even when empty, for a channel without info or with malformed UTF-16, so that the list
    // keeps one name per enabled channel.
    names.push_back(name);
  }
  return names;
}

void OlympusReader::SetIncludedChannels(const std::vector<int>& channels) {
  IReader::SetIncludedChannels(channels);
  m_channelCount = static_cast<int>(channels.size());
}

// Bad channel counts, sizes or offsets return an empty Raster. After that the raster has the full
// requested size, and parts that cannot be read stay as ConstructEmpty made them.
Raster OlympusReader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  const int channelCount = static_cast<int>(GetChannelsCount());
  const ProjectIO::DataType dataType = GetDataType();
  if (channelCount < 1 || channelCount > 4) {
    LOG_WITH_POSITION(LOG_ERROR, "Olympus reads need 1 to 4 channels, the area has %d; include some", channelCount);
    return Raster();
  }
  if (size.x <= 0 || size.y <= 0 || size.z <= 0 || offset.x < 0 || offset.y < 0 || offset.z < 0) return Raster();
  Raster result = Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(dataType, channelCount), size);
  if (!result.Valid() || !m_file) return result;
  const size_t voxelBytes = result.GetBytesPerVoxel();
  const size_t sampleBytes = voxelBytes / static_cast<size_t>(channelCount);

  const glm::ivec3 full = GetSize();
  Olympus::Rect rect;
  rect.x = offset.x;
  rect.y = offset.y;
  // Clips the request to the image. For a width of 100, an offset of 90 and a size of 32, only 10
  // columns are read.
  rect.width = std::min(size.x, full.x - offset.x);
  rect.height = std::min(size.y, full.y - offset.y);
  if (rect.width <= 0 || rect.height <= 0) return result;

  const Area area(m_accessor, m_file, m_group, m_level, m_area);
  if (!area.Get()) return result;
  const OlympusRoiList rois(m_accessor, area.Get());
  const OlympusAxisMap axes(m_accessor, area.Get());
  const OlympusChannelInfo channels(m_accessor, area.Get());
  // A missing axis counts as one step, so the loops below still run once.
  const int lambdaCount = axes.Has(u"LAMBDA") ? axes.MaxSize(u"LAMBDA") : 1;
  const int zCount = axes.Has(u"ZSTACK") ? axes.MaxSize(u"ZSTACK") : 1;
  std::vector<int> included = GetIncludedChannels();
  if (included.empty()) {
    for (int c = 0; c < static_cast<int>(channels.enabledIds.size()); ++c) included.push_back(c);
  }
  // Bytes expected for unpadded rows of one channel: 10 by 20 pixels of 2 bytes make 400.
  const size_t bodyBytes = static_cast<size_t>(rect.width) * static_cast<size_t>(rect.height) * sampleBytes;

  for (int k = 0; k < lambdaCount; ++k) {
    // Planes are numbered in the file here and from 0 in the raster. With 10 planes, an offset of
    // 8 and a size of 4, planes 8 and 9 land in 0 and 1, and the last two are not written.
    for (int z = offset.z; z < offset.z + size.z && z < zCount; ++z) {
      Olympus::AxisPosition positions[3];
      const int positionCount = SelectFrameAxes(rois, axes, k, z, frame, positions);
      int slot = 0;
      for (int c = 0; c < static_cast<int>(channels.enabledIds.size()) && slot < channelCount; ++c) {
        // Slots follow the order of the enabled channels, not that of the included list. With 0
        // and 2 included, channel 2 goes to slot 1.
        if (std::find(included.begin(), included.end(), c) == included.end()) continue;
        for (const auto& imageChannelId : channels.imageChannelIds[c]) {
          FrameManager image(m_accessor, area.Get(), imageChannelId, positions, positionCount);
          if (!image.HasImage()) continue;
          // The body belongs to the FrameManager of this pass and must not be used beyond it.
          const std::vector<unsigned char>& body = image.GetImageBody(rect);
          // A missing or short body is skipped rather than read past its end.
          if (body.size() < bodyBytes) continue;
          for (int y = 0; y < rect.height; ++y) {
            unsigned char* row = result.GetScanLinePtr(y, z - offset.z);
            const unsigned char* source = body.data() + static_cast<size_t>(y) * rect.width * sampleBytes;
            for (int x = 0; x < rect.width; ++x) {
              // Samples of one voxel lie side by side. With 6 bytes per voxel and 2 per sample, x
              // = 5 in slot 1 starts at byte 32 of the row.
              std::memcpy(row + x * voxelBytes + slot * sampleBytes, source + x * sampleBytes, sampleBytes);
            }
          }
        }
        // Advances even if no image was found, so the channels after it keep their places.
        ++slot;
      }
    }
  }
  return result;
}
