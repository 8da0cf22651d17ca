/*
 * Reads strip-mode TIFF files through libtiff and delivers planes, or bands of full-width rows, as
 * rasters. OpenFile or OpenFiles comes first: it checks the first file's page chain and stores its
 * descriptor, which later files and pages are compared with. ReadBlock then turns exceptions into
 * an error text and an empty raster around ReadImagePlane, which copies the shared state, borrows
 * a handle, selects the page, checks its strips against the file size and decodes. A libtiff
 * handle belongs to one call at a time, going back to the pool after a good read and closed when
 * the read throws. One mutex guards the settings, the pool and the known page offsets; decoding
 * runs outside it, so several threads can read at once.
 */
#include "foundation/voxels/tiffreader.h"

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "foundation/memorymanagement/largebuffer.h"
#include "qxframework/qxassert.h"

namespace {

// Counts paths, not handles: a path read by several threads at once can have several handles
// behind one entry. The limit keeps a long file sequence from holding a descriptor open for each
// of its files.
constexpr size_t kPoolPathLimit = 100;

using OpenError = TIFFReader::TIFFException<0>;
using InternalError = TIFFReader::TIFFException<1>;
using FormatError = TIFFReader::TIFFException<4>;

// The decimal number after "key=" in the description; 0 without digits, -1
// when the key is absent or the number does not fit.
int DescriptionValue(const std::string& description, const char* key) {
  // Every file of a sequence is described as it is opened: a plain search,
  // not a regular expression built each time.
  const size_t at = description.find(std::string(key) + "=");
  // The first match counts. With "images=30", "channels=3" and "slices=10" in the text, the three
  // keys give 30, 3 and 10; a text without "slices=" gives -1 for it, which Describe takes as no
  // channel layout.
  if (at == std::string::npos) return -1;
  const char* begin = description.data() + at + std::strlen(key) + 1;
  const char* end = begin;
  const char* const last = description.data() + description.size();
  while (end < last && *end >= '0' && *end <= '9') ++end;
  if (end == begin) return 0;
  int value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // A run of digits too long for an int, such as 99999999999, makes from_chars report out of range
  // and gives -1 rather than a clipped number.
  return error == std::errc() && stop == end ? value : -1;
}

// The data type of the samples; throws for kinds that have no voxel type.
ProjectIO::DataType SampleDataType(uint16_t bits, uint16_t format) {
  // Signed samples get the unsigned type of their width because Read shifts them into the unsigned
  // range. Describe lets through 8, 16 and 32 bits here (1-bit counts as 8), so the last integer
  // case is 32 bits.
  switch (format) {
    case SAMPLEFORMAT_UINT:
    case SAMPLEFORMAT_INT:
    case SAMPLEFORMAT_VOID:
      if (bits == 8) return ProjectIO::UINT8;
      if (bits == 16) return ProjectIO::UINT16;
      return ProjectIO::UINT32;
    case SAMPLEFORMAT_IEEEFP:
      if (bits == 16) return ProjectIO::HALF_FLOAT;
      if (bits == 32) return ProjectIO::FLOAT;
      FormatError().Raise("Does not support " + std::to_string(bits) + " bits floating point samples");
    default:
      FormatError().Raise("Does not support sample format " + std::to_string(format));
  }
}

// Reads the facts of the handle's first directory; throws kind 4 for files
// the reader cannot serve.
TIFFReader::TIFFDescriptor Describe(TIFF* t) {
  TIFFReader::TIFFDescriptor d;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &d.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &d.height);
  d.pageCount = TIFFNumberOfDirectories(t);

  // Everything below works by strips and rows, so tiles are turned away before any other tag is
  // looked at.
  if (TIFFIsTiled(t)) {
    FormatError().Raise(
        "Tile-mode TIFF files are not yet supported. Please try again with a strip-mode TIFF.");
  }

  uint16_t bits = 1;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  if (bits != 1 && bits != 8 && bits != 16 && bits != 32) {
    FormatError().Raise("Does not support " + std::to_string(bits) + " bits per sample");
  }
  // Both widths are kept: sourceBits is what the file stores and sizes its rows, bitsPerSample is
  // what the raster receives. A 1-bit image has 1 and 8, since its bits are expanded to bytes.
  d.sourceBits = bits;
  d.bitsPerSample = bits == 1 ? 8 : bits;
  uint16_t format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  d.sampleFormat = bits == 1 ? SAMPLEFORMAT_UINT : format;
  d.dataType = SampleDataType(d.bitsPerSample, d.sampleFormat);

  uint16_t samples = 0xFFFF;
  TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  // 0xFFFF stands for a tag that was not found; such a file counts as one sample per pixel.
  if (samples == 0xFFFF) samples = 1;
  if (samples == 0) FormatError().Raise("Does not support 0 samples per pixel");
  d.samplesPerPixel = samples;

  uint16_t extraCount = 0;
  uint16_t* extraTypes = nullptr;
  TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
  if (extraCount != 0 && extraTypes && extraTypes[0] > EXTRASAMPLE_UNASSALPHA) {
    FormatError().Raise("Unknown alpha type");
  }
  // Must come before the subtraction: with 1 sample and 1 extra sample there would be no colour
  // left, and with more extras the unsigned result would wrap. An RGBA file with one extra sample
  // passes and gets 3 colour samples.
  if (extraCount >= samples) FormatError().Raise("No colour samples besides the extra samples");
  d.colorSamples = static_cast<uint16_t>(samples - extraCount);

