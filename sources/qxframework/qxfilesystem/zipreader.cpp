/*
 * Reads a ZIP archive's directory into a folder tree, opens entries as memory files and extracts
 * the tree to disk. The constructor loads the central directory and, for each entry, its local
 * header; m_entries holds the files by ID, while the Directory nodes map names to those IDs.
 * OpenFile checks an entry's claims before it allocates, then copies, inflates or LZ4-decodes it.
 * UnzipTo checks the limits for all entries, then walks the tree folder by folder and writes files
 * on several threads. Those threads share m_archive, so reads of entry data go through ReadAt and
 * its lock.
 */
#include "qxframework/qxfilesystem/zipreader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <lz4.h>
#include <zlib.h>

#include "platform/thread.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/scrambler.h"

namespace QX {

using namespace zip;

namespace {

// zlib counts in 32 bits: larger outputs are offered in pieces of this size.
constexpr uint64_t kInflateStep = 1ull << 30;
// The packed bytes are read in pieces of this size, so no second buffer of the entry's size is needed.
constexpr uint64_t kReadStep = 1ull << 20;
// Files of one folder are written by up to this many threads.
constexpr size_t kUnpackThreads = 4;

// A name that can be created inside a folder without leaving it.
bool IsSafeComponent(const std::string& name) {
  // A zero byte is refused because c_str() would end there and the system call would get a shorter
  // name than the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos && name.find('/') == std::string::npos;
}

// Repeats until everything is written, since write may take only part of the data. An interrupted
// call is retried; a result of 0 counts as failure, as looping on it might not end. Size 0
// succeeds without a call.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, std::min<size_t>(size, 1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// mkdir -p with private folders; the folders that exist keep their modes.
bool CreateFolders(const std::string& path) {
  // The search starts at 1 to pass over a leading slash. For "/tmp/a" the prefixes are "/tmp" and
  // then "/tmp/a", the last when find returns npos. EEXIST is also accepted for a plain file;
  // UnzipTo catches that when it opens the result with O_DIRECTORY.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) return true;
  }
}

}  // namespace

// A null password becomes an empty one. Problems found while reading the directory are not thrown
// but recorded in m_valid.
ZipReader::ZipReader(const FileHandle& archive, const char* password, bool backslashSeparators)
    : m_archive(archive), m_password(password ? password : ""), m_backslashSeparators(backslashSeparators) {
  ReadDirectory();
}

