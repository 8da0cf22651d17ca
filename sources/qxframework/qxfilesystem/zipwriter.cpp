/*
 * Builds the archive front to back. AddDirectory and AddFile append a local header and data at
 * m_nextOffset and remember an Entry; Close turns those entries into the central directory and the
 * end records. Stored and deflated sources stream through StreamStoredOrDeflate, which writes a
 * provisional header that PatchLocalHeader completes, while WriteLZ4 packs in memory first and
 * needs no patching. Output goes through Write, and once m_failed is set nothing more is written.
 * m_cdSize grows with the entries, so both add methods must count exactly the bytes Close will
 * emit.
 */
#include "qxframework/qxfilesystem/zipwriter.h"

#include <algorithm>
#include <memory>
#include <new>

#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "qxframework/qxfilesystem/zipformat.h"

namespace QX {

using namespace zip;

namespace {

// Piece size for streaming; it has to fit zlib's uInt counters avail_in and avail_out.
constexpr size_t kChunk = size_t{4} << 20;
constexpr uint16_t kVersionMadeBy = 62;
constexpr size_t kLocalZip64Size = ZIPFileExtendedInformationExtraField::kSize;

// The marker itself counts as too big, because a 32-bit field holding it sends readers to the
// ZIP64 field.
bool Overflows(uint64_t value) { return value >= kZip64Marker; }

// Frees zlib's state on every way out of StreamStoredOrDeflate. ready stays false until
// deflateInit2 succeeds, so deflateEnd is not run on a stream that was never set up.
struct DeflateStream {
  z_stream z{};
  bool ready = false;
  ~DeflateStream() {
    if (ready) deflateEnd(&z);
  }
};

}  // namespace

ZipWriter::ZipWriter(const FileHandle& archive, const char* password)
    : m_archive(archive), m_password(password ? password : "") {}

ZipWriter::~ZipWriter() {
  if (!m_closed && !Close())
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s could not be completed.", m_archive.GetPath().c_str());
}

// For errors that leave the stream with a partial or misplaced entry: m_failed bars all further
// output. Errors found before the local header is written return false without it, so other
// entries can still be added.
bool ZipWriter::Fail(const char* what, const char* name) {
  LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: %s %s", m_archive.GetPath().c_str(), what, name);
  m_failed = true;
  return false;
}

bool ZipWriter::Write(const void* data, size_t size) {
  if (m_failed) return false;
  if (size > 0 && !m_archive.Write(static_cast<const char*>(data), size)) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: write failed.", m_archive.GetPath().c_str());
    m_failed = true;
  }
  return !m_failed;
}

bool ZipWriter::AddDirectory(const char* name, bool /*scramble*/) {
  if (m_closed || m_failed || !m_archive.Valid()) return false;
  bool utf8 = false;
  Entry entry;
  entry.storedName = StoredZipName(name ? name : "", &utf8);
  entry.flags = utf8 ? kFlagUtf8Name : 0;
  entry.localHeaderOffset = m_nextOffset;
  // A folder has no data, so only its offset can call for ZIP64.
  entry.version = Overflows(m_nextOffset) ? kVersionZip64 : kVersionDefault;
  if (!WriteLocalHeader(entry, false)) return false;
  m_nextOffset += ZIPFileHeader::kSize + entry.storedName.size();
  // An offset that needs ZIP64 costs 12 bytes in the central directory: 4 for tag and length, 8
  // for the value.
  m_cdSize += ZIPCDFileHeader::kSize + entry.storedName.size() + (Overflows(entry.localHeaderOffset) ? 12 : 0);
  m_entries.push_back(std::move(entry));
  return true;
}

bool ZipWriter::AddFile(const char* name, const FileHandle& source, int method, bool scramble) {
  if (m_closed || m_failed || !m_archive.Valid()) return false;
  const char* label = name ? name : "";
  if (method != STORED && method != DEFLATE && method != LZ4) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: unsupported compression method %d for %s", m_archive.GetPath().c_str(),
                      method, label);
    return false;
  }
  if (!source.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: no source to add as %s", m_archive.GetPath().c_str(), label);
    return false;
  }
  bool utf8 = false;
  Entry entry;
  entry.storedName = StoredZipName(label, &utf8);
  // Scrambled in place after conversion, so the UTF-8 flag describes the name as it was before
  // scrambling.
  if (scramble) ScrambleWithKey(entry.storedName.data(), entry.storedName.size(), m_password.c_str());
  entry.flags = static_cast<uint16_t>((scramble ? kFlagScrambled : 0) | (utf8 ? kFlagUtf8Name : 0));
  entry.method = static_cast<uint16_t>(method);
  entry.localHeaderOffset = m_nextOffset;
  const bool ok = method == LZ4 ? WriteLZ4(entry, source, scramble, label)
                                : StreamStoredOrDeflate(entry, source, scramble, label);
  if (!ok) return false;
  // Needs the final compressed size, hence after packing. One overflowing value adds 12 bytes to
  // the central directory, two add 20, three add 28.
  const size_t extra = 8 * ((Overflows(entry.uncompressedSize) ? 1 : 0) + (Overflows(entry.compressedSize) ? 1 : 0) +
                            (Overflows(entry.localHeaderOffset) ? 1 : 0));
  m_cdSize += ZIPCDFileHeader::kSize + entry.storedName.size() + (extra ? 4 + extra : 0);
  m_entries.push_back(std::move(entry));
  return true;
}