  uint16_t photometric = 0;
  // Without the tag the meaning is inferred from the colour samples: 1 reads as grey with black at
  // zero, 3 as RGB, and other counts are refused.
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) {
    if (d.colorSamples == 1) photometric = PHOTOMETRIC_MINISBLACK;
    else if (d.colorSamples == 3) photometric = PHOTOMETRIC_RGB;
    else {
      FormatError().Raise("Missing PHOTOMETRIC tag and does not support " +
                          std::to_string(d.colorSamples) + " color channels");
    }
  }
  // A sample count that does not fit grey or RGB is logged and still accepted, because the
  // channels are delivered from colorSamples whatever the tag says. Kinds that would need a colour
  // conversion other than a palette lookup are refused.
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
      d.minIsWhite = true;
      [[fallthrough]];
    case PHOTOMETRIC_MINISBLACK:
      if (samples != 1) {
        LOG_WITH_POSITION(LOG_WARNING, "Image is black and white, but number of samples is not one: %u",
                          static_cast<unsigned>(samples));
      }
      break;
    case PHOTOMETRIC_RGB:
      if (d.colorSamples != 3) {
        LOG_WITH_POSITION(LOG_WARNING, "Wrong number of channels fro RGB: %u",
                          static_cast<unsigned>(d.colorSamples));
      }
      break;
    case PHOTOMETRIC_PALETTE:
      // Indices become the colours they stand for, as PNG palettes do.
      if (samples != 1 || (bits != 8 && bits != 16)) {
        FormatError().Raise("Does not support palette images of " + std::to_string(samples) + " samples of " +
                            std::to_string(bits) + " bits");
      }
      d.palette = true;
      break;
    case PHOTOMETRIC_SEPARATED:
      FormatError().Raise("Sorry, can not handle separated mode");
    default:
      FormatError().Raise("Does not support " + std::to_string(photometric) + " PHOTOMETRIC");
  }

  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  // With a single sample per pixel the separate and the contiguous arrangement store the same
  // bytes, so separate planes are a problem from two samples on.
  if (planar == PLANARCONFIG_SEPARATE && samples != 1) {
    FormatError().Raise("Sorry, can not handle separated mode");
  }

  // These stay -1 without a description, so the test on channels and slices below fails and the
  // pages are taken as plain planes.
  int channels = -1, slices = -1, images = -1;
  char* description = nullptr;
  if (TIFFGetFieldDefaulted(t, TIFFTAG_IMAGEDESCRIPTION, &description) && description) {
    const std::string text(description);
    channels = DescriptionValue(text, "channels");
    slices = DescriptionValue(text, "slices");
    images = DescriptionValue(text, "images");
  }
  // Channel pages need a real channel and slice count (no division by zero,
  // no negative channel count) and single-sample pages.
  d.channelsAsPages = channels >= 1 && slices >= 1 && samples == 1 && !d.palette &&
                      static_cast<int64_t>(images) == static_cast<int64_t>(channels) * slices;

  // 4 remains when the file has no orientation tag, so two files without one compare equal. The
  // rows are not turned here; the value serves the comparison of files.
  d.orientation = 4;
  TIFFGetField(t, TIFFTAG_ORIENTATION, &d.orientation);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &d.compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &d.rowsPerStrip);
  // An absent tag defaults to the largest 32-bit number, meaning one strip for the whole image.
  // Clamping turns that into the height, a figure HasSupportOfRowBandReads can compare with its
  // limit.
  d.rowsPerStrip = std::min(d.rowsPerStrip, d.height);

  if (d.channelsAsPages) {
    // Pages become planes: 30 pages with channels=3 and slices=10 give 10 planes of 3 channels.
    d.pageCount /= static_cast<uint32_t>(channels);
    d.channels = channels;
  } else {
    // Extra samples such as alpha are not counted as channels, so an RGBA file with one extra
    // sample offers 3. A palette image has one sample per pixel in the file but offers the three
    // colours it expands to.
    d.channels = d.palette ? 3 : d.colorSamples;
  }
  // Taken before any channel selection and left alone by SetIncludedChannels, because page numbers
  // depend on how many channels the file stores, not on how many are wanted.
  d.pagesPerSlice = d.channels;
  return d;
}

// Closes a handle unless it was released to the pool.
class HandleGuard {
 public:
  explicit HandleGuard(TIFF* t) : m_t(t) {}
  ~HandleGuard() {
    // Runs on every path that leaves the scope without Release, which is how a handle whose read
    // threw gets closed instead of going back to the pool.
    if (m_t) TIFFClose(m_t);
  }
  void Release() { m_t = nullptr; }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

 private:
  TIFF* m_t;
};

// Palette indices (8 or 16 bits) to RGB samples of the same width: 8-bit
// images take the high byte of the map's 16-bit colours.
void ExpandPalette(const uint8_t* indices, uint8_t* rgb, size_t width, size_t bytesPerSample, uint16_t* const map[3]) {
  for (size_t x = 0; x < width; ++x) {
    // A map colour of 0xABCD becomes 0xAB in an 8-bit image and is kept whole in a 16-bit one. The
    // map has an entry for every value an index of that width can take, so no index needs a range
    // check.
    if (bytesPerSample == 1) {
      const uint8_t index = indices[x];
      for (int c = 0; c < 3; ++c) rgb[3 * x + c] = static_cast<uint8_t>(map[c][index] >> 8);
    } else {
      uint16_t index = 0;
      // Copied byte by byte since the row pointer is not known to be aligned for 16-bit access.
      std::memcpy(&index, indices + 2 * x, 2);
      for (int c = 0; c < 3; ++c) std::memcpy(rgb + 2 * (3 * x + c), &map[c][index], 2);
    }
  }
}

// Expands 1-bit samples (MSB first) to bytes of 0 or 255.
void UnpackBits(const uint8_t* source, uint8_t* target, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Byte 0xA0 (1010 0000) gives 255, 0, 255 and then five zeros. Sample 9 is in byte 1, shifted
    // down by 6. Bits that pad the end of a row are not reached, because count is the number of
    // samples.
    target[i] = (source[i >> 3] >> (7 - (i & 7))) & 1 ? 255 : 0;
  }
}

