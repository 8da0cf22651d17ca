/*
 * Turns a set of DICOM files into an ordered stack of planes and decodes one plane at a time on
 * request. OpenFiles has to succeed first: it walks the files, checks that they agree, sorts them
 * and decodes the first plane, whose attributes stay in m_series as the yardstick for later reads.
 * ReadBlock then goes through ReadImagePlane to ReadDICOM, which takes samples straight from the
 * file, from DCMTK or from the JPEG 2000 decoder, and the resulting Description is copied into a
 * Raster. OpenFiles and ReadBlock hold m_mutex throughout, so the helpers they call must not lock
 * it again.
 */
#include "foundation/voxels/dicomreader.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpeg/djdecode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "foundation/voxels/j2khelper/j2kdecoder.h"
#include "qxframework/qxassert.h"

namespace {

// Guards the flag below and the DCMTK registration, which is shared by the whole process rather
// than owned by one reader.
std::mutex g_codecMutex;
bool g_codecsRegistered = false;

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// Wraps an index into 0..count-1 even when it is negative, where plain % would give a negative
// result: -1 with count 5 gives (-1 + 5) % 5 = 4. count must not be zero.
int PositiveModulo(int64_t value, int64_t count) {
  return static_cast<int>(((value % count) + count) % count);
}

// The uncompressed voxels of one frame of a file, as stored (no mapping yet).
struct RawFrame {
  std::vector<uint8_t> bytes;
  // 0 means interleaved samples, 1 means one whole colour plane after another.
  uint32_t planarConfig = 0;
};

// Decompresses a JPEG-family file with DCMTK, in memory, and takes frame
// `frame` of its pixel data.
bool DecodeWithDCMTK(const DICOMFileInfo& info, int frame, uint64_t frameBytes, RawFrame& out,
                     std::string& error) {
  // The codecs must be registered before chooseRepresentation, which looks them up to decompress;
  // repeated calls cost only a lock.
  DICOMReader::RegisterDecoderCodecs();
  DcmFileFormat file;
  OFCondition status = file.loadFile(info.m_strFileName.c_str(), EXS_Unknown, EGL_noChange, 4096,
                                     ERM_autoDetect);
  if (status.bad()) {
    error = std::string("DCMTK cannot load the file: ") + status.text();
    return false;
  }
  DcmDataset* dataset = file.getDataset();
  // Asking for an uncompressed transfer syntax is what triggers the decompression. canWriteXfer
  // then confirms that the dataset really can be expressed that way.
  status = dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
  if (status.bad() || !dataset->canWriteXfer(EXS_LittleEndianExplicit)) {
    error = std::string("DCMTK cannot decompress the pixel data: ") + status.text();
    return false;
  }
  DcmElement* element = nullptr;
  Uint8* pixels = nullptr;
  if (dataset->findAndGetElement(DCM_PixelData, element).bad() || !element ||
      element->getUint8Array(pixels).bad() || !pixels) {
    error = "the decompressed file has no pixel data";
    return false;
  }
  const uint64_t length = element->getLength();
  const uint64_t start = frameBytes * static_cast<uint64_t>(frame);
  // Frames lie back to back, so frame 3 of 524288-byte frames starts at byte 1572864. The length
  // is checked before the copy, which would otherwise run past DCMTK's buffer.
  if (start + frameBytes > length) {
    error = "the decompressed pixel data holds " + std::to_string(length) + " bytes, frame " +
            std::to_string(frame) + " needs " + std::to_string(start + frameBytes);
    return false;
  }
  // The buffer belongs to the dataset and goes away with it on return, hence the copy.
  out.bytes.assign(pixels + start, pixels + start + frameBytes);
  Uint16 planar = 0;
  // Decompression can change the sample layout, so the decompressed dataset's value replaces the
  // one the caller took from the file. If the element is absent, the caller's value stays.
  if (dataset->findAndGetUint16(DCM_PlanarConfiguration, planar).good()) out.planarConfig = planar;
  return true;
}

}  // namespace

DICOMReader::DICOMReader() = default;
DICOMReader::~DICOMReader() = default;

void DICOMReader::RegisterDecoderCodecs() {
  std::lock_guard<std::mutex> lock(g_codecMutex);
  if (g_codecsRegistered) return;
  DJDecoderRegistration::registerCodecs();
  g_codecsRegistered = true;
}