// PatchLocalHeader must later get the same zip64 value, since it decides whether an extra field
// follows the name.
bool ZipWriter::WriteLocalHeader(const Entry& entry, bool zip64) {
  unsigned char buffer[ZIPFileHeader::kSize + kLocalZip64Size];
  ZIPFileHeader header;
  header.VersionToExtract = entry.version;
  header.GeneralBitFlag = entry.flags;
  header.CompressionMethod = entry.method;
  header.CRC32 = entry.crc;
  header.CompressedSize = zip64 ? kZip64Marker : static_cast<uint32_t>(entry.compressedSize);
  header.UncompressedSize = zip64 ? kZip64Marker : static_cast<uint32_t>(entry.uncompressedSize);
  header.FilenameLength = static_cast<uint16_t>(entry.storedName.size());
  header.ExtraFieldLength = zip64 ? kLocalZip64Size : 0;
  header.Store(buffer);
  if (!Write(buffer, ZIPFileHeader::kSize) || !Write(entry.storedName.data(), entry.storedName.size())) return false;
  if (!zip64) return true;
  // Both sizes are stored even when just one overflows, which keeps the compressed size at a fixed
  // place for patching.
  ZIPFileExtendedInformationExtraField sizes;
  sizes.UncompressedSize = entry.uncompressedSize;
  sizes.CompressedSize = entry.compressedSize;
  sizes.Store(buffer);
  return Write(buffer, kLocalZip64Size);
}

bool ZipWriter::StreamStoredOrDeflate(Entry& entry, const FileHandle& source, bool scramble, const char* name) {
  const uint64_t size = source.GetSize();
  const bool compress = entry.method == DEFLATE;
  // The compressed size is known only afterwards: its room is chosen from the worst case.
  const bool zip64 = Overflows(size) || (compress && Overflows(deflateBound(nullptr, size)));
  // Deflate can enlarge incompressible data, so a source just below the 32-bit limit may get ZIP64
  // room it turns out not to need. Close decides separately, from the real sizes.
  entry.uncompressedSize = size;
  entry.compressedSize = compress ? 0 : size;
  entry.version = zip64 || Overflows(entry.localHeaderOffset) ? kVersionZip64 : kVersionDefault;

  DeflateStream stream;
  if (compress) {
    // Negative window bits select raw deflate without zlib's header and trailer, the form ZIP
    // entries hold.
    if (deflateInit2(&stream.z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: cannot start compressing %s", m_archive.GetPath().c_str(), name);
      return false;
    }
    stream.ready = true;
  }
  std::unique_ptr<char[]> in(new (std::nothrow) char[kChunk]);
  std::unique_ptr<char[]> out(compress ? new (std::nothrow) char[kChunk] : nullptr);
  if (!in || (compress && !out)) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: not enough memory to add %s", m_archive.GetPath().c_str(), name);
    return false;
  }
  // The buffers and zlib are ready by now; from here on a failure can leave a partial entry, so it
  // must set m_failed.
  if (!WriteLocalHeader(entry, zip64)) return false;

  KeystreamXor keystream(KeystreamFromKey(m_password.c_str()));
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t packed = 0;
  uint64_t remaining = size;
  source.Seek(0);
  // A 10 MiB source is read as 4, 4 and 2 MiB. An empty one still makes one pass with n = 0, in
  // which deflate writes its end of stream.
  for (bool finished = false; !finished;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, kChunk));
    if (n > 0 && !source.Read(in.get(), n)) return Fail("cannot read the source of", name);
    remaining -= n;
    // Taken before scrambling, which for stored entries overwrites this same buffer: the CRC
    // covers the plain bytes.
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(in.get()), n);
    if (!compress) {
      if (scramble) keystream.Apply(in.get(), n);
      if (!Write(in.get(), n)) return false;
      packed += n;
      finished = remaining == 0;
      continue;
    }
    stream.z.next_in = reinterpret_cast<Bytef*>(in.get());
    stream.z.avail_in = static_cast<uInt>(n);
    const int flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full output buffer may mean deflate holds more, so it is called again until room is left
    // over. Such an extra call can return Z_BUF_ERROR when nothing was pending, which is harmless;
    // hence only Z_STREAM_ERROR fails.
    do {
      stream.z.next_out = reinterpret_cast<Bytef*>(out.get());
      stream.z.avail_out = static_cast<uInt>(kChunk);
      rc = deflate(&stream.z, flush);
      if (rc == Z_STREAM_ERROR) return Fail("cannot compress", name);
      const size_t produced = kChunk - stream.z.avail_out;
      if (scramble) keystream.Apply(out.get(), produced);
      if (!Write(out.get(), produced)) return false;
      packed += produced;
    } while (stream.z.avail_out == 0);
    finished = flush == Z_FINISH && rc == Z_STREAM_END;
  }
  keystream.Finish();
  entry.crc = static_cast<uint32_t>(crc);
  entry.compressedSize = packed;
  const uint64_t end =
      entry.localHeaderOffset + ZIPFileHeader::kSize + entry.storedName.size() + (zip64 ? kLocalZip64Size : 0) + packed;
  if (!PatchLocalHeader(entry, zip64, end)) return false;
  m_nextOffset = end;
  return true;
}

