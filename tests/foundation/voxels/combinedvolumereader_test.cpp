// The combined reader over a session's main and attached volume projects: an
// 8-bit project of 3 frames and a 16-bit one of 5 (numpy volumes), placed
// apart and turned, resampled onto one grid and checked voxel by voxel by
// combinedgrid.py; readers on several threads; conversion of the result; and
// the sessions it must refuse.
#include "foundation/voxels/combinedvolumereader.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glm/gtc/matrix_transform.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "core/core.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/projectblocks.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using namespace ProjectIO;

// One description serves both sides: Describe writes it out for the Python script and Make builds
// the project from it, so the two cannot drift apart.
struct Volume {
  std::string name;
  DataType type;
  int channels;
  glm::ivec3 size;  // one block: the whole pyramid
  int frames;
  glm::vec3 voxelSize;
  glm::vec3 translation;
  float angleZ;
  float scale;
};

// A project that shows no volume.
class PlainProject : public BaseProject {
 public:
  PlainProject() : BaseProject(nullptr, false) {}
  ~PlainProject() override { LockBackgroundTasks(); }
  Type GetType() override { return Type(0); }
  void OnNonUIRender(int, bool, QX::Camera*) override {}
};

class CombinedVolumeReaderTest : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    // A skip in the base class returns only from its own SetUp, so it has to be checked here
    // before the home directory is used.
    if (IsSkipped()) return;
    m_root = fs::path(Home()) / "projects";
    fs::create_directories(m_root);
  }

  // Gives numpy's names for the types. Whatever is not one of the three integer types is taken as
  // float32.
  static const char* TypeName(DataType type) {
    return type == UINT8 ? "uint8" : type == UINT16 ? "uint16" : type == UINT32 ? "uint32" : "float32";
  }

  Json::Value Describe(const Volume& v, int seed) const {
    Json::Value p;
    p["raw"] = (m_root / (v.name + ".raw")).string();
    p["dtype"] = TypeName(v.type);
    // The shape goes from the slowest axis to the fastest, which is the order Make reads the file
    // in: the 8-bit volume gives 3, 8, 8, 12.
    for (int n : {v.frames, v.size.z, v.size.y, v.size.x}) p["shape"].append(n);
    p["seed"] = seed;
    for (int a = 0; a < 3; ++a) {
      p["voxelSize"].append(v.voxelSize[a]);
      p["translation"].append(v.translation[a]);
    }
    p["angleZ"] = v.angleZ;
    p["scale"] = v.scale;
    return p;
  }

  // The project of numpy's voxels (raw file from combinedgrid.py), opened as a
  // volume project and placed.
  VoxelProject* Make(const Volume& v, const std::string& raw) {
    {
      // The inner scope ends the writing project's life before the same folder is opened again
      // below.
      Project p = CreateProject(m_root, v.name);
      p.Init(v.type, Channels(v.channels), v.size, v.frames, 0);
      p.SetVoxelSize(v.voxelSize);
      const Raster::DataType type = DataTypeAndChannelToRasterType(v.type, v.channels);
      // One stream serves all frames, so each read continues where the previous frame ended. An
      // empty name means no numpy data; the blocks then stay as ConstructEmpty made them.
      std::ifstream in(raw, std::ios::binary);
      for (int f = 0; f < v.frames; ++f) {
        // The file is packed and each block is filled by a single read, so a volume's rows must
        // have no padding in the raster.
        Raster block = Raster::ConstructEmpty(type, v.size);
        if (!raw.empty())
          in.read(reinterpret_cast<char*>(block.GetScanLinePtr(0, 0)), std::streamsize(block.GetDataSize()));
        EXPECT_TRUE(p.AddBlock(block, f, 0, MemoryReservation(), false));
      }
      p.FinilizeConversion();
    }
    auto project = std::make_unique<VoxelProject>(&m_core, false);
    project->Init();
    EXPECT_TRUE(project->OpenProjectFile((m_root / v.name).string().c_str(), false));
    // Position, angle in degrees about z, and scale are the numbers Describe writes, so the script
    // places the volume in the same way.
    ITransformation* t = project->GetTransformation();
    t->SetPosition(v.translation);
    t->SetRotation(glm::rotate(glm::mat4(1.0f), glm::radians(v.angleZ), glm::vec3(0, 0, 1)));
    t->SetScale(v.scale);
    // The caller takes over the pointer and hands it to m_core.
    return project.release();
  }

  // Every plane of every frame, rows unpadded, frames outermost.
  static std::vector<unsigned char> ReadAll(IReader& reader) {
    const glm::ivec3 size = reader.GetSize();
    std::vector<unsigned char> all;
    for (int f = 0; f < reader.GetFrameCount(); ++f)
      for (int z = 0; z < size.z; ++z) {
        // Reads one plane at a time. An invalid plane is reported and ends the reading, so the
        // result is then shorter than the grid.
        Raster plane = reader.ReadBlock(glm::ivec3(0, 0, z), glm::ivec3(size.x, size.y, 1), f);
        EXPECT_TRUE(plane.Valid());
        if (!plane.Valid()) return all;
        const size_t row = size_t(size.x) * plane.GetBytesPerVoxel();
        for (int y = 0; y < size.y; ++y) {
          const unsigned char* from = plane.GetScanLinePtr(y, 0);
          all.insert(all.end(), from, from + row);
        }
      }
    return all;
  }

  Core m_core;
  fs::path m_root;
};

