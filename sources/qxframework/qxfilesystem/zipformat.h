// Records of the ZIP archive format shared by QX::ZipReader and QX::ZipWriter.
//
// The structures hold the fields in host form; Load and Store move them
// to and from their little-endian on-disk layout (kSize bytes, signature
// included). Nothing here does I/O.
//
// Entry names: the archive stores code page 437 unless general-purpose flag
// bit 11 marks UTF-8. In the program names are UTF-8; StoredZipName and
// NameFromStoredZipName convert between the two forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QX {

enum ZIP_ENUMS : uint32_t {
  LOCAL_HEADER = 0x04034B50,
  CENTRAL_DIRECTORY_FILE_HEADER = 0x02014B50,
  END_OF_CENTRAL_DIRECTORY_SIGN = 0x06054B50,
  END_OF_CENTRAL_DIRECTORY_64_SIGN = 0x06064B50,
  END_OF_CENTRAL_DIRECTORY_64_LOCATOR_SIGN = 0x07064B50,
};

namespace zip {
// A 32-bit size or offset of this value is found in the ZIP64 extra field.
inline constexpr uint32_t kZip64Marker = 0xFFFFFFFFu;
inline constexpr uint16_t kZip64ExtraTag = 1;
inline constexpr uint16_t kFlagScrambled = 1u << 0;
inline constexpr uint16_t kFlagDataDescriptor = 1u << 3;
inline constexpr uint16_t kFlagUtf8Name = 1u << 11;
inline constexpr uint16_t kVersionDefault = 20;
inline constexpr uint16_t kVersionZip64 = 45;
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kMethodLZ4 = 30;
}  // namespace zip

struct ZIPFileHeader {
  static constexpr size_t kSize = 30;
  uint32_t Sig = LOCAL_HEADER;
  uint16_t VersionToExtract = 0;
  uint16_t GeneralBitFlag = 0;
  uint16_t CompressionMethod = 0;
  uint16_t LastModFileTime = 0;
  uint16_t LastModFileDate = 0;
  uint32_t CRC32 = 0;
  uint32_t CompressedSize = 0;
  uint32_t UncompressedSize = 0;
  uint16_t FilenameLength = 0;
  uint16_t ExtraFieldLength = 0;
  void Load(const unsigned char* p);
  void Store(unsigned char* p) const;
};

struct ZIPCDFileHeader {
  static constexpr size_t kSize = 46;
  uint32_t Sig = CENTRAL_DIRECTORY_FILE_HEADER;
  uint16_t VersionMadeBy = 0;
  uint16_t VersionToExtract = 0;
  uint16_t GeneralBitFlag = 0;
  uint16_t CompressionMethod = 0;
  uint16_t LastModFileTime = 0;
  uint16_t LastModFileDate = 0;
  uint32_t CRC32 = 0;
  uint32_t CompressedSize = 0;
  uint32_t UncompressedSize = 0;
  uint16_t FilenameLength = 0;
  uint16_t ExtraFieldLength = 0;
  uint16_t FileCommentLength = 0;
  uint16_t DiskNumberStart = 0;
  uint16_t InternalFileAttributes = 0;
  uint32_t ExternalFileAttributes = 0;
  uint32_t Offset = 0;
  void Load(const unsigned char* p);
  void Store(unsigned char* p) const;
};

struct ZIPEndOfCD {
  static constexpr size_t kSize = 22;
  uint32_t Sig = END_OF_CENTRAL_DIRECTORY_SIGN;
  uint16_t DiskNumber = 0;
  uint16_t DiskNumberCDStart = 0;
  uint16_t NbRecordsOnThisDisk = 0;
  uint16_t TotalNbRecords = 0;
  uint32_t SizeOfCD = 0;
  uint32_t OffsetOfStartCD = 0;
  uint16_t FileCommentLength = 0;
  void Load(const unsigned char* p);
  void Store(unsigned char* p) const;
};

struct ZIP64EndOfCDLocator {
  static constexpr size_t kSize = 20;
  uint32_t Sig = END_OF_CENTRAL_DIRECTORY_64_LOCATOR_SIGN;
  uint32_t DiskNumber = 0;
  uint64_t OffsetOfEndCD = 0;
  uint32_t TotalNbDisks = 0;
  void Load(const unsigned char* p);
  void Store(unsigned char* p) const;
};

struct ZIP64EndOfCD {
  static constexpr size_t kSize = 56;
  uint32_t Sig = END_OF_CENTRAL_DIRECTORY_64_SIGN;
  uint64_t SizeOfEOCD = 0;
  uint16_t VersionMadeBy = 0;
  uint16_t VersionToExtract = 0;
  uint32_t DiskNumber = 0;
  uint32_t DiskNumberCDStart = 0;
  uint64_t NbRecordsOnThisDisk = 0;
  uint64_t TotalNbRecords = 0;
  uint64_t SizeOfCD = 0;
  uint64_t OffsetOfStartCD = 0;
  void Load(const unsigned char* p);
  void Store(unsigned char* p) const;
};

// The ZIP64 extra field of a local header: both sizes, always.
struct ZIPFileExtendedInformationExtraField {
  static constexpr size_t kSize = 20;
  uint16_t HeaderID = zip::kZip64ExtraTag;
  uint16_t SizeOfExtraField = 16;
  uint64_t UncompressedSize = 0;
  uint64_t CompressedSize = 0;
  void Store(unsigned char* p) const;
};

// The values of a central header after its ZIP64 extra field is applied.
struct ZIPFileCDExtendedInformationExtraField {
  uint16_t HeaderID = zip::kZip64ExtraTag;
  uint16_t SizeOfExtraField = 0;
  uint64_t UncompressedSize = 0;
  uint64_t CompressedSize = 0;
  uint64_t Offset = 0;
};

namespace zip {

uint16_t LoadU16(const unsigned char* p);
uint32_t LoadU32(const unsigned char* p);
uint64_t LoadU64(const unsigned char* p);
void StoreU16(unsigned char* p, uint16_t v);
void StoreU32(unsigned char* p, uint32_t v);
void StoreU64(unsigned char* p, uint64_t v);

// Finds the data of the extra field with the tag in an extra-field block.
// False when absent or when the block is malformed.
bool FindExtraField(const unsigned char* extra, size_t length, uint16_t tag, const unsigned char** data,
                    size_t* dataLength);

// Resolves the sizes and the local header offset of a central header: 32-bit
// values of 0xFFFFFFFF are taken, in order, from its ZIP64 extra field. An
// older layout carries all three values in a 24-byte field whatever the
// 32-bit fields say; it is read positionally. False when a needed value is
// missing.
bool ResolveCentralValues(const ZIPCDFileHeader& header, const unsigned char* extra,
                          ZIPFileCDExtendedInformationExtraField* values);

// Local header sizes, with the ZIP64 extra field applied where they are 0xFFFFFFFF.
bool ResolveLocalSizes(const ZIPFileHeader& header, const unsigned char* extra, uint64_t* uncompressed,
                       uint64_t* compressed);

// The stored bytes of a UTF-8 name: code page 437 when every character has a
// code page 437 form (utf8Flag false), else the UTF-8 bytes (utf8Flag true).
std::string StoredZipName(const std::string& name, bool* utf8Flag);
// The UTF-8 name of stored bytes; the name ends at its first zero byte.
std::string NameFromStoredZipName(const std::string& stored, bool utf8Flag);

}  // namespace zip
}  // namespace QX
