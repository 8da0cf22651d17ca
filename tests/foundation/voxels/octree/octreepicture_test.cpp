// The host's picture of a project: the example host draws the stent CT scan
// through the octree driver on its own headless context and the picture is
// compared with a numpy maximum-intensity projection of the same voxels along
// the same rays (tests/oracles/octreepicture.py). Once as the host converts
// the scan (one block), once as a three-level pyramid of 64^3 blocks that the
// driver has to stream level by level and draw front to back across seams,
// and once each as an Imaris file and a MouseLight tree opened as they are.
//
// Nearest-voxel sampling (setting "interpolateVoxels" off) keeps the maxima
// exact. The renderer takes one sample per voxel of ray length and the
// reference two, so a thin wire can lose its brightest voxel in a few pixels:
// the whole picture may differ by 1 grey level on average (measured: 0.2 to
// 0.45), the bright pixels (the stent, >= 128 in the reference) by 6
// (measured: 1.2 to 1.8). Coarser blocks (means of the wires) or a missing
// block darken the stent by far more.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "configsettings/configmanager.h"
#include "foundation/voxels/containerfixtures.h"
#include "foundation/voxels/octree/octreeprojects.h"
#include "foundation/voxels/raster.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/index.h"
#include "projectfileio/projectio.h"
#include "support/python.h"
#include "support/sanitizer.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

constexpr double kMeanTolerance = 1.0;
constexpr double kBrightTolerance = 6.0;

class OctreePictureTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    vxtest::AddProgramDataToResources();
    // The host reads the settings of this home.
    ConfigManager::Init();
    ConfigManager::LoadConfig();
    ConfigManager::SetVariable("interpolateVoxels", false);
    // The application's pictures: the volume alone, on black.
    ConfigManager::SetVariable("skyboxID", -1);
  }

  void TearDown() override {
    ConfigManager::Init();
    TempHomeTest::TearDown();
  }

  // A view along an axis; `path` "" for the application's draw, "--driver"
  // for the octree driver's own.
  struct View {
    std::string axis;
    std::string path;
  };

  // Draws the project with the host once per view and compares each picture
  // with the reference; the host's output on failure. A project opens in one
  // process at a time, so the draws take turns, while the oracle compares
  // each picture as soon as it is drawn.
  void DrawAndCompare(const fs::path& project, const std::string& raw, glm::ivec3 size,
                      const std::vector<View>& views) {
    struct Compared {
      std::string name;
      std::string picture;
      std::future<vxtest::ProcessResult> result;
    };
    std::vector<Compared> compared;
    for (const auto& [view, path] : views) {
      const std::string name = view + (path.empty() ? "" : "-driver");
      SCOPED_TRACE(name);
      const std::string picture = m_folder.File("picture-" + name + ".png");
      const std::string matrix = m_folder.File("matrix-" + name + ".txt");
      std::vector<std::string> argv = {VOXENTA_CONVERT_EXE, "draw", project.string(), picture, "--render", "mip",
                                       "--view", view, "--size", "256", "--window", "0", "2000", "--matrix", matrix};
      if (!path.empty()) argv.push_back(path);
      const vxtest::ProcessResult drawn = vxtest::RunProcess(argv);
      EXPECT_EQ(drawn.exitCode, 0) << drawn.output;
      if (drawn.exitCode != 0) continue;
      EXPECT_NE(drawn.output.find("picture: " + picture + "\n"), std::string::npos) << drawn.output;
      const std::vector<std::string> args = CompareArgs(raw, size, matrix, picture, "0", "2000", false);
      compared.push_back({name, picture, std::async(std::launch::async, [args] {
                            return vxtest::RunOracle("octreepicture.py", args);
                          })});
    }
    for (Compared& c : compared) {
      SCOPED_TRACE(c.name);
      const vxtest::ProcessResult result = c.result.get();
      EXPECT_ORACLE_OK(result);
      std::cout << result.output;
      KeepPicture(c.picture, c.name);
    }
  }

  // The oracle's arguments for one picture; with `surface` it shows a surface
  // mesh over the volume too.
  static std::vector<std::string> CompareArgs(const std::string& raw, glm::ivec3 size, const std::string& matrix,
                                              const std::string& picture, const std::string& low,
                                              const std::string& high, bool surface) {
    return {"compare",
            raw,
            std::to_string(size.x),
            std::to_string(size.y),
            std::to_string(size.z),
            low,
            high,
            std::to_string(kMeanTolerance),
            std::to_string(kBrightTolerance),
            surface ? "surface" : "plain",
            matrix,
            picture};
  }

  // Kept for a person to look at.
  static void KeepPicture(const std::string& picture, const std::string& name) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::create_directories(VOXENTA_TEST_PICTURES_DIR);
    std::error_code ec;
    fs::copy_file(picture, fs::path(VOXENTA_TEST_PICTURES_DIR) / (std::string(test->name()) + "-" + name + ".png"),
                  fs::copy_options::overwrite_existing, ec);
  }

  vxtest::TempDir m_folder;
};

