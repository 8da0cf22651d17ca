/*
 * Decodes a JPEG 2000 code stream held in memory into interleaved 8- or 16-bit voxels. DecodeJ2K
 * feeds OpenJPEG through callbacks over a MemoryStream, checks the image size once before and once
 * after the header is read, decodes, and passes the planar result to ConvertJ2KImage. Library
 * errors are collected in an ErrorState and turned into exceptions only after control is back in
 * C++ code. The conversion also rewrites the window in the caller's info, so one info must go
 * through it only once.
 */
#include "foundation/voxels/j2khelper/j2kdecoder.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/platformutils.h"

namespace {

struct MemoryStream {
  const uint8_t* start;
  const uint8_t* end;
  const uint8_t* position;
};

// Returns what is left when fewer than n bytes remain, and (OPJ_SIZE_T)-1 at the end, which is how
// OpenJPEG recognises the end of a stream; 0 would not tell it that.
OPJ_SIZE_T ReadStream(void* buffer, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  if (s->position >= s->end) return static_cast<OPJ_SIZE_T>(-1);
  const OPJ_SIZE_T take = std::min<OPJ_SIZE_T>(n, static_cast<OPJ_SIZE_T>(s->end - s->position));
  if (take == 0) return static_cast<OPJ_SIZE_T>(-1);
  std::memcpy(buffer, s->position, take);
  s->position += take;
  return take;
}

OPJ_OFF_T SkipStream(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  const OPJ_OFF_T at = s->position - s->start;
  if (at + n < 0) return -1;
  // Positions past the end are allowed; reads there fail.
  const OPJ_OFF_T size = s->end - s->start;
  // The position stops at the end, yet the full n is reported: with 10 bytes and the position at
  // 8, a skip of 5 moves to 10 and returns 5.
  s->position = s->start + std::min(at + n, size);
  return n;
}

OPJ_BOOL SeekStream(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  if (n < 0) return OPJ_FALSE;
  s->position = s->start + std::min<OPJ_OFF_T>(n, s->end - s->start);
  return OPJ_TRUE;
}

OPJ_SIZE_T WriteStream(void*, OPJ_SIZE_T, void*) { return 0; }

// Filled by the error handler; checked after every library call, because an
// exception must not unwind through OpenJPEG's C frames.
struct ErrorState {
  bool failed = false;
  std::string message;
};

void InfoHandler(const char* message, void*) { LogMessage(LOG_INFO, "[INFO] %s", message); }
void WarningHandler(const char* message, void*) {
  LOG_WITH_POSITION(LOG_WARNING, "[WARNING] %s", message);
}
void ErrorHandler(const char* message, void* user) {
  LOG_WITH_POSITION(LOG_ERROR, "[ERROR] %s", message);
  auto* state = static_cast<ErrorState*>(user);
  // Keeps the first message when several arrive, so the exception names the error that came first.
  // The text is copied because the pointer belongs to the library.
  if (!state->failed) state->message = message ? message : "openjpeg error";
  state->failed = true;
}

// Releases what OpenJPEG allocated on every path.
struct Resources {
  opj_stream_t* stream = nullptr;
  opj_codec_t* codec = nullptr;
  opj_image_t* image = nullptr;
  // Each member may still be null, since a throw can come between the creation of any two of them.
  ~Resources() {
    if (image) opj_image_destroy(image);
    if (codec) opj_destroy_codec(codec);
    if (stream) opj_stream_destroy(stream);
  }
};

// Joins the fallback and the collected message, as in "failed to read the header: reason", and
// cuts the line breaks that end OpenJPEG's messages.
[[noreturn]] void Fail(const ErrorState& state, const char* fallback) {
  std::string message = fallback;
  if (state.failed && !state.message.empty()) {
    message += ": ";
    message += state.message;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  }
  throw std::logic_error(message);
}

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

[[noreturn]] void SizeDiffers(uint64_t width, uint64_t height, const DICOMFileInfo& info) {
  throw std::logic_error("the JPEG 2000 image is " + std::to_string(width) + " x " +
                         std::to_string(height) + ", the file declares " +
                         std::to_string(info.m_ivSize.x) + " x " + std::to_string(info.m_ivSize.y));
}

// OpenJPEG sets up every tile while it reads the header, so a wrong image
// size in the SIZ marker costs seconds before anything fails: the size is
// compared with the file's rows and columns first. SIZ follows SOC, but
// OpenJPEG also looks past markers it does not know for it, so the first
// SIZ marker in the stream is the one checked.
void CheckStatedSize(const uint8_t* data, size_t length, const DICOMFileInfo& info) {
  // SOC, then SIZ: length, capabilities, Xsiz, Ysiz, XOsiz, YOsiz.
  if (info.m_ivSize.x <= 0 || info.m_ivSize.y <= 0 || length < 24) return;
  // A stream that does not begin with the SOC marker is passed over here and left for OpenJPEG to
  // judge.
  if (data[0] != 0xFF || data[1] != 0x4F) return;
  size_t at = 2;
  while (at + 22 <= length && !(data[at] == 0xFF && data[at + 1] == 0x51)) ++at;
  if (at + 22 > length) return;
  // The search guarantees 22 bytes from here: marker 2, length 2, capabilities 2 and four 32-bit
  // values. The last read, at offset 18, therefore ends inside the data.
  const uint8_t* siz = data + at;
  const uint32_t x1 = BigEndian32(siz + 6), y1 = BigEndian32(siz + 10);
  const uint32_t x0 = BigEndian32(siz + 14), y0 = BigEndian32(siz + 18);
  // The image covers the grid from its offset to its extent: Xsiz 612 with XOsiz 100 is 512 wide.
  // An extent at or below the offset gives 0 instead of wrapping to a huge unsigned value.
  const uint64_t width = x1 > x0 ? x1 - x0 : 0, height = y1 > y0 ? y1 - y0 : 0;
  if (width != uint64_t(info.m_ivSize.x) || height != uint64_t(info.m_ivSize.y)) {
    SizeDiffers(width, height, info);
  }
}

// A few bytes of code stream can declare an image of billions of samples,
// which OpenJPEG would allocate and decode before anything else fails. The
// file's own rows and columns must match, and the samples must fit in memory.
void CheckDecodable(const opj_image& image, const DICOMFileInfo& info) {
  // Repeats the size check on what OpenJPEG parsed, because CheckStatedSize returns without a
  // verdict when it finds no SIZ marker.
  const uint64_t width = image.x1 > image.x0 ? image.x1 - image.x0 : 0;
  const uint64_t height = image.y1 > image.y0 ? image.y1 - image.y0 : 0;
  if (width == 0 || height == 0 || image.numcomps == 0) {
    throw std::logic_error("the JPEG 2000 image is empty");
  }
  if (info.m_ivSize.x > 0 && info.m_ivSize.y > 0 &&
      (width != uint64_t(info.m_ivSize.x) || height != uint64_t(info.m_ivSize.y))) {
    SizeDiffers(width, height, info);
  }
  // OpenJPEG keeps every sample as a 32-bit integer; ours adds up to 2 bytes.
  const double bytes = double(width) * double(height) * image.numcomps * 6.0;
  const SystemMemoryStatus memory = GetSystemMemoryStatus();
  // The product is formed in double so that huge declared sizes cannot overflow: 1000 x 1000 x 3
  // samples count as 18,000,000 bytes. A reported 0 for available memory skips the test.
  if (memory.availablePhysical != 0 && bytes > double(memory.availablePhysical)) {
    throw std::logic_error("the JPEG 2000 image of " + std::to_string(width) + " x " +
                           std::to_string(height) + " x " + std::to_string(image.numcomps) +
                           " samples does not fit in memory");
  }
}

}  // namespace