// The mutex covers only the registration, not decodes in progress, so call this when none is
// running. A later decode registers the codecs again.
void DICOMReader::CleanupDecoderCodecs() {
  std::lock_guard<std::mutex> lock(g_codecMutex);
  if (!g_codecsRegistered) return;
  DJDecoderRegistration::cleanup();
  g_codecsRegistered = false;
}

// Describes how stored samples become unsigned output. More than 8 bits go to 16-bit output,
// signed samples are shifted up by half their range, and 9 to 15 bits are stretched over the
// 16-bit range. For 12 signed bits the offset is 2048 and the factor 65535 / 4095, about 16.0037.
// Bit counts of 0 or above 16 get the default mapping.
DICOMReader::SampleMapping DICOMReader::MappingFor(uint32_t bitsStored, bool isSigned) {
  SampleMapping m;
  if (bitsStored == 0 || bitsStored > 16) return m;
  m.wide = bitsStored > 8;
  if (isSigned) m.offset = 1u << (bitsStored - 1);
  if (bitsStored > 8 && bitsStored < 16) {
    m.factor = static_cast<float>(65535.0 / static_cast<double>((1u << bitsStored) - 1));
  }
  return m;
}

bool DICOMReader::GetDICOMFileInfo(const std::string& fileName, DICOMFileInfo& info) {
  return WalkDICOMFile(fileName, info, &m_voxelSize);
}

// Replaces the current series. The old one is dropped first, so after any failure the reader has
// no files and ReadBlock returns an empty raster.
bool DICOMReader::OpenFiles(const std::vector<std::string>& files) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_files.clear();
  m_series = Description();
  if (files.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "DICOM series without files");
    return false;
  }
  struct Entry {
    std::string file;
    DICOMFileInfo info;
  };
  std::vector<Entry> entries;
  entries.reserve(files.size());
  for (const std::string& file : files) {
    Entry e{file, DICOMFileInfo(file)};
    if (!WalkDICOMFile(file, e.info, &m_voxelSize)) {
      LOG_WITH_POSITION(LOG_ERROR, "Cannot read DICOM file %s", file.c_str());
      return false;
    }
    // The first file is compared with itself and so passes; each later one is compared with that
    // first file.
    const DICOMFileInfo& a = entries.empty() ? e.info : entries.front().info;
    if (e.info.m_ivSize.x != a.m_ivSize.x || e.info.m_ivSize.y != a.m_ivSize.y ||
        e.info.m_iComponentCount != a.m_iComponentCount || e.info.m_iAllocated != a.m_iAllocated ||
        e.info.m_iStored != a.m_iStored || e.info.m_bSigned != a.m_bSigned) {
      LOG_WITH_POSITION(LOG_ERROR,
                        "DICOM file %s (%d x %d, %u samples of %u/%u bits) differs from %s "
                        "(%d x %d, %u samples of %u/%u bits)",
                        file.c_str(), e.info.m_ivSize.x, e.info.m_ivSize.y, e.info.m_iComponentCount,
                        e.info.m_iStored, e.info.m_iAllocated, entries.front().file.c_str(),
                        a.m_ivSize.x, a.m_ivSize.y, a.m_iComponentCount, a.m_iStored, a.m_iAllocated);
      return false;
    }
    entries.push_back(std::move(e));
  }

  // Image Position z when every file has its own, else Instance Number; files
  // sharing both keep their given order, none is dropped.
  std::map<float, size_t> positions;
  // Slice locations keyed by instance number, read as signed, so that the map's order puts
  // neighbouring slices side by side.
  std::map<int64_t, float> locations;
  for (size_t i = 0; i < entries.size(); ++i) {
    positions[entries[i].info.m_fvPatientPosition.z] = i;
    locations[static_cast<int32_t>(entries[i].info.m_iImageIndex)] = entries[i].info.m_fSliceLocation;
  }
  // Equal positions collapse into one key, so matching sizes prove that each file has its own z.
  // Positions 0, 2.5 and 2.5 leave two keys for three files and lead to the other branch.
  if (positions.size() == entries.size()) {
    for (const auto& [z, i] : positions) m_files.push_back(entries[i].file);
  } else {
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return static_cast<float>(entries[a].info.m_iImageIndex) <
             static_cast<float>(entries[b].info.m_iImageIndex);
    });
    for (size_t i : order) m_files.push_back(entries[i].file);
  }
  if (locations.size() < 2) {
    m_sliceSpacing = 1.0f;
  } else {
    auto it = locations.begin();
    const float first = it->second;
    // The spacing is the distance between the two lowest instance numbers only: locations -10 and
    // -7.5 give 2.5. Files without a location all hold 0, which gives 0 and makes
    // GetVoxelDimensions fall back to the slice thickness.
    m_sliceSpacing = std::fabs((++it)->second - first);
  }

  std::string error;
  Description plane;
  // m_files must be filled by now, because ReadDICOM uses its size to decide whether planes are
  // frames of one file.
  if (!ReadDICOM(m_files[0], 0, plane, error)) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot decode DICOM file %s: %s", m_files[0].c_str(), error.c_str());
    m_files.clear();
    return false;
  }
  // Only the attributes are kept; the voxels are decoded again when a plane is requested.
  plane.m_pData.clear();
  plane.m_pData.shrink_to_fit();
  m_series = std::move(plane);
  return true;
}

