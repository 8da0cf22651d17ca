/*
 * Turns rasters and 16-bit voice into one MP4 through FFmpeg. The constructor runs Setup, which
 * creates the file, opens both encoders and writes the header; any failure leaves m_encoder null,
 * and PushFrame, PushAudioBuffer and the destructor then return at once. Pictures go from
 * PushFrame straight to SendAndWrite, while voice collects in m_carry until EncodeAudioFrame can
 * take a whole frame. SendAndWrite serves both streams and empties the encoder after each frame it
 * sends. The frame counters are the film clock that GetNextFrameTime and IsDone read.
 */
#include "capture/keyframecapturereceiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "audio/avfileoutput.h"
#include "avatarmanager/avatarmanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/meshset/meshset.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "statesync/worldstate.h"

namespace {

constexpr int kSampleRate = 12000;
// Multiplied by the samples of an audio frame to size m_carry. It must stay above 2, the bytes of
// one sample, so that the buffer has room left whenever less than a frame is waiting.
constexpr size_t kVoiceBlockBytes = 2708;
// 2^31, which is also what the int 2147483647 becomes as a float, so that value given to
// SetEndTime compares equal here and IsDone sets no end.
constexpr float kNoEnd = 2147483648.0f;

// Shared by every receiver and not reset after use: a chosen step keeps failing until
// SetFailingStep is called again.
std::string s_failingStep;

bool Fails(const char* step) { return s_failingStep == step; }

}  // namespace

// Owns all FFmpeg state and the file descriptor. Setup can return at any point, so each pointer
// starts null and the destructor copes with a half-built object.
struct KeyFrameCaptureReceiver::Encoder {
  int fd = -1;
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVStream* videoStream = nullptr;
  AVStream* audioStream = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVFrame* videoFrame = nullptr;
  // Owned here and not by videoFrame: av_image_fill_arrays only points the frame into it, so
  // av_frame_free leaves it alone.
  uint8_t* imageBuffer = nullptr;
  AVFrame* audioFrame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  SwrContext* resampler = nullptr;
  int64_t lastAudioDts = INT64_MIN;
  bool headerWritten = false;

  ~Encoder() {
    swr_free(&resampler);
    sws_freeContext(scaler);
    av_frame_free(&audioFrame);
    av_frame_free(&videoFrame);
    av_free(imageBuffer);
    av_packet_free(&packet);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    if (format) avformat_free_context(format);
    // avio_context_free does not free the buffer, and FFmpeg may have replaced the one first
    // given, so the current pointer is taken from the context.
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
    // Closed last, since the I/O context was attached to this descriptor.
    if (fd >= 0) ::close(fd);
  }
};

void KeyFrameCaptureReceiver::SetFailingStep(std::string step) { s_failingStep = std::move(step); }

// Clearing the lowest bit rounds each side down to even, 1281 to 1280. The end is kept in seconds.
KeyFrameCaptureReceiver::KeyFrameCaptureReceiver(const std::string& path, glm::ivec2 size, int endTimeMs, Core* core)
    : m_core(core), m_size(size.x & ~1, size.y & ~1), m_endTime(float(endTimeMs) * 0.001f) {
  m_frameRate = ConfigManager::GetVariable<int>("captureFrameRate");
  // Frees whatever Setup had built and closes the file, so that a null m_encoder is the one sign
  // of failure.
  if (!Setup(path)) m_encoder.reset();
}

