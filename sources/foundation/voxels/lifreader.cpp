/*
 * Reads planes from a LIF file, which is an XML header followed by memory blocks. OpenFile takes
 * the type, channels, size and frame count from the XML, then MapImageBlocks walks the blocks and
 * records where each one's data lies. ReadBlock looks up the frame's block, computes the plane
 * offsets and merges the channel planes into one raster. OpenFile takes no lock, so it must be
 * finished before reads begin.
 */
#include "foundation/voxels/lifreader.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

constexpr int32_t kTestValue = 112;
// Offset of the XML text: test value, length, test code, character count.
constexpr size_t kXmlStart = 13;

// The first element of that name anywhere in the document, depth first.
pugi::xml_node FindFirst(const pugi::xml_node& root, const char* name) {
  return root.find_node([name](const pugi::xml_node& node) {
    return node.type() == pugi::node_element && std::string_view(node.name()) == name;
  });
}

// Counts element children only; text and comments between the tags would otherwise be taken for
// channels or time stamps.
int CountElements(const pugi::xml_node& node) {
  int count = 0;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element) ++count;
  }
  return count;
}

}  // namespace

LIFReader::LIFReader() = default;
LIFReader::~LIFReader() = default;

ProjectIO::Channels LIFReader::GetChannelsCount() const {
  // At most 4 channels are delivered, but m_channelCount keeps the file's own number, which the
  // plane offsets in ReadBlock depend on.
  return static_cast<ProjectIO::Channels>(std::min(m_channelCount, 4));
}

// Zero channels and an empty block map make ReadBlock refuse every request until a file is opened.
void LIFReader::Reset() {
  m_dataType = ProjectIO::UINT8;
  m_channelCount = 0;
  m_frameCount = 0;
  m_size = glm::ivec3(0);
  m_voxelDimensions = glm::vec3(0.0f);
  m_headerVersion = 0;
  m_blocks.clear();
}

