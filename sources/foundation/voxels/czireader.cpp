/*
 * Reads grey voxel volumes out of CZI containers, from raw segment headers up to combined channel
 * rasters. Opening checks the first segment, keeps the file header bytes, fills sizes, channel
 * names, spacing and pixel type from the XML metadata, and then loads the sub-block directory into
 * memory. A block read walks those entries, clips each one against the requested box and copies
 * the overlap into one raster per included channel. Numbers and pixels are copied in the host's
 * byte order, without conversion. A block read depends on what OpenFile stored, so a successful
 * open has to come first.
 */
#include "foundation/voxels/czireader.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

constexpr uint64_t kSegmentHeaderSize = 32;
constexpr uint64_t kFileHeaderSize = 80;
constexpr uint64_t kDirectoryHeadSize = 128;
constexpr uint64_t kEntryFixedSize = 32;
constexpr uint64_t kDimensionEntrySize = 20;
constexpr uint64_t kMetadataHeadSize = 256;
// More dimension entries than any writer uses: a damaged entry.
constexpr uint32_t kDimensionLimit = 64;

// Sub-block pixel type codes of the grey types read.
constexpr int32_t kPixelGray8 = 0;
constexpr int32_t kPixelGray16 = 1;
constexpr int32_t kPixelGray32 = 12;

// Copies instead of casting the pointer because the fields are not aligned: directory entries hold
// an int32 at byte 2 and an int64 at byte 6. The caller must make sure that at + sizeof(T) stays
// inside the buffer.
template <typename T>
T Field(const unsigned char* bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes + at, sizeof(T));
  return value;
}

struct SegmentHeader {
  // One byte longer than the 16 stored ones, so the zero from the initializer still ends an
  // identifier that uses all 16.
  char identifier[17] = {};
  int64_t allocatedSize = 0;
  int64_t usedSize = 0;
};

// Reads from the current position and leaves the file just behind the 32 header bytes. Callers go
// on reading from there or take Tell() as the start of the segment's content.
bool ReadSegmentHeader(const QX::FileHandle& file, SegmentHeader& header) {
  unsigned char bytes[kSegmentHeaderSize];
  if (!file.Read(reinterpret_cast<char*>(bytes), sizeof(bytes))) return false;
  std::memcpy(header.identifier, bytes, 16);
  header.allocatedSize = Field<int64_t>(bytes, 16);
  header.usedSize = Field<int64_t>(bytes, 24);
  return true;
}

// Searches depth first and returns the first element of that name at whatever depth, or an empty
// node. pugixml accepts calls on an empty node, so lookups can be chained without a test.
pugi::xml_node FindFirst(const pugi::xml_node& root, const char* name) {
  return root.find_node([name](const pugi::xml_node& node) {
    return node.type() == pugi::node_element && std::string_view(node.name()) == name;
  });
}

// The node's first text or CDATA child.
const char* TextOf(const pugi::xml_node& node) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return child.value();
  }
  return "";
}

int IntOf(const pugi::xml_node& node, int otherwise) {
  if (!node) return otherwise;
  return node.text().as_int(otherwise);
}

// Types other than the two wider ones map to the 8-bit code. OpenFile sets no type beyond the
// three handled here, and ReadBlock compares this code with the one in each entry it is about to
// copy.
int32_t PixelTypeCode(ProjectIO::DataType type) {
  switch (type) {
    case ProjectIO::UINT16: return kPixelGray16;
    case ProjectIO::UINT32: return kPixelGray32;
    default: return kPixelGray8;
  }
}

}  // namespace

