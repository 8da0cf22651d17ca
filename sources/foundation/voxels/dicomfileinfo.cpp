/*
 * Walks a DICOM file element by element up to its pixel data, fills a DICOMFileInfo on the way,
 * and later fetches the pixel bytes. The optional preamble and group 2 settle the transfer syntax;
 * the resulting implicit and big-endian flags are then handed down to each header and value read.
 * Elements of interest are decoded into the info and the others are skipped, all through a stream
 * that checks its bounds. At the pixel data the walk records offset and size. The data getters
 * reopen the file by name and depend on those records, so the walk has to succeed first. They
 * return stored bytes without swapping or scaling.
 */
#include "foundation/voxels/dicomfileinfo.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "qxframework/qxassert.h"

namespace {

// As an element length this value means that the content runs up to a delimitation item instead of
// having a known size.
constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;
// Nesting of undefined-length sequences; real files stay far below it.
constexpr int kMaxSequenceDepth = 64;

// Closes a stdio file on every path.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

// A read-only byte stream over a file with its own buffer. Every read and
// seek is checked against the file size, so no walk can leave the file.
class Stream {
 public:
  bool Open(const std::string& path) {
    m_file.reset(std::fopen(path.c_str(), "rb"));
    if (!m_file) return false;
    struct stat st;
    // The bounds checks rest on st_size, which describes the content of regular files;
    // directories, pipes and devices are refused.
    if (fstat(fileno(m_file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    m_size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  uint64_t Size() const { return m_size; }
  uint64_t Tell() const { return m_pos; }
  // Moves m_pos alone; the stdio position is set when bytes are fetched. A position equal to the
  // size is allowed and means the end.
  bool Seek(uint64_t pos) {
    if (pos > m_size) return false;
    m_pos = pos;
    return true;
  }
  // m_pos never exceeds m_size, so the subtraction cannot wrap. Comparing before adding also keeps
  // a huge n from overflowing the sum.
  bool Skip(uint64_t n) { return n <= m_size - m_pos && Seek(m_pos + n); }
  // Copies from the buffer and refills it as often as needed: with the buffer covering 0 to 8191,
  // four bytes at 8190 take two from it, then two from a new fill at 8192. A read reaching past
  // the end fails before anything is copied, but an I/O error may leave the target partly filled.
  bool Read(void* target, uint64_t n) {
    if (n > m_size - m_pos) return false;
    auto* out = static_cast<uint8_t*>(target);
    while (n > 0) {
      // The buffer length starts at zero, so the first read never counts as a hit.
      if (m_pos < m_bufferStart || m_pos >= m_bufferStart + m_bufferLength) {
        // n is what remains at this point, so a long value may take its first bytes from the
        // buffer and the rest directly. The buffer keeps its old range, which stays valid.
        if (n >= sizeof(m_buffer)) {  // large values bypass the buffer
          if (fseeko(m_file.get(), static_cast<off_t>(m_pos), SEEK_SET) != 0 ||
              std::fread(out, 1, n, m_file.get()) != n) {
            return false;
          }
          m_pos += n;
          return true;
        }
        if (!Fill()) return false;
      }
      const uint64_t inBuffer = m_bufferStart + m_bufferLength - m_pos;
      const uint64_t take = std::min(n, inBuffer);
      std::memcpy(out, m_buffer + (m_pos - m_bufferStart), take);
      out += take;
      m_pos += take;
      n -= take;
    }
    return true;
  }
  bool ReadString(std::string& value, uint64_t n) {
    // Checked before the resize, so a damaged length cannot force a large allocation.
    if (n > m_size - m_pos) return false;
    value.resize(n);
    return Read(value.data(), n);
  }
  bool U16(uint16_t& v, bool bigEndian) {
    if (!Read(&v, 2)) return false;
    if (bigEndian) v = Swap16(v);
    return true;
  }
  bool U32(uint32_t& v, bool bigEndian) {
    if (!Read(&v, 4)) return false;
    if (bigEndian) v = Swap32(v);
    return true;
  }
  // Moves to the first even step from here whose two bytes are a, b.
  bool ScanFor(uint8_t a, uint8_t b) {
    uint8_t pair[2];
    while (m_pos + 2 <= m_size) {
      const uint64_t at = m_pos;
      if (!Read(pair, 2)) return false;
      // Steps back so that the stream stands on the pair itself and not behind it; the caller
      // records this position as the start of the data.
      if (pair[0] == a && pair[1] == b) return Seek(at);
    }
    return false;
  }

 private:
  bool Fill() {
    if (fseeko(m_file.get(), static_cast<off_t>(m_pos), SEEK_SET) != 0) return false;
    // Near the end of the file fewer bytes than the buffer holds are normal; only getting none is
    // a failure.
    const size_t got = std::fread(m_buffer, 1, sizeof(m_buffer), m_file.get());
    if (got == 0) return false;
    m_bufferStart = m_pos;
    m_bufferLength = got;
    return true;
  }

  FilePtr m_file;
  uint64_t m_size = 0;
  uint64_t m_pos = 0;
  uint64_t m_bufferStart = 0;
  uint64_t m_bufferLength = 0;
  uint8_t m_buffer[8192];
};

struct Header {
  uint16_t group = 0;
  uint16_t element = 0;
  DICOM_eType vr = DICOM_eType::UN;
  uint32_t length = 0;
};

// The position of a code is cast to DICOM_eType, so this list has to follow the order of that
// enum.
const char kCodes[][3] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS",
                          "LO", "LT", "OB", "OW", "OF", "PN", "SH", "SL", "SQ", "SS",
                          "ST", "TM", "UI", "UL", "US", "UT", "UN"};

// Explicit VRs whose header carries two reserved bytes and a 32-bit length.
bool HasLongLength(const char code[2]) {
  // Holds codes that kCodes lacks, such as OD and UC. They are reported as UN, but their length is
  // still read in the right form, so the walk stays in step.
  static const char kLong[][3] = {"OB", "OW", "OF", "SQ", "UT", "UN", "OD", "OL", "OV", "UC", "UR", "SV", "UV"};
  for (const auto& c : kLong) {
    if (code[0] == c[0] && code[1] == c[1]) return true;
  }
  return false;
}

// Leaves the stream at the first byte of the element's value.
bool ReadHeader(Stream& s, Header& h, bool implicit, bool bigEndian) {
  uint16_t tag[2];
  if (!s.Read(tag, 4)) return false;
  h.group = tag[0];
  h.element = tag[1];
  // Group 2 is always explicit little endian.
  const bool meta = h.group == 0x0002;
  // Group 2 is recognised from the unswapped bytes, since its elements stay little endian even
  // when the data set is not.
  if (!meta && bigEndian) {
    h.group = Swap16(h.group);
    h.element = Swap16(h.element);
  }
  const bool swap = bigEndian && !meta;
  // An implicit header has no type code: four bytes of tag and four of length.
  if (implicit && !meta) {
    h.vr = DICOM_eType::ImplicitVR;
    return s.U32(h.length, swap);
  }
  char code[2];
  if (!s.Read(code, 2)) return false;
  h.vr = DICOM_eType::UN;
  for (int i = 0; i < static_cast<int>(std::size(kCodes)); ++i) {
    if (code[0] == kCodes[i][0] && code[1] == kCodes[i][1]) h.vr = static_cast<DICOM_eType>(i);
  }
  // The long form takes 4 + 2 + 2 + 4 = 12 bytes, the short one 4 + 2 + 2 = 8. Using the wrong
  // form would misplace each header that follows.
  if (HasLongLength(code)) {
    return s.Skip(2) && s.U32(h.length, swap);
  }
  uint16_t shortLength = 0;
  if (!s.U16(shortLength, swap)) return false;
  h.length = shortLength;
  return true;
}

// Decimal integer from the text's start: blanks, a sign, digits; 0 without digits.
int64_t ParseInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stops as soon as the value leaves the 32-bit range, so 64 bits cannot overflow: a long row
    // of nines ends at 9999999999, after ten digits.
    if (value > 0xFFFFFFFFll) break;
  }
  return negative ? -value : value;
}

// Decimal number from the text's start (the first of several values).
float ParseDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  float value = 0.0f;
  // from_chars accepts neither leading blanks nor a plus sign, hence the skipping above. It
  // ignores the locale, stops at the backslash between values, and leaves 0 when there is no
  // number.
  std::from_chars(text.data() + i, text.data() + text.size(), value);
  return value;
}

// Splits at backslashes and keeps places: "1\\3" with an empty middle gives 1, 0, 3. Empty text
// gives a single 0, so the result is never empty.
std::vector<float> ParseDecimals(const std::string& text) {
  std::vector<float> values;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\\', start);
    values.push_back(ParseDecimal(text.substr(start, end == std::string::npos ? end : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

// A number of the element's value representation, the whole value consumed.
bool GetUInt(Stream& s, DICOM_eType vr, uint32_t length, bool bigEndian, uint32_t& value) {
  // The whole value is read whatever its type, which keeps the stream in step. A type not handled
  // below, or a value too short for its type, gives 0 and still counts as success.
  std::string bytes;
  if (!s.ReadString(bytes, length)) return false;
  value = 0;
  // ImplicitVR arrives here for numbers stored as text; HandleElement passes US for the binary
  // ones of an implicit stream.
  if (vr == DICOM_eType::IS || vr == DICOM_eType::ImplicitVR) {
    value = static_cast<uint32_t>(ParseInteger(bytes));
  } else if (vr == DICOM_eType::UL && bytes.size() >= 4) {
    std::memcpy(&value, bytes.data(), 4);
    if (bigEndian) value = Swap32(value);
  } else if (vr == DICOM_eType::US && bytes.size() >= 2) {
    uint16_t v;
    std::memcpy(&v, bytes.data(), 2);
    value = bigEndian ? Swap16(v) : v;
  }
  return true;
}

// Skips an undefined-length sequence (or undefined-length item list) up to
// its delimitation. Items of defined length are skipped whole: nothing
// inside sequences is kept, and encapsulated fragments are not elements.
bool SkipUndefinedSequence(Stream& s, bool implicit, bool bigEndian, int depth) {
  // Bounds the recursion, so nested sequences in a damaged file cannot exhaust the stack.
  if (depth > kMaxSequenceDepth) return false;
  // Counts items of undefined length that are still open at this level. Elements are accepted only
  // while one is open.
  int openItems = 0;
  for (;;) {
    const uint64_t at = s.Tell();
    uint16_t group, element;
    uint32_t length;
    if (!s.U16(group, bigEndian) || !s.U16(element, bigEndian)) return false;
    if (group == 0xFFFE && element == 0xE000) {
      if (!s.U32(length, bigEndian)) return false;
      if (length == kUndefinedLength) ++openItems;
      else if (!s.Skip(length)) return false;
      continue;
    }
    if (group == 0xFFFE && element == 0xE00D) {
      if (!s.U32(length, bigEndian)) return false;
      --openItems;
      continue;
    }
    // The sequence delimiter carries a length field too; it is consumed so that the caller
    // continues at the next header.
    if (group == 0xFFFE && element == 0xE0DD) return s.U32(length, bigEndian);
    // An element outside any item breaks the sequence's form.
    if (openItems <= 0 || !s.Seek(at)) return false;
    // The tag has been read already; the seek above went back to it so that ReadHeader sees the
    // complete header.
    Header h;
    if (!ReadHeader(s, h, implicit, bigEndian)) return false;
    if (h.length == kUndefinedLength) {
      // Content of an undefined-length UN element is encoded in implicit form, even inside an
      // explicit stream.
      const bool inner = implicit || h.vr == DICOM_eType::UN;
      if (!SkipUndefinedSequence(s, inner, bigEndian, depth + 1)) return false;
    } else if (!s.Skip(h.length)) {
      return false;
    }
  }
}

enum class Syntax { Unknown, ImplicitLittle, ExplicitLittle, ExplicitBig, Jpeg, Jpeg2000 };

Syntax SyntaxOf(std::string uid) {
  // UIDs are padded with a NUL to an even length: the explicit little endian one has 19 characters
  // and is stored in 20 bytes. The comparisons below need an exact match.
  if (!uid.empty() && uid.back() == '\0') uid.pop_back();
  if (uid == "1.2.840.10008.1.2") return Syntax::ImplicitLittle;
  if (uid == "1.2.840.10008.1.2.1") return Syntax::ExplicitLittle;
  if (uid == "1.2.840.10008.1.2.2") return Syntax::ExplicitBig;
  static const char* const kJpeg[] = {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51",
                                      "1.2.840.10008.1.2.4.55", "1.2.840.10008.1.2.4.57",
                                      "1.2.840.10008.1.2.4.58", "1.2.840.10008.1.2.4.70",
                                      "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81"};
  for (const char* j : kJpeg) {
    if (uid == j) return Syntax::Jpeg;
  }
  if (uid == "1.2.840.10008.1.2.4.90" || uid == "1.2.840.10008.1.2.4.91") return Syntax::Jpeg2000;
  return Syntax::Unknown;
}

// Being constexpr lets the result serve as a case label; group 0028 with element 0103 becomes
// 0x00280103.
constexpr uint32_t Tag(uint16_t group, uint16_t element) { return (uint32_t{group} << 16) | element; }

// Decodes one element of the data set into info, or skips it.
bool HandleElement(Stream& s, const Header& h, DICOMFileInfo& info, glm::vec3* voxelSize,
                   bool implicit, bool bigEndian) {
  // Every successful path consumes exactly h.length bytes, so the stream then stands at the next
  // element header.
  const uint32_t tag = Tag(h.group, h.element);
  // Numbers of group 0028 are US in an implicit stream, Number of Frames IS.
  const DICOM_eType numberVR = (implicit && tag != Tag(0x0028, 0x0008)) ? DICOM_eType::US : h.vr;
  uint32_t number = 0;
  std::string text;
  switch (tag) {
    case Tag(0x0028, 0x0103):
      if (!GetUInt(s, numberVR, h.length, bigEndian, number)) return false;
      info.m_bSigned = number == 1;
      return true;
    case Tag(0x0028, 0x0002):
      if (!GetUInt(s, numberVR, h.length, bigEndian, number)) return false;
      info.m_iComponentCount = number;
      return true;
    // Columns are the extent in x; the rows of the following case are the extent in y.
    case Tag(0x0028, 0x0011):
      if (!GetUInt(s, numberVR, h.length, bigEndian, number)) return false;
      info.m_ivSize.x = static_cast<int>(number);
      return true;
    case Tag(0x0028, 0x0010):
      if (!GetUInt(s, numberVR, h.length, bigEndian, number)) return false;
      info.m_ivSize.y = static_cast<int>(number);
      return true;
    case Tag(0x0028, 0x0008):
      if (!GetUInt(s, numberVR, h.length, bigEndian, number)) return false;
      info.m_ivSize.z = static_cast<int>(number);
      return true;
    case Tag(0x0028, 0x0100):
      if (!GetUInt(s, numberVR, h.length, bigEndian, number)) return false;
      info.m_iAllocated = number;
      return true;
    case Tag(0x0028, 0x0101):
      if (!GetUInt(s, numberVR, h.length, bigEndian, number)) return false;
      info.m_iStored = number;
      return true;
    case Tag(0x0028, 0x0006):
      if (!GetUInt(s, numberVR, h.length, bigEndian, number)) return false;
      info.m_iPlanarConfig = number;
      return true;
    case Tag(0x0020, 0x0011):
      if (!GetUInt(s, h.vr, h.length, bigEndian, number)) return false;
      info.m_iSeries = number;
      return true;
    case Tag(0x0020, 0x0013):
      if (!GetUInt(s, h.vr, h.length, bigEndian, number)) return false;
      info.m_iImageIndex = number;
      // Tells an image number of 0 apart from a missing one.
      info.m_hasImageIndex = true;
      return true;
    default:
      break;
  }
  // Descriptive texts go straight into their info field; values that need parsing go into the
  // scratch string and are converted by the last switch.
  std::string* target = nullptr;
  switch (tag) {
    case Tag(0x0008, 0x0022): target = &info.m_strAcquDate; break;
    case Tag(0x0008, 0x0032): target = &info.m_strAcquTime; break;
    case Tag(0x0008, 0x0060): target = &info.m_strModality; break;
    case Tag(0x0008, 0x1030): target = &info.m_strDesc; break;
    case Tag(0x0020, 0x0010): target = &info.m_strStudyID; break;
    case Tag(0x0008, 0x103E): target = &info.m_strSeriesDesc; break;
    case Tag(0x0028, 0x1052): case Tag(0x0028, 0x1053): case Tag(0x0028, 0x1051):
    case Tag(0x0028, 0x1050): case Tag(0x0020, 0x1041): case Tag(0x0020, 0x0032):
    case Tag(0x0028, 0x0030): case Tag(0x0018, 0x0050):
      target = &text;
      break;
    default:
      return s.Skip(h.length);
  }
  // The bytes are kept as stored, so the text fields may end in padding.
  if (!s.ReadString(*target, h.length)) return false;
  switch (tag) {
    case Tag(0x0028, 0x1052): info.m_fBias = ParseDecimal(text); break;
    case Tag(0x0028, 0x1053): info.m_fScale = ParseDecimal(text); break;
    case Tag(0x0028, 0x1051): info.m_fWindowWidth = ParseDecimal(text); break;
    case Tag(0x0028, 0x1050): info.m_fWindowCenter = ParseDecimal(text); break;
    case Tag(0x0020, 0x1041): info.m_fSliceLocation = ParseDecimal(text); break;
    case Tag(0x0020, 0x0032): {
      const std::vector<float> v = ParseDecimals(text);
      // With fewer than three values the remaining coordinates keep what they had.
      for (size_t i = 0; i < 3 && i < v.size(); ++i) info.m_fvPatientPosition[static_cast<int>(i)] = v[i];
      break;
    }
    case Tag(0x0028, 0x0030): {
      // Row spacing first (the step in y), then column spacing (the step in x).
      const std::vector<float> v = ParseDecimals(text);
      // The index is reversed: "0.5\0.25" puts 0.5 into y and 0.25 into x. A single value sets y
      // alone.
      for (size_t i = 0; i < 2 && i < v.size(); ++i) info.m_fvfAspect[1 - static_cast<int>(i)] = v[i];
      if (voxelSize) {
        voxelSize->x = info.m_fvfAspect.x;
        voxelSize->y = info.m_fvfAspect.y;
      }
      break;
    }
    case Tag(0x0018, 0x0050):
      info.m_fvfAspect.z = ParseDecimal(text);
      if (voxelSize) voxelSize->z = info.m_fvfAspect.z;
      break;
    default:
      break;
  }
  return true;
}

// Reads group 2 and returns the data set's transfer syntax.
bool ReadMetaGroup(Stream& s, Syntax& syntax) {
  uint64_t groupEnd = 0;
  bool haveSyntax = false;
  for (;;) {
    // Remembered because the first header behind group 2 belongs to the data set and must be read
    // again in that data set's own encoding.
    const uint64_t at = s.Tell();
    Header h;
    if (!ReadHeader(s, h, false, false)) return false;
    if (h.group != 0x0002) {
      // No group length: the data set starts here.
      return haveSyntax && s.Seek(at);
    }
    if (h.element == 0x0000) {
      uint32_t length = 0;
      if (h.length != 4 || !s.U32(length, false)) return false;
      // The length counts from behind this element. With the preamble and magic taking 132 bytes
      // and this element 12, a length of 200 puts the end at 144 + 200 = 344.
      groupEnd = s.Tell() + length;
    } else if (h.element == 0x0001) {
      VXASSERT(h.length > 0, "iElemLength > 0");
      if (!s.Skip(h.length)) return false;
    } else if (h.element == 0x0010) {
      std::string uid;
      if (!s.ReadString(uid, h.length)) return false;
      syntax = SyntaxOf(uid);
      if (syntax == Syntax::Unknown) return false;
      haveSyntax = true;
      // With a known group end the rest of group 2 is jumped over; without one, the loop goes on
      // until another group appears.
      if (groupEnd != 0) return s.Seek(groupEnd);
    } else if (!s.Skip(h.length)) {
      return false;
    }
  }
}

}  // namespace

DICOMFileInfo::DICOMFileInfo() : m_fScale(0.0f), m_iComponentCount(0), m_ivSize(0, 0, 0), m_fvfAspect(0.0f) {}

DICOMFileInfo::DICOMFileInfo(const std::string& fileName) : m_strFileName(fileName) {}

// Multiplies in bits and divides last: 512 x 512 pixels, one frame, one component and 16 bits give
// 524288 bytes. Without a positive size on each axis the result is 0.
uint64_t DICOMFileInfo::ExpectedDataSize() const {
  if (m_ivSize.x <= 0 || m_ivSize.y <= 0 || m_ivSize.z <= 0) return 0;
  return uint64_t(m_ivSize.x) * m_iAllocated * m_iComponentCount * uint64_t(m_ivSize.z) *
         uint64_t(m_ivSize.y) / 8;
}

// The data size is computed from the fields as they are now, so image size, bits and components
// must be set before this call.
void DICOMFileInfo::SetOffsetToData(uint64_t offset) {
  m_iOffsetToData = offset;
  if (m_ivSize.x <= 0 || m_ivSize.y <= 0 || m_ivSize.z <= 0) {
    m_iDataSize = 0;
    return;
  }
  // The bits are divided first here, so fewer than 8 allocated bits give a size of 0, which the
  // walk refuses for uncompressed data.
  m_iDataSize = uint64_t(m_iAllocated / 8) * m_ivSize.z * uint64_t(m_ivSize.y) *
                uint64_t(m_ivSize.x) * m_iComponentCount;
}

bool DICOMFileInfo::GetData(std::vector<uint8_t>& data) const {
  data.assign(m_iDataSize, 0);
  return GetData(data, m_iDataSize, 0);
}

// The caller provides a vector of at least `size` bytes; it is not resized here. The offset counts
// from the start of the pixel data, and a short read returns false.
bool DICOMFileInfo::GetData(std::vector<uint8_t>& data, uint64_t size, uint64_t offset) const {
  if (data.size() < size) return false;
  FilePtr file(std::fopen(m_strFileName.c_str(), "rb"));
  if (!file) return false;
  if (fseeko(file.get(), static_cast<off_t>(m_iOffsetToData + offset), SEEK_SET) != 0) return false;
  return std::fread(data.data(), 1, size, file.get()) == size;
}

bool DICOMFileInfo::GetJ2kData(std::vector<uint8_t>& data) const {
  Stream s;
  if (!s.Open(m_strFileName) || m_iOffsetToData >= s.Size()) return false;
  // Takes all bytes from the recorded marker to the end of the file, since the length of the
  // compressed stream is not recorded.
  data.resize(s.Size() - m_iOffsetToData);
  return s.Seek(m_iOffsetToData) && s.Read(data.data(), data.size());
}

bool WalkDICOMFile(const std::string& fileName, DICOMFileInfo& info, glm::vec3* voxelSize) {
  info.m_strFileName = fileName;
  // Preset because a single-frame file may omit Number of Frames, and a depth of 0 would be
  // refused below.
  info.m_ivSize.z = 1;
  Stream s;
  // The preamble of 128 bytes and the four magic bytes need at least 132.
  if (!s.Open(fileName) || s.Size() <= 131) return false;

  char magic[4];
  if (!s.Seek(128) || !s.Read(magic, 4)) return false;
  // Applies to files without the magic, which have no group 2 to name a syntax and are read from
  // byte 0.
  Syntax syntax = Syntax::ImplicitLittle;
  if (std::memcmp(magic, "DICM", 4) == 0) {
    if (!ReadMetaGroup(s, syntax)) return false;
  } else if (!s.Seek(0)) {
    return false;
  }
  // The JPEG syntaxes set neither flag, as their data sets are explicit little endian.
  const bool implicit = syntax == Syntax::ImplicitLittle;
  const bool bigEndian = syntax == Syntax::ExplicitBig;
  info.m_bIsBigEndian = bigEndian;
  info.m_bIsJPEGEncoded = syntax == Syntax::Jpeg || syntax == Syntax::Jpeg2000;
  info.m_isJ2K = syntax == Syntax::Jpeg2000;

  Header h;
  if (!ReadHeader(s, h, implicit, bigEndian)) return false;
  // Without the magic, a first element in group 0008 is the one sign that this is a DICOM file.
  if (std::memcmp(magic, "DICM", 4) != 0 && h.group != 0x0008) return false;

  // Data set elements up to the pixel data.
  while (h.group != 0x7FE0) {
    // Elements come in ascending order, so a higher group means the pixel data will not follow.
    if (h.group > 0x7FE0) return false;  // no pixel data
    bool ok;
    if (h.length == kUndefinedLength) {
      const bool inner = implicit || h.vr == DICOM_eType::UN;
      ok = SkipUndefinedSequence(s, inner, bigEndian, 1);
    } else if (h.vr == DICOM_eType::SQ) {
      // Sequences in an implicit stream do not show as SQ; those of known length are skipped by
      // HandleElement as tags it does not decode.
      ok = s.Skip(h.length);
    } else {
      ok = HandleElement(s, h, info, voxelSize, implicit, bigEndian);
    }
    if (!ok || !ReadHeader(s, h, implicit, bigEndian)) return false;
  }

  // The size elements precede the pixel data, so whatever is missing now will not come later.
  if (info.m_ivSize.x <= 0 || info.m_ivSize.y <= 0 || info.m_ivSize.z <= 0) return false;
  const uint64_t expected = info.ExpectedDataSize();

  // Elements of group 7FE0 before the pixel data itself (a group length).
  while (h.group == 0x7FE0 && h.element != 0x0010 && h.length != kUndefinedLength) {
    if (!s.Skip(h.length) || !ReadHeader(s, h, implicit, bigEndian)) return false;
  }
  // The loop above may have moved on into a later group without meeting the pixel data.
  if (h.group != 0x7FE0) return false;
  uint32_t length = h.length;
  if (!implicit && length == 0 && !s.U32(length, bigEndian)) return false;

  if (info.m_bIsJPEGEncoded) {
    // Compressed data is wrapped in items, so the scan passes their headers and stops at the start
    // marker of the image: FF D8 for JPEG, FF 4F for JPEG 2000.
    if (!s.ScanFor(0xFF, info.m_isJ2K ? 0x4F : 0xD8)) return false;
  } else if (length == kUndefinedLength || length < expected) {
    return false;  // uncompressed data shorter than the image
  }
  // Uncompressed data starts at the element's value, whatever padding follows it.
  info.SetOffsetToData(s.Tell());
  // Compares the computed size with the bytes left, because the element's own length may claim
  // more than the file holds.
  if (!info.m_bIsJPEGEncoded && (info.m_iDataSize == 0 || info.m_iDataSize > s.Size() - s.Tell())) {
    return false;
  }
  return true;
}