// A single file contributes its frames as depth, several files contribute one plane each.
glm::ivec3 DICOMReader::GetSize() const {
  const int depth = m_files.size() == 1 ? m_series.m_depth : static_cast<int>(m_files.size());
  return glm::ivec3(static_cast<int>(m_series.m_width), static_cast<int>(m_series.m_height), depth);
}

glm::vec3 DICOMReader::GetVoxelDimensions() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const float z = m_sliceSpacing == 0.0f ? m_voxelSize.z : std::fabs(m_sliceSpacing);
  return glm::vec3(m_voxelSize.x, m_voxelSize.y, z);
}

ProjectIO::DataType DICOMReader::GetDataType() const {
  return static_cast<ProjectIO::DataType>(m_series.m_dataType);
}

ProjectIO::Channels DICOMReader::GetChannelsCount() const {
  return static_cast<ProjectIO::Channels>(m_series.m_channels);
}

// Gives the window's lower and upper edges on a logarithmic scale, where 0 maps to ln(0.0183) = -4
// and the maximum to ln(1) = 0. With 8-bit data, center 128 and width 100 give edges 78 and 178
// before mapping. Both edges are limited to the data range, which keeps the logarithm's argument
// positive.
std::string DICOMReader::GetWindowString() const {
  const int maximum = m_series.m_dataType == ProjectIO::UINT16 ? 65535 : 255;
  const int half = m_series.m_windowWidth / 2;
  const int center = m_series.m_windowCenter;
  const int upper = std::min(center + half, maximum);
  const int lower = std::min(std::max(center - half, 0), maximum);
  auto map = [maximum](int v) {
    return std::log(static_cast<float>(v) / static_cast<float>(maximum) * 0.9816843611112658f +
                    0.01831563888873418f);
  };
  char text[64];
  std::snprintf(text, sizeof(text), "%f %f", static_cast<double>(map(lower)),
                static_cast<double>(map(upper)));
  return text;
}

// Serves exactly one full plane per call, with offset.z as the plane index. An index outside the
// series wraps around. Failures are logged and yield an empty raster.
Raster DICOMReader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (offset.x != 0 || offset.y != 0 || size.z != 1 ||
      static_cast<int64_t>(size.x) != m_series.m_width ||
      static_cast<int64_t>(size.y) != m_series.m_height) {
    VXASSERT(false, "Reading arbitrary block from dicom not supported");
    return Raster();
  }
  if (m_files.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "DICOM read without an open series");
    return Raster();
  }
  Raster raster;
  std::string error;
  if (!ReadImagePlane(offset.z, raster, error)) {
    const std::string& file = m_files[static_cast<size_t>(PositiveModulo(offset.z, m_files.size()))];
    LOG_WITH_POSITION(LOG_ERROR, "Cannot read plane %d from DICOM file %s: %s", offset.z, file.c_str(),
                      error.c_str());
    return Raster();
  }
  return raster;
}