bool LIFReader::OpenFile(const std::string& path) {
  Reset();
  m_file = QX::FileSystem::OpenFile(path, QX::IFile::FILE_READ, QX::Location::WorkingDir);
  if (!m_file.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "ERROR: Could not open specified LIF file");
    return false;
  }
  const uint64_t fileSize = m_file.GetSize();
  m_file.Seek(0);
  int32_t test = 0;
  int32_t length = 0;
  if (!m_file.ReadInt(test) || !m_file.ReadInt(length)) {
    LOG_WITH_POSITION(LOG_ERROR, "The LIF file %s is shorter than its header", path.c_str());
    return false;
  }
  // A wrong test value is only logged; the length and XML checks that follow decide whether the
  // file is accepted.
  if (test != kTestValue) {
    LOG_WITH_POSITION(LOG_ERROR, "Incorrect test byte read before header of LIF file. Metadata is not guaranteed.");
  }
  // The length also counts the test code (1 byte) and the character count (4 bytes), hence the 5:
  // a length of 1005 means 1000 bytes of XML, from 13 to 1013. The sum is made in 64 bits so a
  // large length cannot overflow.
  if (length < 5 || kXmlStart + static_cast<uint64_t>(length) - 5 > fileSize) {
    LOG_WITH_POSITION(LOG_ERROR, "The LIF header length %d of %s does not fit the file", length, path.c_str());
    return false;
  }
  std::vector<char> xml(static_cast<size_t>(length) - 5);
  m_file.Seek(kXmlStart);
  if (!m_file.Read(xml.data(), xml.size())) {
    LOG_WITH_POSITION(LOG_ERROR, "Can not read the LIF header of %s", path.c_str());
    return false;
  }
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    LOG_WITH_POSITION(LOG_ERROR, "The LIF header of %s is no XML: %s", path.c_str(), parsed.description());
    return false;
  }

  // In pugixml a missing element or attribute reads as 0, so a document without this header ends
  // in the version error below.
  m_headerVersion = FindFirst(document, "LMSDataContainerHeader").attribute("Version").as_int();
  if (m_headerVersion != 1 && m_headerVersion != 2) {
    LOG_WITH_POSITION(LOG_ERROR, "Unsupported LIF header version %d in %s", m_headerVersion, path.c_str());
    return false;
  }

  const pugi::xml_node channels = FindFirst(document, "Channels");
  m_channelCount = CountElements(channels);
  if (m_channelCount == 0) {
    LOG_WITH_POSITION(LOG_ERROR, "The LIF file %s describes no channels", path.c_str());
    return false;
  }
  // The last channel's bit count stands for all channels: 8 gives UINT8, 12 gives UINT16 and 32
  // gives UINT32.
  const int bits = channels.last_child().attribute("Resolution").as_int();
  m_dataType = bits <= 8 ? ProjectIO::UINT8 : bits <= 16 ? ProjectIO::UINT16 : ProjectIO::UINT32;

  // X, Y, Z in this order; further dimensions (time) are not sizes of a frame.
  int axis = 0;
  for (const pugi::xml_node& dimension : FindFirst(document, "Dimensions").children()) {
    if (dimension.type() != pugi::node_element) continue;
    if (axis == 3) break;
    const int count = dimension.attribute("NumberOfElements").as_int();
    // "1.162500e-004" and plain numbers alike.
    const double extent = std::strtod(dimension.attribute("Length").as_string(), nullptr);
    m_size[axis] = count;
    // Length spans the whole axis, so one voxel is its share: 1.1625e-4 over 512 elements is about
    // 2.27e-7. A count of 0 gives 0 instead of a division by zero.
    m_voxelDimensions[axis] = count > 0 ? static_cast<float>(extent) / static_cast<float>(count) : 0.0f;
    ++axis;
  }
  if (m_size.x < 0 || m_size.y < 0 || m_size.z < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "The LIF file %s has a negative size", path.c_str());
    Reset();
    return false;
  }
  // A single 2-D image names no z axis: it is a volume of one plane, as thick
  // as its pixels are wide.
  if (axis == 2) {
    m_size.z = 1;
    m_voxelDimensions.z = m_voxelDimensions.x;
  }
  const int stamps = CountElements(FindFirst(document, "TimeStampList"));
  // Without time stamps the file still counts as one frame.
  m_frameCount = stamps > 0 ? stamps : 1;

  // Has to follow the XML read directly: it starts at the current file position, which is now just
  // behind the XML, and needs m_headerVersion for the block layout.
  if (!MapImageBlocks()) {
    LOG_WITH_POSITION(LOG_ERROR, "The memory blocks of the LIF file %s are damaged", path.c_str());
    Reset();
    return false;
  }
  return true;
}

// Memory block head: int32 test value, int32 length, byte test code, the data
// size M (uint32 in version 1, int64 in version 2), byte test code, int32 k,
// then a UTF-16 identifier of k characters and M bytes of data.
bool LIFReader::MapImageBlocks() {
  const uint64_t fileSize = m_file.GetSize();
  // The fixed part is 4 + 4 + 1 + 4 + 1 + 4 = 18 bytes in version 1; the 8-byte data size makes it
  // 22 in version 2.
  const uint64_t headSize = m_headerVersion == 1 ? 18 : 22;
  uint64_t position = m_file.Tell();
  int ordinal = 0;
  while (position < fileSize) {
    if (fileSize - position < headSize) return false;
    m_file.Seek(position);
    int32_t test = 0, length = 0, identifierLength = 0;
    int8_t code = 0;
    int64_t dataSize = 0;
    bool ok = m_file.ReadInt(test) && m_file.ReadInt(length) && m_file.ReadByte(code);
    if (m_headerVersion == 1) {
      uint32_t size32 = 0;
      ok = ok && m_file.ReadUInt(size32);
      // Read as unsigned and then widened, so a version 1 block between 2 and 4 GiB does not turn
      // negative.
      dataSize = size32;
    } else {
      ok = ok && m_file.ReadInt64(dataSize);
    }
    ok = ok && m_file.ReadByte(code) && m_file.ReadInt(identifierLength);
    if (!ok || dataSize < 0 || identifierLength < 0) return false;
    // Each identifier character takes 2 bytes: in version 2, a block at 1000 with 10 characters
    // has its data at 1000 + 22 + 20 = 1042.
    const uint64_t dataStart = position + headSize + 2 * static_cast<uint64_t>(identifierLength);
    // Compares with the space left instead of adding dataSize to dataStart, and so needs no sum
    // that could go past the end.
    if (dataStart > fileSize || static_cast<uint64_t>(dataSize) > fileSize - dataStart) return false;
    // Blocks without data take no number, so the key is the frame that ReadBlock looks up: sizes
    // 0, 500, 500 become frames 0 and 1.
    if (dataSize != 0) m_blocks[ordinal++] = MemoryBlock{dataStart, static_cast<uint64_t>(dataSize)};
    position = dataStart + static_cast<uint64_t>(dataSize);
  }
  return true;
}