// The index of the matching name is cast to the enum, so the list has to keep the enum's order and
// the loop bound its length. strnlen stops at 16 bytes, which makes an identifier without a NUL
// acceptable.
CZISegmentKind GetSegmentKind(const char* identifier) {
  static const char* const names[] = {"ZISRAWFILE",  "ZISRAWDIRECTORY", "ZISRAWSUBBLOCK", "ZISRAWMETADATA",
                                      "ZISRAWATTACH", "ZISRAWATTDIR",    "DELETED"};
  const std::string text(identifier, strnlen(identifier, 16));
  for (int i = 0; i < 7; ++i) {
    if (text == names[i]) return static_cast<CZISegmentKind>(i);
  }
  return CZISegmentKind::UNKNOWN;
}

std::shared_ptr<pugi::xml_document> ReadMetadataSegment(const QX::FileHandle& file, uint64_t position) {
  const uint64_t fileSize = file.GetSize();
  // Testing position > fileSize first keeps the unsigned subtraction from wrapping. At least 32 +
  // 256 = 288 bytes must remain for the two fixed parts.
  if (position > fileSize || fileSize - position < kSegmentHeaderSize + kMetadataHeadSize) return nullptr;
  file.Seek(position);
  SegmentHeader header;
  if (!ReadSegmentHeader(file, header)) return nullptr;
  // A different identifier is reported but does not end the read; whether the XML parses decides
  // the result.
  if (GetSegmentKind(header.identifier) != CZISegmentKind::ZISRAWMETADATA) {
    std::printf("WARNING: wrong metadata position.");
  }
  unsigned char head[kMetadataHeadSize];
  if (!file.Read(reinterpret_cast<char*>(head), sizeof(head))) return nullptr;
  const uint32_t xmlSize = Field<uint32_t>(head, 0);
  // Checked before the vector is allocated, since a damaged 32-bit size could otherwise ask for
  // almost 4 GB.
  if (xmlSize > fileSize - file.Tell()) return nullptr;
  std::vector<char> xml(xmlSize);
  if (xmlSize && !file.Read(xml.data(), xmlSize)) return nullptr;
  auto document = std::make_shared<pugi::xml_document>();
  // load_buffer parses a copy of its own, so the document may outlive the local vector. Empty XML
  // has no document element and ends here with null too.
  if (!document->load_buffer(xml.data(), xml.size())) return nullptr;
  return document;
}

CZIReader::CZIReader() = default;
CZIReader::~CZIReader() = default;

ProjectIO::Channels CZIReader::GetChannelsCount() const {
  return static_cast<ProjectIO::Channels>(std::min<int>(static_cast<int>(GetIncludedChannels().size()), 4));
}

