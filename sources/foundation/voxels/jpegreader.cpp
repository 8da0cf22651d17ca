/*
 * Serves a stack of JPEG files as planes, decoding one file per read with libjpeg. OpenFiles reads
 * the first file's header and keeps its description as the standard for the stack; ReadBlock
 * accepts whole planes only and passes them to ReadImagePlane, which compares each file with that
 * standard before decoding. JpegFile wraps one decode: Open must succeed before ReadRows is
 * called. Fatal libjpeg errors leave the library by longjmp and come back as false with a message.
 */
#include "foundation/voxels/jpegreader.h"

#include <csetjmp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "qxframework/qxassert.h"

namespace {

// libjpeg hands its callbacks only a pointer to pub; casting that back to ErrorManager works
// because pub is the first member.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  const char* path;
  void (*defaultEmit)(j_common_ptr, int);
  bool truncated;
};

void ErrorExit(j_common_ptr common) {
  auto* e = reinterpret_cast<ErrorManager*>(common->err);
  (*common->err->format_message)(common, e->message);
  // libjpeg requires that error_exit does not return. The message is formatted before the jump,
  // while the error's parameters are still at hand.
  std::longjmp(e->jump, 1);
}

void OutputMsg(j_common_ptr common) {
  auto* e = reinterpret_cast<ErrorManager*>(common->err);
  char message[JMSG_LENGTH_MAX];
  (*common->err->format_message)(common, message);
  LogMessage(LOG_WARNING, "JPEG file %s: %s", e->path, message);
}

// libjpeg fills a file that ends early with grey and only warns; such a
// plane is not the file's content.
void EmitMessage(j_common_ptr common, int level) {
  auto* e = reinterpret_cast<ErrorManager*>(common->err);
  if (level < 0 && common->err->msg_code == JWRN_JPEG_EOF) e->truncated = true;
  // The default handler still runs, to count warnings and decide which of them reach OutputMsg.
  e->defaultEmit(common, level);
}

// One file being decoded: stdio handle and decompressor, released on every
// path. The functions that set the recovery point keep only trivially
// destructible locals, so the jump skips no destructor.
class JpegFile {
 public:
  explicit JpegFile(const std::string& path) {
    std::memset(&m_error, 0, sizeof(m_error));
    // Only the pointer is kept, so the path string must outlive this object.
    m_error.path = path.c_str();
  }
  ~JpegFile() {
    // The flag keeps the destructor off a decompressor that was never created, as when fopen
    // fails.
    if (m_created) jpeg_destroy_decompress(&m_cinfo);
    if (m_file) std::fclose(m_file);
  }
  JpegFile(const JpegFile&) = delete;
  JpegFile& operator=(const JpegFile&) = delete;

  bool Open(JPEGReader::Description& d) {
    m_file = std::fopen(m_error.path, "rb");
    if (!m_file) {
      std::snprintf(m_error.message, sizeof(m_error.message), "%s", std::strerror(errno));
      return false;
    }
    // The error manager must be in place before jpeg_create_decompress, which can itself report an
    // error. The default emit_message is saved after jpeg_std_error has filled it in and before it
    // is replaced.
    m_cinfo.err = jpeg_std_error(&m_error.pub);
    m_error.pub.error_exit = ErrorExit;
    m_error.pub.output_message = OutputMsg;
    m_error.defaultEmit = m_error.pub.emit_message;
    m_error.pub.emit_message = EmitMessage;
    return Start(d);
  }

  // Decodes every row into rows (one pointer per image row). A file that
  // ends early is refused as soon as that shows, not after libjpeg has
  // filled the rest of a claimed size with grey.
  bool ReadRows(JSAMPROW* rows) {
    // Set anew because the point set in Start became invalid when that function returned; jumping
    // to it would be undefined.
    if (setjmp(m_error.jump)) return false;
    jpeg_start_decompress(&m_cinfo);
    while (m_cinfo.output_scanline < m_cinfo.output_height && !m_error.truncated) {
      // One call may deliver fewer rows than asked for. After 8 of 100 rows, the next call gets
      // rows + 8 and a limit of 92.
      jpeg_read_scanlines(&m_cinfo, rows + m_cinfo.output_scanline,
                          m_cinfo.output_height - m_cinfo.output_scanline);
    }
    if (!m_error.truncated) jpeg_finish_decompress(&m_cinfo);
    // Tested again after the loop because jpeg_finish_decompress reads on to the end of the image
    // and can meet the early end only then.
    if (m_error.truncated) {
      std::snprintf(m_error.message, sizeof(m_error.message), "the file ends before its image data");
      return false;
    }
    return true;
  }

