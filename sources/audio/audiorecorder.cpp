/*
 * Turns 16-bit mono samples into MP3 files through FFmpeg. Start builds the whole encoding chain
 * inside one Encoder object, EncodeSamples moves samples through a queue into one reused frame,
 * and EncodeFrame carries that frame through codec and muxer to the file. Stop sends the remainder
 * down the same path and then finishes the file. Close ends a failed start as well as a finished
 * recording. m_failed links the calls: once it is set, further samples are ignored and Stop
 * returns false.
 */
#include "audio/audiorecorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "audio/avfileoutput.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"


struct AudioRecorder::Encoder {
  int fd = -1;
  std::string path;
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVStream* stream = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  AVAudioFifo* fifo = nullptr;
  bool headerWritten = false;

  // Works on a half-built chain too, since Start can fail at any step: the free functions accept
  // null and the rest is guarded. avio_context_free does not free the I/O buffer, so that goes
  // first, and the descriptor is closed after the I/O context that uses it.
  ~Encoder() {
    av_audio_fifo_free(fifo);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    if (format) avformat_free_context(format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
    if (fd >= 0) ::close(fd);
  }
};

AudioRecorder::AudioRecorder() = default;

// Dropping m_encoder alone would free the chain without draining the codec or writing the trailer,
// so a running recording goes through Stop.
AudioRecorder::~AudioRecorder() {
  if (m_recording == 1) Stop();
}

std::vector<std::string> AudioRecorder::GetRecordingFiles() const {
  std::vector<std::string> files;
  if (!m_outputFolder.empty()) QX::FileSystem::GetFileList(m_outputFolder + "/*", files, false);
  return files;
}

bool AudioRecorder::Start() {
  if (m_recording == 1) {
    LOG_WITH_POSITION(LOG_ERROR, "A voice recording runs already");
    return false;
  }
  using QX::FileSystem;
  const std::string base = FileSystem::GetAbsolutePath(FileSystem::Path(), QX::Location::UserMusic).string();
  if (base.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "There is no music folder to record into");
    return false;
  }
  const std::string folder =
      m_outputFolder.empty() ? (FileSystem::Path(base) / FileSystem::GenDateTimeSecStr()).string() : m_outputFolder;
  if (!FileSystem::MkDirs(folder)) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot create the recordings folder %s", folder.c_str());
    return false;
  }
  // Stored once the folder exists, so after a failed MkDirs the next Start picks a new name.
  m_outputFolder = folder;

  auto encoder = std::make_unique<Encoder>();
  // One-second names: a second recording in the same second takes a counter.
  const std::string stem = (FileSystem::Path(folder) / FileSystem::GenDateTimeSecStr()).string();
  // O_EXCL makes open fail on an existing name instead of overwriting it. The names tried are
  // stem.mp3, stem_1.mp3 and so on up to stem_999.mp3; an error other than "exists" would not go
  // away with another name, so it ends the loop.
  for (int n = 0; n < 1000 && encoder->fd < 0; ++n) {
    encoder->path = n == 0 ? stem + ".mp3" : stem + "_" + std::to_string(n) + ".mp3";
    encoder->fd = ::open(encoder->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (encoder->fd < 0 && errno != EEXIST) break;
  }
  if (encoder->fd < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot create the recording %s: %s", encoder->path.c_str(), std::strerror(errno));
    return false;
  }
  // The member takes over before the first FFmpeg step because Close, which the failure path
  // calls, works on m_encoder.
  m_encoder = std::move(encoder);
  Encoder& e = *m_encoder;
  // Each failure below removes the file made above.
  auto fail = [&](const char* what, int code) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot start the voice recording %s: %s (%s)", e.path.c_str(), what,
                      code ? AvFileOutput::ErrorText(code).c_str() : "refused");
    // Close destroys the Encoder that e refers to, so the log line comes first and each caller
    // returns at once.
    Close(true);
    return false;
  };

  const AVOutputFormat* outFormat = av_guess_format(nullptr, e.path.c_str(), nullptr);
  if (!outFormat) return fail("no output format for .mp3", 0);
  const AVCodec* audioCodec = avcodec_find_encoder(AV_CODEC_ID_MP3);
  if (!audioCodec) return fail("no MP3 encoder", 0);
  if (avformat_alloc_output_context2(&e.format, outFormat, nullptr, e.path.c_str()) < 0 || !e.format)
    return fail("out of memory", 0);
  e.stream = avformat_new_stream(e.format, nullptr);
  e.codec = avcodec_alloc_context3(audioCodec);
  e.frame = av_frame_alloc();
  e.packet = av_packet_alloc();
  if (!e.stream || !e.codec || !e.frame || !e.packet) return fail("out of memory", 0);
  e.stream->id = int(e.format->nb_streams) - 1;

  // With one channel, packed and planar 16-bit samples have the same layout in memory.
  e.codec->sample_fmt = AV_SAMPLE_FMT_S16;
  e.codec->bit_rate = kBitRate;
  e.codec->sample_rate = kSampleRate;
  av_channel_layout_default(&e.codec->ch_layout, 1);
  // Sample time stamps: a coarser base would give two frames one stamp.
  e.codec->time_base = AVRational{1, kSampleRate};
  // Has to be set before the codec is opened, which is when the codec decides where its header
  // data goes.
  if (e.format->oformat->flags & AVFMT_GLOBALHEADER) e.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int result = Fails("open codec") ? AVERROR_EXTERNAL : avcodec_open2(e.codec, audioCodec, nullptr);
  if (result < 0) return fail("the MP3 encoder refused the format", result);
  result = avcodec_parameters_from_context(e.stream->codecpar, e.codec);
  if (result < 0) return fail("stream parameters", result);
  e.stream->time_base = e.codec->time_base;

  e.frame->format = AV_SAMPLE_FMT_S16;
  // A frame_size of 0 means the encoder accepts any length; 1152 samples are used then.
  e.frame->nb_samples = e.codec->frame_size > 0 ? e.codec->frame_size : 1152;
  e.frame->sample_rate = kSampleRate;
  av_channel_layout_copy(&e.frame->ch_layout, &e.codec->ch_layout);
  // Allocates from the format, sample count and channel layout set above, so those must be filled
  // in first.
  result = av_frame_get_buffer(e.frame, 0);
  if (result < 0) return fail("frame buffer", result);
  // Two frames are the starting size, not a limit: the queue grows when a write needs more room.
  e.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_S16, 1, 2 * e.frame->nb_samples);
  if (!e.fifo) return fail("out of memory", 0);

  e.io = AvFileOutput::Attach(e.format, &e.fd, 64 * 1024);
  if (!e.io) return fail("out of memory", 0);
  result = Fails("write header") ? AVERROR_EXTERNAL : avformat_write_header(e.format, nullptr);
  if (result < 0) return fail("the header could not be written", result);
  e.headerWritten = true;

  // The recorder's state changes after the last step that can fail, so a failed start leaves
  // m_currentFile naming the previous recording.
  m_samplesEncoded = 0;
  m_failed = false;
  m_currentFile = e.path;
  m_recording = 1;
  LogMessage(LOG_INFO, "Recording voice to %s", e.path.c_str());
  return true;
}

