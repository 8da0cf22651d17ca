// Films: pictures and voice through the film receiver into MP4, read back
// with ffprobe and ffmpeg and compared with numpy; the film's own clock;
// and the set-ups that must fail without writing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "capture/keyframecapturereceiver.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "configsettings/configmanager.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

// A smooth picture that differs in every frame and from its mirror image.
Raster NumberedFrame(int w, int h, int n) {
  Raster r = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(w, h, 1));
  for (int y = 0; y < h; ++y) {
    unsigned char* row = r.GetScanLinePtr(y, 0);
    for (int x = 0; x < w; ++x) {
      row[3 * x + 0] = static_cast<unsigned char>(x * 3 + n);
      row[3 * x + 1] = static_cast<unsigned char>(y * 2 + 2 * n);
      row[3 * x + 2] = static_cast<unsigned char>(x + y + n);
    }
  }
  return r;
}

std::vector<int16_t> Sine(int samples, double hz) {
  std::vector<int16_t> s(size_t(samples), 0);
  for (int i = 0; i < samples; ++i) s[size_t(i)] = int16_t(std::lround(12000 * std::sin(2 * M_PI * hz * i / 12000.0)));
  return s;
}

int FilesUnder(const std::string& folder) {
  int n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

class Films : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    vxtest::SettingsHomeTest::SetUp();
    ConfigManager::SetVariable("captureFrameRate", 30);
    KeyFrameCaptureReceiver::SetFailingStep("");
  }
  void TearDown() override {
    KeyFrameCaptureReceiver::SetFailingStep("");
    vxtest::SettingsHomeTest::TearDown();
  }
  std::string Out(const std::string& name) const { return Home() + "/" + name; }
};

// 2 s at 30 fps of numbered pictures and a 440 Hz voice in 2708-byte blocks:
// H.264 4:2:0 at the asked size with all 60 pictures, flipped and in order,
// and AAC at 12000 Hz mono that is 440 Hz and 2 s long.
TEST_F(Films, PicturesAndVoiceBecomeAnMp4) {
  constexpr int kW = 64, kH = 48, kFrames = 60, kSamples = 24000;
  const std::vector<int16_t> voice = Sine(kSamples, 440.0);
  std::string file;
  {
    KeyFrameCaptureReceiver receiver(Out("film"), {kW, kH}, 2000, nullptr);
    ASSERT_TRUE(receiver.IsValid());
    file = receiver.GetFilePath();
    const auto* bytes = reinterpret_cast<const uint8_t*>(voice.data());
    const size_t total = voice.size() * 2;
    size_t pushed = 0;
    for (int n = 0; n < kFrames; ++n) {
      EXPECT_FALSE(receiver.IsDone());
      receiver.PushFrame(NumberedFrame(kW, kH, n));
      // The voice of this frame's time, in whole 2708-byte blocks.
      const size_t due = std::min(total, size_t(n + 1) * total / kFrames);
      while (pushed < due) {
        const size_t block = std::min<size_t>(2708, total - pushed);
        receiver.PushAudioBuffer(bytes + pushed, block);
        pushed += block;
      }
    }
    EXPECT_EQ(pushed, total);
  }
  ASSERT_EQ(file, Out("film.mp4"));
  const vxtest::ProcessResult r = vxtest::RunPython(R"(
import json, subprocess, sys
import numpy as np
path, w, h, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
info = json.loads(subprocess.run(['ffprobe', '-v', 'error', '-count_frames', '-print_format', 'json',
                                  '-show_streams', path], check=True, capture_output=True).stdout)
for s in info['streams']:
    if s['codec_type'] == 'video':
        print('video=%s %s %sx%s %s' % (s['codec_name'], s['pix_fmt'], s['width'], s['height'], s['nb_read_frames']))
    else:
        print('audio=%s %s %s' % (s['codec_name'], s['sample_rate'], s['channels']))
raw = subprocess.run(['ffmpeg', '-v', 'error', '-i', path, '-map', '0:v', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
                     check=True, capture_output=True).stdout
got = np.frombuffer(raw, np.uint8).reshape(-1, h, w, 3).astype(float)
y, x = np.mgrid[0:h, 0:w]
worst = 1e9
for n in range(min(len(got), frames)):
    want = np.stack([(x * 3 + n) % 256, (y * 2 + 2 * n) % 256, (x + y + n) % 256], -1)[::-1].astype(float)
    mse = np.mean((got[n] - want) ** 2)
    worst = min(worst, 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse))
print('decoded=%d' % len(got)); print('psnr=%.1f' % worst)
pcm = subprocess.run(['ffmpeg', '-v', 'error', '-i', path, '-map', '0:a', '-f', 'f32le', '-ac', '1', '-ar', '12000', '-'],
                     check=True, capture_output=True).stdout
a = np.frombuffer(pcm, '<f4').astype(float)
print('peak=%d' % round(np.fft.rfftfreq(len(a), 1 / 12000.0)[int(np.argmax(np.abs(np.fft.rfft(a))))]))
print('offby=%d' % abs(len(a) - 24000))
)",
                                                     {file, std::to_string(kW), std::to_string(kH),
                                                      std::to_string(kFrames)});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto got = vxtest::KeyValueLines(r.output);
  EXPECT_EQ(got["video"], "h264 yuv420p 64x48 60");
  EXPECT_EQ(got["audio"], "aac 12000 1");
  EXPECT_EQ(got["decoded"], "60");
  EXPECT_GT(std::stod(got["psnr"]), 40.0) << r.output;
  EXPECT_EQ(got["peak"], "440");
  EXPECT_LE(std::stoi(got["offby"]), 1024) << r.output;
}