bool CZIReader::OpenFile(const std::string& path) {
  // Emptied before anything can fail, so an unsuccessful open leaves no entries of an earlier
  // file. The other members are set step by step and may already describe the new file when false
  // is returned.
  m_directory.clear();
  m_file = QX::FileSystem::OpenFile(path, QX::IFile::FILE_READ, QX::Location::WorkingDir);
  if (!m_file.Valid()) return false;
  m_file.Seek(0);
  SegmentHeader first;
  if (!ReadSegmentHeader(m_file, first) || GetSegmentKind(first.identifier) != CZISegmentKind::ZISRAWFILE) {
    LOG_WITH_POSITION(LOG_WARNING, "WARNING: Input file does not start with a ZISRAWFILE segment.");
    return false;
  }
  if (!m_file.Read(reinterpret_cast<char*>(m_header.data()), kFileHeaderSize)) {
    LOG_WITH_POSITION(LOG_ERROR, "The CZI file header of %s is truncated", path.c_str());
    return false;
  }
  // The offsets count from the start of m_header, which begins after the 32-byte segment header.
  // Bytes 52 and 60 are therefore bytes 84 and 92 of the file.
  const int64_t directoryPosition = Field<int64_t>(m_header.data(), 52);
  const int64_t metadataPosition = Field<int64_t>(m_header.data(), 60);
  if (directoryPosition == 0) {
    LOG_WITH_POSITION(LOG_WARNING, "WARNING: Missing subblock position.");
    return false;
  }
  if (metadataPosition == 0) {
    LOG_WITH_POSITION(LOG_WARNING, "WARNING: Missing metadata position.");
    return false;
  }
  // A negative position must not reach the unsigned cast, so it counts as unreadable metadata.
  // ReadDirectory makes the same test for the directory position.
  const auto document = metadataPosition > 0 ? ReadMetadataSegment(m_file, static_cast<uint64_t>(metadataPosition))
                                             : nullptr;
  if (!document) {
    LOG_WITH_POSITION(LOG_ERROR, "The CZI metadata of %s cannot be read", path.c_str());
    return false;
  }

  m_size.x = IntOf(FindFirst(*document, "SizeX"), 0);
  m_size.y = IntOf(FindFirst(*document, "SizeY"), 0);
  m_size.z = IntOf(FindFirst(*document, "SizeZ"), 0);
  // A flat image may carry no SizeZ; it is treated as one slice, so that boxes of depth 1 fit it.
  if (m_size.z == 0) m_size.z = 1;
  m_channelCount = std::max(1, IntOf(FindFirst(*document, "SizeC"), 0));
  if (m_size.x < 0 || m_size.y < 0 || m_size.z < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "The CZI file %s has a negative size", path.c_str());
    return false;
  }

  m_channelNames.clear();
  for (const pugi::xml_node& channel : FindFirst(*document, "Channels").children()) {
    if (channel.type() == pugi::node_element) m_channelNames.push_back(channel.attribute("Name").as_string());
  }
  // The first channels are included by default, up to the four that ReadBlock can combine: a file
  // with six channels starts with 0, 1, 2 and 3.
  std::vector<int> included;
  for (int c = 0; c < std::min(m_channelCount, 4); ++c) included.push_back(c);
  IReader::SetIncludedChannels(included);

  // SizeT counts only when the TimeSeries text starts like a true value; otherwise the file has a
  // single frame.
  m_frameCount = 1;
  const char first_ = TextOf(FindFirst(*document, "TimeSeries"))[0];
  if (first_ == '1' || first_ == 't' || first_ == 'T' || first_ == 'y' || first_ == 'Y') {
    m_frameCount = IntOf(FindFirst(*document, "SizeT"), 0);
  }
  // The presence of the element decides; its text is not looked at.
  m_tiled = static_cast<bool>(FindFirst(*document, "TileAcquisitionMode"));

  const char* axes[3] = {"X", "Y", "Z"};
  for (int i = 0; i < 3; ++i) {
    const pugi::xml_node distance = document->find_node([&](const pugi::xml_node& node) {
      return std::string_view(node.name()) == "Distance" && std::string_view(node.attribute("Id").value()) == axes[i];
    });
    // The number sits in the first child element of Distance, not in Distance itself. Scaling by
    // 1e7 turns a stored 6.5e-8 into 0.65. An axis without an entry gives 0, which the line after
    // the loop replaces by 1 for Z alone.
    const double metres = distance ? std::strtod(TextOf(distance.first_child()), nullptr) : 0.0;
    m_voxelDimensions[i] = static_cast<float>(metres * 1e7);
  }
  if (m_voxelDimensions.z == 0.0f) m_voxelDimensions.z = 1.0f;

  // A missing pixel type is taken as Gray8. A wrong assumption does not lead to misread pixels,
  // because ReadBlock checks the type of the entries it copies.
  const std::string pixelType = TextOf(FindFirst(*document, "PixelType"));
  if (pixelType.empty() || pixelType == "Gray8") {
    m_dataType = ProjectIO::UINT8;
  } else if (pixelType == "Gray16") {
    m_dataType = ProjectIO::UINT16;
  } else if (pixelType == "Gray32") {
    m_dataType = ProjectIO::UINT32;
  } else {
    // Colour and floating-point pixels are no grey integers: refused rather than read as bytes.
    LOG_WITH_POSITION(LOG_ERROR, "The CZI pixel type \"%s\" of %s is not supported", pixelType.c_str(),
                      path.c_str());
    return false;
  }

  // Comes after m_header is filled, which supplies the position. A failure can occur after some
  // entries were stored, hence the clear below.
  if (!ReadDirectory()) {
    LOG_WITH_POSITION(LOG_ERROR, "The sub-block directory of %s is damaged", path.c_str());
    m_directory.clear();
    return false;
  }
  return true;
}