// The two volumes differ in type, size, frame count, voxel size, place, angle and scale, so a
// reader that applied one volume's values to the other would not match numpy.
const Volume kEight{"Eight", UINT8, 1, {12, 8, 8}, 3, {1, 1, 1}, {0, 0, 1.2f}, 0.0f, 0.05f};
const Volume kSixteen{"Sixteen", UINT16, 1, {16, 12, 8}, 5, {1, 1, 2}, {0.15f, 0.1f, 1.25f}, 30.0f, 0.04f};

TEST_F(CombinedVolumeReaderTest, GridAndPlanesEqualNumpyResamplingAndConversionKeepsThem) {
  Json::Value spec;
  spec["projects"].append(Describe(kEight, 3));
  spec["projects"].append(Describe(kSixteen, 4));
  const std::string specFile = Home() + "/spec.json";
  // The temporary stream is closed at the end of the statement, so the script finds a complete
  // file.
  std::ofstream(specFile) << spec;
  // This run has to come first: it writes the raw files that Make reads below.
  ASSERT_ORACLE_OK(vxtest::RunOracle("combinedgrid.py", {"volumes", specFile}));
  m_core.SetProject(Make(kEight, spec["projects"][0]["raw"].asString()));
  m_core.SetAttachedProject(Make(kSixteen, spec["projects"][1]["raw"].asString()));

  MemoryReserver budget = BaseProject::ToVoxelProject(m_core.GetProject())->GetProjectFile().GetReserver();
  // Noted before the provider exists and compared after the scope below has destroyed it, so any
  // part of the limit the provider takes has to be given back.
  const uint64_t before = budget.GetRAMLimit();
  std::vector<unsigned char> voxels;
  {
    DataProvider provider = GetCombinedDataProvider(&m_core);
    ASSERT_TRUE(provider.Valid());
    // One channel from each project, the wider of the two types, and the longer of 3 and 5 frames.
    EXPECT_EQ(int(provider.GetChannelsCount()), 2);
    EXPECT_EQ(provider.GetDataType(), UINT16);
    EXPECT_EQ(provider.GetFrameCount(), 5);
    EXPECT_FALSE(provider.HasSupportOfArbitraryReads());
    EXPECT_EQ(provider.GetVoxelDimensions(), glm::vec3(1.0f));
    auto* reader = static_cast<CombinedVolumeReader*>(provider.GetReader().get());

    // Doubling the samples along the diagonal doubles the grid and halves the step.
    const glm::ivec3 size = provider.GetSize();
    const float step = reader->GetStep().x;
    const float magnitude = provider.GetSampleMagnitude();
    provider.SetSampleMagnitude(2 * magnitude);
    // The grid has whole numbers of voxels, so rounding may put the doubled size off by one.
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(provider.GetSize()[a], 2 * size[a], 1) << a;
    EXPECT_FLOAT_EQ(reader->GetStep().x, step / 2);
    // The old grid has to be back before the planes are read, because the size noted above is what
    // the script and the conversion check use.
    provider.SetSampleMagnitude(magnitude);
    ASSERT_EQ(provider.GetSize(), size);

    voxels = ReadAll(provider);
    const std::string got = Home() + "/got.raw";
    std::ofstream(got, std::ios::binary)
        .write(reinterpret_cast<const char*>(voxels.data()), std::streamsize(voxels.size()));
    // The script gets the grid the reader really chose and resamples onto exactly that one, so the
    // comparison needs no interpolation between grids.
    for (int a = 0; a < 3; ++a) {
      spec["worldMin"].append(reader->GetWorldMin()[a]);
      spec["step"].append(reader->GetStep()[a]);
      spec["size"].append(size[a]);
    }
    spec["frames"] = 5;
    spec["got"] = got;
    std::ofstream(specFile) << spec;
    EXPECT_ORACLE_OK(vxtest::RunOracle("combinedgrid.py", {"check", specFile}));

    // Converted, the new project holds the same voxels in every frame.
    {
      ConversionDriver driver(false);
      driver.SetInput(provider);
      driver.SetOutput(CreateProject(m_root, "Both"));
      driver.Start();
      ASSERT_FALSE(driver.HasFailed()) << driver.GetLastError();
    }
    Project both = OpenProject(m_root / "Both");
    ASSERT_EQ(both.GetStatus(), PS_VALID);
    ASSERT_EQ(both.GetFrameCount(), 5);
    ASSERT_EQ(int(both.GetChannelCount()), 2);
    // The frames lie one after another in the bytes, so frame f starts at f * frameBytes.
    const size_t frameBytes = voxels.size() / 5;
    for (int f = 0; f < 5; ++f) {
      Raster level = GetCustomBlock(both, f, both.GetPyramidHeight(), glm::vec3(0), glm::vec3(size), true);
      ASSERT_TRUE(level.Valid());
      size_t at = size_t(f) * frameBytes, differ = 0;
      // Two channels of 16 bits make 4 bytes per voxel.
      const size_t row = size_t(size.x) * 4;
      // Compares row by row, as the raster may pad its rows while the bytes read earlier are
      // packed. Counting the differing rows gives one message per frame.
      for (int z = 0; z < size.z; ++z)
        for (int y = 0; y < size.y; ++y, at += row)
          differ += std::memcmp(level.GetScanLinePtr(y, z), voxels.data() + at, row) != 0;
      EXPECT_EQ(differ, 0u) << "frame " << f;
    }
  }
  EXPECT_EQ(budget.GetRAMLimit(), before);
}