bool ZipWriter::PatchLocalHeader(const Entry& entry, bool zip64, uint64_t entryEnd) {
  // The end computed from the sizes must match the real position, or the offsets in the central
  // directory would point to the wrong places.
  if (m_archive.Tell() != entryEnd) return Fail("lost its position after", entry.storedName.c_str());
  unsigned char field[8];
  StoreU32(field, entry.crc);
  StoreU32(field + 4, static_cast<uint32_t>(entry.compressedSize));
  // The CRC-32 sits at byte 14 of a local header and the compressed size at 18, so 8 bytes cover
  // both. With ZIP64 only 4 are written, leaving the marker at 18 intact.
  m_archive.Seek(entry.localHeaderOffset + 14);
  if (!Write(field, zip64 ? 4 : 8)) return false;
  if (zip64) {
    StoreU64(field, entry.compressedSize);
    // Within the extra field, tag and length take 4 bytes and the uncompressed size 8, so the
    // compressed size starts at byte 12.
    m_archive.Seek(entry.localHeaderOffset + ZIPFileHeader::kSize + entry.storedName.size() + 12);
    if (!Write(field, 8)) return false;
  }
  // The next entry is written at the current position, so the stream has to be back at the end.
  m_archive.Seek(entryEnd);
  if (m_archive.Tell() != entryEnd) return Fail("cannot seek in the archive after", entry.storedName.c_str());
  return true;
}

// Packs the whole source before any output, so the header is final when written. The LZ4 input
// limit keeps both sizes within 32 bits, which is why WriteLocalHeader gets false for zip64.
bool ZipWriter::WriteLZ4(Entry& entry, const FileHandle& source, bool scramble, const char* name) {
  const uint64_t size = source.GetSize();
  // One LZ4 block holds at most LZ4_MAX_INPUT_SIZE bytes.
  if (size > LZ4_MAX_INPUT_SIZE) {
    LOG_WITH_POSITION(LOG_ERROR, "Passing maximum LZ4 compression size while zipping %s", name);
    return false;
  }
  const int inputSize = static_cast<int>(size);
  const int bound = LZ4_compressBound(inputSize);
  std::unique_ptr<char[]> in(new (std::nothrow) char[size + 1]);
  std::unique_ptr<char[]> out(new (std::nothrow) char[static_cast<size_t>(bound) + 1]);
  if (!in || !out) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: not enough memory to add %s", m_archive.GetPath().c_str(), name);
    return false;
  }
  source.Seek(0);
  if (size > 0 && !source.Read(in.get(), size)) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: cannot read the source of %s", m_archive.GetPath().c_str(), name);
    return false;
  }
  // An empty source is stored as zero packed bytes, not as an LZ4 block.
  const int packed = size > 0 ? LZ4_compress_HC(in.get(), out.get(), inputSize, bound, 9) : 0;
  if (size > 0 && packed <= 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: cannot compress %s", m_archive.GetPath().c_str(), name);
    return false;
  }
  entry.crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(in.get()), size));
  entry.uncompressedSize = size;
  entry.compressedSize = static_cast<uint64_t>(packed);
  entry.version = Overflows(entry.localHeaderOffset) ? kVersionZip64 : kVersionDefault;
  if (scramble) ScrambleWithKey(out.get(), static_cast<size_t>(packed), m_password.c_str());
  if (!WriteLocalHeader(entry, false) || !Write(out.get(), static_cast<size_t>(packed))) return false;
  m_nextOffset += ZIPFileHeader::kSize + entry.storedName.size() + static_cast<uint64_t>(packed);
  return true;
}

