// Voice notes: the microphone's buffers through the audio scene into MP3
// files, read back with ffprobe and mpg123 and measured with numpy; and the
// recorder's refusals and failures, injected at each FFmpeg step.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "audio/audiorecorder.h"
#include "audio/audioscene.h"
#include "core/core.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/temphome.h"
#include "support/wavcapture.h"

namespace {

namespace fs = std::filesystem;

// What ffprobe, mpg123 and numpy make of an MP3 file.
std::map<std::string, std::string> Probe(const std::string& mp3, const std::string& wav) {
  const vxtest::ProcessResult r = vxtest::RunPython(R"(
import json, subprocess, sys, wave
import numpy as np
info = json.loads(subprocess.run(['ffprobe', '-v', 'error', '-print_format', 'json', '-show_format',
                                  '-show_streams', sys.argv[1]], check=True, capture_output=True).stdout)
s = info['streams'][0]
print('format=%s' % info['format']['format_name'])
print('codec=%s' % s['codec_name']); print('rate=%s' % s['sample_rate']); print('channels=%s' % s['channels'])
print('duration=%s' % info['format']['duration']); print('bitrate=%s' % s.get('bit_rate', ''))
subprocess.run(['mpg123', '-q', '-w', sys.argv[2], sys.argv[1]], check=True)
with wave.open(sys.argv[2]) as w:
    rate = w.getframerate()
    x = np.frombuffer(w.readframes(w.getnframes()), '<i2').astype(float)
    if w.getnchannels() == 2: x = x.reshape(-1, 2)[:, 0]
spectrum = np.abs(np.fft.rfft(x))
print('peak=%d' % round(np.fft.rfftfreq(len(x), 1.0 / rate)[int(np.argmax(spectrum))]))
print('decoded=%.3f' % (len(x) / rate))
)",
                                                   {mp3, wav});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return vxtest::KeyValueLines(r.output);
}

class VoiceNotes : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    setenv("ALSOFT_DRIVERS", "null", 1);
    vxtest::ShippedSessionTest::SetUp();
  }
};

// 10 s of a 1 kHz sine through the scene's capture seam give one MP3 in a
// dated folder of the music folder: 12000 Hz mono, 10 s long, 1 kHz. A
// capture that fails half-way adds nothing and the file still closes well.
TEST_F(VoiceNotes, TenSecondsOfSineBecomeOneMp3InADatedFolder) {
  if (IsSkipped()) return;
  const std::string wav = Home() + "/sine.wav";
  const vxtest::ProcessResult made = vxtest::RunPython(R"(
import sys, wave
import numpy as np
t = np.arange(120000) / 12000.0
s = np.round(16000 * np.sin(2 * np.pi * 1000 * t)).astype('<i2')
with wave.open(sys.argv[1], 'wb') as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(12000); w.writeframes(s.tobytes())
)",
                                                       {wav});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  auto core = std::make_unique<::Core>(glm::ivec2(96, 96));
  AudioScene& scene = *core->GetAudioScene();
  AudioRecorder& recorder = *core->GetAudioRecorder();
  EXPECT_TRUE(recorder.GetRecordingFiles().empty());
  auto file = std::make_unique<vxtest::WavCapture>(wav, false, 12000);
  vxtest::WavCapture& capture = *file;
  capture.Start();
  scene.SetCaptureSource(std::move(file));
  ASSERT_TRUE(recorder.Start());
  EXPECT_EQ(recorder.GetIsRecording(), 1);
  // The file's whole buffers: 88 of 1354 samples (the rest of the 10 s
  // waits for a buffer to fill when the capture is lost).
  constexpr uint64_t kTaken = 1354u * 88;
  for (int block = 0; block < 88; ++block) scene.Update(0.01f);
  // Whole encoder frames only, so far; the rest goes at Stop.
  EXPECT_GT(recorder.GetSamplesEncoded() + 1152, kTaken);
  EXPECT_LT(recorder.GetSamplesEncoded(), kTaken);
  capture.FailReads();
  {
    vxtest::LogCapture log;
    for (int frame = 0; frame < 5; ++frame) scene.Update(0.01f);
    EXPECT_EQ(log.Count("capture source failed"), 1);
  }
  EXPECT_TRUE(recorder.Stop());
  EXPECT_EQ(recorder.GetSamplesEncoded(), kTaken);
  EXPECT_EQ(recorder.GetIsRecording(), 0);
  EXPECT_EQ(recorder.GetAreMenusDirty(), std::make_pair(true, true));

  const fs::path music = fs::path(Home()) / "Music" / "Voxenta";
  const fs::path folder = recorder.GetOutputFolder();
  EXPECT_EQ(folder.parent_path(), music);
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")));
  const std::vector<std::string> files = recorder.GetRecordingFiles();
  ASSERT_EQ(files.size(), 1u);
  const fs::path mp3 = recorder.GetCurrentFile();
  EXPECT_EQ(mp3.parent_path(), folder);
  EXPECT_EQ(mp3.extension(), ".mp3");
  EXPECT_EQ(fs::status(mp3).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::map<std::string, std::string> probe = Probe(mp3.string(), Home() + "/decoded.wav");
  EXPECT_EQ(probe.at("format"), "mp3");
  EXPECT_EQ(probe.at("codec"), "mp3");
  EXPECT_EQ(probe.at("rate"), "12000");
  EXPECT_EQ(probe.at("channels"), "1");
  EXPECT_NEAR(std::stod(probe.at("duration")), 10.0, 0.15);
  EXPECT_NEAR(std::stod(probe.at("decoded")), double(kTaken) / 12000.0, 0.01) << "nothing lost, nothing added";
  EXPECT_NEAR(std::stoi(probe.at("peak")), 1000, 5);
  std::printf("ffprobe: %s b/s, %s s; mpg123 decodes %s s\n", probe.at("bitrate").c_str(),
              probe.at("duration").c_str(), probe.at("decoded").c_str());
  vxtest::EndCoreSession(core);
}

