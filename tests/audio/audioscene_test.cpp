// The audio scene in a session core, heard through an OpenAL Soft loopback
// device put in place of the speakers: its stereo mix is rendered into a
// buffer, written as a WAV and measured with numpy. The world state and the
// client are scripted; OpenAL picks its back ends once per process, so ctest
// runs each test alone.
#include <gtest/gtest.h>

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>

#include "audio/audiodeviceselector.h"
#include "audio/audioscene.h"
#include "avatarmanager/avatarmanager.h"
#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "support/python.h"
#include "support/resources.h"

namespace {

using StateSync::WorldState;
constexpr int kRate = 48000;
constexpr size_t kSamples = WorldState::kVoiceSamples;

// Keeps every voice block a film would get.
class VoiceReceiver : public CaptureReciever {
 public:
  void Update(float) override {}
  void PushFrame(Raster) override {}
  void PushAudioBuffer(const void* data, size_t bytes) override {
    const auto* samples = static_cast<const int16_t*>(data);
    blocks.emplace_back(samples, samples + bytes / 2);
  }
  bool IsFrameNeeded() override { return false; }
  bool IsDone() override { return false; }
  bool IsOffscreen() override { return false; }
  glm::ivec2 GetSize() override { return glm::ivec2(0); }
  bool IsAlphaNeeded() override { return false; }
  float GetNextFrameTime() override { return -1.0f; }
  std::vector<std::vector<int16_t>> blocks;
};

class AudioSceneVoices : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    setenv("ALSOFT_DRIVERS", "null", 1);
    vxtest::ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    m_core = std::make_unique<::Core>(glm::ivec2(96, 96));
    ASSERT_NE(Scene(), nullptr);
    UseLoopback();
    m_receiver = std::make_shared<VoiceReceiver>();
    m_core->GetCaptureManager()->SetReciever(m_receiver);
    // The listener at the origin, looking down -z with +y up: +x is its right.
    Scene()->SetListenerPosition(glm::vec3(0.0f));
    Scene()->SetListenerOrientation(glm::vec3(0, 0, -1), glm::vec3(0, 1, 0));
  }
  void TearDown() override {
    if (m_core) m_core->GetCaptureManager()->SetReciever(nullptr);
    vxtest::EndCoreSession(m_core);
    vxtest::ShippedSessionTest::TearDown();
  }

  AudioScene* Scene() { return m_core->GetAudioScene(); }
  WorldState& World() { return *m_core->GetWorldState(); }
  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }

  // A loopback device as the output (an output switch): stereo 16-bit.
  void UseLoopback() {
    auto open = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    m_render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
    ASSERT_NE(open, nullptr);
    ASSERT_NE(m_render, nullptr);
    m_loopback = open(nullptr);
    ASSERT_NE(m_loopback, nullptr);
    const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_SHORT_SOFT,
                                 ALC_FREQUENCY, kRate, ALC_HRTF_SOFT, ALC_FALSE, 0};
    ALCcontext* context = alcCreateContext(m_loopback, attributes);
    ASSERT_NE(context, nullptr);
    ASSERT_TRUE(Scene()->GetDeviceSelector()->AdoptOutputDevice(m_loopback, context));
  }

  // The next frames of the stereo mix, interleaved.
  std::vector<int16_t> Render(int frames) {
    std::vector<int16_t> mix(size_t(frames) * 2);
    m_render(m_loopback, mix.data(), frames);
    return mix;
  }

  // Measures a stereo mix with numpy: rms of each channel, the peak of the
  // louder channel's spectrum.
  std::map<std::string, std::string> Measure(const std::vector<int16_t>& mix) {
    const std::string path = Home() + "/mix.wav";
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = uint32_t(mix.size() * 2);
    out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(2), u32(kRate),
        u32(kRate * 4), u16(4), u16(16), out.write("data", 4), u32(bytes);
    out.write(reinterpret_cast<const char*>(mix.data()), bytes);
    out.close();
    const vxtest::ProcessResult r = vxtest::RunPython(R"(
import sys, wave
import numpy as np
with wave.open(sys.argv[1]) as w:
    rate = w.getframerate()
    s = np.frombuffer(w.readframes(w.getnframes()), '<i2').reshape(-1, 2).astype(float)
rms = np.sqrt((s ** 2).mean(axis=0))
loud = s[:, int(np.argmax(rms))]
spectrum = np.abs(np.fft.rfft(loud))
print('left=%.1f' % rms[0]); print('right=%.1f' % rms[1])
print('peak=%d' % round(np.fft.rfftfreq(len(loud), 1.0 / rate)[int(np.argmax(spectrum))]))
)",
                                                     {path});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return vxtest::KeyValueLines(r.output);
  }

  static std::vector<int16_t> Sine(double hz, double amplitude) {
    std::vector<int16_t> s(kSamples);
    for (size_t i = 0; i < kSamples; ++i) s[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 12000.0)));
    return s;
  }

  // A voice record as the session delivers it: scrambled unless slot 0.
  void PutVoice(int slot, std::vector<int16_t> samples, double stamp) {
    if (slot != 0) {
      const std::string key = ConfigManager::GetVariable<std::string>("voiceAudioKey");
      QX::ScrambleWithKey(samples.data(), samples.size() * 2, key.c_str());
    }
    uint8_t* record = World().GetAudioBlock() + size_t(slot) * WorldState::kVoiceRecordSize;
    std::memcpy(record, samples.data(), samples.size() * 2);
    std::memcpy(record + WorldState::kVoiceTimeOffset, &stamp, sizeof(stamp));
  }

  void PutHead(int slot, const glm::vec3& position) {
    glm::mat4 head(1.0f);
    head[3] = glm::vec4(position, 1.0f);
    World().Write(WorldState::HEAD_TRANSFORM + 64 * size_t(slot), head);
  }

  void Session(uint32_t slots, int own = 0) {
    Client().SetUserId(own);
    Client().SetClientSlots(slots);
    Client().SetState(MultiplayerClient::Connected);
  }

  int Queued(int slot) {
    ALint queued = -1;
    alGetSourcei(Scene()->GetSourceName(slot), AL_BUFFERS_QUEUED, &queued);
    return queued;
  }

  glm::vec3 Position(int slot) {
    glm::vec3 p(0.0f);
    alGetSource3f(Scene()->GetSourceName(slot), AL_POSITION, &p.x, &p.y, &p.z);
    return p;
  }

  std::unique_ptr<::Core> m_core;
  std::shared_ptr<VoiceReceiver> m_receiver;
  ALCdevice* m_loopback = nullptr;
  LPALCRENDERSAMPLESSOFT m_render = nullptr;
};