TEST_F(OctreePictureTest, ConvertedStentMatchesTheProjection) {
  const std::string raw = m_folder.File("stent.raw");
  ASSERT_ORACLE_OK(vxtest::RunOracle("octreepicture.py", {"volume", "stent", m_folder.File("tiff"), raw}));
  const vxtest::ProcessResult converted =
      vxtest::RunProcess({VOXENTA_CONVERT_EXE, "convert", m_folder.File("tiff"), m_folder.Path(), "--name", "stent"});
  ASSERT_EQ(converted.exitCode, 0) << converted.output;
  const fs::path project = fs::path(m_folder.Path()) / "stent" / "stent.vxg";
  DrawAndCompare(project, raw, glm::ivec3(128, 128, 256), {{"x"}, {"z"}, {"x", "--driver"}});
}

// A mesh stored in the project is drawn with the volume: a red sphere at the
// volume's centre fills the middle of the picture (the eye looks at the
// centre), with the stent's projection around it.
TEST_F(OctreePictureTest, StoredMeshShowsWithTheVolume) {
  ASSERT_ORACLE_OK(vxtest::RunOracle("octreepicture.py", {"volume", "stent", m_folder.File("tiff"), m_folder.File("raw")}));
  const vxtest::ProcessResult converted =
      vxtest::RunProcess({VOXENTA_CONVERT_EXE, "convert", m_folder.File("tiff"), m_folder.Path(), "--name", "stent"});
  ASSERT_EQ(converted.exitCode, 0) << converted.output;
  const fs::path project = fs::path(m_folder.Path()) / "stent" / "stent.vxg";
  std::string archive;
  for (const auto& entry : fs::recursive_directory_iterator(project.parent_path())) {
    if (entry.path().extension() == ".vxm") archive = entry.path().string();
  }
  ASSERT_FALSE(archive.empty()) << "no metadata archive";
  // Mesh coordinates run over the volume's voxels (128 x 128 x 256).
  ASSERT_ORACLE_OK(vxtest::RunOracle("meshrecord.py", {"sphere", archive, "ball.obj", "64", "64", "128", "20"}));
  {
    ProjectIO::Project store = ProjectIO::OpenProject(project);
    ASSERT_EQ(store.GetStatus(), ProjectIO::PS_VALID);
    ProjectIO::DBAccessor db = store.GetDBAccessor();
    db.PutVec3("default::meshColors::ball.obj", glm::vec3(230.0f, 20.0f, 20.0f));
  }
  const std::string picture = m_folder.File("mesh.png");
  const vxtest::ProcessResult drawn = vxtest::RunProcess(
      {VOXENTA_CONVERT_EXE, "draw", project.string(), picture, "--render", "mip", "--view", "z", "--size", "256"});
  ASSERT_EQ(drawn.exitCode, 0) << drawn.output;
  std::error_code ec;
  fs::create_directories(VOXENTA_TEST_PICTURES_DIR);
  fs::copy_file(picture, fs::path(VOXENTA_TEST_PICTURES_DIR) / "StoredMeshShowsWithTheVolume.png",
                fs::copy_options::overwrite_existing, ec);
  // The centre is red (under the grey of the projection in front of the
  // sphere) and the red disc is centred on the picture; a corner is not red.
  // (The scale bar at the volume's corner has a red axis of its own.)
  const vxtest::ProcessResult pixels = vxtest::RunPython(R"(
import sys, imageio, numpy as np
image = np.asarray(imageio.imread(sys.argv[1]))[:, :, :3].astype(int)
red = (image[:, :, 0] > image[:, :, 1] + 30) & (image[:, :, 0] > image[:, :, 2] + 30)
print(f"centre={int(red[128, 128])}")
print(f"corner={int(red[8, 8])}")
# The scale bar's red axis lies along the volume's edge: only the middle counts.
middle = np.zeros_like(red)
middle[48:208, 48:208] = True
ys, xs = np.nonzero(red & middle)
print(f"offset={np.hypot(ys.mean() - 127.5, xs.mean() - 127.5) if len(ys) else 999:.2f}")
print(f"pixels={len(ys)}")
)",
                                                         {picture});
  ASSERT_ORACLE_OK(pixels);
  const auto found = vxtest::KeyValueLines(pixels.output);
  EXPECT_EQ(found.at("centre"), "1") << pixels.output;
  EXPECT_LT(std::stod(found.at("offset")), 4.0) << pixels.output;
  EXPECT_GT(std::stoi(found.at("pixels")), 500) << pixels.output;
  EXPECT_EQ(found.at("corner"), "0") << pixels.output;
}

