// A key-frame film of a converted volume, made as the key-frame tool makes
// one: key frames of the shared state turning and moving the volume, the
// film receiver installed with the capture manager, and the application's
// frames run until the film is done. Every picture of the MP4 must be the
// off-screen render of the scene at that picture's own key-frame time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "capture/capturemanager.h"
#include "capture/keyframecapturereceiver.h"
#include "configsettings/configmanager.h"
#include "datalibraries/narrationlibrary.h"
#include "core/core.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "statesync/istateprocessor.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/glcontext.h"
#include "support/python.h"
#include "support/records.h"
#include "support/resources.h"
#include "support/slabproject.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/roommanager.h"
#include "vxapplication/vxapplication.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFramesPerSecond = 10;
// Key frames at 0 (still), 600 (one whole turn about the vertical axis) and
// 1000 ms (moved aside): the film holds the pictures at 0, 100, ... 1000 ms.
constexpr int kTurnedMs = 600;
constexpr int kMovedMs = 1000;
constexpr int kPictures = kMovedMs * kFramesPerSecond / 1000 + 1;
constexpr int kWidth = 128, kHeight = 96;
constexpr float kFilmFieldOfView = 75.0f;

class KeyFrameFilm : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    // Two bright boxes of different sizes: no turn or shift of the volume
    // looks like another.
    const std::string tiff = Home() + "/boxes.tif";
    ASSERT_ORACLE_OK(vxtest::RunPython(R"(
import sys, numpy as np, tifffile
z, y, x = np.mgrid[0:24, 0:48, 0:64]
v = ((x > 6) & (x < 30) & (y > 8) & (y < 22)) * 250 + ((x > 38) & (y > 28) & (z > 6)) * 150
tifffile.imwrite(sys.argv[1], v.astype(np.uint8))
)",
                                       {tiff}));
    m_project = vxtest::ConvertTiffToProject(tiff, Home() + "/projects", "boxes");
    m_working = vxtest::EnterSessionFolder(Home(), VOXENTA_DATA_ARCHIVE);
    ASSERT_NE(m_working, nullptr);
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    m_app = std::make_unique<vxApplication>();
    m_app->SetupFileSystem();
    m_app->SetDPI(96, 96);
    m_app->SetHasGlfw(true);
    ASSERT_EQ(m_app->Init(), 0);
    ConfigManager::SetVariable("skyboxID", -1);
    ConfigManager::SetVariable("useMSAA", false);
    // Best quality would switch the view to the desktop and hold the back end.
    ConfigManager::SetVariable("useHighDataQuality", false);
    ConfigManager::SetVariable("captureFrameRate", kFramesPerSecond);
    Core().GetRoom()->SetRoomVisibleState(0);
    // The volume render of the shipped scheme file.
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
    vxtest::UseShippedRenderSchemes();
  }
  void TearDown() override {
    if (m_app) {
      KeyFrames().SetIsCapturing(false);
      Capture().SetReciever(nullptr);
      Core().SetProject(nullptr);
      TaskManager::GetInstance()->WaitUntilIdle();
      TaskManager::GetInstance()->Update();
      m_app->Free();
    }
    m_app.reset();
    m_working.reset();
    ConfigManager::Init();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }
  ::Core& Core() { return m_app->GetCore(); }
  CaptureManager& Capture() { return *Core().GetCaptureManager(); }
  KeyFrameManager& KeyFrames() { return *Core().GetKeyFrameManager(); }

  // The converted volume as the session's project, its blocks all in and
  // its grey-level estimate settled; the camera aimed at it from a corner.
  VoxelProject* OpenVolume() {
    auto* volume = new VoxelProject(&Core(), false);
    volume->Init();
    Core().SetProject(volume);
    if (!volume->OpenProjectFile(m_project.c_str(), false)) return nullptr;
    volume->SetBoundingBoxEnabled(false);
    volume->LoadFirstFrame();
    EXPECT_TRUE(volume->WaitForTotalGrayValue(20000));
    const glm::mat4 placement = volume->GetTransformation()->GetCorrectedTransform();
    m_centre = glm::vec3(placement[3]);
    const float radius = glm::length(glm::vec3(placement * glm::vec4(0.5f * volume->GetStackSize(), 0.0f)));
    // Near enough that the boxes fill much of the picture.
    m_eye = m_centre + glm::normalize(glm::vec3(1.0f, -0.6f, 0.8f)) * 0.5f * radius /
                           std::sin(glm::radians(kFilmFieldOfView) * 0.5f);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (volume->IsBusy() && std::chrono::steady_clock::now() < deadline) {
      Frame(0.0f);
      m_app->OffScreenRender(glm::ivec2(kWidth, kHeight), false, kFilmFieldOfView);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(volume->IsBusy());
    return volume;
  }
  // One frame update with the viewer standing still at the eye, as a
  // desktop user who lets the film run.
  void Frame(float dt) {
    QX::VRWorldTransform& world = *Core().GetVRWorldTransform();
    QX::Camera& camera = *Core().GetCamera();
    m_app->SetCameraTransformation(m_eye, m_centre - m_eye);
    m_app->Update(dt);
    world.SetPosePosition(glm::vec3(0.0f));
    world.SetTrackedPoint(glm::vec3(0.0f));
    camera.SetPosition(m_eye);
    camera.SetUpVector(glm::vec3(0.0f, 0.0f, 1.0f));
    camera.LookAt(m_centre);
  }

  std::string m_project;
  std::unique_ptr<vxtest::WorkingDirectory> m_working;
  std::unique_ptr<vxApplication> m_app;
  glm::vec3 m_centre{0.0f}, m_eye{0.0f};
};