bool KeyFrameCaptureReceiver::Setup(const std::string& path) {
  using QX::FileSystem;
  namespace fs = std::filesystem;
  if (m_frameRate <= 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot film at %d frames per second", m_frameRate);
    return false;
  }
  // libx264 takes even sizes only for 4:2:0 pictures.
  if (m_size.x <= 0 || m_size.y <= 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot film a picture of %d x %d", m_size.x, m_size.y);
    return false;
  }
  const fs::path rel(path);
  // Compares whole components, so "a/../b" is refused while a name such as "a..b" passes.
  for (const auto& part : rel)
    if (part == "..") {
      LOG_WITH_POSITION(LOG_ERROR, "Refused film path %s", path.c_str());
      return false;
    }
  const fs::path videos = FileSystem::GetAbsolutePath(FileSystem::Path(), QX::Location::UserVideos);
  if (videos.empty() || !FileSystem::MkDirs(videos)) {
    LOG_WITH_POSITION(LOG_ERROR, "There is no videos folder to film into");
    return false;
  }
  // The location may come with a trailing separator; compare folders without it.
  const fs::path videosFolder = videos.has_filename() ? videos : videos.parent_path();
  // An absolute path is used as it stands; the videos folder plays no part in it.
  const fs::path full = rel.is_absolute() ? rel : videosFolder / rel;
  const fs::path folder = full.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    // Makes only a direct child of the videos folder, with one name excepted. "trip/film" gets its
    // folder "trip", but for "a/b/film" nothing is made, and the open below fails if "a/b" is
    // missing.
    if (folder.parent_path() == videosFolder && folder.filename() != "Voxenta") FileSystem::MkDirs(folder);
  }
  // Appended rather than swapped for an extension, so "film.v2" becomes "film.v2.mp4".
  m_filePath = full.string() + ".mp4";

  auto encoder = std::make_unique<Encoder>();
  Encoder& e = *encoder;
  // O_EXCL makes an existing film an error instead of overwriting it. It also means that the
  // unlink in the fail function can only remove a file created by this call.
  e.fd = ::open(m_filePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (e.fd < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot create the film %s: %s", m_filePath.c_str(), std::strerror(errno));
    // Cleared because a file of that name may exist and belong to another film.
    m_filePath.clear();
    return false;
  }
  // Only the pointer moves; the Encoder stays where it is, so e, and the address of e.fd handed
  // out later, remain valid.
  m_encoder = std::move(encoder);
  // Removes the new file while it is still open; the descriptor is closed when the constructor
  // resets m_encoder.
  auto fail = [&](const char* what, int code) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot start the film %s: %s (%s)", m_filePath.c_str(), what,
                      code ? AvFileOutput::ErrorText(code).c_str() : "refused");
    ::unlink(m_filePath.c_str());
    return false;
  };

  const AVOutputFormat* outFormat = av_guess_format(nullptr, m_filePath.c_str(), nullptr);
  if (!outFormat) return fail("no output format for .mp4", 0);
  const AVCodec* videoCodec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!videoCodec) return fail("Video codec not found", 0);
  const AVCodec* audioCodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!audioCodec) return fail("Audio codec not found", 0);
  if (avformat_alloc_output_context2(&e.format, outFormat, nullptr, m_filePath.c_str()) < 0 || !e.format)
    return fail("Memory error", 0);
  e.videoStream = avformat_new_stream(e.format, nullptr);
  if (!e.videoStream) return fail("Could not alloc video stream", 0);
  e.videoStream->id = int(e.format->nb_streams) - 1;
  e.audioStream = avformat_new_stream(e.format, nullptr);
  if (!e.audioStream) return fail("Could not alloc audio stream", 0);
  e.audioStream->id = int(e.format->nb_streams) - 1;
  e.video = avcodec_alloc_context3(videoCodec);
  e.audio = avcodec_alloc_context3(audioCodec);
  e.packet = av_packet_alloc();
  e.videoFrame = av_frame_alloc();
  e.audioFrame = av_frame_alloc();
  if (!e.video || !e.audio || !e.packet || !e.videoFrame || !e.audioFrame) return fail("Memory error", 0);

  // Such a container wants the codec headers once in the file header, not in the packets. The flag
  // has to be on each codec context before avcodec_open2.
  const bool globalHeader = e.format->oformat->flags & AVFMT_GLOBALHEADER;
  AVCodecContext* v = e.video;
  // The fraction is cut before the multiplication: 7.9 gives 7000000.
  v->bit_rate = int64_t(ConfigManager::GetVariable<float>("captureBitRateMbps")) * 1000000;
  v->width = m_size.x;
  v->height = m_size.y;
  // One tick is one picture, which lets PushFrame use its picture counter as the time stamp: at 30
  // frames per second, 45 means 1.5 seconds.
  v->time_base = AVRational{1, m_frameRate};
  v->framerate = AVRational{m_frameRate, 1};
  v->gop_size = 10;
  v->pix_fmt = AV_PIX_FMT_YUV420P;
  v->max_b_frames = 1;
  if (globalHeader) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // Private options of libx264. The results are not checked, so an encoder that lacks them does
  // not stop the set-up.
  av_opt_set(v->priv_data, "preset", "fast", 0);
  av_opt_set(v->priv_data, "tune", "zerolatency", 0);
  av_opt_set(v->priv_data, "qp", "18", 0);
  int result = Fails("open video codec") ? AVERROR_EXTERNAL : avcodec_open2(v, videoCodec, nullptr);
  if (result < 0) return fail("Could not open video codec", result);
  // Only a wish: avformat_write_header may choose another time base, which is why SendAndWrite
  // rescales every packet.
  e.videoStream->time_base = v->time_base;
  if ((result = avcodec_parameters_from_context(e.videoStream->codecpar, v)) < 0)
    return fail("video stream parameters", result);

  // FFmpeg's own AAC encoder takes planar float; sample time stamps, so no
  // two audio frames share one.
  AVCodecContext* a = e.audio;
  a->sample_fmt = AV_SAMPLE_FMT_FLTP;
  a->bit_rate = 192000;
  a->sample_rate = kSampleRate;
  av_channel_layout_default(&a->ch_layout, 1);
  a->time_base = AVRational{1, kSampleRate};
  a->profile = FF_PROFILE_AAC_LOW;
  a->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  if (globalHeader) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  result = Fails("open audio codec") ? AVERROR_EXTERNAL : avcodec_open2(a, audioCodec, nullptr);
  if (result < 0) return fail("Could not open audio codec", result);
  e.audioStream->time_base = a->time_base;
  if ((result = avcodec_parameters_from_context(e.audioStream->codecpar, a)) < 0)
    return fail("audio stream parameters", result);

  // Must come before the header, the first thing written through this context.
  e.io = AvFileOutput::Attach(e.format, &e.fd, 256 * 1024);
  if (!e.io) return fail("Memory error", 0);
  result = Fails("write header") ? AVERROR_EXTERNAL : avformat_write_header(e.format, nullptr);
  if (result < 0) return fail("the header could not be written", result);
  e.headerWritten = true;

  // The picture buffer and the scaler are made once, at their real size.
  e.videoFrame->format = AV_PIX_FMT_YUV420P;
  e.videoFrame->width = m_size.x;
  e.videoFrame->height = m_size.y;
  const int imageBytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, m_size.x, m_size.y, 1);
  e.imageBuffer = imageBytes > 0 ? static_cast<uint8_t*>(av_malloc(size_t(imageBytes))) : nullptr;
  if (!e.imageBuffer) return fail("Memory error", 0);
  av_image_fill_arrays(e.videoFrame->data, e.videoFrame->linesize, e.imageBuffer, AV_PIX_FMT_YUV420P, m_size.x,
                       m_size.y, 1);
  // Source and target have the same size, so this only converts RGB to YUV 4:2:0.
  e.scaler = sws_getContext(m_size.x, m_size.y, AV_PIX_FMT_RGB24, m_size.x, m_size.y, AV_PIX_FMT_YUV420P,
                            SWS_BICUBLIN, nullptr, nullptr, nullptr);
  if (!e.scaler) return fail("scaler", 0);
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  // The rate is the same on both sides; only the sample format changes, from 16-bit integers to
  // planar float.
  result = swr_alloc_set_opts2(&e.resampler, &mono, AV_SAMPLE_FMT_FLTP, kSampleRate, &mono, AV_SAMPLE_FMT_S16,
                               kSampleRate, 0, nullptr);
  if (result < 0 || (result = swr_init(e.resampler)) < 0) return fail("resampler", result);

  e.audioFrame->format = AV_SAMPLE_FMT_FLTP;
  e.audioFrame->sample_rate = kSampleRate;
  av_channel_layout_copy(&e.audioFrame->ch_layout, &mono);
  // frame_size is known once the codec is open; 0 means the encoder sets no fixed size. Format,
  // layout and this count must be set before av_frame_get_buffer, which sizes the buffer from
  // them.
  e.audioFrame->nb_samples = a->frame_size > 0 ? a->frame_size : 1024;
  if ((result = av_frame_get_buffer(e.audioFrame, 0)) < 0) return fail("Could not allocate audio frame", result);
  // Far more than one frame: with 1024 samples it holds 2772992 bytes, or 1354 frames of 2048
  // bytes.
  m_carry.assign(size_t(e.audioFrame->nb_samples) * kVoiceBlockBytes, 0);
  m_carryCount = 0;
  LogMessage(LOG_INFO, "Filming %d x %d at %d fps to %s", m_size.x, m_size.y, m_frameRate, m_filePath.c_str());
  return true;
}