// The main job as a new user runs it: scripts/demo.sh converts the stent scan
// into a project in the given folder, meshes it and prints the mesh, and
// prints the picture it drew through the application with its own window
// (the data's range) last: the projection of the volume with the mesh over it.
// The output's extension chooses the file: a TIFF holds the PNG's picture
// exactly (top row first), a JPEG of quality 90 is close to it.
TEST_F(OctreePictureTest, DrawWritesJpegAndTiffByTheOutputsExtension) {
  ASSERT_ORACLE_OK(vxtest::RunOracle("octreepicture.py",
                                     {"volume", "stent", m_folder.File("tiff"), m_folder.File("raw")}));
  const vxtest::ProcessResult converted = vxtest::RunProcess(
      {VOXENTA_CONVERT_EXE, "convert", m_folder.File("tiff"), m_folder.Path(), "--name", "stent"});
  ASSERT_EQ(converted.exitCode, 0) << converted.output;
  const std::string project = (fs::path(m_folder.Path()) / "stent" / "stent.vxg").string();
  for (const char* name : {"picture.png", "picture.tif", "picture.jpg"}) {
    const vxtest::ProcessResult drawn =
        vxtest::RunProcess({VOXENTA_CONVERT_EXE, "draw", project, m_folder.File(name), "--render", "mip",
                            "--view", "z", "--size", "128"});
    ASSERT_EQ(drawn.exitCode, 0) << name << drawn.output;
  }
  const vxtest::ProcessResult compared = vxtest::RunPython(
      R"(
import sys, numpy as np, tifffile
from PIL import Image
png = np.asarray(Image.open(sys.argv[1]).convert("RGB")).astype(float)
tif = tifffile.imread(sys.argv[2]).astype(float)
jpg = np.asarray(Image.open(sys.argv[3]).convert("RGB")).astype(float)
assert Image.open(sys.argv[3]).format == "JPEG"
print(f"tiff={np.abs(png - tif).max():.0f}")
mse = ((png - jpg) ** 2).mean()
print(f"psnr={99 if mse == 0 else 10 * np.log10(255 * 255 / mse):.1f}")
)",
      {m_folder.File("picture.png"), m_folder.File("picture.tif"), m_folder.File("picture.jpg")});
  ASSERT_ORACLE_OK(compared);
  const auto found = vxtest::KeyValueLines(compared.output);
  EXPECT_EQ(found.at("tiff"), "0") << compared.output;
  EXPECT_GT(std::stod(found.at("psnr")), 30.0) << compared.output;
}