// Works from the end of the archive: end record, optional ZIP64 records, then the central
// directory they locate. A broken entry clears m_valid but reading goes on, so m_entries can hold
// usable files although the archive is marked invalid.
void ZipReader::ReadDirectory() {
  m_valid = false;
  m_archiveSize = m_archive.Valid() ? m_archive.GetSize() : 0;
  if (m_archiveSize < 4) return;
  unsigned char head[4];
  m_archive.Seek(0);
  // The archive has to begin with a local header, so one with other data in front, or with no
  // entries at all, stays invalid.
  if (!m_archive.Read(reinterpret_cast<char*>(head), 4) || LoadU32(head) != LOCAL_HEADER) return;
  m_valid = true;
  const char* path = GetFilePath().c_str();

  unsigned char record[ZIP64EndOfCD::kSize];
  // A new ZIPEndOfCD already carries the expected signature. Each path that does not load it must
  // therefore clear Sig, or the check below would accept a record that was not read.
  ZIPEndOfCD end;
  if (m_archiveSize >= ZIPEndOfCD::kSize) {
    // The record is expected in the very last 22 bytes, which leaves no room for an archive
    // comment after it.
    m_archive.Seek(m_archiveSize - ZIPEndOfCD::kSize);
    if (m_archive.Read(reinterpret_cast<char*>(record), ZIPEndOfCD::kSize)) end.Load(record);
    else end.Sig = 0;
  } else {
    end.Sig = 0;
  }
  if (end.Sig != END_OF_CENTRAL_DIRECTORY_SIGN) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s missing end of central directory sign.", path);
    m_valid = false;
    return;
  }
  // Counts and offsets are unsigned; the ZIP64 record overrides them when present.
  uint64_t count = end.TotalNbRecords;
  uint64_t cdOffset = end.OffsetOfStartCD;
  // The directory must end where the end record starts; with ZIP64 the limit moves down to the
  // ZIP64 end record.
  uint64_t cdEnd = m_archiveSize - ZIPEndOfCD::kSize;
  // This subtraction wraps for an archive under 42 bytes, so the value is used only inside the
  // size check that follows.
  const uint64_t locatorAt = m_archiveSize - ZIPEndOfCD::kSize - ZIP64EndOfCDLocator::kSize;
  if (m_archiveSize >= ZIPEndOfCD::kSize + ZIP64EndOfCDLocator::kSize) {
    ZIP64EndOfCDLocator locator;
    m_archive.Seek(locatorAt);
    if (m_archive.Read(reinterpret_cast<char*>(record), ZIP64EndOfCDLocator::kSize)) {
      locator.Load(record);
      // The ZIP64 end record must fit whole before the locator: with locatorAt 1000, its offset
      // may be at most 944. The first comparison keeps the subtraction in the second from
      // wrapping.
      if (locator.Sig == END_OF_CENTRAL_DIRECTORY_64_LOCATOR_SIGN && locator.OffsetOfEndCD <= locatorAt &&
          locatorAt - locator.OffsetOfEndCD >= ZIP64EndOfCD::kSize) {
        m_archive.Seek(locator.OffsetOfEndCD);
        ZIP64EndOfCD end64;
        if (m_archive.Read(reinterpret_cast<char*>(record), ZIP64EndOfCD::kSize)) {
          end64.Load(record);
          if (end64.Sig == END_OF_CENTRAL_DIRECTORY_64_SIGN) {
            count = end64.TotalNbRecords;
            cdOffset = end64.OffsetOfStartCD;
            cdEnd = locator.OffsetOfEndCD;
          }
        }
      }
    }
  }
  // Besides rejecting a misplaced directory, this keeps the buffer size below from wrapping. The
  // buffer can then be no larger than the archive.
  if (cdOffset > cdEnd) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s missing central directory file header.", path);
    m_valid = false;
    return;
  }

  // The whole central directory in one read.
  std::vector<unsigned char> cd(cdEnd - cdOffset);
  m_archive.Seek(cdOffset);
  if (!m_archive.Read(reinterpret_cast<char*>(cd.data()), cd.size())) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s missing central directory file header.", path);
    m_valid = false;
    return;
  }
  // Every central header takes at least 46 bytes: a larger count is a broken record.
  m_entries.reserve(std::min<uint64_t>(count, cd.size() / ZIPCDFileHeader::kSize));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    ZIPCDFileHeader central;
    // The subtraction cannot wrap: pos moves on only past a header whose name, extra field and
    // comment were found to lie inside cd.
    bool ok = cd.size() - pos >= ZIPCDFileHeader::kSize;
    if (ok) {
      central.Load(cd.data() + pos);
      ok = central.Sig == CENTRAL_DIRECTORY_FILE_HEADER &&
           cd.size() - pos - ZIPCDFileHeader::kSize >=
               size_t{central.FilenameLength} + central.ExtraFieldLength + central.FileCommentLength;
    }
    if (!ok) {
      // What follows cannot be located: stop with the entries read so far.
      LOG_WITH_POSITION(LOG_ERROR, "Zip file %s missing central directory file header.", path);
      m_valid = false;
      return;
    }
    const unsigned char* extra = cd.data() + pos + ZIPCDFileHeader::kSize + central.FilenameLength;
    ZIPFileCDExtendedInformationExtraField values;
    // A failure here or in ReadLocalEntry drops only this entry, because the lengths in the
    // central header still tell where the next one starts.
    if (!ResolveCentralValues(central, extra, &values)) {
      LOG_WITH_POSITION(LOG_ERROR, "Zip file %s has a central directory header without its ZIP64 field.", path);
      m_valid = false;
    } else if (!ReadLocalEntry(values.Offset, values, central)) {
      m_valid = false;
    }
    pos += ZIPCDFileHeader::kSize + central.FilenameLength + central.ExtraFieldLength + central.FileCommentLength;
  }
}