bool AudioRecorder::EncodeFrame(bool last) {
  Encoder& e = *m_encoder;
  int result = 0;
  if (last) {
    result = avcodec_send_frame(e.codec, nullptr);
  } else {
    // The stamp is the number of samples sent before this frame: with 1152 per frame they run 0,
    // 1152, 2304.
    e.frame->pts = int64_t(m_samplesEncoded);
    m_samplesEncoded += uint64_t(e.frame->nb_samples);
    result = Fails("encode") ? AVERROR_EXTERNAL : avcodec_send_frame(e.codec, e.frame);
  }
  if (result < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Error encoding audio frame: %s", AvFileOutput::ErrorText(result).c_str());
    return false;
  }
  while (true) {
    result = avcodec_receive_packet(e.codec, e.packet);
    // EAGAIN means the codec wants another frame, EOF that draining is complete. Both are normal
    // ends, and one frame may yield no packet or several.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) {
      LOG_WITH_POSITION(LOG_ERROR, "Error encoding audio frame: %s", AvFileOutput::ErrorText(result).c_str());
      return false;
    }
    // avformat_write_header may replace the stream's time base, so the stamps are converted even
    // though Start set both alike.
    av_packet_rescale_ts(e.packet, e.codec->time_base, e.stream->time_base);
    e.packet->stream_index = e.stream->index;
    m_lastWrittenTimestamp = e.packet->dts;
    result = Fails("write packet") ? AVERROR_EXTERNAL : av_interleaved_write_frame(e.format, e.packet);
    // The muxer takes over the packet's data on a write; this releases it when a simulated failure
    // skipped the write.
    av_packet_unref(e.packet);
    if (result < 0) {
      LOG_WITH_POSITION(LOG_ERROR, "Error writing audio frame: %s", AvFileOutput::ErrorText(result).c_str());
      return false;
    }
  }
}