// A second call only reports the outcome of the first. After an earlier failure the directory is
// still assembled, but Write refuses to store it.
bool ZipWriter::Close() {
  if (m_closed) return !m_failed;
  m_closed = true;
  if (!m_archive.Valid()) {
    m_failed = true;
    return false;
  }
  std::string directory;
  directory.reserve(m_cdSize);
  for (const Entry& entry : m_entries) {
    // Room for the header, 4 bytes of tag and length, and at most three 8-byte values.
    unsigned char buffer[ZIPCDFileHeader::kSize + 4 + 24];
    ZIPCDFileHeader header;
    header.VersionMadeBy = kVersionMadeBy;
    header.VersionToExtract = entry.version;
    header.GeneralBitFlag = entry.flags;
    header.CompressionMethod = entry.method;
    header.CRC32 = entry.crc;
    header.CompressedSize = static_cast<uint32_t>(std::min<uint64_t>(entry.compressedSize, kZip64Marker));
    header.UncompressedSize = static_cast<uint32_t>(std::min<uint64_t>(entry.uncompressedSize, kZip64Marker));
    header.Offset = static_cast<uint32_t>(std::min<uint64_t>(entry.localHeaderOffset, kZip64Marker));
    header.FilenameLength = static_cast<uint16_t>(entry.storedName.size());
    // Only the values that do not fit go into the ZIP64 field, in this order.
    unsigned char* extra = buffer + ZIPCDFileHeader::kSize + 4;
    // An entry at offset 5 GiB with small sizes stores just the offset: extraSize is 8 and the
    // extra field 12 bytes.
    size_t extraSize = 0;
    for (uint64_t value : {entry.uncompressedSize, entry.compressedSize, entry.localHeaderOffset}) {
      if (!Overflows(value)) continue;
      StoreU64(extra + extraSize, value);
      extraSize += 8;
    }
    header.ExtraFieldLength = static_cast<uint16_t>(extraSize ? extraSize + 4 : 0);
    header.Store(buffer);
    directory.append(reinterpret_cast<const char*>(buffer), ZIPCDFileHeader::kSize);
    directory.append(entry.storedName);
    if (extraSize) {
      StoreU16(extra - 4, kZip64ExtraTag);
      StoreU16(extra - 2, static_cast<uint16_t>(extraSize));
      directory.append(reinterpret_cast<const char*>(extra - 4), extraSize + 4);
    }
  }
  VXASSERT(directory.size() == m_cdSize, "central directory size %zu, expected %llu", directory.size(),
           static_cast<unsigned long long>(m_cdSize));

  const uint64_t endRecordAt = m_nextOffset + directory.size();
  unsigned char records[ZIP64EndOfCD::kSize + ZIP64EndOfCDLocator::kSize + ZIPEndOfCD::kSize];
  ZIP64EndOfCD end64;
  // The record's size field leaves out the 4-byte signature and its own 8 bytes.
  end64.SizeOfEOCD = ZIP64EndOfCD::kSize - 12;
  end64.VersionMadeBy = kVersionMadeBy;
  end64.VersionToExtract = kVersionZip64;
  end64.NbRecordsOnThisDisk = m_entries.size();
  end64.TotalNbRecords = m_entries.size();
  end64.SizeOfCD = directory.size();
  end64.OffsetOfStartCD = m_nextOffset;
  end64.Store(records);
  ZIP64EndOfCDLocator locator;
  locator.OffsetOfEndCD = endRecordAt;
  locator.TotalNbDisks = 1;
  locator.Store(records + ZIP64EndOfCD::kSize);
  ZIPEndOfCD end;
  end.NbRecordsOnThisDisk = static_cast<uint16_t>(m_entries.size());
  end.TotalNbRecords = static_cast<uint16_t>(m_entries.size());
  // The markers send readers to the ZIP64 end record, found through the locator written just
  // before this record.
  end.SizeOfCD = kZip64Marker;
  end.OffsetOfStartCD = kZip64Marker;
  end.Store(records + ZIP64EndOfCD::kSize + ZIP64EndOfCDLocator::kSize);

  // The result is dropped because Write keeps it in m_failed; a failed directory also skips the
  // end records.
  Write(directory.data(), directory.size()) && Write(records, sizeof(records));
  if (!m_failed) {
    m_archive.Flush();
    // Checked after the flush, since buffered data may fail to arrive only then.
    if (m_archive.GetSize() != endRecordAt + sizeof(records)) {
      LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: write failed.", m_archive.GetPath().c_str());
      m_failed = true;
    }
  }
  // Drops this writer's hold on the archive; m_closed keeps later add calls away from the empty
  // handle.
  m_archive = FileHandle();
  return !m_failed;
}

}  // namespace QX