bool DICOMReader::ReadImagePlane(int planeIndex, Raster& raster, std::string& error) {
  const std::string& file = m_files[static_cast<size_t>(PositiveModulo(planeIndex, m_files.size()))];
  Description d;
  if (!ReadDICOM(file, planeIndex, d, error)) return false;
  // Callers size their buffers and choose types from m_series, so a plane that decodes to another
  // shape or type is refused.
  if (d.m_width != m_series.m_width || d.m_height != m_series.m_height ||
      d.m_dataType != m_series.m_dataType || d.m_channels != m_series.m_channels) {
    error = "the plane differs from the series' first plane";
    return false;
  }
  raster = Raster::ConstructEmpty(
      ProjectIO::DataTypeAndChannelToRasterType(static_cast<ProjectIO::DataType>(d.m_dataType),
                                                d.m_channels),
      glm::ivec3(static_cast<int>(d.m_width), static_cast<int>(d.m_height), 1));
  if (!raster.Valid()) {
    error = "no raster for the plane";
    return false;
  }
  Read(raster, d);
  return true;
}

// Copies row by row through GetScanLinePtr, so only the source has to be tightly packed.
void DICOMReader::Read(Raster& raster, const Description& d) {
  const size_t rowBytes = static_cast<size_t>(d.m_width) * raster.GetBytesPerVoxel();
  for (uint32_t r = 0; r < d.m_height; ++r) {
    std::memcpy(raster.GetScanLinePtr(static_cast<int>(r), 0), d.m_pData.data() + r * rowBytes, rowBytes);
  }
}

