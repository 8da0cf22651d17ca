/*
 * Reads image volumes with several channels, frames and resolution levels, and the point and
 * filament sets stored beside them, from HDF5 files in the Imaris layout. OpenFile has to succeed
 * first: it fixes the voxel type, the sizes, the counts and the origin offset that the later calls
 * use. ReadBlock reads one raster per chosen channel through ReadBlockOfChannel and combines them;
 * GetStoredBoxes lists the regions worth reading. The calls that reach the library directly hold
 * LibraryGuard and run PrepareLibrary before they do.
 */
#include "foundation/voxels/hdf5reader.h"

#include <hdf5.h>

#include <glm/common.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>

#include "foundation/voxels/hdf5probe.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/stringencoding.h"
#include "qxframework/qxfilesystem/filesystem.h"

// The width of hid_t has differed between HDF5 releases; a mismatch stops the build here instead
// of cutting ids at run time.
static_assert(std::is_same_v<hid_t, HDF5Reader::Id>, "HDF5Reader::Id must be hid_t");

namespace {

// Text attributes of up to this many bytes are read whole.
constexpr size_t kTextLimit = 1024;

#ifdef H5_HAVE_THREADSAFE
// The library serialises its own calls.
struct LibraryGuard {};
#else
// A library built without its lock: every call of ours goes through this one.
std::recursive_mutex s_libraryMutex;
// Holds the lock for as long as it lives. Both builds define the same name, so callers declare a
// guard without an #ifdef of their own.
struct LibraryGuard {
  std::lock_guard<std::recursive_mutex> lock{s_libraryMutex};
};
#endif

// Makes sure the library is usable from this thread: it matches the headers
// we were built with (whatever release that is) and does not print its error
// stack on missing objects, which are expected here. The error printing is
// kept per thread by the thread-safe library, so each thread turns it off.
void PrepareLibrary() {
  static std::once_flag once;
  // H5check ends the process when headers and library disagree, so it runs before anything else of
  // the library is used; threads that arrive meanwhile wait in call_once.
  std::call_once(once, [] {
    H5check();
    H5open();
  });
  thread_local bool quiet = false;
  if (!quiet) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    quiet = true;
  }
}

// H5Lexists returns a negative value on error and 0 for a missing link; both count as absent here.
bool Exists(hid_t location, const std::string& name) {
  return location >= 0 && H5Lexists(location, name.c_str(), H5P_DEFAULT) > 0;
}

// A missing link or an invalid parent gives -1, so a chain such as level, time point, channel
// passes the failure on and only the last id needs a test.
hid_t OpenGroup(hid_t location, const std::string& name) {
  if (!Exists(location, name)) return -1;
  return H5Gopen2(location, name.c_str(), H5P_DEFAULT);
}

hid_t OpenDataset(hid_t location, const std::string& name) {
  if (!Exists(location, name)) return -1;
  return H5Dopen2(location, name.c_str(), H5P_DEFAULT);
}

// Closes an id of any kind when it is valid.
void CloseObject(hid_t id) {
  if (id >= 0) H5Oclose(id);
}

// Owns one group or dataset id. Copying is deleted because two owners would close the same id
// twice.
struct ScopedObject {
  hid_t id = -1;
  explicit ScopedObject(hid_t value) : id(value) {}
  ~ScopedObject() { CloseObject(id); }
  ScopedObject(const ScopedObject&) = delete;
  ScopedObject& operator=(const ScopedObject&) = delete;
  bool Valid() const { return id >= 0; }
};

// For ids that H5Oclose does not accept, such as attributes, datatypes, dataspaces and property
// lists: each comes with its own closing function.
struct ScopedHandle {
  hid_t id = -1;
  herr_t (*close)(hid_t) = nullptr;
  ScopedHandle(hid_t value, herr_t (*closer)(hid_t)) : id(value), close(closer) {}
  ~ScopedHandle() {
    if (id >= 0) close(id);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
};

// A text attribute: an array of fixed-length strings (Imaris stores one
// character per element), each element up to its first NUL, joined.
// Nothing when the attribute is missing, not fixed-length text, or (with a
// limit) its storage reaches the limit.
std::optional<std::string> ReadText(hid_t location, const char* name, size_t limit = 0) {
  if (location < 0 || H5Aexists(location, name) <= 0) return std::nullopt;
  ScopedHandle attribute(H5Aopen(location, name, H5P_DEFAULT), H5Aclose);
  if (attribute.id < 0) return std::nullopt;
  ScopedHandle fileType(H5Aget_type(attribute.id), H5Tclose);
  if (H5Tget_class(fileType.id) != H5T_STRING || H5Tis_variable_str(fileType.id) > 0) {
    LOG_WITH_POSITION(LOG_WARNING, "The attribute %s is not fixed-length text", name);
    return std::nullopt;
  }
  // With a limit of 1024, storage of 1023 bytes passes and 1024 is refused, hence limit - 1 in the
  // message.
  if (limit != 0 && H5Aget_storage_size(attribute.id) >= limit) {
    LOG_WITH_POSITION(LOG_ERROR, "The attribute %s is longer than %zu bytes", name, limit - 1);
    return std::nullopt;
  }
  ScopedHandle space(H5Aget_space(attribute.id), H5Sclose);
  const hssize_t count = H5Sget_simple_extent_npoints(space.id);
  const size_t width = H5Tget_size(fileType.id);
  // Both numbers come from the file and size the buffer below: a failed count is negative, and one
  // element may be at most 1024 * 64 = 65536 bytes wide.
  if (count < 0 || width == 0 || width > kTextLimit * 64) return std::nullopt;
  // Null-padded in memory: a conversion to a one-byte null-terminated type
  // would leave room for the terminator only.
  ScopedHandle memoryType(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(memoryType.id, width);
  H5Tset_strpad(memoryType.id, H5T_STR_NULLPAD);
  std::string buffer(static_cast<size_t>(count) * width + 1, '\0');
  if (H5Aread(attribute.id, memoryType.id, buffer.data()) < 0) return std::nullopt;
  std::string text;
  // Three one-character elements '5', '1', '2' join to "512"; an element 8 bytes wide that holds
  // "ab" and NULs adds only "ab". strnlen stops at the width because a full element has no NUL.
  for (hssize_t i = 0; i < count; ++i) {
    const char* element = buffer.data() + static_cast<size_t>(i) * width;
    text.append(element, strnlen(element, width));
  }
  return text;
}

// Skips leading blanks and stops at the first character that is no digit: " 512 " gives 512. Empty
// text, text without a leading number and values beyond int give nothing.
std::optional<int> ParseInt(const std::string& text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && *begin == ' ') ++begin;
  int value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop == begin) return std::nullopt;
  return value;
}