// A peer's block plays once, unscrambled, from the peer's side: slot 2 to
// the listener's right sounds at 1 kHz, louder on the right; the same time
// stamp is never played again, a new one is.
TEST_F(AudioSceneVoices, ASlotsNewBlockPlaysOnceUnscrambledFromItsSide) {
  const std::vector<int16_t> voice = Sine(1000.0, 12000.0);
  Session(0b101);
  PutHead(2, glm::vec3(2.0f, 0.0f, 0.0f));
  PutVoice(2, voice, 1.5);
  Scene()->Update(0.01f);
  ASSERT_EQ(m_receiver->blocks.size(), 1u);
  EXPECT_EQ(m_receiver->blocks[0], voice) << "slot 2 unscrambled to the samples sent";
  EXPECT_EQ(Queued(2), 1);
  const std::map<std::string, std::string> heard = Measure(Render(int(kSamples * kRate / 12000)));
  EXPECT_GT(std::stod(heard.at("right")), 1.5 * std::stod(heard.at("left")));
  EXPECT_GT(std::stod(heard.at("right")), 500.0);
  EXPECT_NEAR(std::stoi(heard.at("peak")), 1000, 20);

  for (int frame = 0; frame < 3; ++frame) Scene()->Update(0.01f);
  EXPECT_EQ(m_receiver->blocks.size(), 1u) << "the same time stamp again";
  EXPECT_EQ(Queued(2), 0) << "played and taken back";
  int64_t sum = 0;
  for (const int16_t v : voice) sum += std::abs(int(v));
  EXPECT_EQ(Scene()->GetUserAmplitude(2), int(sum / int64_t(kSamples))) << "no shared mean: the block's own";
  PutVoice(2, voice, 1.6);
  World().Write(WorldState::USER_AUDIO_BUFFER_MEANS + 8, int32_t(777));
  Scene()->Update(0.01f);
  EXPECT_EQ(m_receiver->blocks.size(), 2u);
  EXPECT_EQ(Queued(2), 1);
  EXPECT_EQ(Scene()->GetUserAmplitude(2), 777) << "the shared mean first";
  EXPECT_EQ(Queued(0), 0) << "the own slot is not played back";
}

