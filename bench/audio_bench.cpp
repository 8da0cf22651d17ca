// Voice on the frame thread:
// - AudioRecorder::EncodeSamples of one 1354-sample voice buffer into a
//   running MP3 recording (goal: 0.5 ms or less, and within 1.5x of the
//   yardstick);
// - the yardstick: libavcodec's MP3 encoder driven directly with the same
//   PCM in whole frames, no file;
// - AudioScene::Update with 32 slots that each bring a new voice block
//   (goal: under 0.2 ms), on OpenAL Soft's null output.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "audio/audiorecorder.h"
#include "audio/audioscene.h"
#include "benchsupport.h"
#include "core/core.h"
#include "multiplayer/multiplayerclient.h"
#include "statesync/worldstate.h"

namespace {

// Synthesises one block of 16-bit mono voice and feeds it to three timed loops: the recorder, a
// bare encoder and the scene update. The two encoders get the same bit rate and sample rate, so
// their times can be compared. Each benchmark sets up its state before its loop and tears it down
// after, which keeps both out of the figures. Setup that fails marks the benchmark as skipped and
// returns early.
std::vector<int16_t> Voice() {
  std::vector<int16_t> block(1354);
  // The two amplitudes add up to at most 12000, so the cast to int16_t cannot overflow.
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = int16_t(9000 * std::sin(0.52 * double(i)) + 3000 * std::sin(0.031 * double(i)));
  return block;
}

void BM_EncodeSamples(benchmark::State& state) {
  const std::string home = vxbench::MakeHome();
  const std::vector<int16_t> block = Voice();
  AudioRecorder recorder;
  if (!recorder.Start()) {
    state.SkipWithError("cannot start a recording");
    return;
  }
  // The length is in bytes, not samples: 1354 * 2 = 2708.
  for (auto _ : state) recorder.EncodeSamples(block.data(), int(block.size() * 2));
  recorder.Stop();
}
BENCHMARK(BM_EncodeSamples)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same PCM through the encoder alone: frames cut from a carried
// remainder, packets taken and dropped.
void BM_LibavcodecMp3Yardstick(benchmark::State& state) {
  const std::vector<int16_t> block = Voice();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
  // A missing codec also leaves the context null, so the one check below covers both failures.
  AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!context) {
    state.SkipWithError("no MP3 encoder");
    return;
  }
  context->sample_fmt = AV_SAMPLE_FMT_S16;
  context->bit_rate = AudioRecorder::kBitRate;
  context->sample_rate = AudioRecorder::kSampleRate;
  av_channel_layout_default(&context->ch_layout, 1);
  // One tick is one sample, which is why pts below advances by frame_size.
  context->time_base = AVRational{1, AudioRecorder::kSampleRate};
  if (avcodec_open2(context, codec, nullptr) < 0) {
    state.SkipWithError("cannot open the encoder");
    avcodec_free_context(&context);
    return;
  }
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_SAMPLE_FMT_S16;
  // frame_size is set by avcodec_open2, so the frame can only be described after it. Format,
  // sample count and layout must all be in place before av_frame_get_buffer, which sizes the
  // buffer from them.
  frame->nb_samples = context->frame_size;
  frame->sample_rate = context->sample_rate;
  av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  std::vector<int16_t> pending;
  int64_t pts = 0;
  for (auto _ : state) {
    pending.insert(pending.end(), block.begin(), block.end());
    size_t used = 0;
    // With a frame_size of 1152, the first block gives one frame and leaves 202 samples; the sixth
    // finds 1010 waiting, makes 2364, gives two frames and leaves 60.
    while (pending.size() - used >= size_t(context->frame_size)) {
      // The encoder may still hold a reference to the last frame's buffer, so it must not be
      // overwritten blindly.
      av_frame_make_writable(frame);
      std::memcpy(frame->data[0], pending.data() + used, size_t(context->frame_size) * 2);
      used += size_t(context->frame_size);
      frame->pts = pts;
      pts += context->frame_size;
      avcodec_send_frame(context, frame);
      while (avcodec_receive_packet(context, packet) == 0) av_packet_unref(packet);
    }
    pending.erase(pending.begin(), pending.begin() + long(used));
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
}
BENCHMARK(BM_LibavcodecMp3Yardstick)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AudioSceneUpdate32Slots(benchmark::State& state) {
  // OpenAL Soft reads this variable when it initialises, so it is set before the Core exists.
  setenv("ALSOFT_DRIVERS", "null", 1);
  std::string why;
  if (vxbench::StartGLSession(why).empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto core = std::make_unique<Core>(glm::ivec2(72, 72));
  MultiplayerClient& client = *core->GetMultiplayerClient();
  client.SetUserId(-1);
  // One bit for each of the 32 slots, all set; the user id of -1 equals none of them.
  client.SetClientSlots(0xFFFFFFFFu);
  client.SetState(MultiplayerClient::Connected);
  StateSync::WorldState& world = *core->GetWorldState();
  const std::vector<int16_t> block = Voice();
  for (size_t slot = 0; slot < 32; ++slot) {
    // 2708 bytes are the 1354 samples, put at the start of the slot's record.
    std::memcpy(world.GetAudioBlock() + slot * StateSync::WorldState::kVoiceRecordSize, block.data(), 2708);
    glm::mat4 head(1.0f);
    head[3] = glm::vec4(float(slot), 1.0f, -2.0f, 1.0f);
    world.Write(StateSync::WorldState::HEAD_TRANSFORM + 64 * slot, head);
  }
  AudioScene& scene = *core->GetAudioScene();
  // A first update outside the loop keeps one-off work out of the timing.
  scene.Update(0.0f);
  double stamp = 1.0;
  for (auto _ : state) {
    state.PauseTiming();
    // The samples stay the same; only the changed time stamp makes each slot's block a new one.
    stamp += 0.1;
    for (size_t slot = 0; slot < 32; ++slot)
      std::memcpy(world.GetAudioBlock() + slot * StateSync::WorldState::kVoiceRecordSize +
                      StateSync::WorldState::kVoiceTimeOffset,
                  &stamp, 8);
    state.ResumeTiming();
    scene.Update(0.011f);
  }
  client.SetState(MultiplayerClient::Disconnected);
  // client, world and scene refer into the core, so nothing may use them after this.
  core.reset();
}
BENCHMARK(BM_AudioSceneUpdate32Slots)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