DICOMReader::Description DecodeJ2K(const uint8_t* data, size_t length, DICOMFileInfo& info) {
  if (!data || length == 0) throw std::logic_error("input data is null");
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  // The stream and codec hold pointers to memory and state, so both are declared before r: locals
  // die in reverse order, and r's destructor runs while they still exist.
  MemoryStream memory{data, data + length, data};
  CheckStatedSize(data, length, info);
  ErrorState state;
  Resources r;

  r.stream = opj_stream_create(0x100000, OPJ_TRUE);
  if (!r.stream) throw std::logic_error("fail to ceate stream:opj_stream_create");
  opj_stream_set_user_data(r.stream, &memory, nullptr);
  // OpenJPEG works out how many bytes are left from this length, as the callbacks alone do not
  // tell it.
  opj_stream_set_user_data_length(r.stream, length);
  opj_stream_set_read_function(r.stream, ReadStream);
  opj_stream_set_write_function(r.stream, WriteStream);
  opj_stream_set_skip_function(r.stream, SkipStream);
  opj_stream_set_seek_function(r.stream, SeekStream);

  if (parameters.decod_format > 2) throw std::logic_error("invalid decod_format");
  r.codec = opj_create_decompress(OPJ_CODEC_J2K);
  if (!r.codec) throw std::logic_error("[ERROR] openjpeg - failed to setup the decoder");
  opj_set_info_handler(r.codec, InfoHandler, &state);
  opj_set_warning_handler(r.codec, WarningHandler, &state);
  opj_set_error_handler(r.codec, ErrorHandler, &state);

  if (!opj_setup_decoder(r.codec, &parameters) || state.failed) {
    Fail(state, "[ERROR] openjpeg - failed to setup the decoder");
  }
  if (!opj_read_header(r.stream, r.codec, &r.image) || state.failed || !r.image) {
    Fail(state, "[ERROR] openjpeg - failed to read the header");
  }
  CheckDecodable(*r.image, info);
  // The default parameters leave nb_tile_to_decode at 0, so the branch that decodes the whole
  // image runs.
  if (parameters.nb_tile_to_decode) {
    if (!opj_get_decoded_tile(r.codec, r.stream, r.image, parameters.tile_index) || state.failed) {
      Fail(state, "[ERROR] openjpeg - failed to decode tile");
    }
  } else if (!opj_decode(r.codec, r.stream, r.image) || state.failed ||
             !opj_end_decompress(r.codec, r.stream) || state.failed) {
    Fail(state, "[ERROR] openjpeg - failed to decode image");
  }
  // The samples are copied into the description, so it stays valid after r destroys the image.
  return ConvertJ2KImage(r.image, info);
}