// Reads the local header, works out the entry's name and data position, and enters it in the tree.
// Folders get a node, files an index in m_entries. False means the entry could not be read; a
// missing parent folder is only logged.
bool ZipReader::ReadLocalEntry(uint64_t localOffset, const ZIPFileCDExtendedInformationExtraField& values,
                               const ZIPCDFileHeader& central) {
  const char* path = GetFilePath().c_str();
  // The offset is compared first so that the subtraction after it cannot wrap.
  if (localOffset > m_archiveSize || m_archiveSize - localOffset < ZIPFileHeader::kSize) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s missing local header.", path);
    return false;
  }
  // One read usually covers header, name and extra field: they mostly match the central ones.
  const uint64_t available = m_archiveSize - localOffset;
  // The 32 spare bytes allow for a local extra field longer than the central one. A 10-byte name
  // without extra field gives 72 bytes, or fewer when the archive ends sooner.
  std::string buffer(std::min<uint64_t>(available, ZIPFileHeader::kSize + central.FilenameLength +
                                                       central.ExtraFieldLength + 32),
                     '\0');
  m_archive.Seek(localOffset);
  ZIPFileHeader header;
  // The header starts with a valid signature by default, so a failed read has to clear it to be
  // noticed below.
  if (m_archive.Read(buffer.data(), buffer.size())) header.Load(reinterpret_cast<const unsigned char*>(buffer.data()));
  else header.Sig = 0;
  if (header.Sig != LOCAL_HEADER) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s missing local header.", path);
    return false;
  }
  const size_t n = header.FilenameLength;
  // The lower bound also matters for stored.back() further down, which needs at least one
  // character.
  if (n < 1 || n >= 1024) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s has a header with filename of length %d.", path, static_cast<int>(n));
    return false;
  }
  const size_t headerSize = ZIPFileHeader::kSize + n + header.ExtraFieldLength;
  // The first guess was too short. The longer length is checked against the rest of the archive,
  // then the whole header is read again from its start.
  if (headerSize > buffer.size()) {
    if (headerSize > available) {
      LOG_WITH_POSITION(LOG_ERROR, "Zip file %s missing local header.", path);
      return false;
    }
    buffer.resize(headerSize);
    m_archive.Seek(localOffset);
    if (!m_archive.Read(buffer.data(), headerSize)) {
      LOG_WITH_POSITION(LOG_ERROR, "Zip file %s missing local header.", path);
      return false;
    }
  }

  std::string stored = buffer.substr(ZIPFileHeader::kSize, n);
  // Folder entries are recognised before unscrambling: they are never scrambled.
  const bool folder = stored.back() == '/' || (m_backslashSeparators && stored.back() == '\\');
  if (folder) stored.pop_back();
  if (header.GeneralBitFlag & kFlagScrambled) ScrambleWithKey(stored.data(), stored.size(), m_password.c_str());
  // Unscrambling has to come before this, as it works on the stored bytes and decoding changes
  // them.
  std::string name = NameFromStoredZipName(stored, (header.GeneralBitFlag & kFlagUtf8Name) != 0);
  // Replaced after decoding, so the split into parent and leaf below sees only one kind of
  // separator.
  if (m_backslashSeparators) std::replace(name.begin(), name.end(), '\\', '/');
  constexpr uint16_t kMadeOnUnix = 3;
  constexpr uint32_t kModeType = 0170000, kModeLink = 0120000;
  // m_names records folders and files alike, even those without a parent. For entries made on Unix
  // the file mode is in the upper 16 bits of the attributes: 0xA1FF0000 gives 0xA1FF, whose type
  // bits 0xA000 are octal 0120000, a link. The last value tells that the stored name held a zero
  // byte, which the decoded name no longer shows.
  m_names.push_back({folder ? name + "/" : name,
                     (central.VersionMadeBy >> 8) == kMadeOnUnix &&
                         ((central.ExternalFileAttributes >> 16) & kModeType) == kModeLink,
                     stored.find('\0') != std::string::npos});

  // "a/b/c.txt" splits into parent "a/b" and leaf "c.txt"; a name without slash belongs to the
  // root.
  const size_t slash = name.rfind('/');
  const std::string parentPath = slash == std::string::npos ? std::string() : name.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  // Parents are looked up, not created, so a folder's own entry has to come before the entries
  // inside it. The cast is sound because the node belongs to m_root of this non-const object.
  Directory* parent = const_cast<Directory*>(GetDirectory(parentPath));
  if (folder) {
    // A repeated folder entry starts its node afresh.
    if (parent) parent->m_subdirectories[leaf] = Directory();
    else LOG_WITH_POSITION(LOG_ERROR, "Cannot add directory to zip; parent directory not found");
    return true;
  }
  ZipFileEntry entry;
  entry.filename = name;
  // The data position uses the local header's lengths, since the local extra field may differ in
  // size from the central one.
  entry.offset = localOffset + headerSize;
  entry.header = header;
  // The central values stand: local sizes are zero when a data descriptor follows the data.
  entry.uncompressedSize = values.UncompressedSize;
  entry.compressedSize = values.CompressedSize;
  // The ID is the index the entry is about to get. It is assigned even without a parent, so such a
  // file can still be opened by ID.
  const int id = static_cast<int>(m_entries.size());
  m_entries.push_back(std::move(entry));
  // When a name repeats, the later entry takes the name; the earlier one stays in m_entries and
  // can be reached by its ID.
  if (parent) parent->m_files[leaf] = id;
  else LOG_WITH_POSITION(LOG_ERROR, "Cannot add file to zip; directory not found");
  return true;
}