// Finishes the film in a fixed order: remaining voice, both encoders drained, trailer, flush,
// sync. The Encoder itself is freed after this body, when the member is destroyed.
KeyFrameCaptureReceiver::~KeyFrameCaptureReceiver() {
  if (!m_encoder) return;
  Encoder& e = *m_encoder;
  // The voice still waiting goes as one short last frame.
  if (m_carryCount >= 2) {
    const int frameSize = e.audioFrame->nb_samples;
    const bool small = e.audio->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    std::vector<uint8_t> last(size_t(frameSize) * 2, 0);
    std::memcpy(last.data(), m_carry.data(), std::min(last.size(), m_carryCount));
    // An encoder that takes a short last frame gets just the waiting samples, 500 for 1000 bytes;
    // any other gets a full frame padded with silence.
    EncodeAudioFrame(last.data(), small ? int(m_carryCount / 2) : frameSize);
    m_carryCount = 0;
  }
  // Delayed packets (B-frames, look-ahead, the AAC tail) come only when the
  // encoders are drained.
  bool ok = SendAndWrite(true, nullptr);
  // The call stands before "&& ok" so that the audio encoder is drained even when the video one
  // failed.
  ok = SendAndWrite(false, nullptr) && ok;
  const int trailer = av_write_trailer(e.format);
  // Empties FFmpeg's buffer into the file first; otherwise the error check and fsync would miss
  // the last bytes.
  avio_flush(e.io);
  if (trailer < 0 || e.io->error < 0 || ::fsync(e.fd) != 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot finish the film %s", m_filePath.c_str());
    ok = false;
  }
  if (!ok) LogMessage(LOG_WARNING, "The film %s may be incomplete", m_filePath.c_str());
}