// Missing or unreadable text gives 0, which a caller can't tell from a stored zero; OpenFile
// therefore tests the sizes for > 0 before it divides by them.
float ParseFloat(const std::optional<std::string>& text) {
  float value = 0.0f;
  if (text) {
    std::istringstream stream(*text);
    stream >> value;
    if (stream.fail()) value = 0.0f;
  }
  return value;
}

std::string LevelName(int level) { return "ResolutionLevel " + std::to_string(level); }

// Tables larger than this are refused before anything is allocated: the
// sizes come from the file.
constexpr uint64_t kMaxTableBytes = uint64_t(1) << 30;

// Rows x columns of a 2-D dataset read as the memory type; empty on failure,
// when it has fewer columns than needed or is too large to read.
template <typename T>
std::vector<T> ReadTable(hid_t location, const char* name, hid_t memoryType, size_t minColumns,
                         size_t& columns) {
  // columns is written only after the shape is accepted. On the returns before that it keeps the
  // caller's value, so callers start it at 0 and test the result or columns before dividing by it.
  std::vector<T> values;
  ScopedObject dataset(OpenDataset(location, name));
  if (!dataset.Valid()) return values;
  ScopedHandle space(H5Dget_space(dataset.id), H5Sclose);
  hsize_t dims[2] = {0, 0};
  if (H5Sget_simple_extent_ndims(space.id) != 2) return values;
  H5Sget_simple_extent_dims(space.id, dims, nullptr);
  // The callers ask for 2, 3 or 4 columns, so this also keeps a zero out of the division below.
  if (dims[1] < minColumns) return values;
  // The limit is divided rather than the dimensions multiplied, as a product of sizes from the
  // file could overflow. For four float columns 2^30 / 4 / 4 = 67108864 rows are the most that
  // pass.
  if (dims[0] > kMaxTableBytes / sizeof(T) / dims[1]) {
    LOG_WITH_POSITION(LOG_ERROR, "The dataset %s claims %llu x %llu values, more than can be read; it is skipped",
                      name, static_cast<unsigned long long>(dims[0]), static_cast<unsigned long long>(dims[1]));
    return values;
  }
  columns = static_cast<size_t>(dims[1]);
  values.resize(static_cast<size_t>(dims[0] * dims[1]));
  // A table without rows skips the read and comes back empty, which callers can't tell from a
  // failed one.
  if (!values.empty() &&
      H5Dread(dataset.id, memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Can not read the dataset %s", name);
    values.clear();
  }
  return values;
}

// Chunk grids with more places than this are not walked place by place when
// few chunks are stored: the stored ones are listed from the chunk index.
constexpr double kGridPlacesWalked = 65536;

// Appends the box cut into pieces of at most maxBytes: slabs of whole planes
// when a plane fits, else of whole rows, else parts of a row.
void AppendBox(std::vector<HDF5Reader::Box>& boxes, glm::ivec3 offset, glm::ivec3 size, size_t bytesPerVoxel,
               size_t maxBytes) {
  const size_t row = static_cast<size_t>(size.x) * bytesPerVoxel;
  const size_t plane = row * static_cast<size_t>(size.y);
  glm::ivec3 step = size;
  // Example with 2 bytes per voxel and a limit of 16 MiB: a box of 1024 x 1024 x 64 has planes of
  // 2 MiB and 128 MiB in all, so step.z becomes 8 and the box falls into eight slabs.
  if (plane * static_cast<size_t>(size.z) > maxBytes) {
    step.z = 1;
    if (plane <= maxBytes) {
      step.z = static_cast<int>(maxBytes / plane);
    } else if (row <= maxBytes) {
      // Here one plane alone is too large. 8192 x 8192 voxels of 2 bytes make rows of 16 KiB, so
      // with 16 MiB a piece holds 1024 rows and each plane gives eight pieces.
      step.y = static_cast<int>(maxBytes / row);
    } else {
      step.y = 1;
      // At least one voxel per step: a step of 0 would keep the loop below from ending.
      step.x = static_cast<int>(std::max<size_t>(1, maxBytes / bytesPerVoxel));
    }
  }
  // The counters have 64 bits because adding a step to a position near INT_MAX would overflow an
  // int before the loop test sees it.
  for (int64_t z = 0; z < size.z; z += step.z)
    for (int64_t y = 0; y < size.y; y += step.y)
      for (int64_t x = 0; x < size.x; x += step.x) {
        const glm::ivec3 at(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));
        // The last piece along an axis is cut to what remains: 10 voxels in steps of 4 give 4, 4
        // and 2.
        boxes.push_back({offset + at, glm::min(step, size - at)});
      }
}