// Follows the path one component at a time from the root and gives null when one is missing. An
// empty path is the root, and doubled slashes inside a path are skipped. ".." has no special
// meaning and is looked up like any other name.
const ZipReader::Directory* ZipReader::GetDirectory(const std::string& path) const {
  const Directory* node = &m_root;
  if (path.empty()) return node;
  size_t pos = 0;
  while (true) {
    const size_t next = path.find('/', pos);
    const bool last = next == std::string::npos;
    const std::string_view component =
        std::string_view(path).substr(pos, last ? std::string::npos : next - pos);
    if (component.empty()) {
      if (pos == 0) return nullptr;  // an absolute path is never inside the archive
      if (last) return node;         // trailing "/"
    } else if (component == ".") {
      return node;
    } else {
      const auto it = node->m_subdirectories.find(std::string(component));
      if (it == node->m_subdirectories.end()) return nullptr;
      node = &it->second;
    }
    if (last) return node;
    pos = next + 1;
  }
}

bool ZipReader::FileExists(const std::string& path) const {
  const size_t slash = path.rfind('/');
  // Only a slash at position 0, as in "/a", needs this test; "/a/b" is refused by GetDirectory.
  if (slash == 0) return false;
  const Directory* parent =
      slash == std::string::npos ? &m_root : GetDirectory(path.substr(0, slash));
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  return parent && parent->m_files.count(leaf) > 0;
}

// Resolves the name to an ID and leaves the checks and the unpacking to the overload below. Null
// or unknown names give an empty handle without a log line.
FileHandle ZipReader::OpenFile(const char* pathText) {
  const std::string path = pathText ? pathText : "";
  const size_t slash = path.rfind('/');
  if (slash == 0) return {};
  const Directory* parent =
      slash == std::string::npos ? &m_root : GetDirectory(path.substr(0, slash));
  if (!parent) return {};
  const auto it = parent->m_files.find(slash == std::string::npos ? path : path.substr(slash + 1));
  if (it == parent->m_files.end()) return {};
  return OpenFile(it->second);
}