// The blocks of several speakers in one frame reach a film as one block,
// summed and clipped, not one after another.
TEST_F(AudioSceneVoices, VoicesOfOneFrameReachAFilmMixed) {
  const std::vector<int16_t> a = Sine(500.0, 20000.0), b(kSamples, 20000);
  Session(0b10110, 4);
  PutVoice(1, a, 3.0);
  PutVoice(2, b, 3.0);
  PutVoice(4, b, 3.0);  // the own slot: not played, not filmed
  Scene()->Update(0.01f);
  ASSERT_EQ(m_receiver->blocks.size(), 1u);
  for (size_t i = 0; i < kSamples; ++i)
    ASSERT_EQ(m_receiver->blocks[0][i], std::clamp(int(a[i]) + int(b[i]), -32768, 32767)) << i;
}

// During a narration's playback without a session only slot 0 speaks, as
// stored; while it is redubbed nothing plays.
TEST_F(AudioSceneVoices, NarrationPlaysSlotZeroAloneAndRedubbingSilencesIt) {
  const std::vector<int16_t> narrator = Sine(300.0, 8000.0);
  NarrationPlayer& player = *m_core->GetNarrationPlayer();
  Client().SetState(MultiplayerClient::Disconnected);
  Client().SetUserId(-1);
  Client().SetClientSlots(0);
  player.SetState(NarrationPlayer::Playing);
  PutVoice(0, narrator, 2.0);
  PutVoice(3, Sine(700.0, 8000.0), 2.0);
  Scene()->Update(0.01f);
  ASSERT_EQ(m_receiver->blocks.size(), 1u);
  EXPECT_EQ(m_receiver->blocks[0], narrator) << "played as stored";
  EXPECT_EQ(Queued(0), 1);
  EXPECT_EQ(Queued(3), 0);

  player.SetIsRedubbingAudio(true);
  PutVoice(0, narrator, 2.5);
  Render(8000);
  const int queued = Queued(0);
  Scene()->Update(0.01f);
  EXPECT_EQ(m_receiver->blocks.size(), 1u);
  EXPECT_EQ(Queued(0), queued) << "the old voice is not heard over the new one";
  player.SetIsRedubbingAudio(false);
  player.SetState(NarrationPlayer::Idle);
}

// A voice comes from the head, in mirror mode from the seat, and from the
// listener itself when the head is that close.
TEST_F(AudioSceneVoices, VoicesComeFromTheHeadOrTheSeat) {
  Session(0b11);
  const glm::vec3 head(1.0f, 2.0f, -3.0f);
  PutHead(1, head);
  Scene()->Update(0.01f);
  EXPECT_EQ(Position(1), head);
  World().Write(WorldState::IS_MIRROR_MODE_ENABLED, uint8_t(1));
  Scene()->Update(0.01f);
  glm::mat4 seat(1.0f);
  seat[3] = glm::vec4(head, 1.0f);
  GetSeatTransform(seat, 1, 0, m_core->GetRoom());
  EXPECT_EQ(Position(1), glm::vec3(seat[3]));
  EXPECT_NE(Position(1), head);
  World().Write(WorldState::IS_MIRROR_MODE_ENABLED, uint8_t(0));
  PutHead(1, m_core->GetVRWorldTransform()->GetWorldTrackedPoint() + glm::vec3(0.05f, 0.0f, 0.0f));
  Scene()->Update(0.01f);
  EXPECT_EQ(Position(1), m_core->GetVRWorldTransform()->GetWorldTrackedPoint());
}

