// DICOMReader: a DICOM series (one plane per file, or one file of several
// frames) through the IReader interface.
//
// Files are walked by the element walker of dicomfileinfo.h; JPEG 2000 pixel
// data is decoded by j2khelper, the other JPEG syntaxes by DCMTK, all in
// memory. Planes come out as unsigned 8- or 16-bit voxels: signed series are
// shifted by one offset for the whole series (2^(Bits Stored - 1)), stored
// depths of 9 to 16 bits are widened to 16 bits.
//
// Threads: ReadBlock is serialised by m_mutex; OpenFiles must not overlap reads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/voxels/dicomfileinfo.h"
#include "foundation/voxels/ireader.h"

class DICOMReader : public IReader {
 public:
  // One decoded plane; m_pData holds its voxels, rows packed without padding.
  struct Description {
    int32_t m_dataType = 0;  // ProjectIO::UINT8 or UINT16
    int32_t m_channels = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    int32_t m_depth = 0;  // Number of Frames of the file
    int32_t m_bitDepth = 0;
    uint16_t m_colorchannels = 0;
    std::vector<uint8_t> m_pData;
    uint16_t m_windowWidth = 0;
    uint16_t m_windowCenter = 0;
  };

  DICOMReader();
  ~DICOMReader() override;
  DICOMReader(const DICOMReader&) = delete;
  DICOMReader& operator=(const DICOMReader&) = delete;

  // Orders the files into a stack and decodes plane 0. False, with a log line
  // naming the file, when a file cannot be read or differs from the others.
  bool OpenFiles(const std::vector<std::string>& files);
  // The element walker; also takes the file's voxel size into this reader.
  bool GetDICOMFileInfo(const std::string& fileName, DICOMFileInfo& info);

  // DCMTK's JPEG decoders, once per process; a second call does nothing.
  static void RegisterDecoderCodecs();
  static void CleanupDecoderCodecs();

  using IReader::ReadBlock;
  // Whole planes only. A plane that cannot be decoded gives an empty raster
  // and a log line naming its file.
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  glm::ivec3 GetSize() const override;
  int GetFrameCount() const override { return 1; }
  using IReader::GetVoxelDimensions;
  glm::vec3 GetVoxelDimensions() override;
  ProjectIO::DataType GetDataType() const override;
  ProjectIO::Channels GetChannelsCount() const override;
  bool HasSupportOfArbitraryReads() const override { return false; }
  int GetResolutionLayersCount() const override { return 1; }
  bool HasWindow() const override { return true; }
  std::string GetWindowString() const override;
  HDF5Reader* GetNativeHDF5Reader() override { return nullptr; }

  // The series-wide shift and widening applied to every uncompressed plane,
  // exposed for the JPEG 2000 path and for tests.
  struct SampleMapping {
    uint32_t offset = 0;  // added to signed samples
    float factor = 1.0f;  // widening of 9..15-bit data to 16 bits
    bool wide = false;    // 16-bit output
  };
  static SampleMapping MappingFor(uint32_t bitsStored, bool isSigned);

 private:
  // False with a message when the plane cannot be decoded.
  bool ReadDICOM(const std::string& fileName, int planeIndex, Description& description,
                 std::string& error);
  bool ReadImagePlane(int planeIndex, Raster& raster, std::string& error);
  void Read(Raster& raster, const Description& description);

  Description m_series;
  DICOMFileInfo m_seriesInfo;
  glm::vec3 m_voxelSize{1.0f, 1.0f, 1.0f};
  float m_sliceSpacing = 1.0f;
  std::vector<std::string> m_files;
  std::mutex m_mutex;
};