// What a stack's files must share, in words.
std::string DescribeLayout(const TIFFReader::TIFFDescriptor& d) {
  // Indexed by the TIFF sample format, whose values 1 to 3 are unsigned, signed and floating
  // point; the empty entry fills index 0. Orientation and the colour sample count are left out of
  // the text, so two layouts that differ can read the same, a case ReadImagePlane words
  // separately.
  static const char* const kFormats[] = {"", "unsigned", "signed", "floating-point"};
  const char* format = d.sampleFormat >= 1 && d.sampleFormat <= 3 ? kFormats[d.sampleFormat] : "unknown";
  std::string text = std::to_string(d.width) + " x " + std::to_string(d.height) + ", " +
                     std::to_string(d.sourceBits) + "-bit " + format + ", " +
                     std::to_string(d.samplesPerPixel) + " sample(s) per pixel, " +
                     std::to_string(d.pageCount) + " page(s)";
  if (d.minIsWhite) text += ", min-is-white";
  if (d.palette) text += ", palette";
  return text;
}

}  // namespace

bool TIFFReader::TIFFDescriptor::operator==(const TIFFDescriptor& o) const {
  // The channel count is left out because SetIncludedChannels changes it in the stored descriptor;
  // comparing it would make a file differ from itself once channels are chosen. Compression and
  // rows per strip are left out too, as Read asks each page for its own.
  return dataType == o.dataType && channelsAsPages == o.channelsAsPages &&
         minIsWhite == o.minIsWhite && palette == o.palette && colorSamples == o.colorSamples &&
         bitsPerSample == o.bitsPerSample && orientation == o.orientation && width == o.width &&
         height == o.height && pageCount == o.pageCount && samplesPerPixel == o.samplesPerPixel &&
         sourceBits == o.sourceBits && sampleFormat == o.sampleFormat;
}

// What one plane read needs, taken under the lock at its start.
struct TIFFReader::PlaneRequest {
  // A copy, so that opening other files or choosing channels during a read does not change the
  // layout halfway through it.
  TIFFDescriptor tiff;
  std::vector<int> channels;  // source channels to deliver, in order
  bool pick = false;          // pixel-interleaved and not a straight copy of all samples
};

TIFFReader::TIFFReader() = default;

// Closes the handles that lie in the pool. A handle on loan to a read is not among them, so no
// read may still be running when the reader is destroyed.
TIFFReader::~TIFFReader() { ClosePool(m_handles); }

void TIFFReader::ClosePool(Pool& pool) {
  for (auto& [path, handles] : pool) {
    for (Handle& h : handles) TIFFClose(h.second);
  }
  pool.clear();
}

TIFFReader::Handle TIFFReader::ReadTIFF(const std::string& path) const {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taking the handle out of the pool makes the caller its sole user, as a libtiff handle
    // carries a current page and must not be shared between threads. A second thread asking for
    // the same path finds the list empty and opens its own.
    auto it = m_handles.find(path);
    if (it != m_handles.end() && !it->second.empty()) {
      Handle h = it->second.back();
      it->second.pop_back();
      return h;
    }
  }
  // "m": read with read(), not a mapping, so a file cut short while open
  // gives a read error instead of SIGBUS.
  TIFF* t = TIFFOpen(path.c_str(), "rm");
  if (!t) OpenError().Raise("TIFFReader error: cannot open " + path);
  HandleGuard guard(t);
  TIFFDescriptor d;
  // The guard closes the new handle if Describe throws. The error is raised again because the tag
  // checks do not know the path, and the user needs to see which file of a sequence is refused.
  try {
    d = Describe(t);
  } catch (const FormatError& e) {
    FormatError().Raise(e.GetMessage() + " (" + path + ")");
  }
  guard.Release();
  return {d, t};
}

void TIFFReader::ReturnHandle(Handle handle, const std::string& path) const {
  Pool closing;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handles[path].push_back(handle);
    // The 101st path empties the whole pool, including the handle just returned, instead of
    // tracking which path was used last. Later reads simply open their files again.
    if (m_handles.size() > kPoolPathLimit) closing.swap(m_handles);
  }
  // Closed outside the lock, which every read takes: a hundred closes are long.
  ClosePool(closing);
}

// A file cut short keeps its first pages readable, but the directory chain
// then points past its end: it must not pass for a shorter volume.
static void CheckPageChain(TIFF* t, const std::string& path) {
  // libtiff counts the directories it can reach, so a truncated file may report 5 pages without an
  // error. Page 4 then still points to a next directory, is not the last one, and the message
  // names plane 5 as the first unreadable one.
  const uint64_t pageCount = TIFFNumberOfDirectories(t);
  if (pageCount == 0) return;
  const bool complete = pageCount <= std::numeric_limits<tdir_t>::max() &&
                        TIFFSetDirectory(t, static_cast<tdir_t>(pageCount - 1)) && TIFFLastDirectory(t);
  // Back to the first page, as the check has moved the handle to the last one.
  TIFFSetDirectory(t, 0);
  if (!complete) {
    FormatError().Raise("TIFF file " + path + " is cut short or damaged: only its first " + std::to_string(pageCount) +
                        " plane(s) can be read, plane " + std::to_string(pageCount) +
                        " (counting from 0) and the ones after it cannot. Copy the file again from its source.");
  }
}