// Checks run from cheap to costly, and all that depend on the claimed sizes come before the memory
// is taken. Each failure is logged and gives an empty handle, never a partly filled file.
FileHandle ZipReader::OpenFile(int id) {
  const char* path = GetFilePath().c_str();
  if (id < 0 || static_cast<size_t>(id) >= m_entries.size()) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s has no ID %d to open.", path, id);
    return {};
  }
  const ZipFileEntry& entry = m_entries[static_cast<size_t>(id)];
  const char* name = entry.filename.c_str();
  const uint64_t size = entry.uncompressedSize;
  const uint64_t packed = entry.compressedSize;
  const int method = entry.header.CompressionMethod;
  const bool scrambled = (entry.header.GeneralBitFlag & kFlagScrambled) != 0;
  if (method != kMethodStored && method != kMethodDeflate && method != kMethodLZ4) {
    LOG_WITH_POSITION(LOG_ERROR, "file has unsupported compression method. %s", name);
    return {};
  }
  // Comparing the offset first keeps the subtraction from wrapping. Stored data must have equal
  // sizes, because packed bytes are read straight into a buffer of size bytes.
  if (entry.offset > m_archiveSize || packed > m_archiveSize - entry.offset ||
      (method == kMethodStored && packed != size)) {
    LOG_WITH_POSITION(LOG_ERROR, "Error decompressing %s", name);
    return {};
  }
  if (!EntryWithinLimits(entry, GetUnpackLimits())) return {};
  // The LZ4 decoder takes its lengths as int, so both sizes must fit before the casts further
  // down.
  if (method == kMethodLZ4 && (size > LZ4_MAX_INPUT_SIZE || packed > INT_MAX)) {
    LOG_WITH_POSITION(LOG_ERROR, "Passing maximum LZ4 compression size while unzipping %s", name);
    LOG_WITH_POSITION(LOG_ERROR, "Error decompressing %s", name);
    return {};
  }
  // Packed bytes cannot unpack to more than deflate's 1032 or LZ4's 255 times
  // their size: a larger claim is refused before memory is taken for it.
  if ((method == kMethodDeflate && size > packed * 1032) || (method == kMethodLZ4 && size > packed * 255 + 64)) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: %s claims more bytes than its packed data can hold.", path, name);
    return {};
  }
  auto file = std::make_unique<MemoryFile>(nullptr, static_cast<size_t>(size));
  if (!file->Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: not enough memory to open %s.", path, name);
    return {};
  }
  // An empty LZ4 entry has nothing to decode, so its packed bytes are not read.
  if (method == kMethodLZ4 && size == 0) return FileHandle(file.release(), entry.filename);

  bool read = true, unpacked = true;
  if (method == kMethodDeflate) {
    unpacked = Inflate(entry, reinterpret_cast<unsigned char*>(file->GetPointer()), &read);
  } else {
    // Stored bytes go straight into the file; an LZ4 block is decoded as a whole.
    std::unique_ptr<char[]> compressed;
    if (method == kMethodLZ4) {
      // The nothrow form gives null instead of throwing, so a shortage is logged like the other
      // failures.
      compressed.reset(new (std::nothrow) char[packed]);
      if (!compressed) {
        LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: not enough memory to open %s.", path, name);
        return {};
      }
    }
    char* data = method == kMethodStored ? file->GetPointer() : compressed.get();
    read = ReadAt(entry.offset, data, packed);
    if (read && scrambled) ScrambleWithKey(data, packed, m_password.c_str());
    if (read && method == kMethodLZ4) {
      // The decoder returns the number of bytes written, or a negative value for bad data, so one
      // comparison covers both a damaged and a short block.
      unpacked = LZ4_decompress_safe(data, file->GetPointer(), static_cast<int>(packed), static_cast<int>(size)) ==
                 static_cast<int>(size);
    }
  }
  // A read failure is tested first, because Inflate returns false for it too and it would
  // otherwise be reported as bad packed data.
  if (!read) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: cannot read the data of %s.", path, name);
    return {};
  }
  if (!unpacked) {
    LOG_WITH_POSITION(LOG_ERROR, "Error decompressing %s", name);
    return {};
  }
  // Until release, the unique_ptr frees the file on each early return.
  return FileHandle(file.release(), entry.filename);
}

