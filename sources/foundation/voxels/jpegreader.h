// JPEGReader: a stack of JPEG files, one file per z-slice, through IReader.
//
// Each plane read decodes one whole file with libjpeg (default settings: 8-bit
// samples, YCbCr delivered as RGB) straight into the plane's raster. Every file
// is checked against the first; a file that cannot be decoded or does not
// match gives an empty raster and a log line naming it, never a zero plane.
//
// Threads: plane reads share no decoder state and may run at once;
// OpenFiles must not overlap them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/voxels/ireader.h"

class JPEGReader : public IReader {
 public:
  // The facts of one JPEG file.
  struct Description {
    ProjectIO::DataType dataType = ProjectIO::UINT8;
    int channels = 0;
    int width = 0;
    int height = 0;
    int precision = 0;
    uint16_t components = 0;
  };

  JPEGReader();
  ~JPEGReader() override;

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