TEST_F(OctreePictureTest, DemoPictureOfTheStentMatchesTheProjection) {
  const std::string raw = m_folder.File("stent.raw");
  // The reference's voxels are written while the demo runs.
  std::future<vxtest::ProcessResult> volume = std::async(std::launch::async, [raw] {
    return vxtest::RunOracle("octreepicture.py", {"volume", "stent", "-", raw});
  });
  const std::string out = m_folder.File("demo");
  const std::string matrix = m_folder.File("demo-matrix.txt");
  const vxtest::ProcessResult demo = vxtest::RunProcess({"env", std::string("VX_BUILD_DIR=") + VOXENTA_BUILD_DIR,
                                                         "bash", VOXENTA_DEMO_SCRIPT, "", out, "--matrix", matrix});
  const vxtest::ProcessResult written = volume.get();
  ASSERT_ORACLE_OK(written);
  ASSERT_EQ(demo.exitCode, 0) << demo.output;
  const std::string picture = out + "/stent.png";
  ASSERT_TRUE(demo.output.size() > picture.size());
  EXPECT_EQ(demo.output.substr(demo.output.rfind("picture: ")), "picture: " + picture + "\n") << demo.output;
  double low = 0.0, high = 0.0;
  const size_t at = demo.output.find("window        ");
  ASSERT_NE(at, std::string::npos) << demo.output;
  ASSERT_EQ(std::sscanf(demo.output.c_str() + at, "window %lf .. %lf", &low, &high), 2) << demo.output;
  EXPECT_GT(high, low);
  EXPECT_NE(demo.output.find("mesh: stent_"), std::string::npos) << demo.output;
  int triangles = 0;
  const size_t counted = demo.output.find("triangles: ");
  ASSERT_NE(counted, std::string::npos) << demo.output;
  EXPECT_EQ(std::sscanf(demo.output.c_str() + counted, "triangles: %d", &triangles), 1);
  EXPECT_GT(triangles, 10000);
  const vxtest::ProcessResult compared = vxtest::RunOracle(
      "octreepicture.py",
      CompareArgs(raw, glm::ivec3(128, 128, 256), matrix, picture, std::to_string(low), std::to_string(high), true));
  EXPECT_ORACLE_OK(compared);
  std::cout << compared.output;
  KeepPicture(picture, "demo");
}

// The padded scan (256^3, stent at x, y 64..192) as a pyramid of 64^3 blocks
// over three levels; each coarser voxel is the mean of its eight children.
TEST_F(OctreePictureTest, StreamedPyramidMatchesTheProjection) {
  const std::string raw = m_folder.File("padded.raw");
  ASSERT_ORACLE_OK(vxtest::RunOracle("octreepicture.py", {"volume", "padded", "-", raw}));
  constexpr int kSize = 256, kBlock = 64, kHeight = 2;
  std::vector<uint16_t> level(size_t(kSize) * kSize * kSize);
  {
    std::ifstream in(raw, std::ios::binary);
    in.read(reinterpret_cast<char*>(level.data()), std::streamsize(level.size() * 2));
    ASSERT_TRUE(in.good());
  }
  {
    ProjectIO::Project project = ProjectIO::CreateProject(m_folder.Path(), "pyramid");
    project.Init(ProjectIO::UINT16, ProjectIO::Channels(1), glm::ivec3(kBlock), 1, kHeight);
    int edge = kSize;
    for (int l = kHeight; l >= 0; --l) {
      const int first = ProjectIO::GetFirstIdOfLevel(8, l);
      for (int id = first; id < ProjectIO::GetFirstIdOfLevel(8, l + 1); ++id) {
        const glm::ivec3 origin = ProjectIO::GetBlockCoordinates(8, id) * kBlock;
        Raster block = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kBlock));
        for (int z = 0; z < kBlock; ++z)
          for (int y = 0; y < kBlock; ++y) {
            auto* row = reinterpret_cast<uint16_t*>(block.GetScanLinePtr(y, z));
            const size_t at = (size_t(origin.z + z) * edge + size_t(origin.y + y)) * edge + size_t(origin.x);
            std::copy(level.begin() + std::ptrdiff_t(at), level.begin() + std::ptrdiff_t(at + kBlock), row);
          }
        ASSERT_TRUE(project.AddBlock(block, 0, id, MemoryReservation(), false));
      }
      // The next coarser level: means of 2^3 voxels.
      const int half = edge / 2;
      std::vector<uint16_t> coarser(size_t(half) * half * half);
      for (int z = 0; z < half; ++z)
        for (int y = 0; y < half; ++y)
          for (int x = 0; x < half; ++x) {
            uint32_t sum = 0;
            for (int c = 0; c < 8; ++c)
              sum += level[(size_t(2 * z + (c >> 2)) * edge + size_t(2 * y + (c >> 1 & 1))) * edge +
                           size_t(2 * x + (c & 1))];
            coarser[(size_t(z) * half + size_t(y)) * half + size_t(x)] = uint16_t((sum + 4) / 8);
          }
      level.swap(coarser);
      edge = half;
    }
    project.FinilizeConversion();
    project.Close();
  }
  const fs::path project = fs::path(m_folder.Path()) / "pyramid" / "pyramid.vxg";
  DrawAndCompare(project, raw, glm::ivec3(kSize), {{"x"}, {"y"}});
}