void AudioRecorder::EncodeSamples(const void* samples, int size) {
  if (m_recording != 1 || !m_encoder || m_failed || !samples || size < 2) return;
  Encoder& e = *m_encoder;
  void* planes[1] = {const_cast<void*>(samples)};
  // size counts bytes and a sample has two, so 5 bytes queue 2 samples and the odd byte is
  // dropped.
  if (av_audio_fifo_write(e.fifo, planes, size / 2) < size / 2) {
    LOG_WITH_POSITION(LOG_ERROR, "Out of memory queueing voice samples");
    m_failed = true;
    return;
  }
  const int frameSize = e.frame->nb_samples;
  // A call may complete no frame or several. With frames of 1152, 1000 samples waiting and 1000
  // arriving encode one frame and leave 848.
  while (!m_failed && av_audio_fifo_size(e.fifo) >= frameSize) {
    // The codec may still hold a reference to the frame's last data; this gives the frame a buffer
    // of its own before it is overwritten.
    if (av_frame_make_writable(e.frame) < 0 ||
        av_audio_fifo_read(e.fifo, reinterpret_cast<void**>(e.frame->data), frameSize) < frameSize ||
        !EncodeFrame(false))
      m_failed = true;
  }
}

bool AudioRecorder::Stop() {
  if (m_recording != 1 || !m_encoder) return false;
  Encoder& e = *m_encoder;
  bool ok = !m_failed;
  // The rest of the queue, as one short last frame (or padded with silence
  // for an encoder that takes whole frames only).
  const int rest = av_audio_fifo_size(e.fifo);
  if (ok && rest > 0) {
    const int frameSize = e.frame->nb_samples;
    const bool small = e.codec->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    if (av_frame_make_writable(e.frame) < 0) {
      ok = false;
    } else {
      // Clearing the whole frame first makes the padding silent: 848 samples in a frame of 1152
      // are followed by 304 zeros.
      std::memset(e.frame->data[0], 0, size_t(frameSize) * 2);
      av_audio_fifo_read(e.fifo, reinterpret_cast<void**>(e.frame->data), rest);
      if (small) e.frame->nb_samples = rest;
      ok = EncodeFrame(false);
      e.frame->nb_samples = frameSize;
    }
  }
  // Delayed packets (the encoder's tail) come out only when drained.
  if (ok) ok = EncodeFrame(true);
  // Written even after an earlier failure, so that the part already recorded is closed off. The
  // header is known to be there, because m_recording becomes 1 after it.
  const int trailer = Fails("write trailer") ? AVERROR_EXTERNAL : av_write_trailer(e.format);
  if (trailer < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot finish the voice recording %s: %s", e.path.c_str(),
                      AvFileOutput::ErrorText(trailer).c_str());
    ok = false;
  }
  // avio_flush returns nothing, so its outcome is read from io->error. It must precede fsync,
  // which covers just what has reached the descriptor.
  avio_flush(e.io);
  if (e.io->error < 0 || ::fsync(e.fd) != 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot write the voice recording %s", e.path.c_str());
    ok = false;
  }
  if (!ok) LogMessage(LOG_WARNING, "The voice recording %s may be incomplete", e.path.c_str());
  Close(false);
  m_areMenusDirty = {true, true};
  return ok;
}

void AudioRecorder::Close(bool removeFile) {
  // The path lives in the Encoder, so the file is unlinked before the reset; its descriptor is
  // still open then, which POSIX allows.
  if (m_encoder && removeFile && m_encoder->fd >= 0) ::unlink(m_encoder->path.c_str());
  m_encoder.reset();
  m_recording = 0;
}