// The boxes of HDF5Reader::GetStoredBoxes for one open dataset.
void CollectStoredBoxes(hid_t dataset, size_t bytesPerVoxel, size_t maxBytes, std::vector<HDF5Reader::Box>& boxes) {
  // The written parts are found in one of three ways: an unchunked dataset counts as one box, a
  // short chunk index is listed entry by entry, and otherwise the library is asked about each
  // place of the chunk grid.
  ScopedHandle space(H5Dget_space(dataset), H5Sclose);
  hsize_t dims[3] = {0, 0, 0};
  if (H5Sget_simple_extent_ndims(space.id) != 3 || H5Sget_simple_extent_dims(space.id, dims, nullptr) != 3) return;
  // Block reads address voxels with int: what lies beyond is never read.
  auto toInt = [](hsize_t value) { return static_cast<int>(std::min<hsize_t>(value, INT_MAX)); };
  // HDF5 orders the dimensions z, y, x with the fastest last, while boxes are x, y, z; the indices
  // are reversed wherever the two meet.
  const glm::ivec3 extent(toInt(dims[2]), toInt(dims[1]), toInt(dims[0]));
  if (extent.x == 0 || extent.y == 0 || extent.z == 0) return;

  ScopedHandle creation(H5Dget_create_plist(dataset), H5Pclose);
  hsize_t chunkDims[3] = {0, 0, 0};
  if (H5Pget_layout(creation.id) != H5D_CHUNKED || H5Pget_chunk(creation.id, 3, chunkDims) != 3) {
    // Contiguous or compact: one piece, unless it was never written.
    if (H5Dget_storage_size(dataset) > 0) AppendBox(boxes, glm::ivec3(0), extent, bytesPerVoxel, maxBytes);
    return;
  }
  // Never below 1, as the chunk sizes are divisors and loop steps further down.
  const glm::ivec3 chunk(std::max(1, toInt(chunkDims[2])), std::max(1, toInt(chunkDims[1])),
                         std::max(1, toInt(chunkDims[0])));
  // Chunks at the far edge reach past the dataset: an extent of 100 in chunks of 64 gives boxes of
  // 64 and 36.
  auto chunkBox = [&](glm::ivec3 origin) { return glm::min(chunk, extent - origin); };

  hsize_t stored = 0;
  // When the count can't be had, the code goes on to the grid walk, which does not need it.
  const bool counted = H5Dget_num_chunks(dataset, space.id, &stored) >= 0;
  if (counted && stored == 0) return;
  // A double, since the product of three counts up to INT_MAX does not fit 64 bits.
  double places = 1.0;
  for (int axis = 0; axis < 3; ++axis) places *= std::ceil(static_cast<double>(extent[axis]) / chunk[axis]);

  // Listing costs grow with the square of the stored count, walking costs with the number of
  // places. For 100 x 100 x 100 = 1000000 places the bound is 32000000, so 5656 stored chunks are
  // still listed and 5657 lead to the walk.
  if (counted && places > kGridPlacesWalked && static_cast<double>(stored) * stored <= 32.0 * places) {
    // Few chunks in a large grid: listed from the index (each look-up walks
    // the index from its start, hence only for few chunks).
    for (hsize_t i = 0; i < stored; ++i) {
      hsize_t at[3] = {0, 0, 0};
      unsigned filterMask = 0;
      haddr_t address = 0;
      hsize_t bytes = 0;
      if (H5Dget_chunk_info(dataset, space.id, i, at, &filterMask, &address, &bytes) < 0) continue;
      // The origins come from the file and are checked before they are narrowed to int; one past
      // the extent would give chunkBox a negative size.
      if (at[2] >= dims[2] || at[1] >= dims[1] || at[0] >= dims[0] || at[2] >= INT_MAX || at[1] >= INT_MAX ||
          at[0] >= INT_MAX)
        continue;
      const glm::ivec3 origin(toInt(at[2]), toInt(at[1]), toInt(at[0]));
      AppendBox(boxes, origin, chunkBox(origin), bytesPerVoxel, maxBytes);
    }
    return;
  }

  // Every place of the grid, row by row; the stored chunks of a row are read
  // in runs.
  for (int64_t z = 0; z < extent.z; z += chunk.z) {
    for (int64_t y = 0; y < extent.y; y += chunk.y) {
      // Collects neighbouring stored chunks along x, so that they are read together rather than
      // one at a time; a chunk never written ends the run.
      HDF5Reader::Box run;
      auto flush = [&] {
        if (run.size.x > 0) AppendBox(boxes, run.offset, run.size, bytesPerVoxel, maxBytes);
        run = HDF5Reader::Box();
      };
      for (int64_t x = 0; x < extent.x; x += chunk.x) {
        const hsize_t at[3] = {static_cast<hsize_t>(z), static_cast<hsize_t>(y), static_cast<hsize_t>(x)};
        // A chunk never written reports 0 bytes; one whose look-up fails
        // otherwise is read, as a block read would meet the same entry.
        hsize_t bytes = ~hsize_t{0};
        H5Dget_chunk_storage_size(dataset, at, &bytes);
        const glm::ivec3 origin(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));
        const glm::ivec3 box = chunkBox(origin);
        if (bytes == 0) {
          flush();
          continue;
        }
        // Chunks of 64 x 64 x 64 voxels with 2 bytes take 512 KiB, so under a limit of 16 MiB a
        // run holds 32 of them. All chunks of a row share the same y and z size, so growing x
        // keeps the run a full box.
        const size_t runBytes = static_cast<size_t>(run.size.x + box.x) * static_cast<size_t>(box.y) *
                                static_cast<size_t>(box.z) * bytesPerVoxel;
        if (run.size.x > 0 && runBytes <= maxBytes) {
          run.size.x += box.x;
        } else {
          // A single chunk above the limit also becomes a run of its own; AppendBox cuts it when
          // the run is flushed.
          flush();
          run = {origin, box};
        }
      }
      // run ends with this row, so without this flush the last stored chunks of the row would be
      // missing from the list.
      flush();
    }
  }
}

}  // namespace