int64_t KeyFrameCaptureReceiver::GetVideoBitRate() const { return m_encoder ? m_encoder->video->bit_rate : 0; }

int KeyFrameCaptureReceiver::GetAudioFrameSize() const {
  return m_encoder ? m_encoder->audioFrame->nb_samples : 0;
}

// Takes every ready packet before returning, so the encoder has room for the next frame and
// avcodec_send_frame need not be retried.
bool KeyFrameCaptureReceiver::SendAndWrite(bool video, const void* frame) {
  Encoder& e = *m_encoder;
  AVCodecContext* codec = video ? e.video : e.audio;
  AVStream* stream = video ? e.videoStream : e.audioStream;
  int result = avcodec_send_frame(codec, static_cast<const AVFrame*>(frame));
  if (result < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Failed to encode %s: %s", video ? "video" : "audio", AvFileOutput::ErrorText(result).c_str());
    return false;
  }
  while (true) {
    result = avcodec_receive_packet(codec, e.packet);
    // Both are normal ends: EAGAIN means the encoder wants more input, EOF that a drain is
    // complete.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) {
      LOG_WITH_POSITION(LOG_ERROR, "Failed to encode %s: %s", video ? "video" : "audio", AvFileOutput::ErrorText(result).c_str());
      return false;
    }
    // One tick per picture: without it the muxer's edit list ends before
    // the last picture is shown.
    if (video && e.packet->duration <= 0) e.packet->duration = 1;
    // Goes from the encoder's ticks to the stream's. If the muxer chose 1/15360, picture 45 at 30
    // frames per second becomes 23040.
    av_packet_rescale_ts(e.packet, codec->time_base, stream->time_base);
    e.packet->stream_index = stream->index;
    if (!video) e.lastAudioDts = e.packet->dts;
    result = av_interleaved_write_frame(e.format, e.packet);
    av_packet_unref(e.packet);
    if (result < 0) {
      LOG_WITH_POSITION(LOG_ERROR, "Error writing %s frame: %s", video ? "video" : "audio", AvFileOutput::ErrorText(result).c_str());
      return false;
    }
  }
}

void KeyFrameCaptureReceiver::PushFrame(Raster frame) {
  if (!m_encoder) return;
  if (!frame.Valid()) {
    // Moves the film clock on by one frame without giving the encoder a picture.
    ++m_skippedFrames;
    return;
  }
  // Neither counter moves for such a frame, so GetNextFrameTime goes on asking for the same time.
  // The size check also keeps sws_scale inside the raster.
  if (frame.GetDataType() != Raster::RGB8 || frame.GetSize().x != m_size.x || frame.GetSize().y != m_size.y) {
    LogMessage(LOG_WARNING, "Film frame of another size or type skipped (%d x %d)", frame.GetSize().x,
               frame.GetSize().y);
    return;
  }
  Encoder& e = *m_encoder;
  // The picture lies in our own buffer: the encoder copies what it keeps.
  // Rasters come bottom-up: start at the last row in memory and step back.
  const int rowBytes = (frame.GetSize().x * 3 + 3) & ~3;
  const uint8_t* last = frame.GetScanLinePtr(m_size.y - 1, 0);
  const uint8_t* const source[1] = {last};
  const int stride[1] = {-rowBytes};
  sws_scale(e.scaler, source, stride, 0, m_size.y, e.videoFrame->data, e.videoFrame->linesize);
  e.videoFrame->pts = m_encodedFrames;
  SendAndWrite(true, e.videoFrame);
  // Counts even when encoding failed, so the film clock cannot stall on an error.
  ++m_encodedFrames;
}