// The frame clock counts empty frames too; the film holds the pictures only,
// timed without gaps.
TEST_F(Films, TheClockCountsEveryFrameAndTheFilmOnlyPictures) {
  std::string file;
  {
    KeyFrameCaptureReceiver receiver(Out("clock"), {16, 16}, 2000, nullptr);
    ASSERT_TRUE(receiver.IsValid());
    file = receiver.GetFilePath();
    struct Step {
      int empty, real;
      float next;
      bool done;
    };
    // Cumulative: 0, 1, 30, 60 and 61 frames received.
    const Step steps[] = {{0, 0, 0.0f, false},       {1, 0, 1.0f / 30, false}, {4, 25, 1.0f, false},
                          {0, 30, 2.0f, false},      {0, 1, 61.0f / 30, true}};
    for (const Step& s : steps) {
      for (int i = 0; i < s.empty; ++i) receiver.PushFrame(Raster());
      for (int i = 0; i < s.real; ++i) receiver.PushFrame(NumberedFrame(16, 16, i));
      EXPECT_NEAR(receiver.GetNextFrameTime(), s.next, 1e-5f);
      EXPECT_EQ(receiver.IsDone(), s.done) << s.next;
    }
    EXPECT_EQ(receiver.GetSkippedFrames(), 5);
    EXPECT_EQ(receiver.GetEncodedFrames(), 56);
    receiver.SetEndTime(2147483647);
    for (int i = 0; i < 100; ++i) receiver.PushFrame(Raster());
    EXPECT_FALSE(receiver.IsDone());
  }
  {
    KeyFrameCaptureReceiver receiver(Out("ending"), {16, 16}, 2147483647, nullptr);
    receiver.SetEndTime(0);
    EXPECT_FALSE(receiver.IsDone());
    receiver.PushFrame(Raster());
    EXPECT_TRUE(receiver.IsDone());
  }
  // 5 empty and 10 real frames: 10 pictures timed 0 to 9.
  {
    KeyFrameCaptureReceiver receiver(Out("gaps"), {16, 16}, 2147483647, nullptr);
    for (int i = 0; i < 5; ++i) receiver.PushFrame(Raster());
    for (int i = 0; i < 10; ++i) receiver.PushFrame(NumberedFrame(16, 16, i));
    EXPECT_NEAR(receiver.GetNextFrameTime(), 0.5f, 1e-6f);
  }
  const vxtest::ProcessResult r = vxtest::RunPython(R"(
import subprocess, sys
out = subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'v', '-show_entries', 'frame=pts_time',
                      '-of', 'csv=p=0', sys.argv[1]], check=True, capture_output=True, text=True).stdout
print('times=' + ','.join(str(round(float(t) * 30)) for t in out.replace(',', ' ').split()))
)",
                                                     {Out("gaps.mp4")});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(vxtest::KeyValueLines(r.output)["times"], "0,1,2,3,4,5,6,7,8,9") << r.output;
}