void AppendRows(const Raster& picture, std::ofstream& out) {
  for (int y = 0; y < kHeight; ++y)
    out.write(reinterpret_cast<const char*>(picture.GetScanLinePtr(y, 0)), std::streamsize(kWidth) * 3);
}

// The film, decoded by ffmpeg, against the renders: each picture must match
// its own time's render within what H.264 at the film's quality and 4:2:0
// chroma lose (PSNR at least 33 dB, mean difference at most 1 of 255; about
// 38 dB and 0.5 here), and must lie nearer to it than to the renders one step
// before and after, which differ from it by more than that: no picture shows
// a neighbouring time, none is missing at the end, none is upside down.
TEST_F(KeyFrameFilm, EveryPictureIsTheRenderAtItsKeyFrameTime) {
  VoxelProject* volume = OpenVolume();
  ASSERT_NE(volume, nullptr);
  Frame(0.0f);

  // The key frames, recorded from the live shared state as the key-frame
  // tool records them.
  MultiplayerClient& client = *Core().GetMultiplayerClient();
  ITrack& track = *KeyFrames().GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack);
  ITransformation& placement = *volume->GetTransformation();
  const glm::mat4 start = placement.GetTransform();
  client.UpdateRotationCount(0);
  Frame(0.0f);
  track.AddKeyFrame(0, 0, true);
  const glm::vec4 pivot = placement.GetInverseTransform() * glm::vec4(m_centre, 1.0f);
  client.UpdateRotationPoint(glm::vec3(pivot));
  client.UpdateRotationDirection(glm::vec3(0.0f, 0.0f, 1.0f));
  client.UpdateRotationCount(1);
  Frame(0.0f);
  track.AddKeyFrame(kTurnedMs, 0, true);
  client.UpdateRotationCount(0);
  const float aside = 0.3f * glm::distance(m_eye, m_centre);
  client.UpdateProjectTransform(glm::translate(glm::mat4(1.0f), glm::vec3(aside, 0.0f, 0.0f)) * start);
  Frame(0.0f);
  track.AddKeyFrame(kMovedMs, 0, true);
  ASSERT_EQ(KeyFrames().GetEndTime(), kMovedMs);

  // The film, through the capture manager: one application frame per round.
  const std::string path = Home() + "/film";
  auto film = std::make_shared<KeyFrameCaptureReceiver>(path, glm::ivec2(kWidth, kHeight), KeyFrames().GetEndTime(),
                                                        &Core());
  ASSERT_TRUE(film->IsValid());
  Capture().SetReciever(film);
  KeyFrames().SetShouldStartCapture(true);
  for (int round = 0; round < 4 * kPictures && Capture().GetCaptureReceiver() == film; ++round) {
    Frame(1.0f / kFramesPerSecond);
    Capture().DoOffScreenRender(m_app.get());
  }
  ASSERT_NE(Capture().GetCaptureReceiver(), film) << "the film did not end";
  EXPECT_FALSE(KeyFrames().GetIsCapturing());
  EXPECT_EQ(KeyFrames().GetTime(), 0);
  EXPECT_EQ(film->GetEncodedFrames(), kPictures);
  EXPECT_EQ(film->GetSkippedFrames(), 0);
  const std::string file = film->GetFilePath();
  film.reset();  // the file is finished here

  // The renders: the timeline set to each picture's time, the frame's update
  // taking the shared state over, the picture rendered as the capture does.
  const std::string renders = Home() + "/renders.rgb";
  {
    std::ofstream out(renders, std::ios::binary);
    KeyFrames().SetIsCapturing(true);
    for (int n = 0; n < kPictures; ++n) {
      KeyFrames().SetTime(n * 1000 / kFramesPerSecond, true);
      Frame(0.0f);
      const Raster picture = m_app->OffScreenRender(glm::ivec2(kWidth, kHeight), false, kFilmFieldOfView);
      ASSERT_EQ(picture.GetSize(), glm::ivec3(kWidth, kHeight, 1));
      ASSERT_EQ(picture.GetDataType(), Raster::RGB8);
      AppendRows(picture, out);
    }
    KeyFrames().SetIsCapturing(false);
  }

  const vxtest::ProcessResult r = vxtest::RunPython(R"(
import subprocess, sys
import numpy as np
from PIL import Image
film, renders, w, h, picture = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
raw = subprocess.run(['ffmpeg', '-v', 'error', '-i', film, '-map', '0:v', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
                     check=True, capture_output=True).stdout
got = np.frombuffer(raw, np.uint8).reshape(-1, h, w, 3).astype(float)
# The renders come bottom row first.
want = np.fromfile(renders, np.uint8).reshape(-1, h, w, 3)[:, ::-1].astype(float)
print('pictures=%d' % len(got))
n = min(len(got), len(want))
def mad(a, b): return float(np.abs(a - b).mean())
def psnr(a, b):
    mse = float(((a - b) ** 2).mean())
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)
# Of the renders at the picture's time and one step before and after, the
# one the picture lies nearest to (a whole turn brings back an earlier look,
# so farther renders may match as well).
print('nearest=' + ','.join(str(min(range(max(i - 1, 0), min(i + 2, len(want))), key=lambda j: mad(got[i], want[j])))
                            for i in range(n)))
print('psnr=%.1f' % min(psnr(got[i], want[i]) for i in range(n)))
print('difference=%.2f' % max(mad(got[i], want[i]) for i in range(n)))
print('steps=%.2f' % min(mad(want[i], want[i + 1]) for i in range(len(want) - 1)))
print('upsidedown=%.2f' % min(mad(got[i][::-1], want[i]) for i in range(n)))
for i in range(n):
    print('frame%d=%.1f dB %.2f' % (i, psnr(got[i], want[i]), mad(got[i], want[i])))
# The film over the renders, for a person to look at.
strip = np.concatenate([np.concatenate(list(got[:n]), 1), np.concatenate(list(want[:n]), 1)], 0)
Image.fromarray(strip.clip(0, 255).astype(np.uint8)).save(picture)
)",
                                                   {file, renders, std::to_string(kWidth), std::to_string(kHeight),
                                                    vxtest::TestPicturePath("KeyFrameFilm")});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto got = vxtest::KeyValueLines(r.output);
  EXPECT_EQ(std::stoi(got["pictures"]), kPictures) << r.output;
  std::string order;
  for (int n = 0; n < kPictures; ++n) order += (n ? "," : "") + std::to_string(n);
  EXPECT_EQ(got["nearest"], order) << r.output;
  EXPECT_GE(std::stod(got["psnr"]), 33.0) << r.output;
  EXPECT_LE(std::stod(got["difference"]), 1.0) << r.output;
  // The test means something only when neighbouring times look different
  // and the picture is not symmetric top to bottom.
  EXPECT_GE(std::stod(got["steps"]), 1.5) << r.output;
  EXPECT_GE(std::stod(got["upsidedown"]), 5.0) << r.output;
}