void TIFFReader::OpenFile(const std::string& path) {
  Handle h = ReadTIFF(path);
  {
    HandleGuard guard(h.second);
    CheckPageChain(h.second, path);
    guard.Release();
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // The fields change together under one lock, so a read that starts meanwhile sees either the old
  // file or the new one in full. Nothing has been changed if opening or checking threw before this
  // point.
  m_files = {path};
  TIFFClose(h.second);
  m_tiff = h.first;
  m_sourceChannels = m_tiff.channels;
  // A flag apart from the list, because an empty list the caller has set means no channels, and
  // reading then fails, while without a choice the first four channels or fewer are read.
  m_channelsIncluded = false;
  m_includedChannels.clear();
  m_multiPage = true;
}

void TIFFReader::OpenFiles(const std::vector<std::string>& files, bool multiPage) {
  if (files.empty()) OpenError().Raise("TIFFReader error: no files given");
  Handle h = ReadTIFF(files[0]);
  {
    HandleGuard guard(h.second);
    CheckPageChain(h.second, files[0]);
    guard.Release();
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_multiPage = multiPage;
  m_files = files;
  TIFFClose(h.second);
  m_tiff = h.first;
  m_sourceChannels = m_tiff.channels;
  m_channelsIncluded = false;
  m_includedChannels.clear();
  // Decides what the files stand for. In multi-page mode each file is a frame and its pages are
  // the planes; otherwise each file is one plane of a single frame. Ten files of 20 pages are 10
  // frames of depth 20 even when multiPage is false; ten files of one page are then one frame of
  // depth 10.
  if (m_tiff.pageCount > 1 || m_files.size() == 1) m_multiPage = true;
}

glm::ivec3 TIFFReader::GetSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const size_t depth = m_multiPage ? m_tiff.pageCount : m_files.size();
  return glm::ivec3(static_cast<int>(m_tiff.width), static_cast<int>(m_tiff.height),
                    static_cast<int>(std::min<size_t>(depth, std::numeric_limits<int>::max())));
}

int TIFFReader::GetFrameCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_multiPage) return 1;
  return std::max(1, static_cast<int>(m_files.size()));
}

ProjectIO::DataType TIFFReader::GetDataType() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_tiff.dataType;
}

ProjectIO::Channels TIFFReader::GetChannelsCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Capped at 4, the most one raster can hold. The channel names are not capped, so a file with 6
  // channels lists six names to choose from.
  return static_cast<ProjectIO::Channels>(std::min(m_tiff.channels, 4));
}

std::vector<std::string> TIFFReader::GetChannelNames() {
  int count;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    count = m_tiff.channels;
  }
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) names.push_back("Channel " + std::to_string(i));
  return names;
}

std::vector<int> TIFFReader::GetIncludedChannels() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_includedChannels;
}

void TIFFReader::SetIncludedChannels(const std::vector<int>& channels) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (&channels != &m_includedChannels) m_includedChannels = channels;
  m_channelsIncluded = true;
  // The stored descriptor now reports the chosen number of channels, while m_sourceChannels keeps
  // the file's own number, against which the indices are checked at read time. Nothing is checked
  // here, so a wrong index shows up as a failed read.
  m_tiff.channels = static_cast<int>(m_includedChannels.size());
}

Raster TIFFReader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  uint32_t width, height;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    width = m_tiff.width;
    height = m_tiff.height;
  }
  // A block must be one plane deep and span the full width, but may cover part of the rows. The
  // sums are made in 64 bits so that a large offset plus size cannot wrap past the height test.
  // The plane and frame numbers are checked in ReadImagePlane.
  if (offset.x != 0 || offset.y < 0 || size.y < 1 || size.z != 1 || static_cast<int64_t>(size.x) != width ||
      static_cast<int64_t>(offset.y) + size.y > static_cast<int64_t>(height)) {
    VXASSERT(false, "Reading arbitrary block from tiff not supported");
    return Raster();
  }
  // The reason goes to the caller too: a conversion names it when it fails.
  auto failed = [&](const char* kind, const std::string& message) {
    IReader::SetLastReadError(message + "; the file may be damaged or cut short");
    VXASSERT(false, "Error while reading tiff, %s: %s", kind, message.c_str());
  };
  // No exception leaves this method: each kind ends in a stored error text and an empty raster, so
  // the caller has to test the result. bad_alloc is caught before std::exception, its base class,
  // to keep its own message.
  try {
    return ReadImagePlane(offset.z, frame, static_cast<uint32_t>(offset.y), static_cast<uint32_t>(size.y));
  } catch (const TIFFException<0>& e) {
    failed("cannot open file", e.GetMessage());
  } catch (const TIFFException<1>& e) {
    failed("internal error", e.GetMessage());
  } catch (const TIFFException<2>& e) {
    failed("missing tag", e.GetMessage());
  } catch (const TIFFException<3>& e) {
    failed("wrong compression", e.GetMessage());
  } catch (const TIFFException<4>& e) {
    failed("wrong format", e.GetMessage());
  } catch (const std::bad_alloc&) {
    IReader::SetLastReadError("out of memory");
    VXASSERT(false, "Error while reading tiff, out of memory");
  } catch (const std::exception& e) {
    IReader::SetLastReadError(e.what());
    VXASSERT(false, "Error while reading tiff: %s", e.what());
  }
  return Raster();
}

static void CheckStripsInFile(TIFF* t, uint32_t firstRow, uint32_t rows, const std::string& path);

bool TIFFReader::HasSupportOfRowBandReads() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A compressed strip that overlaps a band has to be decoded whole, so bands pay off when strips
  // are short. With one strip of 2000 rows, reading 10 bands of 200 would decode the image 10
  // times.
  return !m_files.empty() && (m_tiff.compression == COMPRESSION_NONE || m_tiff.rowsPerStrip <= 64);
}