bool ZipReader::ReadAt(uint64_t position, char* buffer, uint64_t count) {
  // Seek and read must stay together under the lock: the position belongs to the shared m_archive,
  // and another thread could move it in between.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_archive.Seek(position);
  return m_archive.Read(buffer, count);
}

// Unpacks a deflate entry piece by piece into destination, which must hold uncompressedSize bytes.
// It clears *read only when the archive could not be read, so the caller must set it to true
// beforehand.
bool ZipReader::Inflate(const ZipFileEntry& entry, unsigned char* destination, bool* read) {
  const uint64_t size = entry.uncompressedSize;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kReadStep]);
  z_stream stream{};
  // The negative window size selects raw deflate, as ZIP entries have no zlib header or checksum
  // around the data.
  if (!buffer || inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  const bool scrambled = (entry.header.GeneralBitFlag & kFlagScrambled) != 0;
  // One keystream object serves all pieces, in archive order. A new one for each piece would start
  // the key over every 1 MiB.
  KeystreamXor keystream(KeystreamFromKey(m_password.c_str()));
  uint64_t position = entry.offset, inLeft = entry.compressedSize, outLeft = size;
  stream.next_out = destination;
  int rc = Z_OK;
  // Ends at the end of the stream or at any error. Input that runs out early, or output beyond the
  // announced size, leaves inflate unable to progress; it then returns Z_BUF_ERROR, which ends the
  // loop too.
  while (rc == Z_OK) {
    if (stream.avail_in == 0 && inLeft > 0) {
      const uint64_t n = std::min(inLeft, kReadStep);
      if (!ReadAt(position, reinterpret_cast<char*>(buffer.get()), n)) {
        *read = false;
        break;
      }
      if (scrambled) keystream.Apply(buffer.get(), n);
      position += n;
      inLeft -= n;
      stream.next_in = buffer.get();
      stream.avail_in = static_cast<uInt>(n);
    }
    // next_out is set once and advanced by inflate, so offering more room only raises avail_out.
    // An entry of 2.5 GiB is offered as 1, 1 and 0.5 GiB.
    if (stream.avail_out == 0 && outLeft > 0) {
      stream.avail_out = static_cast<uInt>(std::min(outLeft, kInflateStep));
      outLeft -= stream.avail_out;
    }
    rc = inflate(&stream, Z_NO_FLUSH);
  }
  // Only a complete stream that fills exactly the announced size is the entry.
  const bool complete = rc == Z_STREAM_END && stream.total_out == size;
  // Also reached after a failed read, so zlib's state is freed on every path once inflateInit2 has
  // succeeded.
  inflateEnd(&stream);
  return complete;
}

namespace {
std::mutex s_limitsMutex;
ZipReader::UnpackLimits s_limits;  // guarded by s_limitsMutex
}  // namespace

ZipReader::UnpackLimits ZipReader::GetUnpackLimits() {
  // Returns a copy made under the lock, so a caller sees one consistent set of limits even if
  // another thread sets new ones.
  std::lock_guard<std::mutex> lock(s_limitsMutex);
  return s_limits;
}

void ZipReader::SetUnpackLimits(const UnpackLimits& limits) {
  std::lock_guard<std::mutex> lock(s_limitsMutex);
  s_limits = limits;
}

