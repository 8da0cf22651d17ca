// The device selector and the audio scene's capture on OpenAL Soft's null
// output. The null back end has no microphone, so capture runs through
// OpenAL's ALSA back end on ALSA's null device (silence, no sound card).
// OpenAL picks its back ends once per process: ctest runs each test alone.
#include <gtest/gtest.h>

#include <AL/al.h>
#include <AL/alc.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audiodeviceselector.h"
#include "audio/audioscene.h"
#include "configsettings/configmanager.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"
#include "support/wavcapture.h"

namespace {

class AudioDevices : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    vxtest::SettingsHomeTest::SetUp();
    setenv("ALSOFT_DRIVERS", "null,alsa", 1);
    // XDG_CONFIG_HOME lies in the test's home: ALSA's default device there
    // is its null device.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr);
    std::filesystem::create_directories(std::string(config) + "/alsa");
    std::ofstream(std::string(config) + "/alsa/asoundrc") << "pcm.!default { type null }\n";
    ConfigManager::SetVariable("defaultAudioInput", std::string());
    ConfigManager::SetVariable("defaultAudioOutput", std::string());
  }

  static int Waiting(void* device) {
    ALCint waiting = 0;
    alcGetIntegerv(static_cast<ALCdevice*>(device), ALC_CAPTURE_SAMPLES, 1, &waiting);
    return waiting;
  }

  // Whether samples arrive on the capture device within half a second.
  static bool Capturing(void* device) {
    for (int i = 0; i < 50; ++i) {
      if (Waiting(device) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The names openal-info lists under a heading.
  static std::vector<std::string> OpenALInfoList(const std::string& heading) {
    const vxtest::ProcessResult info = vxtest::RunProcess({"/usr/bin/openal-info"});
    EXPECT_EQ(info.exitCode, 0) << info.output;
    std::vector<std::string> names;
    std::istringstream in(info.output);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
      if (line == heading) inside = true;
      else if (inside && line.rfind("    ", 0) == 0) names.push_back(line.substr(4));
      else inside = false;
    }
    return names;
  }
};

// The default output is open and current, the default microphone open but
// not started; a configured device OpenAL does not list leaves the default
// (with a log line), a listed one is opened (the output's context replaced,
// the microphone started). The lists are what openal-info lists.
TEST_F(AudioDevices, ConstructionOpensTheDefaultsThenTheListedConfiguredDevices) {
  const std::vector<std::string> outputs = OpenALInfoList("Available playback devices:");
  const std::vector<std::string> inputs = OpenALInfoList("Available capture devices:");
  ASSERT_FALSE(outputs.empty());
  ASSERT_FALSE(inputs.empty());
  const struct {
    const char* what;
    std::string input, output;
    bool started, dirty;
    int logged;
  } cases[] = {
      {"nothing configured", "", "", false, false, 0},
      {"unlisted devices", "Microphone nobody has", "Speakers nobody has", false, false, 2},
      {"a name past ASCII", "ALSA D\xc3\xa9" "fault", outputs.front() + "\xff", false, false, 2},
      {"listed devices", inputs.front(), outputs.front(), true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigManager::SetVariable("defaultAudioInput", c.input);
    ConfigManager::SetVariable("defaultAudioOutput", c.output);
    vxtest::LogCapture log;
    AudioDeviceSelector devices;
    EXPECT_EQ(devices.GetAvailableOutputDeviceNames(), outputs);
    EXPECT_EQ(devices.GetAvailableInputDeviceNames(), inputs);
    EXPECT_EQ(devices.GetCurrentOutputDeviceName(), devices.GetDefaultOutputDeviceName());
    EXPECT_EQ(devices.GetCurrentOutputDeviceName(), outputs.front());
    ASSERT_NE(devices.GetCurrentOutputContext(), nullptr);
    EXPECT_EQ(alcGetCurrentContext(), devices.GetCurrentOutputContext());
    EXPECT_EQ(devices.GetIsContextDirty(), c.dirty);
    ASSERT_NE(devices.GetCurrentInputDevice(), nullptr);
    EXPECT_EQ(devices.GetCurrentInputDeviceName(), devices.GetDefaultInputDeviceName());
    EXPECT_EQ(Capturing(devices.GetCurrentInputDevice()), c.started);
    EXPECT_EQ(log.Count("is not listed") + log.Count("are not listed"), c.logged) << log.Text();
  }
}

// A name that is empty, unlisted or only almost listed changes no output
// (the dirty flag included) and leaves no microphone; every successful
// output switch sets the flag, which only its owner clears.
TEST_F(AudioDevices, SwitchesRefuseUnlistedNamesAndMarkTheContext) {
  AudioDeviceSelector devices;
  const std::vector<std::string> outputs = devices.GetAvailableOutputDeviceNames();
  const std::vector<std::string> inputs = devices.GetAvailableInputDeviceNames();
  ASSERT_FALSE(outputs.empty());
  ASSERT_FALSE(inputs.empty());
  void* context = devices.GetCurrentOutputContext();
  for (const std::string& name : {std::string(), std::string("Speakers nobody has"), outputs.front() + " ",
                                  outputs.front().substr(1), std::string("No \xe2\x80\x94 Output")}) {
    SCOPED_TRACE(name);
    vxtest::LogCapture log;
    EXPECT_FALSE(devices.SetOutputDevice(name));
    EXPECT_EQ(devices.GetCurrentOutputContext(), context);
    EXPECT_EQ(alcGetCurrentContext(), context);
    EXPECT_FALSE(devices.GetIsContextDirty());
    EXPECT_EQ(log.Count("not listed"), 1);
    ASSERT_TRUE(devices.SetInputDevice(inputs.front()));
    EXPECT_FALSE(devices.SetInputDevice(name));
    EXPECT_EQ(devices.GetCurrentInputDevice(), nullptr);
    EXPECT_EQ(devices.GetCurrentInputDeviceName(), "");
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(devices.SetOutputDevice(outputs.front()));
    EXPECT_TRUE(devices.GetIsContextDirty()) << round;
    EXPECT_NE(devices.GetCurrentOutputContext(), nullptr);
    EXPECT_EQ(alcGetCurrentContext(), devices.GetCurrentOutputContext());
    EXPECT_EQ(devices.GetCurrentOutputDeviceName(), outputs.front());
    devices.SetIsContextDirty(false);
  }
  ASSERT_TRUE(devices.SetInputDevice(inputs.front()));
  EXPECT_EQ(devices.GetCurrentInputDeviceName(), inputs.front());
  EXPECT_TRUE(Capturing(devices.GetCurrentInputDevice())) << "a chosen microphone is started";
}

// The scene reads its capture source a frame at a time: fed a 440 Hz WAV
// written with numpy, in pieces of any size, each full buffer holds the
// file's next 1354 samples and its loudness is their mean absolute value.
TEST_F(AudioDevices, CaptureSourceGivesTheFileInBuffers) {
  const std::string wav = Home() + "/tone.wav", raw = Home() + "/tone.s16";
  constexpr int kBlocks = 4;
  const vxtest::ProcessResult made = vxtest::RunPython(R"(
import sys, wave
import numpy as np
n = 4 * 1354 + 300
t = np.arange(n) / 12000.0
s = np.round(12000 * np.sin(2 * np.pi * 440 * t)).astype('<i2')
with wave.open(sys.argv[1], 'wb') as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(12000); w.writeframes(s.tobytes())
open(sys.argv[2], 'wb').write(s.tobytes())
for b in range(4):
    print('mean%d=%d' % (b, int(np.abs(s[b * 1354:(b + 1) * 1354].astype(np.int64)).sum() // 1354)))
)",
                                                       {wav, raw});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::map<std::string, std::string> means = vxtest::KeyValueLines(made.output);
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);

  // At most `piece` samples a read, as a device that delivers in bursts.
  class Pieces : public Platform::AudioCapture {
   public:
    Pieces(std::unique_ptr<Platform::AudioCapture> inner, size_t piece) : m_inner(std::move(inner)), m_piece(piece) {}
    long Read(int16_t* samples, size_t max) override { return m_inner->Read(samples, std::min(max, m_piece)); }

   private:
    std::unique_ptr<Platform::AudioCapture> m_inner;
    size_t m_piece;
  };
  for (const size_t piece : {size_t{1354}, size_t{1000}, size_t{7}}) {
    SCOPED_TRACE(piece);
    AudioScene scene(nullptr);
    auto file = std::make_unique<vxtest::WavCapture>(wav, false, 12000);
    file->Start();
    scene.SetCaptureSource(std::make_unique<Pieces>(std::move(file), piece));
    int block = 0;
    for (int frame = 0; frame < 2000 && block < kBlocks; ++frame) {
      const std::vector<int16_t> before(scene.GetCaptureBuffer(), scene.GetCaptureBuffer() + 1354);
      scene.Update(0.01f);
      if (std::equal(before.begin(), before.end(), scene.GetCaptureBuffer())) continue;
      const int16_t* expected = samples.data() + size_t(block) * 1354;
      ASSERT_TRUE(std::equal(expected, expected + 1354, scene.GetCaptureBuffer())) << "block " << block;
      EXPECT_EQ(std::to_string(scene.GetCaptureAmplitude()), means.at("mean" + std::to_string(block)));
      ++block;
    }
    EXPECT_EQ(block, kBlocks);
  }
}

// A capture source that fails is dropped with a log line (loudness 0) and
// the microphone is read again; a microphone that OpenAL no longer lists
// gives way to the default one, and without one listed there is none.
TEST_F(AudioDevices, FailingCaptureGivesWayWithALogLine) {
  AudioScene scene(nullptr);
  AudioDeviceSelector& devices = *scene.GetDeviceSelector();
  ASSERT_NE(devices.GetCurrentInputDevice(), nullptr);
  auto failing = std::make_unique<vxtest::WavCapture>("", false, 12000);
  failing->Start();
  failing->FailReads();
  std::vector<int16_t> loud(1354, 3000);
  scene.TakeCapturedBuffer(loud.data());
  ASSERT_EQ(scene.GetCaptureAmplitude(), 3000);
  scene.SetCaptureSource(std::move(failing));
  {
    vxtest::LogCapture log;
    scene.Update(0.01f);
    EXPECT_EQ(log.Count("capture source failed"), 1);
    EXPECT_EQ(scene.GetCaptureAmplitude(), 0);
    scene.Update(0.01f);
    EXPECT_EQ(log.Count("capture source failed"), 1) << "dropped once";
  }
  ASSERT_NE(devices.GetCurrentInputDevice(), nullptr);
  const std::string name = devices.GetCurrentInputDeviceName();
  std::vector<std::string> listed = {"Another microphone"};
  devices.SetDeviceListSource([&](bool capture) { return capture ? listed : std::vector<std::string>{}; });
  vxtest::LogCapture log;
  scene.Update(0.01f);
  EXPECT_EQ(log.Count("no longer listed"), 1);
  EXPECT_EQ(devices.GetCurrentInputDevice(), nullptr) << "the default is not listed either";
  EXPECT_EQ(scene.GetCaptureAmplitude(), 0);
  devices.SetDeviceListSource(nullptr);
  ASSERT_TRUE(devices.SetInputDevice(name));
  scene.Update(0.01f);
  EXPECT_EQ(devices.GetCurrentInputDeviceName(), name);
}

// An output switch leaves the scene's sources behind with the old context:
// the next frame clears the flag and the tone plays in the new context.
TEST_F(AudioDevices, OutputSwitchRemakesTheSceneSources) {
  AudioScene scene(nullptr);
  AudioDeviceSelector& devices = *scene.GetDeviceSelector();
  ASSERT_TRUE(scene.QueueTone(false));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(devices.SetOutputDevice(devices.GetDefaultOutputDeviceName()));
    ASSERT_TRUE(devices.GetIsContextDirty());
    scene.Update(0.01f);
    EXPECT_FALSE(devices.GetIsContextDirty());
    EXPECT_TRUE(scene.QueueTone(round % 2 == 0));
    EXPECT_EQ(alGetError(), AL_NO_ERROR);
  }
}

}  // namespace