class AudioRecorderFiles : public vxtest::SettingsHomeTest {
 protected:
  void TearDown() override {
    unsetenv("XDG_MUSIC_DIR");
    vxtest::SettingsHomeTest::TearDown();
  }
  static std::vector<int16_t> Block() {
    std::vector<int16_t> block(1354);
    for (size_t i = 0; i < block.size(); ++i) block[i] = int16_t(8000 * std::sin(0.3 * double(i)));
    return block;
  }
  static size_t FilesIn(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return 0;
    return size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
};

// Recordings started in the same second get files of their own (the name
// takes a counter), all in the run's folder and all listed.
TEST_F(AudioRecorderFiles, RecordingsInOneSecondKeepTheirOwnFiles) {
  AudioRecorder recorder;
  const std::vector<int16_t> block = Block();
  std::vector<std::string> written;
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(recorder.Start()) << n;
    for (int b = 0; b < 4; ++b) recorder.EncodeSamples(block.data(), int(block.size() * 2));
    ASSERT_TRUE(recorder.Stop()) << n;
    written.push_back(recorder.GetCurrentFile());
  }
  EXPECT_NE(written[0], written[1]);
  EXPECT_NE(written[1], written[2]);
  // Within one second the later names carry the counter.
  const std::string first = fs::path(written[0]).stem().string(), second = fs::path(written[1]).stem().string();
  if (second.rfind(first, 0) == 0) { EXPECT_EQ(second, first + "_1"); }
  std::vector<std::string> listed = recorder.GetRecordingFiles();
  ASSERT_EQ(listed.size(), 3u);
  for (const std::string& file : written) {
    EXPECT_GT(fs::file_size(file), 1000u) << file;
    EXPECT_NE(std::find(listed.begin(), listed.end(), fs::path(file).filename().string()), listed.end())
        << file << " not listed";
  }
  EXPECT_FALSE(recorder.Stop()) << "nothing runs";
}

// A recording that cannot start says so, leaves no file and stays idle
// (encoding then does nothing); a failure after the start is reported by
// Stop, which still ends the recording and keeps the file.
TEST_F(AudioRecorderFiles, FailuresAreReportedAndLeaveNoHalfFile) {
  const std::vector<int16_t> block = Block();
  const struct {
    const char* step;
    bool starts;
    const char* logged;
  } cases[] = {
      {"music folder is a file", false, "Cannot create the recordings folder"},
      {"open codec", false, "Cannot start the voice recording"},
      {"write header", false, "Cannot start the voice recording"},
      {"encode", true, "Error encoding audio frame"},
      {"write packet", true, "Error writing audio frame"},
      {"write trailer", true, "Cannot finish the voice recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string music = Home() + "/music-" + std::to_string(&c - cases);
    AudioRecorder recorder;
    if (std::string(c.step) == "music folder is a file") {
      std::ofstream(music) << "not a folder";
    } else {
      recorder.SetFailingStep(c.step);
    }
    setenv("XDG_MUSIC_DIR", music.c_str(), 1);
    vxtest::LogCapture log;
    ASSERT_EQ(recorder.Start(), c.starts);
    if (!c.starts) {
      EXPECT_EQ(recorder.GetIsRecording(), 0);
      recorder.EncodeSamples(block.data(), int(block.size() * 2));
      EXPECT_EQ(recorder.GetSamplesEncoded(), 0u);
      EXPECT_FALSE(recorder.Stop());
      EXPECT_EQ(FilesIn(fs::path(music) / "Voxenta" / fs::path(recorder.GetOutputFolder()).filename()), 0u);
    } else {
      for (int b = 0; b < 4; ++b) recorder.EncodeSamples(block.data(), int(block.size() * 2));
      EXPECT_FALSE(recorder.Stop());
      EXPECT_EQ(recorder.GetIsRecording(), 0);
      EXPECT_TRUE(fs::exists(recorder.GetCurrentFile()));
    }
    EXPECT_GE(log.Count(c.logged), 1) << log.Text();
    EXPECT_GE(log.Count("File:"), 1) << "with the source position";
  }
}

}  // namespace