Raster LIFReader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  // Seek and Read share the one position of m_file, so the lock is held until all channels of the
  // plane are read.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (offset.x != 0 || offset.y != 0 || size.x != m_size.x || size.y != m_size.y || size.z != 1 || offset.z < 0 ||
      offset.z >= m_size.z || m_channelCount <= 0) {
    LOG_WITH_POSITION(LOG_ERROR, "LIF reads serve whole planes of the volume only");
    return Raster();
  }
  const auto block = m_blocks.find(frame);
  // Both tests are needed: the time stamps may announce more frames than there are blocks, and the
  // blocks may outnumber the frames.
  if (frame < 0 || frame >= m_frameCount || block == m_blocks.end()) {
    LOG_WITH_POSITION(LOG_ERROR, "The LIF file holds no data for frame %d", frame);
    return Raster();
  }
  const int delivered = std::min(m_channelCount, 4);
  const size_t sampleBytes = GetBytesPerVoxel() / static_cast<size_t>(delivered);
  const uint64_t planeBytes = sampleBytes * static_cast<uint64_t>(m_size.x) * static_cast<uint64_t>(m_size.y);
  // Planes are stored channel after channel within each z. With 5 channels in the file, plane z =
  // 2 starts at index 2 * 5 = 10; 4 are delivered, so the block must hold at least 14 planes.
  const uint64_t needed = planeBytes * (static_cast<uint64_t>(offset.z) * m_channelCount + delivered);
  if (needed > block->second.size) {
    LOG_WITH_POSITION(LOG_ERROR, "The LIF memory block of frame %d is too small for plane %d", frame, offset.z);
    return Raster();
  }

  std::vector<Raster> planes;
  for (int channel = 0; channel < delivered; ++channel) {
    Raster plane = Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(m_dataType, 1),
                                          glm::ivec3(m_size.x, m_size.y, 1));
    if (!plane.Valid()) return Raster();
    m_file.Seek(block->second.offset +
                planeBytes * (static_cast<uint64_t>(offset.z) * m_channelCount + channel));
    const size_t rowBytes = plane.GetScanLineSize();
    bool ok = true;
    // Rows without padding match the file and are read in one go. Otherwise each row is read by
    // itself, because the file has no padding bytes to fill the gaps.
    if (rowBytes == plane.GetScanLineSizeAligned()) {
      ok = m_file.Read(reinterpret_cast<char*>(plane.GetScanLinePtr(0, 0)), planeBytes);
    } else {
      for (int y = 0; y < m_size.y && ok; ++y) {
        ok = m_file.Read(reinterpret_cast<char*>(plane.GetScanLinePtr(y, 0)), rowBytes);
      }
    }
    if (!ok) {
      LOG_WITH_POSITION(LOG_ERROR, "Can not read plane %d of frame %d from the LIF file", offset.z, frame);
      return Raster();
    }
    planes.push_back(std::move(plane));
  }
  // The size is 1 to 4, as a channel count of 0 was refused above, so default means exactly four
  // planes.
  switch (planes.size()) {
    case 1: return planes[0];
    case 2: return Raster::Combine(planes[0], planes[1]);
    case 3: return Raster::Combine(planes[0], planes[1], planes[2]);
    default: return Raster::Combine(planes[0], planes[1], planes[2], planes[3]);
  }
}