bool DICOMReader::ReadDICOM(const std::string& fileName, int planeIndex, Description& d,
                            std::string& error) {
  DICOMFileInfo info(fileName);
  if (!WalkDICOMFile(fileName, info, nullptr)) {
    error = "not a DICOM image this reader can read, or cut short";
    return false;
  }
  const int frames = std::max(1, info.m_ivSize.z);
  // With several files planeIndex has already selected the file, and its first frame is used. Only
  // a lone file has its frames addressed by planeIndex.
  const int frame = m_files.size() == 1 ? PositiveModulo(planeIndex, frames) : 0;

  if (info.m_isJ2K) {
    std::vector<uint8_t> stream;
    if (!info.GetJ2kData(stream)) {
      error = "the JPEG 2000 code stream cannot be read";
      return false;
    }
    // Decoder exceptions are turned into an error text here, so callers need to check only the
    // return value.
    try {
      d = DecodeJ2K(stream.data(), stream.size(), info);
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    d.m_depth = info.m_ivSize.z;
    if (d.m_pData.empty()) {
      error = "the JPEG 2000 code stream holds no image";
      return false;
    }
    return true;
  }

  const uint32_t samples = info.m_iComponentCount;
  const uint32_t allocated = info.m_iAllocated;
  // A missing stored-bit count means that all allocated bits are used. This also keeps stored at 1
  // or more after the checks below, which the signBit shift relies on.
  const uint32_t stored = info.m_iStored == 0 ? allocated : info.m_iStored;
  if (samples != 1 && samples != 3) {
    error = std::to_string(samples) + " samples per pixel are not supported";
    return false;
  }
  if ((allocated != 8 && allocated != 16) || stored > allocated) {
    error = std::to_string(stored) + " bits stored in " + std::to_string(allocated) +
            " bits are not supported";
    return false;
  }
  // Widened to 64 bits before multiplying, so large images do not overflow int.
  const uint64_t pixels = uint64_t(info.m_ivSize.x) * uint64_t(info.m_ivSize.y);
  const uint64_t frameBytes = pixels * samples * (allocated / 8);

  RawFrame raw;
  raw.planarConfig = info.m_iPlanarConfig;
  if (info.m_bIsJPEGEncoded) {
    if (!DecodeWithDCMTK(info, frame, frameBytes, raw, error)) return false;
  } else {
    // GetData expects the vector to hold the requested bytes already.
    raw.bytes.resize(frameBytes);
    if (!info.GetData(raw.bytes, frameBytes, frameBytes * static_cast<uint64_t>(frame))) {
      error = "the pixel data cannot be read";
      return false;
    }
  }

  const SampleMapping map = MappingFor(stored, info.m_bSigned);
  // Bits above the stored ones are not part of the sample and are cleared. With 12 stored bits the
  // mask is 0xFFF and the sign bit 0x800.
  const uint32_t mask = stored >= 32 ? 0xFFFFFFFFu : (1u << stored) - 1;
  const uint32_t signBit = 1u << (stored - 1);
  const uint64_t count = pixels * samples;
  auto toUnsigned = [&](uint32_t v) -> uint32_t {
    v &= mask;
    // Flipping the sign bit keeps the order of values: for 12 bits, -2048 (0x800) becomes 0, 0
    // becomes 2048 and -1 (0xFFF) becomes 2047.
    if (info.m_bSigned) v = (v ^ signBit) & mask;  // two's complement + 2^(stored-1)
    return v;
  };

  d.m_width = static_cast<uint32_t>(info.m_ivSize.x);
  d.m_height = static_cast<uint32_t>(info.m_ivSize.y);
  d.m_depth = info.m_ivSize.z;
  d.m_channels = static_cast<int32_t>(samples);
  d.m_colorchannels = static_cast<uint16_t>(samples);
  d.m_dataType = map.wide ? ProjectIO::UINT16 : ProjectIO::UINT8;
  d.m_bitDepth = map.wide ? 16 : 8;

  // Colour planes one after another become interleaved samples.
  const bool planar = samples == 3 && raw.planarConfig == 1;
  // Maps an interleaved output index to its place in the source. With 100 pixels, output sample 4
  // is the second pixel's second component and comes from 1 * 100 + 1 = 101.
  auto sourceIndex = [&](uint64_t i) -> uint64_t {
    return planar ? (i % 3) * pixels + i / 3 : i;
  };
  if (allocated == 16) {
    const auto* source = reinterpret_cast<const uint16_t*>(raw.bytes.data());
    const bool swap = info.m_bIsBigEndian;
    if (map.wide) {
      d.m_pData.resize(count * 2);
      auto* target = reinterpret_cast<uint16_t*>(d.m_pData.data());
      // Nothing to swap, reorder, mask or shift in this case, so one copy replaces the loop.
      const bool identity = !swap && !planar && stored == 16 && !info.m_bSigned;
      if (identity) {
        std::memcpy(target, source, count * 2);
      } else {
        for (uint64_t i = 0; i < count; ++i) {
          uint16_t v = source[sourceIndex(i)];
          if (swap) v = Swap16(v);
          target[i] = static_cast<uint16_t>(static_cast<float>(toUnsigned(v)) * map.factor);
        }
      }
    } else {
      // At most 8 bits are stored in each 16-bit word, so after masking the value fits one byte.
      d.m_pData.resize(count);
      for (uint64_t i = 0; i < count; ++i) {
        uint16_t v = source[sourceIndex(i)];
        // Swapping must come before masking, or the mask would cut the wrong byte.
        if (swap) v = Swap16(v);
        d.m_pData[i] = static_cast<uint8_t>(toUnsigned(v));
      }
    }
  } else {
    // With 8 bits allocated, stored cannot exceed 8, so the output is always one byte per sample.
    d.m_pData.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
      d.m_pData[i] = static_cast<uint8_t>(toUnsigned(raw.bytes[sourceIndex(i)]));
    }
  }

  // A zero scale would divide by zero below, so it counts as 1.
  const float scale = info.m_fScale != 0.0f ? info.m_fScale : 1.0f;
  // The window is given in rescaled units (stored * scale + bias), so it is taken back to stored
  // values and then through the same offset and factor as the samples. For 12 unsigned bits, scale
  // 1 and bias -1024, center 40 becomes 1064 and then about 17027. The width is a distance, so it
  // takes neither bias nor offset.
  float center = (info.m_fWindowCenter - info.m_fBias) / scale + static_cast<float>(map.offset);
  float width = info.m_fWindowWidth / scale;
  center *= map.factor;
  width *= map.factor;
  // Clamped first, because converting an out-of-range float to uint16_t is undefined.
  d.m_windowCenter = static_cast<uint16_t>(std::clamp(center, 0.0f, 65535.0f));
  d.m_windowWidth = static_cast<uint16_t>(std::clamp(width, 0.0f, 65535.0f));
  return true;
}