// Turns OpenJPEG's separate component planes into interleaved voxels. A missing or component-less
// image gives a default description, while unsuitable components throw.
DICOMReader::Description ConvertJ2KImage(const opj_image* image, DICOMFileInfo& info) {
  DICOMReader::Description d;
  if (!image || image->numcomps == 0 || !image->comps) return d;
  const opj_image_comp_t& first = image->comps[0];
  // All components are compared, even those beyond the fourth that are not delivered, because one
  // precision and one pixel count serve for the whole image.
  for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) {
    const opj_image_comp_t& comp = image->comps[c];
    if (comp.w != first.w || comp.h != first.h || comp.prec != first.prec || !comp.data) {
      throw std::logic_error("Components have different sizes or precisions.");
    }
  }
  if (first.prec == 0 || first.prec > 16) {
    throw std::logic_error("Unsupported precision of " + std::to_string(first.prec) + " bits.");
  }
  const uint32_t channels = std::min<uint32_t>(image->numcomps, 4);
  d.m_width = first.w;
  d.m_height = first.h;
  d.m_channels = static_cast<int32_t>(channels);
  d.m_colorchannels = static_cast<uint16_t>(channels);
  d.m_depth = info.m_ivSize.z;

  const DICOMReader::SampleMapping map = DICOMReader::MappingFor(first.prec, first.sgnd != 0);
  const float scale = info.m_fScale != 0.0f ? info.m_fScale : 1.0f;
  // Undoes the scale and bias to get from output units to stored samples, then applies the mapping
  // used for the voxels. For signed 12-bit data with centre 40, bias -1024 and scale 1 this gives
  // 1064, then 1064 + 2048 = 3112 before the factor. The width is a distance, so it takes no bias
  // or offset.
  float center = (info.m_fWindowCenter - info.m_fBias) / scale;
  float width = info.m_fWindowWidth / scale;
  center += static_cast<float>(map.offset);
  center *= map.factor;
  width *= map.factor;

  d.m_dataType = map.wide ? ProjectIO::UINT16 : ProjectIO::UINT8;
  d.m_bitDepth = map.wide ? 16 : 8;
  const size_t pixels = size_t{first.w} * first.h;
  const size_t bytes = map.wide ? 2 : 1;
  d.m_pData.resize(pixels * channels * bytes);
  // Limits of the declared precision: signed 12-bit gives -2048..2047, unsigned 0..4095. Clamping
  // to them keeps a stray decoder value from wrapping in the unsigned casts below.
  const int32_t low = first.sgnd ? -(1 << (first.prec - 1)) : 0;
  const int32_t high = first.sgnd ? (1 << (first.prec - 1)) - 1 : (1 << first.prec) - 1;
  for (uint32_t c = 0; c < channels; ++c) {
    const OPJ_INT32* source = image->comps[c].data;
    if (map.wide) {
      // Starts at channel c and steps by the channel count: with 3 channels, pixel 2 of channel 1
      // lands at index 2 * 3 + 1 = 7.
      auto* target = reinterpret_cast<uint16_t*>(d.m_pData.data()) + c;
      for (size_t i = 0; i < pixels; ++i) {
        const int32_t v = std::clamp(source[i], low, high) + static_cast<int32_t>(map.offset);
        target[i * channels] = static_cast<uint16_t>(static_cast<float>(v) * map.factor);
      }
    } else {
      uint8_t* target = d.m_pData.data() + c;
      for (size_t i = 0; i < pixels; ++i) {
        const int32_t v = std::clamp(source[i], low, high) + static_cast<int32_t>(map.offset);
        target[i * channels] = static_cast<uint8_t>(v);
      }
    }
  }
  // Written after the last step that can throw, so a failed conversion leaves the caller's window
  // unchanged.
  info.m_fWindowCenter = center;
  info.m_fWindowWidth = width;
  // The description holds 16-bit integers, so a negative centre becomes 0 here, while info keeps
  // the unclamped float.
  d.m_windowCenter = static_cast<uint16_t>(std::clamp(center, 0.0f, 65535.0f));
  d.m_windowWidth = static_cast<uint16_t>(std::clamp(width, 0.0f, 65535.0f));
  return d;
}
