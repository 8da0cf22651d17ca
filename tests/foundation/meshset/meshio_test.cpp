// The mesh manager's import and export jobs as a host drives them: polling
// from its own thread, per-file outcomes, cancelling, and exported OBJ files
// read back by meshio against the stored records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/meshset/meshmanager.h"
#include "meshprojectfixture.h"
#include "projectfileio/dbaccessor.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using IOState = MeshManager::IOState;

// Runs import and export jobs on a manager that has a plain database but no project, and checks
// what a caller sees of them during and after the run. The Start calls return at once and are
// polled for percentage, name and counts; the blocking calls leave the same state to be read
// afterwards. A job reaches 100 percent whatever its outcome, so the polling loops stop there and
// only then ask for the state. Exports are compared with the records by a script, for which
// manager and database are closed and opened again.
class MeshIOTest : public vxtest::SettingsHomeTest {
 protected:
  void SetUp() override {
    SettingsHomeTest::SetUp();
    m_path = Home() + "/db";
    m_models = Home() + "/models";
    m_out = Home() + "/out";
    fs::create_directories(m_models);
    fs::create_directories(m_out);
    OpenManager();
  }
  void TearDown() override {
    // The manager goes first, because a job it started may still be using the database, as after
    // the last export of HostThreadCancelsARunningExport.
    m_manager.reset();
    m_db.CloseDB();
    SettingsHomeTest::TearDown();
  }
  void OpenManager() {
    // The database must be open before the manager gets it. A new manager knows nothing of earlier
    // jobs, so their results have to be read before this call.
    vxtest::OpenPlainDB(m_db, m_path);
    m_manager = std::make_unique<MeshManager>();
    m_manager->InjectDB(m_db);
  }
  std::string Model(const std::string& name) const { return m_models + "/" + name; }
  std::string Out(const std::string& name) const { return m_out + "/" + name; }
  bool Stored(const std::string& name) {
    std::string value;
    return m_db.Get(m_db.ExperimentKey("meshes::" + name).c_str(), value);
  }
  // A grid model of 4 n^2 triangles imported as `name`.
  void ImportGrid(const std::string& name, int n) {
    ASSERT_ORACLE_OK(vxtest::RunOracle("modelfiles.py", {"grid", Model(name), std::to_string(n)}));
    ASSERT_TRUE(m_manager->ImportMeshFiles({Model(name)}));
  }
  // Checks an exported OBJ against the stored mesh with meshio.
  void ExpectMatches(const std::string& obj, const std::string& name) {
    // The script needs the database to itself, and the manager has to let go of it before it
    // closes. The EXPECT lets the reopening run even when the script finds a difference.
    m_manager.reset();
    m_db.CloseDB();
    const vxtest::ProcessResult result = vxtest::RunOracle("modelfiles.py", {"meshio", obj, m_path, name});
    EXPECT_ORACLE_OK(result);
    OpenManager();
  }

  std::string m_path, m_models, m_out;
  ProjectIO::DBAccessor m_db;
  std::unique_ptr<MeshManager> m_manager;
};

TEST_F(MeshIOTest, HostThreadPollsATwoFileImport) {
  // Extensions in odd case must be recognised too. The text file is no model and is passed over
  // without counting as a failure.
  ASSERT_ORACLE_OK(vxtest::RunOracle("modelfiles.py", {"grid", Model("x.OBJ"), "30"}));
  ASSERT_ORACLE_OK(vxtest::RunOracle("glb.py", {Model("y.Glb"), "good"}));
  vxtest::WriteFile(Model("z.txt"), "not a model");
  EXPECT_EQ(m_manager->GetIOState(), IOState::Idle);
  EXPECT_EQ(m_manager->GetIOPercentage(), 0.0f);

  m_manager->StartImport({Model("x.OBJ"), Model("y.Glb"), Model("z.txt")});
  // Written by the host thread alone and read here after the join, so neither needs a lock.
  std::vector<float> seen;
  std::set<std::string> names;
  std::thread host([&] {
    // The pass that reads 100 still records its values, so the last entries belong to the finished
    // job.
    for (float percent = 0.0f; percent < 100.0f; std::this_thread::yield()) {
      percent = m_manager->GetIOPercentage();
      seen.push_back(percent);
      names.insert(m_manager->GetIOName());
      const auto [started, count] = m_manager->GetIOItemizedProgress();
      EXPECT_LE(started, count);
    }
  });
  host.join();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100.0f);
  EXPECT_EQ(m_manager->GetIOState(), IOState::Done);
  // The skipped file counts as started; otherwise the pair would stop at 2 of 3.
  EXPECT_EQ(m_manager->GetIOItemizedProgress(), std::make_pair(3, 3));
  EXPECT_EQ(m_manager->GetIOName(), "z.txt");
  EXPECT_TRUE(names.count("z.txt"));
  EXPECT_TRUE(Stored("x.OBJ"));
  EXPECT_TRUE(Stored("y.Glb"));
  EXPECT_FALSE(Stored("z.txt"));
  EXPECT_TRUE(m_manager->GetIOFailures().empty());
}