HDF5Reader::HDF5Reader() = default;

HDF5Reader::~HDF5Reader() {
  [[maybe_unused]] LibraryGuard guard;
  Close();
}

// Takes no lock itself; the destructor and OpenFile hold LibraryGuard when they call it. The
// objects go before the file, since HDF5 keeps a file open underneath while ids into it remain.
// Setting the ids to -1 makes a second call do nothing. Sizes and counts keep their values, so
// reads look at m_fileId or find no group to open.
void HDF5Reader::Close() {
  for (int level = 0; level < 4; ++level) {
    // An id is closed once however high its count, just as Release closes it once when the last
    // use ends.
    for (const auto& [id, count] : m_useCounts[level]) CloseObject(id);
    m_useCounts[level].clear();
  }
  CloseObject(m_scratchId);
  CloseObject(m_dataSetInfoId);
  CloseObject(m_dataSetId);
  if (m_fileId >= 0) H5Fclose(m_fileId);
  m_scratchId = m_dataSetInfoId = m_dataSetId = m_fileId = -1;
}

// Opens the file read-only and fills the fields the reads depend on. A failure past the probe
// leaves the reader closed. A refusal by the probe returns before Close, so a file opened earlier
// stays open then.
bool HDF5Reader::OpenFile(std::string path) {
  // A damaged file can crash the HDF5 library: it is tried in another process first.
  if (!HDF5Probe::IsSafeToOpen(path)) return false;
  // Taken only after the probe, which may wait for another process up to its time limit; holding
  // the lock through that would stall library calls on other threads.
  [[maybe_unused]] LibraryGuard guard;
  PrepareLibrary();
  Close();
  const std::string nativePath = QX::FileSystem::GetNativePathString(QX::FileSystem::GetPathFromBytes(path.c_str()));
  // A file without the HDF5 signature is never handed to H5Fopen, and m_fileId stays at the -1
  // that Close left.
  if (H5Fis_hdf5(nativePath.c_str()) > 0) {
    m_fileId = H5Fopen(nativePath.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  }
  VXASSERT(-1 != m_fileId, "Can not open file!");
  if (m_fileId < 0) return false;

  m_dataSetId = OpenGroup(m_fileId, "DataSet");
  // A missing "DataSetInfo" is not tested here: the image sizes below can't be read without it,
  // and the open fails there.
  m_dataSetInfoId = OpenGroup(m_fileId, "DataSetInfo");
  if (m_dataSetId < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "No \"DataSet\" group in %s", path.c_str());
    Close();
    return false;
  }

  m_resolutionLayers = 0;
  // Levels count from 0 without gaps, up to 8. With levels 0, 1 and 3 present the result is 2.
  while (m_resolutionLayers < 8 && Exists(m_dataSetId, LevelName(m_resolutionLayers))) {
    ++m_resolutionLayers;
  }

  // The voxel type, from the first dataset.
  ScopedObject level0(OpenGroup(m_dataSetId, LevelName(0)));
  // Stays open to the end of the function, because the channels are counted in it further down.
  ScopedObject time0(OpenGroup(level0.id, "TimePoint 0"));
  ScopedObject channel0(OpenGroup(time0.id, "Channel 0"));
  // Kept in the member rather than a local so that Close releases it on the error returns that
  // follow.
  m_scratchId = OpenDataset(channel0.id, "Data");
  if (m_scratchId < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "No voxel data at ResolutionLevel 0/TimePoint 0/Channel 0 in %s",
                      path.c_str());
    Close();
    return false;
  }
  {
    ScopedHandle space(H5Dget_space(m_scratchId), H5Sclose);
    if (H5Sget_simple_extent_ndims(space.id) != 3) {
      LOG_WITH_POSITION(LOG_ERROR, "The voxel data of %s is not three-dimensional", path.c_str());
      Close();
      return false;
    }
    ScopedHandle type(H5Dget_type(m_scratchId), H5Tclose);
    const H5T_class_t typeClass = H5Tget_class(type.id);
    const size_t size = H5Tget_size(type.id);
    bool supported = true;
    if (typeClass == H5T_FLOAT) {
      // Other float widths are converted to 32 bits by the library.
      VXASSERT(size == 4, "Only 32b floats supported");
      m_dataType = ProjectIO::FLOAT;
    } else if (typeClass == H5T_INTEGER) {
      if (H5Tget_sign(type.id) != H5T_SGN_NONE) {
        // Read as unsigned, negative values would be lost.
        LOG_WITH_POSITION(LOG_ERROR, "Signed integer voxel data is not supported (%s)", path.c_str());
        supported = false;
      } else if (size == 1) {
        m_dataType = ProjectIO::UINT8;
      } else if (size == 2) {
        m_dataType = ProjectIO::UINT16;
      } else if (size == 4) {
        m_dataType = ProjectIO::UINT32;
      } else {
        VXASSERT(false, "Data type is not supported");
        supported = false;
      }
    } else {
      VXASSERT(false, "Data type is not supported");
      supported = false;
    }
    CloseObject(m_scratchId);
    // Without the reset, the next Close would close this id a second time.
    m_scratchId = -1;
    if (!supported) {
      Close();
      return false;
    }
  }

  ScopedObject timeInfo(OpenGroup(m_dataSetInfoId, "TimeInfo"));
  // The frame count is optional: missing or unreadable text leaves 0 and the open still succeeds.
  // ReadBlockOfChannel then answers each frame with a raster of zeros.
  m_frameCount = 0;
  if (const auto text = ReadText(timeInfo.id, "FileTimePoints")) {
    std::istringstream stream(*text);
    stream >> m_frameCount;
    if (stream.fail() || m_frameCount < 0) m_frameCount = 0;
  }

  ScopedObject image(OpenGroup(m_dataSetInfoId, "Image"));
  int* sizes[3] = {&m_sizeX, &m_sizeY, &m_sizeZ};
  const char* sizeNames[3] = {"X", "Y", "Z"};
  // The sizes, unlike the frame count, are required. A stored 0 is accepted; a negative or
  // unreadable value fails the open.
  for (int i = 0; i < 3; ++i) {
    const auto text = ReadText(image.id, sizeNames[i], kTextLimit);
    const auto value = text ? ParseInt(*text) : std::nullopt;
    if (!value || *value < 0) {
      LOG_WITH_POSITION(LOG_ERROR, "Can not read the image size \"%s\" of %s", sizeNames[i], path.c_str());
      Close();
      return false;
    }
    *sizes[i] = *value;
  }

  // Counted at level 0, time point 0 and up to the first missing number; the other levels and time
  // points are taken to have the same channels.
  m_channelCount = 0;
  while (Exists(time0.id, "Channel " + std::to_string(m_channelCount))) ++m_channelCount;

  const float extMax[3] = {ParseFloat(ReadText(image.id, "ExtMax0")), ParseFloat(ReadText(image.id, "ExtMax1")),
                           ParseFloat(ReadText(image.id, "ExtMax2"))};
  const float extMin[3] = {ParseFloat(ReadText(image.id, "ExtMin0")), ParseFloat(ReadText(image.id, "ExtMin1")),
                           ParseFloat(ReadText(image.id, "ExtMin2"))};
  m_sizeFloat = glm::vec3(ParseFloat(ReadText(image.id, "X")), ParseFloat(ReadText(image.id, "Y")),
                          ParseFloat(ReadText(image.id, "Z")));
  std::string unit;
  if (const auto text = ReadText(image.id, "Unit")) {
    // Takes the first word only, which drops blanks around the unit.
    std::istringstream stream(*text);
    stream >> unit;
  }
  // With ExtMin 10, ExtMax 110 and 200 voxels the voxel size is 100 / 200 = 0.5 and the offset
  // -10. GetCounts and GetSWCGraph add the offset, so that the lower corner of the image lies at
  // 0. A size of 0 gives a voxel size of 0 instead of a division by zero.
  for (int i = 0; i < 3; ++i) {
    m_originOffset[i] = -extMin[i];
    m_voxelSize[i] = m_sizeFloat[i] > 0.0f ? (extMax[i] - extMin[i]) / m_sizeFloat[i] : 0.0f;
  }
  // Files from Windows store the micro sign as the Latin-1 byte B5.
  m_units = unit == "um" ? std::string("\xC2\xB5m") : StringToUTF8(unit);
  return true;
}

