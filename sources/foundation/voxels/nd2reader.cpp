/*
 * Reads boxes of voxels from ND2 files through the library interface in m_sdk. OpenFile fetches
 * the attributes, calibration and loop lengths once, and the getters and ReadBlock then work from
 * these stored values. ReadBlock converts each z and frame to the library's sequence number, loads
 * that whole plane and copies out the rows it needs. A file handle of 0 means that nothing is
 * open, so blocks can be read only after OpenFile has succeeded.
 */
#include "foundation/voxels/nd2reader.h"

#include <json/reader.h>

#include <cstring>
#include <sstream>

#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/jsonparse.h"

namespace {

// Parses a library text (comments allowed) and gives it back to the library.
Json::Value ParseText(Nd2::Sdk& sdk, char* text, const char* what) {
  Json::Value value;
  // Without a text there is nothing to parse or free, and the caller gets a null value.
  if (!text) return value;
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::string errors;
  if (!QX::ParseJson(builder, text, value, &errors)) {
    LOG_WITH_POSITION(LOG_WARNING, "ND2 %s text cannot be parsed: %s", what, errors.c_str());
    // Drops whatever a failed parse may have left, so later lookups find nothing instead of half a
    // document.
    value = Json::Value();
  }
  // Reached after a failed parse as well; the text must live until the parser has finished with
  // it.
  sdk.Lim_FileFreeString(text);
  return value;
}

// Frees the library's picture buffer on every path.
class PictureGuard {
 public:
  explicit PictureGuard(Nd2::Sdk& sdk) : m_sdk(sdk) {}
  ~PictureGuard() { m_sdk.Lim_DestroyPicture(&picture); }
  PictureGuard(const PictureGuard&) = delete;
  PictureGuard& operator=(const PictureGuard&) = delete;
  Nd2::Picture picture;

 private:
  Nd2::Sdk& m_sdk;
};

// The cast relies on the enum values for 2 to 4 channels being equal to the counts. Other numbers,
// including the 0 that Attribute gives for a missing key, become SingleChannel.
ProjectIO::Channels ProjectIOChannels(int components) {
  if (components >= 2 && components <= 4) return static_cast<ProjectIO::Channels>(components);
  return ProjectIO::SingleChannel;
}

}  // namespace

Nd2Reader::Nd2Reader() : Nd2Reader(Nd2::Sdk::Platform()) {}

Nd2Reader::Nd2Reader(std::shared_ptr<Nd2::Sdk> sdk) : m_sdk(std::move(sdk)) {}

Nd2Reader::~Nd2Reader() { Close(); }

// Can be called repeatedly: setting the handle to 0 prevents a second close of the same file.
void Nd2Reader::Close() {
  if (m_file != 0 && m_sdk) m_sdk->Lim_FileClose(m_file);
  m_file = 0;
}

void Nd2Reader::OpenFile(std::string path) {
  Close();
  if (!m_sdk || !m_sdk->RuntimePresent()) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot open %s: %s", path.c_str(),
                      m_sdk ? m_sdk->MissingRuntimeMessage().c_str() : "no ND2 library layer");
    return;
  }
  m_file = m_sdk->Lim_FileOpenForReadUtf8(path);
  if (m_file == 0) return;

  // Counts describe this file only, not one opened before.
  m_attributes = ParseText(*m_sdk, m_sdk->Lim_FileGetAttributes(m_file), "attribute");
  // Attribute reads m_attributes, so the text has to be parsed before this.
  m_width = Attribute("widthPx");
  m_height = Attribute("heightPx");
  // A file that lists no loops counts as one plane in one frame.
  m_zCount = 1;
  m_frameCount = 1;
  m_timeOuter = true;

  m_metadata = ParseText(*m_sdk, m_sdk->Lim_FileGetMetadata(m_file), "metadata");
  const Json::Value& channels = m_metadata["channels"];
  if (channels.isArray() && !channels.empty() && channels[0].isObject() &&
      channels[0].isMember("volume")) {
    // The first channel's calibration serves for the whole volume.
    const Json::Value& calibration = channels[0]["volume"]["axesCalibration"];
    if (calibration.isArray() && calibration.size() >= 3) {
      for (Json::ArrayIndex i = 0; i < 3; ++i) {
        if (calibration[i].isNumeric()) m_voxelSize[static_cast<int>(i)] = calibration[i].asFloat();
      }
    }
  }

  bool zStackSeen = false;
  const uint32_t dimensions = m_sdk->Lim_FileGetCoordSize(m_file);
  for (uint32_t i = 0; i < dimensions; ++i) {
    char type[128] = {};
    const uint32_t size = m_sdk->Lim_FileGetCoordInfo(m_file, i, type, sizeof(type));
    // strcmp needs a terminator even if the library fills the whole buffer.
    type[sizeof(type) - 1] = '\0';
    // Clamps to the int range: 3000000000 becomes 2147483647 instead of a negative count.
    const int count = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    if (std::strcmp(type, "TimeLoop") == 0) {
      m_frameCount = count;
      // The loop listed first is the outer one: time is outer unless a z stack has already been
      // seen.
      m_timeOuter = !zStackSeen;
    } else if (std::strcmp(type, "ZStackLoop") == 0) {
      m_zCount = count;
      zStackSeen = true;
    }
  }
}