// Directory: segment header, a 128-byte head starting with the entry count,
// then the entries (32 bytes and 20 per dimension). Counts are bounded by the
// segment and the file.
bool CZIReader::ReadDirectory() {
  const uint64_t fileSize = m_file.GetSize();
  const int64_t position = Field<int64_t>(m_header.data(), 52);
  if (position < 0 || static_cast<uint64_t>(position) > fileSize ||
      fileSize - position < kSegmentHeaderSize + kDirectoryHeadSize) {
    return false;
  }
  m_file.Seek(static_cast<uint64_t>(position));
  SegmentHeader header;
  if (!ReadSegmentHeader(m_file, header)) return false;
  if (GetSegmentKind(header.identifier) != CZISegmentKind::ZISRAWDIRECTORY) {
    std::printf("WARNING: Incorrect directory segment ID.");
  }
  // Entries must end inside both the file and the segment. The allocated size does not include the
  // segment header: a segment at 1000 with 4096 bytes ends at 1000 + 32 + 4096 = 5128. A size of
  // zero or less leaves the file's end as the limit.
  uint64_t end = fileSize;
  if (header.allocatedSize > 0) {
    end = std::min<uint64_t>(end, position + kSegmentHeaderSize + static_cast<uint64_t>(header.allocatedSize));
  }
  unsigned char head[kDirectoryHeadSize];
  if (!m_file.Read(reinterpret_cast<char*>(head), sizeof(head))) return false;
  const uint32_t count = Field<uint32_t>(head, 0);
  uint64_t at = m_file.Tell();
  // A segment that claims less room than its own head holds no entries.
  if (at > end || count > (end - at) / kEntryFixedSize) return false;
  // The count was bounded above by the smallest possible entry, so this reservation is limited by
  // the file: 1600 remaining bytes allow at most 50 entries.
  m_directory.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char fixed[kEntryFixedSize];
    // `at` never passes `end`, because each step forward is preceded by a check of the room left.
    // The subtraction therefore cannot wrap.
    if (end - at < kEntryFixedSize) return false;
    m_file.Seek(at);
    if (!m_file.Read(reinterpret_cast<char*>(fixed), sizeof(fixed))) return false;
    at += kEntryFixedSize;
    const uint32_t dimensions = Field<uint32_t>(fixed, 28);
    // Dividing the room instead of multiplying the count keeps the test free of overflow.
    if (dimensions > kDimensionLimit || (end - at) / kDimensionEntrySize < dimensions) return false;
    Entry entry;
    entry.pixelType = Field<int32_t>(fixed, 2);
    entry.filePosition = Field<int64_t>(fixed, 6);
    entry.compression = Field<int32_t>(fixed, 18);
    entry.pyramidType = fixed[22];
    for (uint32_t d = 0; d < dimensions; ++d) {
      unsigned char bytes[kDimensionEntrySize];
      if (!m_file.Read(reinterpret_cast<char*>(bytes), sizeof(bytes))) return false;
      // Bytes 0-3 and 12-15 are not evaluated, so a dimension is known by its place in the list
      // alone. ReadBlock and ReadSubBlock index places 0 to 4 without a check and rely on the
      // minimum of five below.
      entry.dimensions.push_back({Field<int32_t>(bytes, 4), Field<int32_t>(bytes, 8), Field<int32_t>(bytes, 16)});
    }
    at += kDimensionEntrySize * dimensions;
    // Entries without X, Y, Z, frame and channel place nothing.
    if (dimensions >= 5) m_directory.push_back(std::move(entry));
  }
  return true;
}

