// DICOMFileInfo: the attributes of one DICOM file that series grouping and
// plane reading use, filled by the element walker (DICOMReader::GetDICOMFileInfo),
// and where the file's pixel data lies.
//
// Text members keep the element's bytes as they stand, padding included.
// A plain value type; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

class DICOMFileInfo {
 public:
  DICOMFileInfo();
  explicit DICOMFileInfo(const std::string& fileName);

  // Reads the pixel data (m_iDataSize bytes at m_iOffsetToData) into data.
  bool GetData(std::vector<uint8_t>& data) const;
  // Reads size bytes from m_iOffsetToData + offset into data, which already holds them.
  bool GetData(std::vector<uint8_t>& data, uint64_t size, uint64_t offset) const;
  // Everything from m_iOffsetToData to the end of the file (a JPEG 2000 code stream).
  bool GetJ2kData(std::vector<uint8_t>& data) const;
  // Sets the data offset and recomputes the data size from the image attributes.
  void SetOffsetToData(uint64_t offset);
  uint64_t GetOffsetToData() const { return m_iOffsetToData; }
  uint64_t GetDataSize() const { return m_iDataSize; }
  // Bytes of uncompressed pixel data the attributes call for (64-bit).
  uint64_t ExpectedDataSize() const;

  bool m_bSigned = false;
  float m_fBias = 0.0f;
  float m_fScale = 1.0f;
  float m_fWindowWidth = 0.0f;
  float m_fWindowCenter = 0.0f;
  float m_fSliceLocation = 0.0f;
  uint32_t m_iComponentCount = 1;
  uint32_t m_iStudyID = 0;
  uint32_t m_iSeries = 0;
  glm::vec3 m_fvPatientPosition{0.0f, 0.0f, 0.0f};
  glm::ivec3 m_ivSize{0, 0, 1};
  glm::vec3 m_fvfAspect{1.0f, 1.0f, 1.0f};
  uint32_t m_iAllocated = 0;
  uint32_t m_iStored = 0;
  uint32_t m_iPlanarConfig = 0;
  bool m_bIsBigEndian = false;
  bool m_bIsJPEGEncoded = false;
  bool m_isJ2K = false;
  std::string m_strAcquDate;
  std::string m_strAcquTime;
  std::string m_strModality;
  std::string m_strDesc;
  std::string m_strStudyID;
  std::string m_strSeriesDesc;
  std::string m_strFileName;
  uint32_t m_iImageIndex = 0;
  bool m_hasImageIndex = false;
  uint64_t m_iOffsetToData = 0;
  uint64_t m_iDataSize = 0;
};

// Value representations of data elements. ImplicitVR marks every element of
// an implicit-VR stream.
enum class DICOM_eType : int {
  AE, AS, AT, CS, DA, DS, DT, FL, FD, IS, LO, LT, OB, OW, OF, PN, SH, SL, SQ, SS, ST, TM, UI, UL,
  US, UT, UN, ImplicitVR
};

// The element walker: fills info from the file and locates its pixel data.
// voxelSize, when given, takes Pixel Spacing (its row spacing as y, its column
// spacing as x) and Slice Thickness (z)
// as they are met. False for files that are not DICOM images this system can
// read: unknown transfer syntax, no rows or columns, a walk that runs past the
// end of the file or nests sequences too deeply, pixel data that is missing or
// shorter than the image needs. Never reads outside the file.
bool WalkDICOMFile(const std::string& fileName, DICOMFileInfo& info, glm::vec3* voxelSize);