// Opens a child by name and records the id, so that Close can release whatever is still in use. A
// missing child gives a negative id that is not recorded and that Release ignores, so callers can
// chain four levels and test only the last id. Each successful call needs one Release.
HDF5Reader::Id HDF5Reader::Acquire(ObjectLevel level, Id parent, const std::string& name) {
  std::lock_guard<std::mutex> lock(m_locks[level]);
  const Id id = level == DATASET ? OpenDataset(parent, name) : OpenGroup(parent, name);
  if (id >= 0) ++m_useCounts[level][id];
  return id;
}

void HDF5Reader::Release(ObjectLevel level, Id id) {
  if (id < 0) return;
  std::lock_guard<std::mutex> lock(m_locks[level]);
  auto found = m_useCounts[level].find(id);
  // An id that is not in the map is left alone: Close empties the map and has then closed the id
  // already.
  if (found == m_useCounts[level].end()) return;
  if (--found->second == 0) {
    m_useCounts[level].erase(found);
    CloseObject(id);
  }
}

// Reads one channel into a raster of its own. A wrong layer, an empty size, a negative offset or a
// negative channel gives an invalid raster, as does a missing dataset or a failed read. A frame
// outside the range and voxels past the stored data are no errors and read as zero.
Raster HDF5Reader::ReadBlockOfChannel(glm::ivec3 offset, glm::ivec3 size, int frame, int channel,
                                      int resolutionLayer) {
  [[maybe_unused]] LibraryGuard guard;
  PrepareLibrary();
  const bool layerValid = resolutionLayer >= 0 && resolutionLayer < m_resolutionLayers;
  VXASSERT(layerValid, "Wrong resolution layer");
  if (!layerValid || m_fileId < 0) return Raster();
  if (size.x <= 0 || size.y <= 0 || size.z <= 0 || offset.x < 0 || offset.y < 0 || offset.z < 0 ||
      channel < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "HDF5 block request outside the volume");
    return Raster();
  }
  // Starts out filled with zeros, so whatever the read below does not cover already has its final
  // value.
  Raster raster = Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(m_dataType, 1), size);
  if (frame < 0 || frame >= m_frameCount) return raster;

  const Id levelId = Acquire(LEVEL, m_dataSetId, LevelName(resolutionLayer));
  const Id timeId = Acquire(TIME_POINT, levelId, "TimePoint " + std::to_string(frame));
  const Id channelId = Acquire(CHANNEL, timeId, "Channel " + std::to_string(channel));
  const Id dataId = Acquire(DATASET, channelId, "Data");

  bool ok = false;
  if (dataId >= 0 && raster.Valid()) {
    ScopedHandle fileSpace(H5Dget_space(dataId), H5Sclose);
    hsize_t dims[3] = {0, 0, 0};
    const bool threeD = H5Sget_simple_extent_ndims(fileSpace.id) == 3 &&
                        H5Sget_simple_extent_dims(fileSpace.id, dims, nullptr) == 3;
    // The part of the request the dataset holds: writers need not pad their
    // arrays to whole blocks, and voxels past the stored ones read as zero.
    const hsize_t start[3] = {static_cast<hsize_t>(offset.z), static_cast<hsize_t>(offset.y),
                              static_cast<hsize_t>(offset.x)};
    const hsize_t wanted[3] = {static_cast<hsize_t>(size.z), static_cast<hsize_t>(size.y),
                               static_cast<hsize_t>(size.x)};
    // Example along z: in a dataset 100 deep, a request for 64 planes from 64 gets 36, and one
    // from 128 gets 0. The start is compared before the subtraction because hsize_t is unsigned
    // and would wrap around.
    hsize_t count[3] = {0, 0, 0};
    for (int axis = 0; axis < 3; ++axis)
      count[axis] = start[axis] < dims[axis] ? std::min(wanted[axis], dims[axis] - start[axis]) : 0;
    const bool empty = count[0] == 0 || count[1] == 0 || count[2] == 0;
    // A request wholly past the stored voxels succeeds without a read; the zeros already in the
    // raster are the answer.
    if (threeD && empty) ok = true;
    if (threeD && !empty) {
      H5Sselect_hyperslab(fileSpace.id, H5S_SELECT_SET, start, nullptr, count, nullptr);
      // The voxels go straight into the raster: its padded rows are a
      // hyperslab of a memory space as wide as the row stride.
      const hsize_t rowElements = raster.GetScanLineSizeAligned() / raster.GetBytesPerVoxel();
      // Its x dimension is the row stride in voxels, not the requested width. If rows of 30
      // one-byte voxels were padded to 32, the space would be 32 wide and each row would fill its
      // first 30 places.
      const hsize_t memoryDims[3] = {wanted[0], wanted[1], rowElements};
      ScopedHandle memorySpace(H5Screate_simple(3, memoryDims, nullptr), H5Sclose);
      // A new dataspace has all its elements selected, which is right only for unpadded, uncut
      // blocks. Otherwise the selection must shrink to count, as H5Dread fails when the file and
      // memory selections differ in their number of elements.
      if (rowElements != count[2] || count[0] != wanted[0] || count[1] != wanted[1]) {
        const hsize_t origin[3] = {0, 0, 0};
        H5Sselect_hyperslab(memorySpace.id, H5S_SELECT_SET, origin, nullptr, count, nullptr);
      }
      // These types describe the raster's memory; the library converts from whatever byte order or
      // float width the file has. UINT8 keeps the initial value.
      hid_t memoryType = H5T_NATIVE_UCHAR;
      switch (m_dataType) {
        case ProjectIO::UINT16: memoryType = H5T_NATIVE_USHORT; break;
        case ProjectIO::UINT32: memoryType = H5T_NATIVE_UINT32; break;
        case ProjectIO::FLOAT: memoryType = H5T_NATIVE_FLOAT; break;
        default: break;
      }
      ok = H5Dread(dataId, memoryType, memorySpace.id, fileSpace.id, H5P_DEFAULT,
                   raster.GetScanLinePtr(0, 0)) >= 0;
    }
  }

  // Reached after failed reads too, so that no id stays counted.
  Release(DATASET, dataId);
  Release(CHANNEL, channelId);
  Release(LEVEL, levelId);
  Release(TIME_POINT, timeId);

  if (!ok) {
    LOG_WITH_POSITION(LOG_ERROR,
                      "Can not read the HDF5 block (%d, %d, %d) + (%d, %d, %d) of level %d, frame %d, channel %d",
                      offset.x, offset.y, offset.z, size.x, size.y, size.z, resolutionLayer, frame, channel);
    return Raster();
  }
  return raster;
}

