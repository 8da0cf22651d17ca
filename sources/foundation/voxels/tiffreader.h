// TIFFReader: TIFF images through the IReader interface.
//
// Either one multi-page file per frame (pages are z-slices) or a sequence of
// files, one per z-slice. Channels are the samples of each pixel or, for files
// with an ImageJ-style description "images = channels x slices", pages of
// their own. Whole XY planes are read, or bands of whole rows of them.
//
// Thread safety: any number of threads may read planes at once. m_mutex guards
// the description, the file list and the pool of open libtiff handles; it is
// not held while a file is opened or decoded, and no handle is used by two
// reads at once (a read takes a handle out of the pool and puts it back).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/voxels/ireader.h"

struct tiff;  // libtiff's handle (TIFF)

class TIFFReader : public IReader {
 public:
  // The facts of one TIFF file, from its first directory.
  struct TIFFDescriptor {
    ProjectIO::DataType dataType = ProjectIO::UINT8;
    int channels = 0;       // delivered channels (the included ones once set)
    int pagesPerSlice = 0;  // pages of one z-slice in the channel-per-page layout
    bool channelsAsPages = false;
    bool minIsWhite = false;  // integer samples are inverted (max - value) as they are read
    bool palette = false;     // indices expanded to RGB through the colour map
    uint16_t colorSamples = 0;     // samples per pixel minus extra samples
    uint16_t bitsPerSample = 0;    // 1-bit files are unpacked and read as 8
    uint16_t orientation = 4;      // recorded only: rows stay in file order
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pageCount = 0;        // z-slices of one file
    uint16_t samplesPerPixel = 0;  // colour plus extra (alpha) samples
    uint16_t sourceBits = 0;       // bits per sample as stored in the file
    uint16_t sampleFormat = 1;     // 1 unsigned, 2 signed, 3 float
    uint16_t compression = 1;      // of the first page (1: none)
    uint32_t rowsPerStrip = 0;     // of the first page, at most the height

    // channels, pagesPerSlice, compression and rowsPerStrip take no part:
    // they only change how fast a plane is read.
    bool operator==(const TIFFDescriptor& other) const;
  };

  // One class per error kind: 0 the file cannot be opened, 1 internal error
  // (a strip that cannot be decoded), 2 missing tag, 3 wrong compression,
  // 4 wrong format (unsupported layout, tiles, pages out of range).
  template <int N>
  class TIFFException : public std::exception {
   public:
    virtual ~TIFFException() = default;
    const char* what() const noexcept override { return m_message.c_str(); }
    [[noreturn]] virtual void Raise(const std::string& message) {
      m_message = message;
      throw *this;
    }
    [[noreturn]] virtual void Raise() {
      m_message = "TIFFReader error";
      throw *this;
    }
    virtual std::string GetMessage() const { return m_message; }

   private:
    std::string m_message;
  };

  TIFFReader();
  ~TIFFReader() override;
  TIFFReader(const TIFFReader&) = delete;
  TIFFReader& operator=(const TIFFReader&) = delete;

  // One file whose pages are the z-slices. Throws TIFFException<0> or <4>.
  void OpenFile(const std::string& path);
  // A sequence (one file per z-slice), or multi-page files one per frame.
  // A first file of several pages, or a single file, switches to multi-page.
  // Throws TIFFException<0> or <4>.
  void OpenFiles(const std::vector<std::string>& files, bool multiPage);

  using IReader::ReadBlock;
  // Whole planes, offset (0, 0, z) and size (width, height, 1), or bands of
  // whole rows, offset (0, y, z) and size (width, rows, 1). Errors are
  // reported and give an empty raster; no exception leaves this call.
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  glm::ivec3 GetSize() const override;
  int GetFrameCount() const override;
  ProjectIO::DataType GetDataType() const override;
  // The delivered channels, capped at 4.
  ProjectIO::Channels GetChannelsCount() const override;
  bool HasSupportOfArbitraryReads() const override { return false; }
  // Uncompressed files, or strips short enough that a band decodes little
  // more than its own rows.
  bool HasSupportOfRowBandReads() const override;
  // One name per delivered channel, not capped.
  std::vector<std::string> GetChannelNames() override;
  std::vector<int> GetIncludedChannels() const override;
  // Delivers the listed source channels in list order; the channel count
  // becomes the list's length. Set it before reads begin.
  void SetIncludedChannels(const std::vector<int>& channels) override;
  bool HasWindow() const override { return false; }

 private:
  using Handle = std::pair<TIFFDescriptor, tiff*>;
  struct PlaneRequest;

  Handle ReadTIFF(const std::string& path) const;
  void ReturnHandle(Handle handle, const std::string& path) const;
  // Rows [firstRow, firstRow + rows) of plane z.
  Raster ReadImagePlane(int z, int frame, uint32_t firstRow, uint32_t rows) const;
  void SelectPage(const Handle& handle, uint64_t page, const std::string& path) const;
  void Read(Raster& raster, const Handle& handle, const PlaneRequest& request, const std::string& path,
            uint32_t firstRow) const;
  using Pool = std::map<std::string, std::vector<Handle>>;
  // Closes every handle of the pool and empties it.
  static void ClosePool(Pool& pool);

  std::vector<std::string> m_files;
  bool m_multiPage = false;
  TIFFDescriptor m_tiff;
  int m_sourceChannels = 0;       // channels of the file before any inclusion
  bool m_channelsIncluded = false;  // SetIncludedChannels was called
  mutable std::mutex m_mutex;
  mutable Pool m_handles;
  // File offsets of the pages seen so far, per path: a page is reached from
  // the nearest known one before it instead of walking the chain of pages
  // from the first (which makes reading every page of a long file quadratic).
  mutable std::map<std::string, std::map<uint64_t, uint64_t>> m_pageOffsets;
};