Raster TIFFReader::ReadImagePlane(int z, int frame, uint32_t firstRow, uint32_t rows) const {
  PlaneRequest request;
  size_t fileCount = 0;
  std::string sliceFile;  // the file of this plane
  bool multiPage;
  int sourceChannels;
  {
    // Only the plane's own file name is copied: a sequence can hold tens of
    // thousands of files, and every plane of it comes through here.
    std::lock_guard<std::mutex> lock(m_mutex);
    request.tiff = m_tiff;
    fileCount = m_files.size();
    multiPage = m_multiPage;
    if (fileCount > 0) {
      // A file-sequence member: z taken as unsigned, modulo the number of files.
      const uint64_t index = multiPage ? uint64_t(std::max(frame, 0))
                                       : static_cast<uint64_t>(static_cast<int64_t>(z)) % fileCount;
      // An index past the end leaves the name empty; the frame check below refuses that frame
      // before the name is used. A negative frame, clamped to 0 here, is refused there as well.
      if (index < fileCount) sliceFile = m_files[size_t(index)];
    }
    sourceChannels = m_sourceChannels;
    if (m_channelsIncluded) {
      request.channels = m_includedChannels;
    } else {
      for (int c = 0; c < std::min(m_sourceChannels, 4); ++c) request.channels.push_back(c);
    }
  }
  const TIFFDescriptor& desc = request.tiff;
  if (fileCount == 0) InternalError().Raise("no file is open");
  const int channelCount = static_cast<int>(request.channels.size());
  if (channelCount == 0) FormatError().Raise("no channel is included");
  if (channelCount > 4) {
    FormatError().Raise(std::to_string(channelCount) + " channels included, at most 4 can be read");
  }
  for (int c : request.channels) {
    if (c < 0 || c >= sourceChannels) {
      FormatError().Raise("channel " + std::to_string(c) + " does not exist, the file has " +
                          std::to_string(sourceChannels));
    }
  }
  // A plane-per-file sequence has one frame, so any frame but 0 fails.
  const int frameCount =
      multiPage ? static_cast<int>(std::min<size_t>(fileCount, size_t(std::numeric_limits<int>::max()))) : 1;
  if (frame < 0 || frame >= frameCount) {
    FormatError().Raise("frame " + std::to_string(frame) + " out of range, the volume has " +
                        std::to_string(frameCount));
  }
  if (multiPage && (z < 0 || static_cast<uint32_t>(z) >= desc.pageCount)) {
    FormatError().Raise("plane " + std::to_string(z) + " out of range, the volume has " +
                        std::to_string(desc.pageCount));
  }

  // Written as a subtraction so that firstRow + rows cannot wrap; the test before it makes sure
  // that firstRow is below the height.
  if (rows == 0 || firstRow >= desc.height || rows > desc.height - firstRow) {
    FormatError().Raise("rows " + std::to_string(firstRow) + " + " + std::to_string(rows) +
                        " out of range, the planes have " + std::to_string(desc.height));
  }
  const glm::ivec3 planeSize(static_cast<int>(desc.width), static_cast<int>(rows), 1);

  if (desc.channelsAsPages) {
    std::vector<Raster> planes;
    const auto single = ProjectIO::DataTypeAndChannelToRasterType(desc.dataType, ProjectIO::SingleChannel);
    for (int i = 0; i < channelCount; ++i) {
      const int c = request.channels[static_cast<size_t>(i)];
      // With 3 channels stored per plane, channel 2 of plane 5 is page 3 * 5 + 2 = 17. When each
      // file is a plane, z has already picked the file and the page is the channel itself.
      const uint64_t page =
          multiPage ? static_cast<uint64_t>(desc.pagesPerSlice) * static_cast<uint64_t>(z) + c
                    : static_cast<uint64_t>(c);
      Handle h = ReadTIFF(sliceFile);
      HandleGuard guard(h.second);
      SelectPage(h, page, sliceFile);
      CheckStripsInFile(h.second, firstRow, rows, sliceFile);
      Raster plane = Raster::ConstructEmpty(single, planeSize);
      Read(plane, h, request, sliceFile, firstRow);
      guard.Release();
      // Back to the pool before the next channel, whose ReadTIFF can then take the same handle
      // instead of opening the file again.
      ReturnHandle(h, sliceFile);
      planes.push_back(std::move(plane));
    }
    switch (channelCount) {
      case 1: return planes[0];
      case 2: return Raster::Combine(planes[0], planes[1]);
      case 3: return Raster::Combine(planes[0], planes[1], planes[2]);
      default: return Raster::Combine(planes[0], planes[1], planes[2], planes[3]);
    }
  }

  // Pixel-interleaved: pick samples unless the list is every sample in file order.
  request.pick = channelCount != desc.samplesPerPixel;
  // An RGBA file with channels 0, 1, 2 needs picking because 3 is not 4, and RGB with 2, 1, 0
  // because the order differs; RGB with 0, 1, 2 is copied row by row.
  for (int i = 0; i < channelCount && !request.pick; ++i) {
    request.pick = request.channels[static_cast<size_t>(i)] != i;
  }
  Handle h = ReadTIFF(sliceFile);
  HandleGuard guard(h.second);
  // Rows are sized and copied by the first file's layout, so a file that differs must stop here.
  // The guard closes its handle on return.
  if (!(h.first == desc)) {
    // The reason goes to the caller: a conversion names it when it fails.
    const std::string found = DescribeLayout(h.first), expected = DescribeLayout(desc);
    IReader::SetLastReadError("TIFF file " + sliceFile + " is inconsistent with the first file: " +
                              (found == expected ? "its orientation or sample layout differs"
                                                 : found + " where " + expected + " was expected"));
    VXASSERT(h.first == desc, "TIFF file %s is inconsistent", sliceFile.c_str());
    return Raster();
  }
  SelectPage(h, multiPage ? static_cast<uint64_t>(z) : 0, sliceFile);
  CheckStripsInFile(h.second, firstRow, rows, sliceFile);
  const Raster::DataType type = ProjectIO::DataTypeAndChannelToRasterType(desc.dataType, channelCount);
  // Read writes every voxel of every row (or throws): rows without padding
  // need not be cleared first.
  const size_t rowBytes = Raster::GetBytesPerVoxel(type) * desc.width;
  Raster result;
  // 1000 voxels of 3 bytes make 3000 bytes, a multiple of 4, and take the uncleared buffer; 1001
  // voxels make 3003 bytes and take the cleared one, so padding bytes hold no leftover memory. If
  // Read throws, the partly filled raster is dropped and not returned.
  if (rowBytes % 4 != 0) {
    result = Raster::ConstructEmpty(type, planeSize);
  } else {
    std::shared_ptr<unsigned char> data = AllocateLargeBuffer(rowBytes * rows, false);
    if (!data) throw std::bad_alloc();
    result = Raster::ConstructFromData(type, planeSize, std::move(data));
  }
  Read(result, h, request, sliceFile, firstRow);
  guard.Release();
  ReturnHandle(h, sliceFile);
  return result;
}