// Cuts pushes of any length into encoder frames. With 1024 samples a frame, 2708 bytes into an
// empty buffer encode 2048 and leave 660 for the next push.
void KeyFrameCaptureReceiver::PushAudioBuffer(const void* data, size_t bytes) {
  if (!m_encoder || !data) return;
  const size_t frameBytes = size_t(m_encoder->audioFrame->nb_samples) * 2;
  const auto* in = static_cast<const uint8_t*>(data);
  // Pieces that fit the carry buffer, however large the push.
  while (bytes > 0) {
    // Never 0 here: less than one frame is left after each round, so there is free space and the
    // loop ends.
    const size_t take = std::min(bytes, m_carry.size() - m_carryCount);
    std::memcpy(m_carry.data() + m_carryCount, in, take);
    m_carryCount += take;
    in += take;
    bytes -= take;
    size_t at = 0;
    while (m_carryCount - at >= frameBytes) {
      EncodeAudioFrame(m_carry.data() + at, int(frameBytes / 2));
      at += frameBytes;
    }
    if (at > 0) {
      // The rest moves to the front once, after all whole frames are out. The ranges may overlap,
      // hence memmove.
      std::memmove(m_carry.data(), m_carry.data() + at, m_carryCount - at);
      m_carryCount -= at;
    }
  }
}

void KeyFrameCaptureReceiver::EncodeAudioFrame(const uint8_t* samples, int count) {
  Encoder& e = *m_encoder;
  // The encoder may still hold a reference to the samples of the previous frame; this gives the
  // frame a buffer of its own before it is overwritten.
  if (av_frame_make_writable(e.audioFrame) < 0) return;
  const uint8_t* in[1] = {samples};
  const int converted = swr_convert(e.resampler, e.audioFrame->data, e.audioFrame->nb_samples, in, count);
  if (converted < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Audio format conversion failed");
    return;
  }
  const int frameSize = e.audioFrame->nb_samples;
  e.audioFrame->nb_samples = converted;
  // Counted in samples, matching the time base of 1/12000: the second frame of 1024 starts at
  // 1024, about 0.085 seconds.
  e.audioFrame->pts = int64_t(m_audioSamples);
  m_audioSamples += uint64_t(converted);
  if (converted > 0) SendAndWrite(false, e.audioFrame);
  // nb_samples doubles as the capacity read by PushAudioBuffer and swr_convert, so the full size
  // is put back after a short frame.
  e.audioFrame->nb_samples = frameSize;
}

// Holds the film while meshes of the current or attached project are queued for loading, or while
// user 0 has an avatar URL but no avatar yet. The film clock counts pushed frames, so waiting
// takes no film time.
bool KeyFrameCaptureReceiver::IsFrameNeeded() {
  if (!m_core) return true;
  auto loading = [](BaseProject* project) {
    auto* voxel = dynamic_cast<VoxelProject*>(project);
    auto meshes = voxel ? voxel->GetMeshSetPtr() : nullptr;
    return meshes && !meshes->GetLoadQueueCopy().empty();
  };
  if (loading(m_core->GetCurrentProject()) || loading(m_core->GetAttachedProject())) return false;
  if (StateSync::WorldState* state = m_core->GetWorldState()) {
    const std::vector<std::string> urls = state->GetUserAvatarURLs();
    AvatarManager* avatars = m_core->GetAvatarManager();
    if (!urls.empty() && !urls[0].empty() && avatars && !avatars->HasUserAvatar(0)) return false;
  }
  return true;
}

bool KeyFrameCaptureReceiver::IsDone() {
  if (!m_encoder) return true;
  const int received = m_encodedFrames + m_skippedFrames;
  // Strictly greater, so the picture at the end time is filmed too: 2 seconds at 30 frames per
  // second is done at 61 frames, times 0 to 60/30.
  return m_endTime != kNoEnd && double(received) > double(m_frameRate) * double(m_endTime);
}

float KeyFrameCaptureReceiver::GetNextFrameTime() {
  // Divided afresh from the counters, so no rounding error builds up over a long film. The guard
  // covers a receiver whose set-up refused the frame rate.
  return float(double(m_encodedFrames + m_skippedFrames) / double(m_frameRate > 0 ? m_frameRate : 1));
}
