/*
 * Converts ZIP records between their packed little-endian bytes and host structures, and
 * interprets the two parts that need more than copying: ZIP64 extra fields and entry names. The
 * Load and Store pairs use fixed offsets built on the integer helpers, and neither checks
 * signatures or buffer lengths, so the caller does both. The Resolve functions take a loaded
 * header with the extra-field block that followed it and give 64-bit values. There is no shared
 * state.
 */
#include "qxframework/qxfilesystem/zipformat.h"

#include <utf8.h>

#include "qxframework/qxcommon/stringencoding.h"

namespace QX {
namespace zip {

// Building the value from single bytes makes it independent of host byte order and alignment: 50
// 4B gives 0x4B50.
uint16_t LoadU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LoadU32(const unsigned char* p) {
  // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 does
  // not fit a signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t LoadU64(const unsigned char* p) { return LoadU32(p) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32); }
void StoreU16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void StoreU32(unsigned char* p, uint32_t v) {
  // The lowest byte goes first: 0x04034B50 is written as 50 4B 03 04.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void StoreU64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace zip

using namespace zip;

// Reads exactly kSize bytes at p. The name and the extra field follow them in the archive, with
// the two lengths loaded last. Sig is loaded as found, so the caller must compare it.
void ZIPFileHeader::Load(const unsigned char* p) {
  Sig = LoadU32(p);
  VersionToExtract = LoadU16(p + 4);
  GeneralBitFlag = LoadU16(p + 6);
  CompressionMethod = LoadU16(p + 8);
  LastModFileTime = LoadU16(p + 10);
  LastModFileDate = LoadU16(p + 12);
  CRC32 = LoadU32(p + 14);
  CompressedSize = LoadU32(p + 18);
  UncompressedSize = LoadU32(p + 22);
  FilenameLength = LoadU16(p + 26);
  ExtraFieldLength = LoadU16(p + 28);
}

void ZIPFileHeader::Store(unsigned char* p) const {
  StoreU32(p, Sig);
  StoreU16(p + 4, VersionToExtract);
  StoreU16(p + 6, GeneralBitFlag);
  StoreU16(p + 8, CompressionMethod);
  StoreU16(p + 10, LastModFileTime);
  StoreU16(p + 12, LastModFileDate);
  StoreU32(p + 14, CRC32);
  StoreU32(p + 18, CompressedSize);
  StoreU32(p + 22, UncompressedSize);
  StoreU16(p + 26, FilenameLength);
  StoreU16(p + 28, ExtraFieldLength);
}

// VersionMadeBy comes before the fields shared with the local header, so those sit two bytes later
// here: CRC32 is at 16 instead of 14. Changing an offset means changing it in Store as well.
void ZIPCDFileHeader::Load(const unsigned char* p) {
  Sig = LoadU32(p);
  VersionMadeBy = LoadU16(p + 4);
  VersionToExtract = LoadU16(p + 6);
  GeneralBitFlag = LoadU16(p + 8);
  CompressionMethod = LoadU16(p + 10);
  LastModFileTime = LoadU16(p + 12);
  LastModFileDate = LoadU16(p + 14);
  CRC32 = LoadU32(p + 16);
  CompressedSize = LoadU32(p + 20);
  UncompressedSize = LoadU32(p + 24);
  FilenameLength = LoadU16(p + 28);
  ExtraFieldLength = LoadU16(p + 30);
  FileCommentLength = LoadU16(p + 32);
  DiskNumberStart = LoadU16(p + 34);
  InternalFileAttributes = LoadU16(p + 36);
  ExternalFileAttributes = LoadU32(p + 38);
  Offset = LoadU32(p + 42);
}

void ZIPCDFileHeader::Store(unsigned char* p) const {
  StoreU32(p, Sig);
  StoreU16(p + 4, VersionMadeBy);
  StoreU16(p + 6, VersionToExtract);
  StoreU16(p + 8, GeneralBitFlag);
  StoreU16(p + 10, CompressionMethod);
  StoreU16(p + 12, LastModFileTime);
  StoreU16(p + 14, LastModFileDate);
  StoreU32(p + 16, CRC32);
  StoreU32(p + 20, CompressedSize);
  StoreU32(p + 24, UncompressedSize);
  StoreU16(p + 28, FilenameLength);
  StoreU16(p + 30, ExtraFieldLength);
  StoreU16(p + 32, FileCommentLength);
  StoreU16(p + 34, DiskNumberStart);
  StoreU16(p + 36, InternalFileAttributes);
  StoreU32(p + 38, ExternalFileAttributes);
  StoreU32(p + 42, Offset);
}

// FileCommentLength is loaded, but the comment itself lies beyond the 22 bytes read here.
void ZIPEndOfCD::Load(const unsigned char* p) {
  Sig = LoadU32(p);
  DiskNumber = LoadU16(p + 4);
  DiskNumberCDStart = LoadU16(p + 6);
  NbRecordsOnThisDisk = LoadU16(p + 8);
  TotalNbRecords = LoadU16(p + 10);
  SizeOfCD = LoadU32(p + 12);
  OffsetOfStartCD = LoadU32(p + 16);
  FileCommentLength = LoadU16(p + 20);
}

void ZIPEndOfCD::Store(unsigned char* p) const {
  StoreU32(p, Sig);
  StoreU16(p + 4, DiskNumber);
  StoreU16(p + 6, DiskNumberCDStart);
  StoreU16(p + 8, NbRecordsOnThisDisk);
  StoreU16(p + 10, TotalNbRecords);
  StoreU32(p + 12, SizeOfCD);
  StoreU32(p + 16, OffsetOfStartCD);
  StoreU16(p + 20, FileCommentLength);
}

// OffsetOfEndCD is the archive position of the ZIP64 end record, not of the central directory.
void ZIP64EndOfCDLocator::Load(const unsigned char* p) {
  Sig = LoadU32(p);
  DiskNumber = LoadU32(p + 4);
  OffsetOfEndCD = LoadU64(p + 8);
  TotalNbDisks = LoadU32(p + 16);
}

void ZIP64EndOfCDLocator::Store(unsigned char* p) const {
  StoreU32(p, Sig);
  StoreU32(p + 4, DiskNumber);
  StoreU64(p + 8, OffsetOfEndCD);
  StoreU32(p + 16, TotalNbDisks);
}

// The counts, the size and the offset are 64 bits wide here, so they replace the 16-bit and 32-bit
// ones of ZIPEndOfCD.
void ZIP64EndOfCD::Load(const unsigned char* p) {
  Sig = LoadU32(p);
  SizeOfEOCD = LoadU64(p + 4);
  VersionMadeBy = LoadU16(p + 12);
  VersionToExtract = LoadU16(p + 14);
  DiskNumber = LoadU32(p + 16);
  DiskNumberCDStart = LoadU32(p + 20);
  NbRecordsOnThisDisk = LoadU64(p + 24);
  TotalNbRecords = LoadU64(p + 32);
  SizeOfCD = LoadU64(p + 40);
  OffsetOfStartCD = LoadU64(p + 48);
}

void ZIP64EndOfCD::Store(unsigned char* p) const {
  StoreU32(p, Sig);
  StoreU64(p + 4, SizeOfEOCD);
  StoreU16(p + 12, VersionMadeBy);
  StoreU16(p + 14, VersionToExtract);
  StoreU32(p + 16, DiskNumber);
  StoreU32(p + 20, DiskNumberCDStart);
  StoreU64(p + 24, NbRecordsOnThisDisk);
  StoreU64(p + 32, TotalNbRecords);
  StoreU64(p + 40, SizeOfCD);
  StoreU64(p + 48, OffsetOfStartCD);
}

// Writes 4 bytes of tag and length and then 16 bytes of data, 20 in all. The uncompressed size
// comes first, the order in which ResolveLocalSizes reads it back.
void ZIPFileExtendedInformationExtraField::Store(unsigned char* p) const {
  StoreU16(p, HeaderID);
  StoreU16(p + 2, SizeOfExtraField);
  StoreU64(p + 4, UncompressedSize);
  StoreU64(p + 12, CompressedSize);
}

namespace zip {

// Walks the block field by field, each being a 2-byte tag, a 2-byte length and the data. The first
// match wins, and data points into extra, so it lives only as long as that buffer. The outputs are
// untouched on false.
bool FindExtraField(const unsigned char* extra, size_t length, uint16_t tag, const unsigned char** data,
                    size_t* dataLength) {
  size_t pos = 0;
  while (pos + 4 <= length) {
    const uint16_t id = LoadU16(extra + pos);
    const size_t size = LoadU16(extra + pos + 2);
    // A field that claims more than the block holds ends the search. With length 12 and pos 0, a
    // size of 8 just fits and 9 does not.
    if (pos + 4 + size > length) return false;
    if (id == tag) {
      *data = extra + pos + 4;
      *dataLength = size;
      return true;
    }
    pos += 4 + size;
  }
  return false;
}

bool ResolveCentralValues(const ZIPCDFileHeader& header, const unsigned char* extra,
                          ZIPFileCDExtendedInformationExtraField* values) {
  values->UncompressedSize = header.UncompressedSize;
  values->CompressedSize = header.CompressedSize;
  values->Offset = header.Offset;
  const bool bigU = header.UncompressedSize == kZip64Marker;
  const bool bigC = header.CompressedSize == kZip64Marker;
  const bool bigOffset = header.Offset == kZip64Marker;
  // Counts the bytes the marked values take: a marked size and a marked offset need 16.
  const size_t needed = 8 * ((bigU ? 1 : 0) + (bigC ? 1 : 0) + (bigOffset ? 1 : 0));
  if (needed == 0) return true;
  const unsigned char* data = nullptr;
  size_t length = 0;
  if (!FindExtraField(extra, header.ExtraFieldLength, kZip64ExtraTag, &data, &length)) return false;
  values->SizeOfExtraField = static_cast<uint16_t>(length);
  // The 24-byte layout is tested first. Packed reading would take the first number for whichever
  // value is marked, although in this layout the offset stands third.
  if (needed < 24 && length >= 24) {
    // Older layout: all three values, whatever the 32-bit fields hold.
    values->UncompressedSize = LoadU64(data);
    values->CompressedSize = LoadU64(data + 8);
    values->Offset = LoadU64(data + 16);
    return true;
  }
  if (length < needed) return false;
  size_t pos = 0;
  // Only marked values occupy a slot, so pos moves on just for those. If the compressed size and
  // the offset are marked, they come from bytes 0 and 8.
  if (bigU) values->UncompressedSize = LoadU64(data + (pos++) * 8);
  if (bigC) values->CompressedSize = LoadU64(data + (pos++) * 8);
  if (bigOffset) values->Offset = LoadU64(data + (pos++) * 8);
  return true;
}

bool ResolveLocalSizes(const ZIPFileHeader& header, const unsigned char* extra, uint64_t* uncompressed,
                       uint64_t* compressed) {
  *uncompressed = header.UncompressedSize;
  *compressed = header.CompressedSize;
  // One marked size is enough to replace both from the extra field; if neither is marked, the
  // extra block is not looked at.
  const bool bigU = header.UncompressedSize == kZip64Marker;
  const bool bigC = header.CompressedSize == kZip64Marker;
  if (!bigU && !bigC) return true;
  const unsigned char* data = nullptr;
  size_t length = 0;
  if (!FindExtraField(extra, header.ExtraFieldLength, kZip64ExtraTag, &data, &length) || length < 16) return false;
  // A local ZIP64 field always carries both sizes.
  *uncompressed = LoadU64(data);
  *compressed = LoadU64(data + 8);
  return true;
}

// Tries the code page 437 form and gives it up for the whole name at the first character without
// one, so the two encodings are not mixed in a name. Pure ASCII is the same in both and returns
// early.
std::string StoredZipName(const std::string& name, bool* utf8Flag) {
  *utf8Flag = false;
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  if (ascii) return name;
  const std::wstring wide = StringToWString(name);
  std::string latin1;
  latin1.reserve(wide.size());
  for (wchar_t c : wide) {
    const auto code = static_cast<uint32_t>(c);
    // ASCII needs no table entry. A character above 0xFF, such as U+20AC, is sent to UTF-8 before
    // the cast to a byte could cut it down to another character.
    if (code >= 0x80 && (code > 0xFF || !s_latin1ToCP437.count(static_cast<unsigned char>(code)))) {
      *utf8Flag = true;
      return WStringToUTF8(wide);
    }
    latin1.push_back(static_cast<char>(code));
  }
  return Latin1ToCP437(latin1);
}

std::string NameFromStoredZipName(const std::string& stored, bool utf8Flag) {
  // Without a zero byte, find gives npos and substr keeps the whole name.
  const std::string bytes = stored.substr(0, stored.find('\0'));
  // A flagged name that is not valid UTF-8 falls through and is read as code page 437, so the
  // result is valid UTF-8 in either case.
  if (utf8Flag && utf8::is_valid(bytes.begin(), bytes.end())) return bytes;
  const std::string latin1 = CP437ToLatin1(bytes);
  std::string name;
  name.reserve(latin1.size() + 8);
  // A Latin-1 byte equals its Unicode code point, so it can be appended directly; values from 0x80
  // up become two bytes.
  for (unsigned char c : latin1) utf8::append(static_cast<char32_t>(c), std::back_inserter(name));
  return name;
}

}  // namespace zip
}  // namespace QX
