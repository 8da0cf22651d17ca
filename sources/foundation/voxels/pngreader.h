// PNGReader: a stack of PNG files, one file per z-slice, through IReader.
//
// Each plane read decodes one whole file with libpng straight into the
// plane's raster: 16-bit samples in this machine's byte order, grey images of
// 1, 2 or 4 bits widened to 8 (0..255), palette images as RGB. Every file is
// checked against the first; a file that cannot be read or does not match
// gives an empty raster and a log line naming it, never a zero plane.
//
// Threads: plane reads share no decoder state and may run at once;
// OpenFiles must not overlap them.
#pragma once

#include <string>
#include <vector>

#include "foundation/voxels/ireader.h"

struct png_struct_def;
struct png_info_def;

class PNGReader : public IReader {
 public:
  // The facts of one PNG file.
  struct Description {
    ProjectIO::DataType dataType = ProjectIO::UINT8;
    int channels = 0;
    png_info_def* info = nullptr;
    png_struct_def* png = nullptr;
    uint16_t samplesPerPixel = 0;  // 3 for palette images
    int width = 0;
    int height = 0;
    int bitDepth = 0;
    int colorType = 0;
    const unsigned char* palette = nullptr;  // RGB triples, valid while info lives
    int paletteSize = 0;
  };

  PNGReader();
  ~PNGReader() override;

  // Takes the files and describes the first. False, with a log line, for an
  // empty list or a first file that cannot be read.
  bool OpenFiles(const std::vector<std::string>& files);

  using IReader::ReadBlock;
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  glm::ivec3 GetSize() const override;
  int GetFrameCount() const override { return 1; }
  ProjectIO::DataType GetDataType() const override { return m_description.dataType; }
  ProjectIO::Channels GetChannelsCount() const override {
    return static_cast<ProjectIO::Channels>(m_description.channels);
  }
  bool HasSupportOfArbitraryReads() const override { return false; }

 private:
  Raster ReadImagePlane(int z) const;

  Description m_description;
  std::vector<std::string> m_files;
};