TEST_F(MeshIOTest, ImportReportsEachFailedFileAndStopsWhenCancelled) {
  ASSERT_ORACLE_OK(vxtest::RunOracle("modelfiles.py", {"grid", Model("good.obj"), "2"}));
  // The count reads as 65,535 vertices, which need 786,420 bytes of positions, and nothing follows
  // it.
  vxtest::WriteFile(Model("bad.ng"), std::string("\xff\xff\0\0", 4));
  EXPECT_FALSE(m_manager->ImportMeshFiles({Model("bad.ng"), Model("good.obj")}));
  EXPECT_EQ(m_manager->GetIOState(), IOState::Failed);
  EXPECT_EQ(m_manager->GetIOPercentage(), 100.0f);
  // Failures are listed by file name without the folder. The bad file comes first, so finding
  // good.obj stored shows that the job went on after it.
  EXPECT_EQ(m_manager->GetIOFailures(), std::vector<std::string>{"bad.ng"});
  EXPECT_TRUE(Stored("good.obj"));

  // A cancel sent while no job runs applies to the next one, which then starts none of its files:
  // 0 of 1. The file was never written, yet the state is Cancelled and not Failed, so it was not
  // tried.
  m_manager->CancelIO();
  EXPECT_FALSE(m_manager->ImportMeshFiles({Model("other.obj")}));
  EXPECT_EQ(m_manager->GetIOState(), IOState::Cancelled);
  EXPECT_EQ(m_manager->GetIOPercentage(), 100.0f);
  EXPECT_EQ(m_manager->GetIOItemizedProgress(), std::make_pair(0, 1));
}

TEST_F(MeshIOTest, ExportedObjsHoldTheStoredPositionsAndTriangles) {
  ImportGrid("small.obj", 3);
  ImportGrid("large.obj", 182);  // 2 x 183^2 vertices: 32-bit indices
  // An extension other than .obj is replaced, so small.ply becomes small.obj, while a target
  // without one is used as it is. The large mesh has 66,978 vertices, more than the 65,536 that
  // 16-bit indices reach.
  ASSERT_TRUE(m_manager->ExportObjFiles({"small.obj", "large.obj"}, {Out("small.ply"), Out("large")}));
  EXPECT_EQ(m_manager->GetIOState(), IOState::Done);
  EXPECT_EQ(m_manager->GetIOPercentage(), 100.0f);
  EXPECT_FALSE(fs::exists(Out("small.ply")));
  const std::string text = vxtest::ReadFile(Out("small.obj"));
  EXPECT_EQ(text.substr(0, text.find('\n')), "v 0.000000 0.000000 0.000000");
  // This is the stored triangle 0, 1, 5. With n = 3 a row has four vertices, so 5 lies diagonally
  // across the first cell from 0.
  EXPECT_NE(text.find("\nf 1 2 6\n"), std::string::npos) << "indices count from 1";
  ExpectMatches(Out("small.obj"), "small.obj");
  ExpectMatches(Out("large"), "large.obj");
}