// Users present when the session starts get no tone; one who leaves gets
// the falling tone where its head was; one who joins the rising one.
TEST_F(AudioSceneVoices, TonesMarkLeavingAndJoiningUsers) {
  const int tone = AudioScene::kUserSlots;
  Session(0b0111);
  PutHead(2, glm::vec3(-4.0f, 0.0f, 1.0f));
  PutHead(3, glm::vec3(0.0f, 5.0f, 0.0f));
  Scene()->Update(0.01f);
  Scene()->Update(0.01f);
  EXPECT_EQ(Queued(tone), 0);
  Client().SetClientSlots(0b0011);
  Scene()->Update(0.01f);
  EXPECT_EQ(Queued(tone), 1);
  EXPECT_EQ(Position(tone), glm::vec3(-4.0f, 0.0f, 1.0f));
  Client().SetClientSlots(0b1011);
  Scene()->Update(0.01f);
  EXPECT_EQ(Queued(tone), 2);
  EXPECT_EQ(Position(tone), glm::vec3(0.0f, 5.0f, 0.0f));
  // Without a session the slots are forgotten: the next session starts quiet.
  Client().SetState(MultiplayerClient::Disconnected);
  Scene()->Update(0.01f);
  Render(12000 * 4);
  Session(0b1111);
  Scene()->Update(0.01f);
  EXPECT_EQ(Queued(tone), 0);
}

// After an output switch the next frame makes 32 voice sources and the tone
// source in the new context before it plays a block on them.
TEST_F(AudioSceneVoices, OutputSwitchMakesThirtyThreeSourcesBeforeAnythingPlays) {
  Session(0b11);
  Scene()->Update(0.01f);
  UseLoopback();
  PutVoice(1, Sine(1000.0, 9000.0), 7.0);
  Scene()->Update(0.01f);
  EXPECT_FALSE(Scene()->GetDeviceSelector()->GetIsContextDirty());
  std::vector<unsigned> names;
  for (int slot = 0; slot <= AudioScene::kUserSlots; ++slot) {
    EXPECT_TRUE(alIsSource(Scene()->GetSourceName(slot))) << slot;
    names.push_back(Scene()->GetSourceName(slot));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(Queued(1), 1);
  EXPECT_GT(std::stod(Measure(Render(4000)).at("left")), 100.0);
  EXPECT_EQ(alGetError(), AL_NO_ERROR);
}

// Odd voice records: a NaN time stamp is one block, played once; a
// negative shared mean counts as none; gains are the sources' and stay
// within what OpenAL takes.
TEST_F(AudioSceneVoices, OddRecordsAndGains) {
  Session(0b11);
  PutVoice(1, std::vector<int16_t>(kSamples, -100), std::numeric_limits<double>::quiet_NaN());
  World().Write(WorldState::USER_AUDIO_BUFFER_MEANS + 4, int32_t(-5));
  for (int frame = 0; frame < 3; ++frame) Scene()->Update(0.01f);
  EXPECT_EQ(m_receiver->blocks.size(), 1u);
  EXPECT_EQ(Scene()->GetUserAmplitude(1), 100);
  Scene()->SetUserGain(1, 2.5f);
  EXPECT_FLOAT_EQ(Scene()->GetUserGain(1), 2.5f);
  Scene()->SetUserGain(1, std::numeric_limits<float>::quiet_NaN());
  EXPECT_FLOAT_EQ(Scene()->GetUserGain(1), 2.5f);
  for (int slot : {-1, 32, 1 << 20}) {
    Scene()->SetUserGain(slot, 3.0f);
    EXPECT_EQ(Scene()->GetUserGain(slot), 0.0f);
    EXPECT_EQ(Scene()->GetUserAmplitude(slot), 0);
  }
  EXPECT_EQ(alGetError(), AL_NO_ERROR);
}

}  // namespace