// A narration being filmed moves in the film's steps only: each frame the
// capture step brings it to the next picture's time, and the frame's own
// (longer) time must not move it further, or the pictures run ahead of the
// narration's sound. Its end ends the film.
TEST_F(KeyFrameFilm, AFilmedNarrationMovesInTheFilmsStepsOnlyAndEndsTheFilm) {
  using T = IStateProcessor::Types;
  auto chunk = [](double time, int32_t skybox) {
    const std::string records = vxtest::Record(static_cast<uint32_t>(T::SkyboxID), skybox);
    std::string out;
    vxtest::Append(out, time);
    vxtest::Append(out, static_cast<uint32_t>(records.size()));
    return out + records;
  };
  const std::string stream = chunk(0.0, 1) + chunk(1.0, 2);
  QX::FileHandle recording(new MemoryFileAppenable());
  recording.Write(stream.data(), stream.size());
  NarrationLibrary& library = *Core().GetNarrationLibrary();
  library.ReloadLibrary();
  const std::string stored = library.CreateNarrationFile(1, "Filmed", recording, 5, {}, {},
                                                         QX::FileHandle(new MemoryFileAppenable()));
  ASSERT_FALSE(stored.empty());
  NarrationPlayer& player = *Core().GetNarrationPlayer();
  ASSERT_TRUE(player.Play(fs::path(stored).stem().string()));
  ASSERT_TRUE(player.RecordVideo());
  const auto film = std::dynamic_pointer_cast<KeyFrameCaptureReceiver>(Capture().GetCaptureReceiver());
  ASSERT_NE(film, nullptr);
  int checked = 0;
  for (int round = 0; round < 40 && Capture().GetCaptureReceiver() == film; ++round) {
    // Real frames of 0.25 s against the film's 0.1 s steps.
    Frame(0.25f);
    if (KeyFrames().GetIsCapturing() && player.GetState() == NarrationPlayer::Playing) {
      EXPECT_NEAR(player.GetElapsedSeconds(), film->GetNextFrameTime(), 1e-3) << "round " << round;
      ++checked;
    }
    Capture().DoOffScreenRender(m_app.get());
  }
  EXPECT_GE(checked, 8);
  EXPECT_NE(player.GetState(), NarrationPlayer::Playing);
  EXPECT_NE(Capture().GetCaptureReceiver(), film) << "the narration's end did not end its film";
  EXPECT_TRUE(film->IsDone());
  EXPECT_FALSE(KeyFrames().GetIsCapturing());
}

}  // namespace