TEST_F(MeshIOTest, RefusedOrCancelledExportsWriteNoFile) {
  ImportGrid("mesh.obj", 3);
  vxtest::WriteFile(Out("kept.obj"), "earlier");

  // The waiting cancel stops the export before its target is touched. That uses it up: the next
  // call ends as Failed, not Cancelled.
  m_manager->CancelIO();
  EXPECT_FALSE(m_manager->ExportObjFiles({"mesh.obj"}, {Out("kept.obj")}));
  EXPECT_EQ(m_manager->GetIOState(), IOState::Cancelled);
  EXPECT_EQ(vxtest::ReadFile(Out("kept.obj")), "earlier");

  // One mesh and two targets do not pair up, so even the first target is not written.
  EXPECT_FALSE(m_manager->ExportObjFiles({"mesh.obj"}, {Out("a.obj"), Out("b.obj")}));
  EXPECT_EQ(m_manager->GetIOState(), IOState::Failed);
  // The missing mesh fails alone; the one after it is still exported.
  EXPECT_FALSE(m_manager->ExportObjFiles({"ghost.obj", "mesh.obj"}, {Out("ghost.obj"), Out("mesh.obj")}));
  EXPECT_EQ(m_manager->GetIOFailures(), std::vector<std::string>{"ghost.obj"});
  EXPECT_EQ(m_manager->GetIOPercentage(), 100.0f);
  EXPECT_FALSE(fs::exists(Out("ghost.obj")));
  EXPECT_FALSE(fs::exists(Out("a.obj")));
  EXPECT_TRUE(fs::exists(Out("mesh.obj")));

  EXPECT_TRUE(m_manager->ExportObjFiles({}, {}));
  EXPECT_EQ(m_manager->GetIOPercentage(), 100.0f) << "an empty export ends at once";
}

TEST_F(MeshIOTest, HostThreadCancelsARunningExport) {
  // 160,000 triangles give a cancel time to arrive while the job runs.
  ImportGrid("mesh.obj", 200);
  std::atomic<bool> cancelled{false};
  m_manager->StartObjExport({"mesh.obj"}, {Out("mesh.obj")});
  std::thread host([&] {
    while (m_manager->GetIOPercentage() < 100.0f) {
      // exchange returns the former value, so the cancel is sent once, on the first poll that
      // finds the job unfinished.
      if (!cancelled.exchange(true)) m_manager->CancelIO();
      std::this_thread::yield();
    }
  });
  host.join();
  const IOState state = m_manager->GetIOState();
  // The job may finish before the cancel takes effect, so both ends are accepted, and the state
  // decides what must be on disk.
  ASSERT_TRUE(state == IOState::Cancelled || state == IOState::Done);
  if (state == IOState::Cancelled)
    EXPECT_FALSE(fs::exists(Out("mesh.obj"))) << "no partial file";
  else
    ExpectMatches(Out("mesh.obj"), "mesh.obj");
  // The manager goes away with no job left behind.
  m_manager->StartObjExport({"mesh.obj"}, {Out("again.obj")});
}

// A STEP file the modelling library works on for minutes is read in the
// helper process: a cancel, or the manager going away, ends the job at once.
TEST_F(MeshIOTest, CancelAndCloseDoNotWaitForASlowStepFile) {
  ASSERT_ORACLE_OK(vxtest::RunOracle("modelfiles.py", {"step", m_models}));
  std::string slow = vxtest::ReadFile(Model("box.step")), empty;
  for (int i = 0; i < 300000; ++i) empty += ",$";
  const std::string point = "CARTESIAN_POINT('',(0.,0.,0.)";
  slow.insert(slow.find(point) + point.size(), empty);
  vxtest::WriteFile(Model("slow.step"), slow);
  using Clock = std::chrono::steady_clock;
  auto startSlowImport = [&] {
    // box.step waits behind the slow file and shows whether the job goes on after a cancel.
    m_manager->StartImport({Model("slow.step"), Model("box.step")});
    while (m_manager->GetIOItemizedProgress().first < 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the helper is at work
  };

  startSlowImport();
  const auto cancelled = Clock::now();
  m_manager->CancelIO();
  while (m_manager->GetIOPercentage() < 100.0f) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Far less than the reading takes, so the helper must have been stopped rather than waited for.
  EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(3));
  EXPECT_EQ(m_manager->GetIOState(), IOState::Cancelled);
  // The file being read when the cancel came is listed as failed; box.step was not started and is
  // not listed.
  EXPECT_EQ(m_manager->GetIOFailures(), std::vector<std::string>{"slow.step"});
  EXPECT_FALSE(Stored("slow.step"));
  EXPECT_FALSE(Stored("box.step"));

  // The next job is not cancelled by the last one.
  EXPECT_TRUE(m_manager->ImportMeshFiles({Model("box.step")}));
  EXPECT_TRUE(Stored("box.step"));

  startSlowImport();
  const auto closing = Clock::now();
  // Destroying the manager has to end the job with no CancelIO before it. The reset in TearDown
  // then finds nothing left to do.
  m_manager.reset();
  EXPECT_LT(Clock::now() - closing, std::chrono::seconds(3));
}

}  // namespace