// Expects m_mutex to be held and lo/hi to be a non-empty range, in volume coordinates, that lies
// in both the sub-block and the requested box. Such an overlap also means that the sub-block's
// sizes are positive, so the unsigned casts below hold.
bool CZIReader::ReadSubBlock(const Entry& entry, glm::ivec3 offset, glm::ivec3 lo, glm::ivec3 hi, Raster& raster) {
  const uint64_t fileSize = m_file.GetSize();
  const glm::ivec3 start(entry.dimensions[0].start, entry.dimensions[1].start, entry.dimensions[2].start);
  const glm::ivec3 box(entry.dimensions[0].size, entry.dimensions[1].size, entry.dimensions[2].size);
  const size_t voxelBytes = raster.GetBytesPerVoxel();
  if (entry.filePosition < 0 || static_cast<uint64_t>(entry.filePosition) > fileSize ||
      fileSize - entry.filePosition < kSegmentHeaderSize + 16) {
    return false;
  }
  m_file.Seek(static_cast<uint64_t>(entry.filePosition));
  SegmentHeader header;
  if (!ReadSegmentHeader(m_file, header)) return false;
  if (GetSegmentKind(header.identifier) != CZISegmentKind::ZISRAWSUBBLOCK) {
    std::printf("WARNING: Incorrect sub-block segment ID.");
  }
  const uint64_t s = m_file.Tell();
  int32_t metadataSize = 0, attachmentSize = 0;
  int64_t dataSize = 0;
  if (!m_file.ReadInt(metadataSize) || !m_file.ReadInt(attachmentSize) || !m_file.ReadInt64(dataSize)) return false;
  // Counts as success: the area keeps its zeros and the block read goes on.
  if (dataSize == 0) return true;  // no pixels
  // The fixed part grows with the dimensions but is never below 256 bytes: 5 dimensions need 48 +
  // 100 = 148 and take 256, 11 need 48 + 220 = 268.
  const uint64_t headSize = std::max<uint64_t>(256, 48 + kDimensionEntrySize * entry.dimensions.size());
  const uint64_t rowBytes = static_cast<uint64_t>(box.x) * voxelBytes;
  const uint64_t needed = rowBytes * static_cast<uint64_t>(box.y) * static_cast<uint64_t>(box.z);
  // The order matters: once the header and metadata are known to fit the file, the subtraction for
  // the data size cannot wrap. Data longer than needed is accepted and the rest ignored.
  if (metadataSize < 0 || dataSize < 0 || static_cast<uint64_t>(dataSize) < needed ||
      s + headSize + static_cast<uint64_t>(metadataSize) > fileSize ||
      static_cast<uint64_t>(dataSize) > fileSize - s - headSize - static_cast<uint64_t>(metadataSize)) {
    return false;
  }
  const uint64_t data = s + headSize + static_cast<uint64_t>(metadataSize);
  // Image row y is file row box.y - 1 - (y - start.y); each file row holds
  // that row of every slice. Only the file rows the box touches are read.
  const int firstRow = box.y - 1 - (hi.y - 1 - start.y);
  const int lastRow = box.y - 1 - (lo.y - start.y);
  const uint64_t sliceRowBytes = rowBytes * static_cast<uint64_t>(box.z);
  // One read fetches the whole band of rows at full sub-block width and for all its slices, even
  // when the box is narrower; the loop below picks out the wanted part.
  std::vector<char> rows(static_cast<size_t>(sliceRowBytes * (lastRow - firstRow + 1)));
  m_file.Seek(data + sliceRowBytes * static_cast<uint64_t>(firstRow));
  if (!m_file.Read(rows.data(), rows.size())) return false;
  const size_t copyBytes = static_cast<size_t>(hi.x - lo.x) * voxelBytes;
  for (int z = lo.z; z < hi.z; ++z) {
    for (int y = lo.y; y < hi.y; ++y) {
      const int fileRow = box.y - 1 - (y - start.y);
      // Three steps into the band: the file row, then the slice within that row, then the column.
      const char* source = rows.data() + sliceRowBytes * (fileRow - firstRow) + rowBytes * (z - start.z) +
                           static_cast<size_t>(lo.x - start.x) * voxelBytes;
      // The target is relative to the requested box, and its rows run in image order, which undoes
      // the flip.
      unsigned char* target = raster.GetScanLinePtr(y - offset.y, z - offset.z) +
                              static_cast<size_t>(lo.x - offset.x) * voxelBytes;
      std::memcpy(target, source, copyBytes);
    }
  }
  return true;
}