// Gives 0 for a missing or non-integer value. A missing width or height thus makes ReadBlock's
// bounds test reject every box.
int Nd2Reader::Attribute(const char* key) const {
  const Json::Value& value = m_attributes.isObject() ? m_attributes[key] : Json::Value::null;
  return value.isInt() ? value.asInt() : 0;
}

glm::ivec3 Nd2Reader::GetSize() const { return glm::ivec3(m_width, m_height, m_zCount); }

ProjectIO::DataType Nd2Reader::GetDataType() const {
  switch (Attribute("bitsPerComponentInMemory")) {
    case 8: return ProjectIO::UINT8;
    case 16: return ProjectIO::UINT16;
    case 32: return ProjectIO::FLOAT;
    default: return ProjectIO::UINT16;
  }
}

ProjectIO::Channels Nd2Reader::GetChannelsCount() const {
  return ProjectIOChannels(Attribute("componentCount"));
}

// With 10 planes and 5 frames, z 3 of frame 2 is 3 + 2 * 10 = 23 when time is the outer loop, and
// 3 * 5 + 2 = 17 when z is. The 64-bit arithmetic keeps the product from overflowing int.
uint32_t Nd2Reader::SequenceIndex(int z, int frame) const {
  const int64_t index = m_timeOuter ? int64_t{z} + int64_t{frame} * m_zCount
                                    : int64_t{z} * m_frameCount + frame;
  return static_cast<uint32_t>(index);
}

// Offset and size are in voxels. Any failure returns an empty Raster, even when earlier planes
// were already copied, so callers do not receive a partly filled block.
Raster Nd2Reader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file == 0) {
    LOG_WITH_POSITION(LOG_ERROR, "ND2 read without an open file");
    return Raster();
  }
  // The box must lie inside the planes of an existing frame: the library's
  // picture holds exactly one plane.
  if (size.x <= 0 || size.y <= 0 || size.z <= 0 || offset.x < 0 || offset.y < 0 || offset.z < 0 ||
      int64_t{offset.x} + size.x > m_width || int64_t{offset.y} + size.y > m_height ||
      int64_t{offset.z} + size.z > m_zCount || frame < 0 || frame >= m_frameCount) {
    LOG_WITH_POSITION(LOG_ERROR,
                      "ND2 block (%d, %d, %d) size (%d, %d, %d) frame %d lies outside the volume "
                      "(%d, %d, %d) of %d frames",
                      offset.x, offset.y, offset.z, size.x, size.y, size.z, frame, m_width, m_height,
                      m_zCount, m_frameCount);
    return Raster();
  }
  Raster result = Raster::ConstructEmpty(
      ProjectIO::DataTypeAndChannelToRasterType(GetDataType(), GetChannelsCount()), size);
  if (!result.Valid()) return Raster();
  const size_t bytesPerVoxel = result.GetBytesPerVoxel();

  // Created before the picture is initialised, so every return below releases the buffer.
  PictureGuard guard(*m_sdk);
  Nd2::Picture& picture = guard.picture;
  const int bits = Attribute("bitsPerComponentInMemory");
  const int components = Attribute("componentCount");
  m_sdk->Lim_InitPicture(&picture, static_cast<uint32_t>(m_width), static_cast<uint32_t>(m_height),
                         static_cast<uint32_t>(bits), static_cast<uint32_t>(components));
  // The library's rows may be longer than the pixels they hold, but shorter ones would let the
  // copy run past a row's end.
  const size_t rowBytes = bytesPerVoxel * static_cast<size_t>(m_width);
  if (!picture.imageData || picture.widthBytes < rowBytes ||
      picture.size < picture.widthBytes * static_cast<size_t>(m_height)) {
    LOG_WITH_POSITION(LOG_ERROR, "ND2 picture of %d x %d cannot hold planes of %zu bytes per voxel",
                      m_width, m_height, bytesPerVoxel);
    return Raster();
  }
  for (int z = offset.z; z < offset.z + size.z; ++z) {
    const uint32_t sequence = SequenceIndex(z, frame);
    // One picture is reused for all planes, so its rows must be copied out before the next load.
    if (m_sdk->Lim_FileGetImageData(m_file, sequence, &picture) != Nd2::LIM_OK) {
      LOG_WITH_POSITION(LOG_ERROR, "ND2 plane %u (z %d, frame %d) cannot be read", sequence, z, frame);
      return Raster();
    }
    const auto* plane = static_cast<const uint8_t*>(picture.imageData);
    for (int y = offset.y; y < offset.y + size.y; ++y) {
      // Steps by the library's row length, not the pixel width: with rows of 208 bytes and 2 bytes
      // per voxel, y 3 and x 10 start at 3 * 208 + 20 = 644.
      const uint8_t* source = plane + static_cast<size_t>(y) * picture.widthBytes +
                              static_cast<size_t>(offset.x) * bytesPerVoxel;
      // The target is addressed relative to the box, so its first row and plane are 0 whatever the
      // offset.
      std::memcpy(result.GetScanLinePtr(y - offset.y, z - offset.z), source,
                  static_cast<size_t>(size.x) * bytesPerVoxel);
    }
  }
  return result;
}