void TIFFReader::SelectPage(const Handle& handle, uint64_t page, const std::string& path) const {
  TIFF* t = handle.second;
  if (page > std::numeric_limits<tdir_t>::max()) {
    FormatError().Raise("page " + std::to_string(page) + " of " + path + " cannot be read");
  }
  // Steps forward from the nearest page whose offset is known when it is
  // close; otherwise the library's own walk from the first page.
  constexpr uint64_t kMaxSteps = 64;
  uint64_t from = 0, offset = 0;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::map<uint64_t, uint64_t>& offsets = m_pageOffsets[path];
    // upper_bound finds the first known page beyond the wanted one, so the entry before it is the
    // nearest at or below. With pages 0 and 40 known, page 42 starts from 40 and takes two steps;
    // page 200 is 160 away, more than the limit, and goes to the library's walk.
    auto at = offsets.upper_bound(page);
    if (at != offsets.begin()) {
      --at;
      known = page - at->first <= kMaxSteps;
      from = at->first;
      offset = at->second;
    }
  }
  // A handle already on that page (a file of one page, say) need not read its
  // directory again.
  if (known && from == page && TIFFCurrentDirOffset(t) == offset) return;
  bool ok = false;
  if (known) {
    ok = TIFFSetSubDirectory(t, offset) != 0;
    for (uint64_t p = from; ok && p < page; ++p) ok = TIFFReadDirectory(t) != 0;
  }
  // Also the second attempt when the jump or one of the steps failed, so a remembered offset that
  // no longer works does not by itself make the page unreadable.
  if (!ok) ok = TIFFSetDirectory(t, static_cast<tdir_t>(page)) != 0;
  if (!ok) FormatError().Raise("page " + std::to_string(page) + " of " + path + " cannot be read");
  const uint64_t here = TIFFCurrentDirOffset(t);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Each page reached becomes a starting point for later calls, with any handle of the same path.
  // Reading planes in order thus costs one directory step per plane.
  m_pageOffsets[path][page] = here;
}

// The strips holding rows [firstRow, firstRow + rows) of the current page
// must lie within the file: a file whose tags claim more than it holds is
// refused before a raster is sized from the claim.
static void CheckStripsInFile(TIFF* t, uint32_t firstRow, uint32_t rows, const std::string& path) {
  uint32_t height = 0, rowsPerStrip = 0;
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  if (rowsPerStrip == 0 || rowsPerStrip > height) rowsPerStrip = height;
  struct stat file {};
  // Where the strips cannot be judged the check steps aside without an error; tiled pages are
  // refused later by Read.
  if (rowsPerStrip == 0 || TIFFIsTiled(t) || fstat(TIFFFileno(t), &file) != 0) return;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  // Compressed strips have no size that follows from their rows, so a zero here leaves the byte
  // count in the file as the one figure to test.
  const uint64_t scanline = compression == COMPRESSION_NONE ? uint64_t(std::max<tmsize_t>(TIFFScanlineSize(t), 0)) : 0;
  const uint64_t size = uint64_t(file.st_size);
  const uint32_t endRow = std::min<uint64_t>(uint64_t(firstRow) + rows, height);
  // Starts at the strip that holds firstRow: with 8 rows per strip, rows 10 to 19 visit the strips
  // at 8 and 16. In an image of 20 rows the second one needs just 4 rows of bytes.
  for (uint32_t r = firstRow / rowsPerStrip * rowsPerStrip; r < endRow; r += rowsPerStrip) {
    const uint32_t strip = TIFFComputeStrip(t, r, 0);
    const uint64_t offset = TIFFGetStrileOffset(t, strip), count = TIFFGetStrileByteCount(t, strip);
    // Uncompressed strips hold their rows' bytes exactly.
    const uint64_t needed = std::max(count, uint64_t(std::min(rowsPerStrip, height - r)) * scanline);
    // The first test keeps size - offset from going below zero, and subtracting avoids the wrap
    // that offset + needed could suffer with huge values from damaged tags.
    if (offset > size || needed > size - offset) {
      InternalError().Raise("cannot decode strip " + std::to_string(strip) + " of page " +
                            std::to_string(TIFFCurrentDirectory(t)) + " of " + path + ": it needs " +
                            std::to_string(needed) + " bytes at " + std::to_string(offset) + ", the file holds " +
                            std::to_string(size));
    }
  }
}