TEST_F(CombinedVolumeReaderTest, ConcurrentReadersGetTheSerialPlanes) {
  // No numpy data is needed, as the threaded planes are compared only with those read serially.
  m_core.SetProject(Make(kEight, ""));
  m_core.SetAttachedProject(Make(kSixteen, ""));
  DataProvider provider = GetCombinedDataProvider(&m_core);
  ASSERT_TRUE(provider.Valid());
  const std::vector<unsigned char> serial = ReadAll(provider);
  const glm::ivec3 size = provider.GetSize();
  // Each thread appends to its own vector, and the outer vector is complete before the first
  // thread starts, so no lock is needed.
  std::vector<std::vector<unsigned char>> parallel(4);
  std::vector<std::thread> threads;
  // The thread number is copied because the loop changes it while the threads run. The provider is
  // captured by reference, so all four read through the same object. Thread 1, for example, takes
  // planes 1, 5, 9 and so on.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int f = 0; f < 5; ++f)
        for (int z = t; z < size.z; z += 4) {
          Raster plane = provider.ReadBlock(glm::ivec3(0, 0, z), glm::ivec3(size.x, size.y, 1), f);
          const unsigned char* from = plane.GetScanLinePtr(0, 0);
          parallel[size_t(t)].insert(parallel[size_t(t)].end(), from, from + plane.GetDataSize());
        }
    });
  // All threads must be done before their vectors are read, and a std::thread destroyed without a
  // join ends the program.
  for (std::thread& thread : threads) thread.join();
  // Each thread's planes, in its own order, equal the serial planes.
  const size_t plane = size_t(size.x) * size_t(size.y) * 4;
  // Follows each thread's own order, frames outermost and planes four apart. The same plane lies
  // in the serial bytes at index f * size.z + z.
  for (int t = 0; t < 4; ++t) {
    size_t at = 0;
    for (int f = 0; f < 5; ++f)
      for (int z = t; z < size.z; z += 4, at += plane)
        EXPECT_EQ(std::memcmp(parallel[size_t(t)].data() + at,
                              serial.data() + (size_t(f) * size_t(size.z) + size_t(z)) * plane, plane),
                  0)
            << "frame " << f << " plane " << z;
  }
}