bool ZipReader::EntryWithinLimits(const ZipFileEntry& entry, const UnpackLimits& limits) const {
  const uint64_t size = entry.uncompressedSize;
  // At least 1, so an entry claiming no packed bytes does not divide by zero.
  const uint64_t packed = std::max<uint64_t>(entry.compressedSize, 1);
  if (size > limits.maxExpandedBytes) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s is refused: its entry %s would unpack to %llu bytes, more than the %llu "
                      "MiB of the setting \"zipMaxExpandedMiB\". Raise the setting if the archive is genuine.",
                      GetFilePath().c_str(), entry.filename.c_str(), static_cast<unsigned long long>(size),
                      static_cast<unsigned long long>(limits.maxExpandedBytes >> 20));
    return false;
  }
  // Sizes up to kRatioFreeBytes are exempt from the ratio. The division drops the remainder, so
  // with a limit of 100 a ratio of 100.9 still passes.
  if (size > kRatioFreeBytes && size / packed > limits.maxRatio) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s is refused: its entry %s would expand %llu times (%llu to %llu bytes), "
                      "more than the %llu of the setting \"zipMaxRatio\". Raise the setting if the archive is "
                      "genuine.", GetFilePath().c_str(), entry.filename.c_str(),
                      static_cast<unsigned long long>(size / packed), static_cast<unsigned long long>(packed),
                      static_cast<unsigned long long>(size), static_cast<unsigned long long>(limits.maxRatio));
    return false;
  }
  return true;
}

// Creates the target if needed and extracts the whole tree into it. False can also mean a partial
// result: once writing has begun, a failure is remembered but the remaining files are still tried.
bool ZipReader::UnzipTo(const std::string& target) {
  // The whole archive is checked first: a refused one writes nothing.
  const UnpackLimits limits = GetUnpackLimits();
  if (m_entries.size() > limits.maxEntries) {
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s is refused: it holds %llu entries, more than the %llu of the setting "
                      "\"zipMaxEntries\". Raise the setting if the archive is genuine.", GetFilePath().c_str(),
                      static_cast<unsigned long long>(m_entries.size()),
                      static_cast<unsigned long long>(limits.maxEntries));
    return false;
  }
  uint64_t total = 0;
  for (const ZipFileEntry& entry : m_entries) {
    if (!EntryWithinLimits(entry, limits)) return false;
    total += entry.uncompressedSize;
    // Checked after each addition, not once at the end, so a long list of large sizes cannot build
    // up to a wrapped total. Entries hidden by a later one of the same name count as well.
    if (total > limits.maxExpandedBytes) {
      LOG_WITH_POSITION(LOG_ERROR, "Zip file %s is refused: it would unpack to more than the %llu MiB of the setting "
                        "\"zipMaxExpandedMiB\". Raise the setting if the archive is genuine.", GetFilePath().c_str(),
                        static_cast<unsigned long long>(limits.maxExpandedBytes >> 20));
      return false;
    }
  }
  // One trailing slash is dropped, since CreateFolders and the messages add their own; "/" alone
  // stays as it is.
  const std::string folder = target.size() > 1 && target.back() == '/' ? target.substr(0, target.size() - 1) : target;
  if (folder.empty() || !CreateFolders(folder)) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot create folder %s", folder.c_str());
    return false;
  }
  // Everything below is created relative to this descriptor, so replacing the folder's path during
  // extraction does not redirect the files.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot create folder %s", folder.c_str());
    return false;
  }
  const bool ok = ExtractFolder(m_root, fd, folder, m_archive.GetDescriptor());
  ::close(fd);
  return ok;
}