// The scan as an Imaris file (three levels, gzip chunks) opened without
// conversion: under 128 MiB it is one block, the whole of the finest level.
TEST_F(OctreePictureTest, ImarisFileMatchesTheProjection) {
  const std::string raw = m_folder.File("stent.raw");
  ASSERT_ORACLE_OK(vxtest::RunOracle("octreepicture.py", {"volume", "stent", "-", raw}));
  const std::string file = m_folder.File("stent.ims");
  ASSERT_ORACLE_OK(vxtest::RunOracle("imaris_fixture.py", {"volume", file, raw, "128", "128", "256", "3"}));
  DrawAndCompare(file, raw, glm::ivec3(128, 128, 256), {{"x"}, {"z"}});
}

// The padded scan as a MouseLight tree of 64^3 blocks over three levels,
// opened through its description.
TEST_F(OctreePictureTest, MouselightTreeMatchesTheProjection) {
  const std::string raw = m_folder.File("padded.raw");
  ASSERT_ORACLE_OK(vxtest::RunOracle("octreepicture.py", {"volume", "padded", "-", raw}));
  const std::string tree = m_folder.File("tree");
  ASSERT_ORACLE_OK(
      vxtest::RunOracle("mouselight_fixture.py", {"volume", raw, "256", "256", "256", tree, "stent", "2", "64"}));
  DrawAndCompare(fs::path(tree) / "stent.json", raw, glm::ivec3(256), {{"x"}, {"y"}});
}

TEST_F(OctreePictureTest, BadInputIsRefusedWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::string picture = m_folder.File("never.png");
  const Case cases[] = {
      {{"draw", m_folder.File("missing.vxg"), picture}, "is not a readable project"},
      {{"draw", m_folder.File("missing.vxg"), picture, "--render", "surface"}, "unknown render surface"},
      {{"draw", m_folder.File("missing.vxg"), picture, "--view", "w"}, "unknown view w"},
      {{"draw", m_folder.File("missing.vxg"), picture, "--size", "8"}, "picture size 8 is outside"},
      {{"draw", m_folder.File("missing.vxg"), picture, "--window", "5", "5"}, "must be above its low value"},
      {{"draw", m_folder.File("missing.vxg"), picture, "--size"}, "usage:"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VOXENTA_CONVERT_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const vxtest::ProcessResult result = vxtest::RunProcess(argv);
    EXPECT_NE(result.exitCode, 0) << c.message;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(picture)) << c.message;
  }
}

// The longest a host's draw may run before it is stopped.
constexpr int kDrawLimitSeconds = 60;
// Bounds on a draw that did not wait for damaged blocks: the host's own
// seconds and the whole run, start-up included. A sanitizer build makes both
// several times slower; they stay below the limit above.
constexpr double kDrawSeconds = vxtest::kSanitizerBuild ? 30.0 : 10.0;
constexpr double kRunSeconds = vxtest::kSanitizerBuild ? 50.0 : 20.0;

// The host's draw, bounded so that a hang fails the test instead of holding
// it; the seconds the host reports for it.
struct Drawn {
  vxtest::ProcessResult result;
  double seconds = -1.0;
};

Drawn DrawWithLimit(const fs::path& project, const std::string& picture) {
  Drawn drawn;
  drawn.result = vxtest::RunProcess({"timeout", std::to_string(kDrawLimitSeconds), VOXENTA_CONVERT_EXE, "draw", project.string(), picture, "--size",
                                     "64", "--window", "0", "200"});
  const size_t at = drawn.result.output.find("drawn in");
  if (at != std::string::npos) drawn.seconds = std::atof(drawn.result.output.c_str() + at + 8);
  return drawn;
}