Raster CZIReader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  const std::vector<int> channels = GetIncludedChannels();
  if (channels.empty() || channels.size() > 4 || size.x <= 0 || size.y <= 0 || size.z <= 0) return Raster();
  std::vector<Raster> rasters;
  for (size_t i = 0; i < channels.size(); ++i) {
    // One single-channel raster per included channel, in the order of the included list. They are
    // built before the lock, so their allocation keeps no other read waiting.
    rasters.push_back(Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(m_dataType, 1), size));
    if (!rasters.back().Valid()) return Raster();
  }

  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_file.Valid()) return Raster();
  for (const Entry& entry : m_directory) {
    if (entry.dimensions[3].start != frame) continue;
    // The slot is the place in the included list, not the channel number: with {2, 0} included,
    // channel 0 goes to the second raster.
    const auto slot = std::find(channels.begin(), channels.end(), entry.dimensions[4].start);
    if (slot == channels.end()) continue;
    glm::ivec3 lo, hi;
    bool overlaps = true;
    for (int a = 0; a < 3; ++a) {
      const Dimension& d = entry.dimensions[a];
      // Clips one axis: a sub-block from 512 to 1024 and a box from 1000 to 1100 leave 1000 to
      // 1024. The end points are added in 64 bits because an int sum could overflow.
      lo[a] = std::max(d.start, offset[a]);
      hi[a] = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(offset[a]) + size[a],
                                                 static_cast<int64_t>(d.start) + d.size));
      if (lo[a] >= hi[a]) overlaps = false;
    }
    if (!overlaps) continue;
    // Lower pyramid levels repeat what the full-resolution sub-blocks hold.
    if (entry.pyramidType != 0 || entry.dimensions[0].storedSize != entry.dimensions[0].size ||
        entry.dimensions[1].storedSize != entry.dimensions[1].size) {
      continue;
    }
    // The refusals follow the overlap and pyramid tests, so a compressed sub-block fails just the
    // reads that need its pixels.
    if (entry.compression != 0) {
      LOG_WITH_POSITION(LOG_ERROR, "Compressed CZI sub-blocks (compression %d) are not supported", entry.compression);
      return Raster();
    }
    if (entry.pixelType != PixelTypeCode(m_dataType)) {
      LOG_WITH_POSITION(LOG_ERROR, "CZI sub-blocks of pixel type %d are not supported here", entry.pixelType);
      return Raster();
    }
    // Where sub-blocks overlap, the later directory entry overwrites the earlier one.
    if (!ReadSubBlock(entry, offset, lo, hi, rasters[slot - channels.begin()])) {
      LOG_WITH_POSITION(LOG_ERROR, "A CZI sub-block at %lld is damaged", static_cast<long long>(entry.filePosition));
      return Raster();
    }
  }
  // The channel count was limited to 1 to 4 at the top, so the default case means four.
  switch (rasters.size()) {
    case 1: return rasters[0];
    case 2: return Raster::Combine(rasters[0], rasters[1]);
    case 3: return Raster::Combine(rasters[0], rasters[1], rasters[2]);
    default: return Raster::Combine(rasters[0], rasters[1], rasters[2], rasters[3]);
  }
}