// Writes one entry into the open folder folderFd. The name must have passed IsSafeComponent;
// destination serves only for messages.
bool ZipReader::ExtractFile(int id, int folderFd, const std::string& name, const std::string& destination,
                            int archiveFd) {
  const ZipFileEntry& entry = m_entries[static_cast<size_t>(id)];
  // Stored bytes of a disk archive go from file to file without a copy in
  // memory; anything else (and any entry OpenFile would refuse) takes the
  // memory path, which reports it.
  const bool direct = archiveFd >= 0 && entry.header.CompressionMethod == kMethodStored &&
                      (entry.header.GeneralBitFlag & kFlagScrambled) == 0 &&
                      entry.compressedSize == entry.uncompressedSize && entry.offset <= m_archiveSize &&
                      entry.compressedSize <= m_archiveSize - entry.offset;
  // Declared before file on purpose: locals are destroyed in reverse order, so the unpacked bytes
  // are freed before the lock is released. Threads that need memory thus hold one unpacked entry
  // at a time, while direct copies run in parallel.
  std::unique_lock<std::mutex> inMemory(m_unpackMemoryMutex, std::defer_lock);
  FileHandle file;
  if (!direct) {
    inMemory.lock();
    file = OpenFile(id);
    if (!file.Valid()) return false;
  }
  const int fd =
      ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && (direct ? CopyFileBytes(archiveFd, entry.offset, entry.uncompressedSize, fd)
                               : WriteAll(fd, file.GetPointerConst(), file.GetSize()));
  // Some file systems report a failed write only on close, so its result counts too.
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) LOG_WITH_POSITION(LOG_ERROR, "Cannot write %s", destination.c_str());
  return ok;
}

// Writes the files of one folder in parallel, then handles its subfolders one after another by
// recursion. Only one folder's threads run at a time, so depth does not multiply them.
bool ZipReader::ExtractFolder(const Directory& node, int folderFd, const std::string& target, int archiveFd) {
  // Atomic because several workers may clear it at once.
  std::atomic<bool> ok = true;
  std::vector<std::pair<std::string, int>> files;
  for (const auto& [name, id] : node.m_files) {
    if (IsSafeComponent(name)) {
      files.emplace_back(name, id);
      continue;
    }
    LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: refusing to extract \"%s\" outside %s", GetFilePath().c_str(),
                      name.c_str(), target.c_str());
    ok = false;
  }
  std::atomic<size_t> next = 0;
  auto extract = [&] {
    // Each fetch of next hands an index to one thread, so no file is written twice. A thread stops
    // when its index is past the end.
    for (size_t i = next++; i < files.size(); i = next++) {
      if (!ExtractFile(files[i].second, folderFd, files[i].first, target + "/" + files[i].first, archiveFd))
        ok = false;
    }
  };
  // Two files get two threads, and an empty folder asks for none. The workers use locals of this
  // call by reference, so RunOnThreads must have finished them before it returns.
  Platform::RunOnThreads("vx-unzip", std::min(kUnpackThreads, files.size()), [&](size_t) { extract(); });
  for (const auto& [name, child] : node.m_subdirectories) {
    const std::string destination = target + "/" + name;
    if (!IsSafeComponent(name)) {
      LOG_WITH_POSITION(LOG_ERROR, "Zip file %s: refusing to extract \"%s\" outside %s", GetFilePath().c_str(),
                        name.c_str(), target.c_str());
      ok = false;
      continue;
    }
    // A folder that exists is reused with its mode; whether the name really is a folder is settled
    // by the open below.
    if (::mkdirat(folderFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      LOG_WITH_POSITION(LOG_ERROR, "Cannot create folder %s", destination.c_str());
      ok = false;
      continue;
    }
    // O_NOFOLLOW: a symbolic link placed below the target must not lead out of it.
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      LOG_WITH_POSITION(LOG_ERROR, "Cannot create folder %s", destination.c_str());
      ok = false;
      continue;
    }
    // The child's descriptor stays open through its whole subtree, so one is held for each level
    // of depth.
    if (!ExtractFolder(child, fd, destination, archiveFd)) ok = false;
    ::close(fd);
  }
  return ok;
}

}  // namespace QX