// Blocks that were never written (index entry 0) are absent: the picture of
// what exists is complete at once (well under a second on an idle machine;
// the bound leaves room for a loaded one, while a host that waits for the
// missing blocks never completes its picture).
TEST_F(OctreePictureTest, ProjectWithBlocksNeverWrittenDrawsAtOnce) {
  const fs::path vxg = vxtest::WriteOctreeProject(fs::path(m_folder.Path()), "holes", ProjectIO::UINT8, 1,
                                                  glm::ivec3(16), 2, vxtest::Pattern, {3, 6, 20, 41});
  const Drawn drawn = DrawWithLimit(vxg, m_folder.File("holes.png"));
  ASSERT_EQ(drawn.result.exitCode, 0) << drawn.result.output;
  EXPECT_GE(drawn.seconds, 0.0) << drawn.result.output;
  EXPECT_LT(drawn.seconds, kDrawSeconds) << drawn.result.output;
  std::cout << "drawn in " << drawn.seconds << " s\n";
}

// A block file damaged byte-wise either opens, and then the draw ends soon
// with every readable block drawn and the damaged ones absent, or is refused
// at once.
TEST_F(OctreePictureTest, DamagedBlockFilesDrawSoonOrAreRefused) {
  const fs::path good = vxtest::WriteOctreeProject(fs::path(m_folder.Path()), "good", ProjectIO::UINT8, 1,
                                                   glm::ivec3(16), 2, vxtest::Pattern);
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  uint64_t table = 0;  // where the index table starts: records lie before it
  std::memcpy(&table, &bytes[bytes.size() - 12], 8);
  ASSERT_GT(table, ProjectIO::IO_FIRST_RECORD_POSITION);
  ASSERT_LT(table, bytes.size());
  const size_t first = ProjectIO::IO_FIRST_RECORD_POSITION;
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"flipped bits", [&](std::string& b) { for (size_t at = first + 5; at < table; at += 211) b[at] ^= 0x24; }},
      {"zeroed runs", [&](std::string& b) { for (size_t at = first + 9; at + 64 < table; at += 1500) std::memset(&b[at], 0, 64); }},
      {"junk in the index table", [&](std::string& b) { for (size_t at = table + 24; at + 8 < b.size() - 12; at += 40) b[at + 3] ^= 0x5A; }},
      {"damaged index tail", [&](std::string& b) { std::memset(&b[b.size() - 12], 0x7F, 8); }},
      {"truncated records", [&](std::string& b) { b.resize(first + (table - first) * 3 / 5); }},
      {"truncated index", [&](std::string& b) { b.resize(b.size() - 20); }},
  };
  // Each case is a host process of its own on a file of its own: they run
  // side by side, as the host's start-up is most of each one's time. In a
  // sanitizer build six sanitized start-ups at once outlast the bounds on a
  // busy machine, so there they run one after another.
  const std::launch policy = vxtest::kSanitizerBuild ? std::launch::deferred : std::launch::async;
  struct Run {
    Drawn drawn;
    double seconds = 0.0;
  };
  std::vector<std::future<Run>> runs;
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "damaged" + std::to_string(n++);
    const fs::path folder = fs::path(m_folder.Path()) / name;
    fs::create_directories(folder);
    const fs::path vxg = folder / (name + ".vxg");
    std::string damaged = bytes;
    c.damage(damaged);
    std::ofstream(vxg, std::ios::binary).write(damaged.data(), std::streamsize(damaged.size()));
    runs.push_back(std::async(policy, [vxg, folder] {
      Run run;
      const auto start = std::chrono::steady_clock::now();
      run.drawn = DrawWithLimit(vxg, (folder / "picture.png").string());
      run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return run;
    }));
  }
  for (size_t k = 0; k < runs.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    const Run run = runs[k].get();
    const Drawn& drawn = run.drawn;
    if (drawn.result.exitCode == 0) {
      // Under a second on an idle machine; a draw that waited for the damaged
      // blocks would run into the limit.
      EXPECT_LT(drawn.seconds, kDrawSeconds) << drawn.result.output;
    } else {
      EXPECT_NE(drawn.result.output.find("is not a readable project"), std::string::npos) << drawn.result.output;
    }
    EXPECT_LT(run.seconds, kRunSeconds) << drawn.result.output;
  }
}