// Lists the written parts of one channel's dataset in pieces of at most maxBytes, ready to be
// passed to ReadBlockOfChannel. A missing group or dataset gives an empty list. The ids are local
// and close on return, so Acquire and Release are not involved.
std::vector<HDF5Reader::Box> HDF5Reader::GetStoredBoxes(int frame, int channel, int resolutionLayer,
                                                        size_t maxBytes) {
  [[maybe_unused]] LibraryGuard guard;
  PrepareLibrary();
  std::vector<Box> boxes;
  if (m_fileId < 0 || frame < 0 || channel < 0 || resolutionLayer < 0 || resolutionLayer >= m_resolutionLayers)
    return boxes;
  ScopedObject level(OpenGroup(m_dataSetId, LevelName(resolutionLayer)));
  ScopedObject time(OpenGroup(level.id, "TimePoint " + std::to_string(frame)));
  ScopedObject group(OpenGroup(time.id, "Channel " + std::to_string(channel)));
  ScopedObject data(OpenDataset(group.id, "Data"));
  if (data.Valid()) {
    const size_t bytesPerVoxel =
        Raster::GetBytesPerVoxel(ProjectIO::DataTypeAndChannelToRasterType(m_dataType, 1));
    // Raised to one voxel at least, the smallest piece AppendBox can make.
    CollectStoredBoxes(data.id, bytesPerVoxel, std::max(maxBytes, bytesPerVoxel), boxes);
  }
  return boxes;
}