  const char* Error() const { return m_error.message; }

 private:
  bool Start(JPEGReader::Description& d) {
    if (setjmp(m_error.jump)) return false;
    jpeg_create_decompress(&m_cinfo);
    m_created = true;
    jpeg_stdio_src(&m_cinfo, m_file);
    jpeg_read_header(&m_cinfo, TRUE);
    // The sizes only: starting the decompression would allocate (and, for a
    // file of several scans, clear) the whole image's coefficients, which a
    // few bytes of header can make gigabytes.
    jpeg_calc_output_dimensions(&m_cinfo);
    d.width = static_cast<int>(m_cinfo.output_width);
    d.height = static_cast<int>(m_cinfo.output_height);
    d.components = static_cast<uint16_t>(m_cinfo.output_components);
    d.precision = m_cinfo.data_precision;
    d.dataType = ProjectIO::UINT8;
    // A component count outside 1..4 becomes 0 channels, which OpenFiles refuses.
    d.channels = d.components >= 1 && d.components <= 4 ? d.components : 0;
    return true;
  }

  ErrorManager m_error;
  jpeg_decompress_struct m_cinfo;
  bool m_created = false;
  FILE* m_file = nullptr;
};

}  // namespace

JPEGReader::JPEGReader() = default;
JPEGReader::~JPEGReader() = default;

bool JPEGReader::OpenFiles(const std::vector<std::string>& files) {
  m_files = files;
  m_description = Description();
  if (m_files.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "JPEG stack without files");
    return false;
  }
  JpegFile file(m_files[0]);
  Description d;
  if (!file.Open(d) || d.channels == 0 || d.width <= 0 || d.height <= 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot read JPEG file %s: %s", m_files[0].c_str(), file.Error());
    // With the list and the description both empty, GetSize gives (0, 0, 0) after a failed open.
    m_files.clear();
    return false;
  }
  m_description = d;
  return true;
}

glm::ivec3 JPEGReader::GetSize() const {
  return glm::ivec3(m_description.width, m_description.height, static_cast<int>(m_files.size()));
}

Raster JPEGReader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  if (offset.x == 0 && offset.y == 0 && size.z == 1 && size.x == m_description.width &&
      size.y == m_description.height) {
    return ReadImagePlane(offset.z);
  }
  VXASSERT(false, "Reading arbitrary block from a sequence of jpegs is not supported");
  return Raster();
}

Raster JPEGReader::ReadImagePlane(int z) const {
  if (m_files.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "JPEG read without files");
    return Raster();
  }
  const int64_t count = static_cast<int64_t>(m_files.size());
  // Wraps z into the stack, negative values included: with 5 files, z = 7 reads file 2 and z = -1
  // reads ((-1 % 5) + 5) % 5 = 4.
  const std::string& path = m_files[static_cast<size_t>(((z % count) + count) % count)];
  JpegFile file(path);
  Description d;
  if (!file.Open(d)) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot read JPEG file %s: %s", path.c_str(), file.Error());
    return Raster();
  }
  if (d.width != m_description.width || d.height != m_description.height ||
      d.channels != m_description.channels) {
    LOG_WITH_POSITION(LOG_ERROR,
                      "JPEG file %s (%d x %d, %d channels) differs from the stack's first file "
                      "(%d x %d, %d channels)",
                      path.c_str(), d.width, d.height, d.channels, m_description.width,
                      m_description.height, m_description.channels);
    return Raster();
  }
  Raster raster = Raster::ConstructEmpty(
      ProjectIO::DataTypeAndChannelToRasterType(d.dataType, d.channels),
      glm::ivec3(d.width, d.height, 1));
  if (!raster.Valid()) return Raster();
  std::vector<JSAMPROW> rows(static_cast<size_t>(d.height));
  // Row pointers let libjpeg write straight into the raster, whatever padding its lines have.
  for (int y = 0; y < d.height; ++y) rows[static_cast<size_t>(y)] = raster.GetScanLinePtr(y, 0);
  if (!file.ReadRows(rows.data())) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot decode JPEG file %s: %s", path.c_str(), file.Error());
    return Raster();
  }
  return raster;
}