// The host opens ".ims" files through the Imaris reader and converts them.
// Its summary of one opens it as a project with the user's settings read, as
// its traces ask for some.
TEST_F(OctreePictureTest, HostConvertsAnImarisFile) {
  const std::string ims = vxtest::MakeFixture("imaris_fixture.py", "host.ims", {"imaris"});
  const vxtest::ProcessResult info = vxtest::RunProcess({VOXENTA_CONVERT_EXE, "info", ims});
  ASSERT_EQ(info.exitCode, 0) << info.output;
  EXPECT_NE(info.output.find("frames        2"), std::string::npos) << info.output;
  EXPECT_EQ(info.output.find("does not exist"), std::string::npos) << info.output;
  const vxtest::ProcessResult converted =
      vxtest::RunProcess({VOXENTA_CONVERT_EXE, "convert", ims, m_folder.Path(), "--name", "imaris"});
  ASSERT_EQ(converted.exitCode, 0) << converted.output;
  EXPECT_NE(converted.output.find("37 x 29 x 11 voxels, 2 frame(s), uint16"), std::string::npos) << converted.output;
  EXPECT_TRUE(fs::exists(fs::path(m_folder.Path()) / "imaris" / "imaris.vxg"));
}

}  // namespace

namespace {

// The host's standard output, with its standard error in a file of its own.
vxtest::ProcessResult RunWithErrorsApart(const std::vector<std::string>& argv, const std::string& errors) {
  std::vector<std::string> shell = {"sh", "-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", errors};
  shell.insert(shell.end(), argv.begin(), argv.end());
  return vxtest::RunProcess(shell);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Help asked for is an answer on standard output; a wrong command line is an
// error. The main job's steps write to standard error only what went wrong:
// no warnings of the library's own start and end, no sound devices opened
// by a host that draws off-screen.
TEST_F(OctreePictureTest, HostWritesToStandardErrorOnlyWhatWentWrong) {
  const std::string errors = m_folder.File("errors.txt");
  const vxtest::ProcessResult help = RunWithErrorsApart({VOXENTA_CONVERT_EXE, "--help"}, errors);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("usage:"), std::string::npos) << help.output;
  EXPECT_EQ(ReadText(errors), "");

  const vxtest::ProcessResult wrong = RunWithErrorsApart({VOXENTA_CONVERT_EXE, "convet"}, errors);
  EXPECT_EQ(wrong.exitCode, 2);
  EXPECT_EQ(wrong.output, "");
  EXPECT_NE(ReadText(errors).find("usage:"), std::string::npos);

  ASSERT_ORACLE_OK(vxtest::RunOracle("octreepicture.py", {"volume", "stent", m_folder.File("tiff"), m_folder.File("raw")}));
  // The user's settings as a fresh installation has them (the fixture's
  // home holds changed ones): the default skybox, interpolation on.
  const std::string fresh = m_folder.File("fresh-home");
  fs::create_directories(fresh);
  const std::vector<std::string> env = {"env", "HOME=" + fresh, "XDG_DATA_HOME=" + fresh + "/data",
                                        "XDG_CONFIG_HOME=" + fresh + "/config", "XDG_DOCUMENTS_DIR=" + fresh + "/Documents"};
  const fs::path project = fs::path(m_folder.Path()) / "stent" / "stent.vxg";
  const std::vector<std::vector<std::string>> steps = {
      {VOXENTA_CONVERT_EXE, "convert", m_folder.File("tiff"), m_folder.Path(), "--name", "stent"},
      {VOXENTA_CONVERT_EXE, "info", project.string()},
      {VOXENTA_CONVERT_EXE, "draw", project.string(), m_folder.File("stent.png"), "--size", "64"},
  };
  for (const std::vector<std::string>& step : steps) {
    std::vector<std::string> argv = env;
    argv.insert(argv.end(), step.begin(), step.end());
    const vxtest::ProcessResult run = RunWithErrorsApart(argv, errors);
    EXPECT_EQ(run.exitCode, 0) << step[1] << ": " << run.output;
    EXPECT_EQ(ReadText(errors), "") << step[1];
  }
}

}  // namespace