// Reads the included channels, or all of them when none are chosen, and joins them in the order of
// the list. Takes no LibraryGuard itself: ReadBlockOfChannel takes it for each channel, so other
// threads can get in between two channels.
Raster HDF5Reader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) {
  const bool layerValid = resolutionLayer >= 0 && resolutionLayer < m_resolutionLayers;
  VXASSERT(resolutionLayer >= 0 && resolutionLayer < m_resolutionLayers, "Wrong resolution layer");
  if (!layerValid) return Raster();

  std::vector<int> channels = GetIncludedChannels();
  if (channels.empty()) {
    for (int c = 0; c < m_channelCount; ++c) channels.push_back(c);
  }
  // Only four channels fit a raster; the others are not read.
  if (channels.size() > 4) channels.resize(4);
  std::vector<Raster> rasters;
  for (int channel : channels) {
    Raster raster = ReadBlockOfChannel(offset, size, frame, channel, resolutionLayer);
    // One failed channel fails the whole block; leaving it out would move the later channels into
    // the wrong places of the combined raster.
    if (!raster.Valid()) return Raster();
    rasters.push_back(std::move(raster));
  }
  switch (rasters.size()) {
    case 1: return rasters[0];
    case 2: return Raster::Combine(rasters[0], rasters[1]);
    case 3: return Raster::Combine(rasters[0], rasters[1], rasters[2]);
    case 4: return Raster::Combine(rasters[0], rasters[1], rasters[2], rasters[3]);
    // Reached when the file has no channels to read.
    default: return Raster();
  }
}

// Callers that do not deal with resolution layers get layer 0.
Raster HDF5Reader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  return ReadBlock(offset, size, frame, 0);
}

glm::ivec3 HDF5Reader::GetSize() const { return glm::ivec3(m_sizeX, m_sizeY, m_sizeZ); }

int HDF5Reader::GetFrameCount() const { return m_frameCount; }

glm::vec3 HDF5Reader::GetVoxelDimensions() { return m_voxelSize; }

ProjectIO::DataType HDF5Reader::GetDataType() const { return m_dataType; }

// Capped at four to match ReadBlock, which drops the channels beyond that.
ProjectIO::Channels HDF5Reader::GetChannelsCount() const {
  return static_cast<ProjectIO::Channels>(std::min(m_channelCount, 4));
}

int HDF5Reader::GetResolutionLayersCount() const { return m_resolutionLayers; }

void HDF5Reader::SetIncludedChannels(const std::vector<int>& channels) {
  IReader::SetIncludedChannels(channels);
  // The count follows the selection, so that GetChannelsCount agrees with what ReadBlock returns:
  // choosing channels 1 and 3 gives 2.
  m_channelCount = static_cast<int>(channels.size());
}

// Labels count from 1 while the groups count from 0: "Channel 0" named "DAPI" becomes "Channel 1:
// DAPI". A channel without a readable name still gets its entry, with nothing after the colon, so
// positions in the list match channel numbers.
std::vector<std::string> HDF5Reader::GetChannelNames() {
  [[maybe_unused]] LibraryGuard guard;
  PrepareLibrary();
  std::vector<std::string> names;
  for (int k = 1; k <= m_channelCount; ++k) {
    std::string name;
    // The info groups are numbered from 0, like the data groups.
    ScopedObject group(OpenGroup(m_dataSetInfoId, "Channel " + std::to_string(k - 1)));
    if (const auto text = ReadText(group.id, "Name", kTextLimit)) name = StringToUTF8(*text);
    names.push_back("Channel " + std::to_string(k) + ": " + name);
  }
  return names;
}