TEST_F(CombinedVolumeReaderTest, SessionsThatCannotBeCombinedGiveAnEmptyProvider) {
  const Volume floating{"Float", FLOAT, 1, {8, 8, 8}, 1, {1, 1, 1}, {0, 0, 1}, 0, 0.1f};
  // Together with the two channels of the next volume this makes five, one more than the limit.
  const Volume three{"Three", UINT8, 3, {8, 8, 8}, 1, {1, 1, 1}, {0, 0, 1}, 0, 0.1f};
  const Volume two{"Two", UINT16, 2, {8, 8, 8}, 1, {1, 1, 1}, {0, 0, 1}, 0, 0.1f};
  // Each refusal gives the same empty provider, so the expected log text is what shows that the
  // intended reason was found.
  const struct {
    const char* what;
    std::function<void()> arrange;
    const char* message;
  } cases[] = {
      {"no projects", [] {}, "both a main and an attached project"},
      {"main only", [&] { m_core.SetProject(Make(kEight, "")); }, "both a main and an attached project"},
      {"attached is no volume",
       [&] {
         m_core.SetProject(Make(kEight, ""));
         // PlainProject is a valid attached project but no volume, so this case gets past the
         // check for two projects.
         m_core.SetAttachedProject(new PlainProject);
       },
       "not a volume"},
      {"float",
       [&] {
         m_core.SetProject(Make(kEight, ""));
         m_core.SetAttachedProject(Make(floating, ""));
       },
       "float"},
      {"five channels",
       [&] {
         m_core.SetProject(Make(three, ""));
         m_core.SetAttachedProject(Make(two, ""));
       },
       "more than four channels"},
  };
  for (const auto& c : cases) {
    // The projects are closed before their folders are removed, and the folders have to go because
    // several cases create Eight anew.
    m_core.CloseProjects();
    for (const char* name : {"Eight", "Float", "Three", "Two"}) fs::remove_all(m_root / name);
    c.arrange();
    vxtest::LogCapture log;
    EXPECT_FALSE(GetCombinedDataProvider(&m_core).Valid()) << c.what;
    EXPECT_TRUE(log.Contains(c.message)) << c.what << ": " << log.Text();
  }
  // A missing core is refused too, with an empty provider and not a crash.
  EXPECT_FALSE(GetCombinedDataProvider(nullptr).Valid());
}

}  // namespace