// The bit rate is whole megabits; audio is encoded in whole AAC frames with
// the rest carried, and a push larger than the carry buffer goes in pieces.
TEST_F(Films, BitRateAndAudioCarry) {
  ConfigManager::SetVariable("captureBitRateMbps", 7.9f);
  KeyFrameCaptureReceiver receiver(Out("carry"), {853, 480}, 2147483647, nullptr);
  ASSERT_TRUE(receiver.IsValid());
  EXPECT_EQ(receiver.GetVideoBitRate(), 7000000);
  // Odd widths are refused by the encoder for 4:2:0 pictures.
  EXPECT_EQ(receiver.GetSize(), glm::ivec2(852, 480));
  ASSERT_EQ(receiver.GetAudioFrameSize(), 1024);
  // One sample more than the carry buffer holds.
  const std::vector<int16_t> voice = Sine(1024 * 1354 + 1, 300.0);
  receiver.PushAudioBuffer(voice.data(), 2708);
  EXPECT_EQ(receiver.GetAudioSamples(), 1024u);
  EXPECT_EQ(receiver.GetCarryCount(), 660u);
  receiver.PushAudioBuffer(voice.data(), voice.size() * 2);
  const uint64_t total = 1354 + voice.size();
  EXPECT_EQ(receiver.GetAudioSamples(), total / 1024 * 1024);
  EXPECT_EQ(receiver.GetCarryCount(), total % 1024 * 2);
}

// A set-up that fails writes nothing, leaves other files alone and is done
// at once; frames of another size or type are skipped with a log line.
TEST_F(Films, FailedSetUpsWriteNothing) {
  const std::string existing = Out("mine.mp4");
  std::ofstream(existing) << "user data";
  struct Case {
    const char* what;
    std::string path;
    glm::ivec2 size;
    int rate;
    const char* failingStep;
  };
  const Case cases[] = {
      {"zero rate", Out("a"), {16, 16}, 0, ""},
      {"negative rate", Out("b"), {16, 16}, -5, ""},
      {"zero size", Out("c"), {0, 16}, 30, ""},
      {"climbing out", "x/../../escape", {16, 16}, 30, ""},
      {"file exists", Out("mine"), {16, 16}, 30, ""},
      {"missing folder", Home() + "/no/such/folder/f", {16, 16}, 30, ""},
      {"video encoder", Out("d"), {16, 16}, 30, "open video codec"},
      {"audio encoder", Out("e"), {16, 16}, 30, "open audio codec"},
      {"header", Out("f"), {16, 16}, 30, "write header"},
  };
  for (const Case& c : cases) {
    ConfigManager::SetVariable("captureFrameRate", c.rate);
    KeyFrameCaptureReceiver::SetFailingStep(c.failingStep);
    const int before = FilesUnder(Home());
    {
      vxtest::LogCapture log;
      KeyFrameCaptureReceiver receiver(c.path, c.size, 2147483647, nullptr);
      EXPECT_FALSE(receiver.IsValid()) << c.what;
      EXPECT_TRUE(receiver.IsDone()) << c.what;
      receiver.PushFrame(NumberedFrame(16, 16, 0));
      receiver.PushAudioBuffer(Sine(1354, 440).data(), 2708);
      EXPECT_GE(log.Count("E: "), 1) << c.what;
    }
    EXPECT_EQ(FilesUnder(Home()), before) << c.what;
  }
  std::ifstream in(existing);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "user data");

  ConfigManager::SetVariable("captureFrameRate", 30);
  KeyFrameCaptureReceiver::SetFailingStep("");
  KeyFrameCaptureReceiver receiver(Out("wrong"), {16, 16}, 2147483647, nullptr);
  vxtest::LogCapture log;
  receiver.PushFrame(NumberedFrame(18, 16, 0));
  receiver.PushFrame(Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(16, 16, 1)));
  EXPECT_EQ(log.Count("another size or type"), 2);
  EXPECT_EQ(receiver.GetEncodedFrames(), 0);
}

// A film's own folder in the videos folder is made for it, given as a path
// inside that folder or as a full path; "Voxenta" and folders elsewhere are not.
TEST_F(Films, TheFilmsFolderIsMadeOnlyInsideTheVideosFolder) {
  const fs::path videos = QX::FileSystem::GetAbsolutePath(QX::FileSystem::Path(), QX::Location::UserVideos);
  struct Case {
    std::string path;
    fs::path folder;
    bool made;
  };
  const Case cases[] = {
      {"Relative/film", videos / "Relative", true},
      {(videos / "Absolute" / "film").string(), videos / "Absolute", true},
      {"Voxenta/film", videos / "Voxenta", false},
      {Home() + "/elsewhere/film", fs::path(Home()) / "elsewhere", false},
  };
  for (const Case& c : cases) {
    KeyFrameCaptureReceiver receiver(c.path, {16, 16}, 2000, nullptr);
    EXPECT_EQ(receiver.IsValid(), c.made) << c.path;
    EXPECT_EQ(fs::is_directory(c.folder), c.made) << c.path;
  }
}

}  // namespace