// Finds the highest non-empty histogram bin over all time points and channels of level 0 and
// returns it as a fraction of the last bin: 255 gives 1, 127 about 0.498. Without usable
// histograms the result is 0.
float HDF5Reader::GetDataRangeUsage() const {
  [[maybe_unused]] LibraryGuard guard;
  PrepareLibrary();
  int highest = 0;
  ScopedObject level(OpenGroup(m_dataSetId, LevelName(0)));
  for (int t = 0; t < m_frameCount; ++t) {
    ScopedObject time(OpenGroup(level.id, "TimePoint " + std::to_string(t)));
    for (int c = 0; c < m_channelCount; ++c) {
      ScopedObject channel(OpenGroup(time.id, "Channel " + std::to_string(c)));
      ScopedObject histogram(OpenDataset(channel.id, "Histogram"));
      if (!histogram.Valid()) continue;
      ScopedHandle space(H5Dget_space(histogram.id), H5Sclose);
      // The read below fetches the whole dataset into an array of 256 ints, so any other length
      // has to be turned away first.
      if (H5Sget_simple_extent_npoints(space.id) != 256) continue;
      int counts[256] = {};
      if (H5Dread(histogram.id, H5T_NATIVE_INT, H5S_ALL, H5S_ALL, H5P_DEFAULT, counts) < 0) continue;
      // Searches downwards and stops at the best bin so far, so a later histogram can raise the
      // result but never lower it.
      for (int bin = 255; bin > highest; --bin) {
        if (counts[bin] > 0) {
          highest = bin;
          break;
        }
      }
    }
  }
  return static_cast<float>(highest) * 0.003921569f;
}

// Walks "Points0", "Points1" and so on to the first missing number and returns one list of
// positions per set. Sets without a usable table are left out, so an index in the result need not
// equal the number in the file.
std::vector<std::vector<glm::vec3>> HDF5Reader::GetCounts() {
  [[maybe_unused]] LibraryGuard guard;
  PrepareLibrary();
  std::vector<std::vector<glm::vec3>> sets;
  ScopedObject scene(OpenGroup(m_fileId, "Scene"));
  ScopedObject content(OpenGroup(scene.id, "Content"));
  for (int i = 0;; ++i) {
    ScopedObject points(OpenGroup(content.id, "Points" + std::to_string(i)));
    if (!points.Valid()) break;
    size_t columns = 0;
    const std::vector<float> values = ReadTable<float>(points.id, "CoordsXYZR", H5T_NATIVE_FLOAT, 3, columns);
    // Also guards the division below, because columns is still 0 when ReadTable refused the shape.
    if (values.empty()) continue;
    std::vector<glm::vec3> set;
    for (size_t row = 0; row < values.size() / columns; ++row) {
      // Steps by the real column count, so columns after the third are passed over.
      const float* v = &values[row * columns];
      set.push_back(glm::vec3(v[0], v[1], v[2]) + m_originOffset);
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

// Joins all filaments of the scene into one graph, with vertex ids equal to their positions in
// graph.vertices. A scene without content gives an empty graph, and a filament without "Graphs" is
// skipped.
SWCP::Graph HDF5Reader::GetSWCGraph() {
  [[maybe_unused]] LibraryGuard guard;
  PrepareLibrary();
  SWCP::Graph graph;
  ScopedObject scene(OpenGroup(m_fileId, "Scene"));
  ScopedObject content(OpenGroup(scene.id, "Content"));
  if (!content.Valid()) return graph;
  for (int i = 0;; ++i) {
    ScopedObject filament(OpenGroup(content.id, "Filaments" + std::to_string(i)));
    if (!filament.Valid()) break;
    ScopedObject graphs(OpenGroup(filament.id, "Graphs"));
    if (!graphs.Valid()) continue;
    size_t vertexColumns = 0;
    size_t segmentColumns = 0;
    const std::vector<float> vertices =
        ReadTable<float>(graphs.id, "Vertices", H5T_NATIVE_FLOAT, 4, vertexColumns);
    const std::vector<int64_t> segments =
        ReadTable<int64_t>(graphs.id, "Segments", H5T_NATIVE_INT64, 2, segmentColumns);
    // Each filament numbers its vertices from 0: shift them past the vertices
    // of the filaments before, so that the graphs stay apart.
    const int64_t base = static_cast<int64_t>(graph.vertices.size());
    const int64_t vertexCount = vertexColumns ? static_cast<int64_t>(vertices.size() / vertexColumns) : 0;
    for (int64_t r = 0; r < vertexCount; ++r) {
      const float* v = &vertices[static_cast<size_t>(r) * vertexColumns];
      SWCP::Vertex vertex;
      vertex.id = base + r;
      vertex.x = static_cast<double>(v[0] + m_originOffset.x);
      vertex.y = static_cast<double>(v[1] + m_originOffset.y);
      vertex.z = static_cast<double>(v[2] + m_originOffset.z);
      // A length, not a position, so the origin offset is not added.
      vertex.radius = v[3];
      graph.vertices.push_back(vertex);
    }
    for (size_t s = 0; segmentColumns && s < segments.size() / segmentColumns; ++s) {
      const int64_t a = segments[s * segmentColumns];
      const int64_t b = segments[s * segmentColumns + 1];
      // Checked against this filament's own vertices before the shift; after it, a wrong index
      // could hit a vertex of another filament unnoticed.
      if (a < 0 || b < 0 || a >= vertexCount || b >= vertexCount) {
        LOG_WITH_POSITION(LOG_WARNING, "Filament %d: segment (%lld, %lld) names no vertex", i,
                          static_cast<long long>(a), static_cast<long long>(b));
        continue;
      }
      // If the filaments before hold 100 vertices, segment (0, 1) becomes edge (100, 101).
      graph.edges.emplace_back(base + a, base + b);  // (idParent, idChild)
    }
  }
  return graph;
}