// Uncompressed rows [firstRow, endRow) read straight from the file into the
// raster, one read per stretch of strips that lie end to end (libtiff would
// read every strip, often a row or two, on its own); false when the strips'
// sizes do not match their rows, so that libtiff reads them instead.
static bool ReadRowsInPlace(TIFF* t, Raster& raster, uint32_t firstRow, uint32_t endRow, uint32_t height,
                            uint32_t rowsPerStrip, size_t scanline) {
  struct Stretch {
    uint64_t offset;
    uint64_t bytes;
    uint32_t row;  // of the raster
  };
  // All strips are examined before anything is read, so a false result leaves the raster untouched
  // for the libtiff path. One read can fill several rows, which requires a raster without padding
  // between rows; the caller makes sure of that.
  std::vector<Stretch> stretches;
  for (uint32_t r = firstRow; r < endRow;) {
    const uint32_t strip = TIFFComputeStrip(t, r, 0);
    const uint32_t stripRow = strip * rowsPerStrip;
    const uint32_t stripEnd = std::min(stripRow + rowsPerStrip, height);
    const uint64_t offset = TIFFGetStrileOffset(t, strip);
    // An offset of 0 marks a strip without stored data, and a byte count below the strip's rows
    // means the plain arithmetic on offsets would not hold.
    if (stripRow > r || stripEnd <= r || offset == 0 ||
        TIFFGetStrileByteCount(t, strip) < uint64_t(stripEnd - stripRow) * scanline)
      return false;
    const uint32_t last = std::min(stripEnd, endRow);
    const uint64_t from = offset + uint64_t(r - stripRow) * scanline;
    const uint64_t bytes = uint64_t(last - r) * scanline;
    // Take 2-row strips at 1000, 1200 and 1500 with 100-byte rows, and rows 1 to 5. Row 1 starts a
    // stretch at 1100, the second strip begins where it ends and extends it to 300 bytes, and the
    // third starts a new stretch at 1500 for raster row 3.
    if (!stretches.empty() && stretches.back().offset + stretches.back().bytes == from)
      stretches.back().bytes += bytes;
    else
      stretches.push_back({from, bytes, r - firstRow});
    r = last;
  }
  const int fd = TIFFFileno(t);
  for (const Stretch& s : stretches) {
    uint8_t* to = raster.GetScanLinePtr(static_cast<int>(s.row), 0);
    for (uint64_t done = 0; done < s.bytes;) {
      // pread takes its own offset and leaves the descriptor's file position alone. It may deliver
      // less than asked, hence the loop; 0 bytes means the file ended early and is an error, or
      // the loop would not finish.
      const ssize_t got = pread(fd, to + done, size_t(s.bytes - done), off_t(s.offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        InternalError().Raise("cannot read rows " + std::to_string(firstRow) + " to " + std::to_string(endRow) +
                              " of page " + std::to_string(TIFFCurrentDirectory(t)) + " of " + TIFFFileName(t));
      }
      done += uint64_t(got);
    }
  }
  return true;
}

void TIFFReader::Read(Raster& raster, const Handle& handle, const PlaneRequest& request, const std::string& path,
                      uint32_t firstRow) const {
  TIFF* t = handle.second;
  const TIFFDescriptor& d = request.tiff;
  const unsigned page = TIFFCurrentDirectory(t);

  // Every page must have the layout of the first: its rows are copied with it.
  uint32_t width = 0, height = 0;
  uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  // The same substitution Describe makes for 1-bit images, without which a page with another
  // format tag would seem to differ from the first.
  if (bits == 1) format = SAMPLEFORMAT_UINT;
  if (width != d.width || height != d.height || bits != d.sourceBits ||
      samples != d.samplesPerPixel || format != d.sampleFormat || TIFFIsTiled(t) ||
      (planar == PLANARCONFIG_SEPARATE && samples != 1)) {
    FormatError().Raise("page " + std::to_string(page) + " of " + path +
                        " differs from the first page");
  }

  uint32_t rowsPerStrip = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  if (rowsPerStrip == 0 || rowsPerStrip > height) rowsPerStrip = height;
  uint16_t subH = 1, subV = 1;
  TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &subH, &subV);
  if (subV == 0) FormatError().Raise("subsamplingver == 0");

  const tmsize_t scanline = TIFFScanlineSize(t);
  const size_t bytesPerSample = d.bitsPerSample / 8;
  const size_t samplesPerRow = static_cast<size_t>(width) * samples;
  // The row copies below rely on this size. A 1-bit row is rounded up to whole bytes: 10 samples
  // take (10 + 7) / 8 = 2. A page whose rows libtiff sizes otherwise is refused, as source
  // pointers would drift from row to row.
  const size_t expectedScanline =
      d.sourceBits == 1 ? (samplesPerRow + 7) / 8 : samplesPerRow * bytesPerSample;
  if (scanline <= 0 || static_cast<size_t>(scanline) != expectedScanline) {
    InternalError().Raise("unexpected row size in page " + std::to_string(page) + " of " + path);
  }
  const size_t channelCount = request.channels.size();
  const size_t rowBytes = raster.GetBytesPerVoxel() * width;
  // When channels are stored as pages, each call fills a one-channel raster, although the request
  // lists every wanted channel.
  const size_t outChannels = d.channelsAsPages ? 1 : channelCount;
  // The colour map of this page: 2^bits entries of 16-bit red, green and blue.
  uint16_t* map[3] = {nullptr, nullptr, nullptr};
  // The three arrays belong to the libtiff handle and hold while this page is current, so they are
  // used within this call and not kept.
  if (d.palette && !TIFFGetField(t, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2])) {
    FormatError().Raise("page " + std::to_string(page) + " of " + path + " has no colour map");
  }
  // Samples of a source pixel once palette indices are expanded.
  const size_t pixelSamples = d.palette ? 3 : samples;
  const uint32_t endRow = firstRow + static_cast<uint32_t>(std::max(raster.GetSize().y, 0));
  // The last test catches an empty raster as well as a sum that wrapped around.
  if (rowBytes != outChannels * bytesPerSample * width || endRow > height || endRow <= firstRow) {
    InternalError().Raise("raster does not fit page " + std::to_string(page) + " of " + path);
  }
  const bool flipSign = d.sampleFormat == SAMPLEFORMAT_INT;
  // Flipping the bits of a floating-point number does not give its maximum minus the value, so
  // float samples stay as stored.
  const bool invert = d.minIsWhite && d.sampleFormat != SAMPLEFORMAT_IEEEFP;
  // True when the decoded bytes are already the raster's bytes, with no padding at the row ends. A
  // strip can then be decoded straight into the raster.
  const bool direct = !request.pick && d.sourceBits != 1 && !flipSign && !invert && !d.palette &&
                      raster.GetScanLineSizeAligned() == static_cast<size_t>(scanline);

  uint16_t compression = COMPRESSION_NONE, fillOrder = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fillOrder);
  // libtiff also swaps bytes and reverses bit order while decoding, so a file that needs either
  // cannot be read around it.
  if (direct && compression == COMPRESSION_NONE && fillOrder == FILLORDER_MSB2LSB && !TIFFIsByteSwapped(t) &&
      ReadRowsInPlace(t, raster, firstRow, endRow, height, rowsPerStrip, static_cast<size_t>(scanline))) {
    return;
  }

  std::unique_ptr<uint8_t[]> strip;
  const uint32_t firstStripRow = firstRow / rowsPerStrip * rowsPerStrip;
  // Needed when rows must be converted or when the band starts or ends inside a strip. With 16
  // rows per strip in 100 rows, rows 16 to 47 need no buffer, while 16 to 39 do, because the strip
  // from 32 reaches past the band. This must agree with inPlace in the loop, which otherwise
  // decodes into a null pointer.
  if (!direct || firstStripRow != firstRow || (endRow < height && endRow % rowsPerStrip != 0)) {
    const size_t stripBytes = std::max<size_t>(static_cast<size_t>(rowsPerStrip) * scanline,
                                               static_cast<size_t>(TIFFStripSize(t)));
    strip.reset(new uint8_t[(stripBytes + 15) / 16 * 16]);
  }
  std::unique_ptr<uint8_t[]> unpacked;
  if (d.sourceBits == 1) unpacked.reset(new uint8_t[samplesPerRow]);
  std::unique_ptr<uint8_t[]> expanded;
  if (d.palette) expanded.reset(new uint8_t[static_cast<size_t>(width) * 3 * bytesPerSample]);

  for (uint32_t r = firstStripRow; r < endRow; r += rowsPerStrip) {
    // The last strip of an image may be shorter than the others: 100 rows in strips of 16 leave 4.
    const uint32_t count = std::min(rowsPerStrip, height - r);
    const tmsize_t needed = static_cast<tmsize_t>(count) * scanline;
    const uint32_t stripIndex = TIFFComputeStrip(t, r, 0);
    // A strip that reaches beyond the band is decoded aside.
    const bool inPlace = direct && r >= firstRow && r + count <= endRow;
    uint8_t* target = inPlace ? raster.GetScanLinePtr(static_cast<int>(r - firstRow), 0) : strip.get();
    const tmsize_t got = TIFFReadEncodedStrip(t, stripIndex, target, needed);
    // libtiff returns -1 on failure, which is below needed too. A strip that decodes to fewer
    // bytes is also refused, because the buffer is not cleared and its rest would show as image
    // data.
    if (got < needed) {
      InternalError().Raise("cannot decode strip " + std::to_string(stripIndex) + " of page " +
                            std::to_string(page) + " of " + path);
    }
    if (inPlace) continue;
    for (uint32_t i = 0; i < count; ++i) {
      if (r + i < firstRow || r + i >= endRow) continue;
      const uint8_t* source = strip.get() + static_cast<size_t>(i) * scanline;
      if (direct) {
        std::memcpy(raster.GetScanLinePtr(static_cast<int>(r + i - firstRow), 0), source, rowBytes);
        continue;
      }
      // Bits and palette indices are widened first, so the steps after work on whole samples of
      // bytesPerSample bytes; sign and inversion come last and act on the chosen channels in the
      // raster row.
      if (d.sourceBits == 1) {
        UnpackBits(source, unpacked.get(), samplesPerRow);
        source = unpacked.get();
      }
      if (d.palette) {
        ExpandPalette(source, expanded.get(), width, bytesPerSample, map);
        source = expanded.get();
      }
      uint8_t* row = raster.GetScanLinePtr(static_cast<int>(r + i - firstRow), 0);
      if (!request.pick) {
        std::memcpy(row, source, rowBytes);
      } else {
        const size_t b = bytesPerSample;
        // For 16-bit RGB with channels 2 and 0, pixel 1 starts at byte 6 and voxel 1 at byte 4.
        // Channel 2 is copied from bytes 10 and 11 to 4 and 5, then channel 0 from 6 and 7 to 6
        // and 7.
        for (size_t x = 0; x < width; ++x) {
          const uint8_t* pixel = source + x * pixelSamples * b;
          uint8_t* voxel = row + x * channelCount * b;
          for (size_t k = 0; k < channelCount; ++k) {
            std::memcpy(voxel + k * b, pixel + static_cast<size_t>(request.channels[k]) * b, b);
          }
        }
      }
      if (flipSign) {
        // Signed samples become unsigned with the same order: v + 2^(bits-1).
        for (size_t at = bytesPerSample - 1; at < rowBytes; at += bytesPerSample) row[at] ^= 0x80;
      }
      // Min-is-white: the largest value is black. Every bit flipped is max - v.
      if (invert) {
        // An 8-bit 10 becomes 245. It has to follow the sign step: a signed -128 first becomes 0
        // and then 255, the brightest value, as the smallest sample should be.
        for (size_t at = 0; at < rowBytes; ++at) row[at] = static_cast<uint8_t>(~row[at]);
      }
    }
  }
}
