// The host's register, convert from a BossDB channel and mesh --simplify,
// run as a user runs them: the real elastix program, the tests' own BossDB
// server on 127.0.0.1, the application's mesh creation; and the command
// lines and failures each refuses with a message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "projectfileio/projectio.h"
#include "support/polling.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Runs the converter program with the given arguments and returns its exit code and output.
// Entries of env have the form NAME=value and go before the program through the env utility, so
// they hold for this one run and leave the test's own environment as it was.
vxtest::ProcessResult Host(const Args& args, const Args& env = {}) {
  Args argv;
  if (!env.empty()) {
    argv.push_back("env");
    argv.insert(argv.end(), env.begin(), env.end());
  }
  argv.push_back(VOXENTA_CONVERT_EXE);
  argv.insert(argv.end(), args.begin(), args.end());
  return vxtest::RunProcess(argv);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- register ----

class HostRegisterTest : public vxtest::SettingsHomeTest {
 protected:
  // Each test gets a data folder and two image series of its own under Home(). A failed ASSERT in
  // here makes gtest skip the test body, so the tests can rely on both series being present.
  void SetUp() override {
    SettingsHomeTest::SetUp();
    // The program's data as shipped, but for the iteration counts of the
    // registration stages: a small shift needs few.
    m_data = Home() + "/data";
    // Creates m_data and its subfolder in one call; the copy below needs the folder to exist, as
    // copy_file creates none.
    fs::create_directories(m_data + "/registration");
    fs::copy_file(std::string(VOXENTA_DATA_DIR) + "/DefaultVarConfig.xml", m_data + "/DefaultVarConfig.xml");
    const std::string shipped = "(MaximumNumberOfIterations 256)";
    for (const char* stage : {"translation.txt", "affine.txt", "bspline.txt"}) {
      std::string text = vxtest::ReadFile(std::string(VOXENTA_DATA_DIR) + "/registration/" + stage);
      const size_t at = text.find(shipped);
      // Without this check a stage file lacking the text would make replace() throw out_of_range,
      // since npos lies beyond the end of the string. Only the first occurrence is replaced.
      ASSERT_NE(at, std::string::npos) << stage;
      text.replace(at, shipped.size(), "(MaximumNumberOfIterations 16)");
      vxtest::WriteFile(m_data + "/registration/" + stage, text);
    }
    // Series 1 is series 0 shifted by (3, -2, 1) voxels; slices in folders.
    const vxtest::ProcessResult made =
        vxtest::RunOracle("registration.py", {"series", Home() + "/in", "uint16", "2"});
    ASSERT_ORACLE_OK(made);
    std::istringstream lines(made.output);
    // The script prints one slice per line as series number, tab, path: "1\t/in/b/0.tif" is
    // appended to m_slices[1]. Lines without a tab are skipped, and the order of the slices is the
    // order printed.
    for (std::string line; std::getline(lines, line);) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) m_slices[std::stoi(line.substr(0, tab))].push_back(line.substr(tab + 1));
    }
    ASSERT_EQ(m_slices.size(), 2u);
  }

  // The folder of series k.
  std::string Series(int k) const { return fs::path(m_slices.at(k).front()).parent_path().string(); }
  // The host reads the stages from this test's data folder.
  Args DataEnv(const Args& more = {}) const {
    // The entries of more come last, so where a name occurs twice env lets the caller's value win.
    Args env = {"VOXENTA_DATA_DIR=" + m_data, "VOXENTA_DATA_ARCHIVE=" + Home() + "/no-archive"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  std::string m_data;
  // Series number to the paths of its slices. Series(k) takes the folder of the first path, so it
  // relies on the slices of a series lying in one folder.
  std::map<int, Args> m_slices;
};

TEST_F(HostRegisterTest, AlignsTheSeriesAndNamesEachImageAfterItsSeries) {
  const std::string out = Home() + "/registered";
  // The second series is passed with a trailing slash while the names expected below come from the
  // path without it: the image must be named after the folder either way, although filename() of a
  // path ending in a slash is empty.
  const vxtest::ProcessResult run = Host({"register", Series(0), Series(1) + "/", out}, DataEnv());
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string fixed = out + "/" + fs::path(Series(0)).filename().string() + ".tif";
  const std::string moving = out + "/" + fs::path(Series(1)).filename().string() + ".tif";
  EXPECT_TRUE(Contains(run.output, "registered: " + fixed)) << run.output;
  EXPECT_TRUE(Contains(run.output, "registered: " + moving)) << run.output;

  // The pixels are judged by the oracle script, which gets the written image followed by the
  // source slices: first the fixed image against series 0, then both images against the slices of
  // series 1.
  Args stretched = {"stretched", fixed};
  stretched.insert(stretched.end(), m_slices[0].begin(), m_slices[0].end());
  EXPECT_ORACLE_OK(vxtest::RunOracle("registration.py", stretched));
  Args aligned = {"aligned", fixed, moving};
  aligned.insert(aligned.end(), m_slices[1].begin(), m_slices[1].end());
  EXPECT_ORACLE_OK(vxtest::RunOracle("registration.py", aligned));
}

TEST_F(HostRegisterTest, BadCommandLinesAndFailuresEndWithAMessage) {
  const std::string out = Home() + "/out";
  const std::string text = Home() + "/text.tif";
  vxtest::WriteFile(text, "not an image\n");
  const std::string s0 = Series(0), s1 = Series(1);
  struct Case {
    Args args;
    int exitCode;
    std::string message;
  };
  // Exit code 2 stands for a command line that is refused, 1 for input that fails once the command
  // line is accepted. The second case has one fixed and four moving series, one over the limit; in
  // the fourth, s0 and "s0/" lead to the same image name.
  const Case cases[] = {
      {{"register", s0, out}, 2, "usage:"},
      {{"register", s0, s1, s1, s1, s1, out}, 2, "at most 3 moving series"},
      {{"register", s0, "--iterations", s1, out}, 2, "usage:"},
      {{"register", s0, s0 + "/", out}, 2, "would both be written to"},
      {{"register", Home() + "/missing", s1, out}, 1, Home() + "/missing does not exist"},
      {{"register", text, s1, out}, 1, "cannot read the series " + text},
  };
  for (const Case& c : cases) {
    const vxtest::ProcessResult run = Host(c.args, DataEnv());
    EXPECT_EQ(run.exitCode, c.exitCode) << c.message << "\n" << run.output;
    EXPECT_TRUE(Contains(run.output, c.message)) << run.output;
    // The output folder may be missing or empty. The exists() test has to come first, because
    // is_empty() throws on a missing path. All cases share the folder, so a file left by one would
    // also fail those after it.
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << c.message;
  }

  // A file of the user's in the way is kept, and nothing is written.
  const std::string kept = Home() + "/kept";
  fs::create_directories(kept);
  // The file in the way has the name of the moving series' image, so the check must cover all
  // outputs before the first is written: the fixed image alone would have been free to write.
  const std::string mine = kept + "/" + fs::path(s1).filename().string() + ".tif";
  vxtest::WriteFile(mine, "mine");
  vxtest::ProcessResult run = Host({"register", s0, s1, kept}, DataEnv());
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_TRUE(Contains(run.output, mine + " exists already; nothing was written")) << run.output;
  EXPECT_EQ(vxtest::ReadFile(mine), "mine");
  // A default directory_iterator is the end marker, so the distance is the number of entries; one
  // means that only the user's file is there.
  EXPECT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 1);

  // Without the elastix program: the reason, and no image of the run left
  // to stand in the way of the next one.
  const std::string empty = Home() + "/empty bin";
  fs::create_directories(empty);
  // The new PATH applies from env onwards, so env itself is still found through the test's own
  // PATH.
  run = Host({"register", s0, s1, out}, DataEnv({"PATH=" + empty}));
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_TRUE(Contains(run.output, "registration failed: Cannot run the registration program \"elastix\""))
      << run.output;
  // Unlike in the cases above the folder must exist here, as is_empty() throws otherwise.
  EXPECT_TRUE(fs::is_empty(out));
}

// ---- convert from BossDB ----

const char kToken[] = "tok3nfortest";

// One server serves the whole suite, so SetUp resets its state and empties its request log before
// each test; the tests then don't depend on their order.
class HostBossDBTest : public vxtest::SettingsHomeTest {
 protected:
  static void SetUpTestSuite() { s_server = new vxtest::PyServer("bossdb_server.py", {"serve", kToken}); }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override {
    SettingsHomeTest::SetUp();
    ASSERT_TRUE(s_server->Running());
    // The host reads the settings this test saves in its home.
    ConfigManager::SetVariable("bossdbBaseUrl", s_server->Url("/v1"));
    ConfigManager::SetVariable("bossdbToken", std::string(kToken));
    ConfigManager::SetVariable("bossdbTimeoutSeconds", 5);
    // With -f curl exits with an error code on an HTTP error, which the assertion turns into a
    // failed SetUp.
    ASSERT_ORACLE_OK(vxtest::RunProcess({"curl", "-s", "-f", s_server->Url("/control?reset=1")}));
    // Called for its side effect: the log is cleared, so a later call returns only what the test
    // itself requested.
    Requests();
  }

  // The /v1 paths requested since the last call.
  static std::string Requests() {
    // An empty log reads "[]". If curl fails it prints nothing, so comparing with "[]" also fails
    // when the server is gone.
    return vxtest::RunProcess({"curl", "-s", "-f", s_server->Url("/log?clear=1")}).output;
  }

  // The voxels of the box as numpy holds them, packed, z then y then x.
  static std::string Expected(const Args& names, glm::ivec3 size) {
    // The folder is deleted when the function returns, so the block is read into the returned
    // string before that. For a size of 70 x 48 x 20 the ranges passed are 0 70 0 48 0 20.
    vxtest::TempDir dir;
    Args args = names;
    for (int axis = 0; axis < 3; ++axis) {
      args.push_back("0");
      args.push_back(std::to_string(size[axis]));
    }
    args.push_back(dir.File("block.raw"));
    args.insert(args.begin(), "expected");
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_ORACLE_OK(vxtest::RunOracle("bossdb_server.py", args));
    return vxtest::ReadFile(dir.File("block.raw"));
  }

  static vxtest::PyServer* s_server;
};

vxtest::PyServer* HostBossDBTest::s_server = nullptr;

TEST_F(HostBossDBTest, ConvertsTheWholeChannelWithTheTokenOfTheSettingsAndNeverShowsIt) {
  struct Case {
    std::string address;
    Args extra;
    // The parts of the address with percent escapes decoded: "c%2F1" is the channel "c/1".
    Args names;
    // The project's folder takes the channel's name unless --name gives another, as it must for
    // "c/1", which cannot be a folder name.
    std::string project;
    glm::ivec3 size;
    // Bytes per voxel.
    int bytes;
  };
  // Widths that no block size divides: the blocks reach beyond the volume.
  const Case cases[] = {
      {"bossdb://col1/exp1/em", {}, {"col1", "exp1", "em"}, "em", glm::ivec3(70, 48, 20), 1},
      {"bossdb://my%20col/e%202/c%2F1/", {"--name", "c1"}, {"my col", "e 2", "c/1"}, "c1", glm::ivec3(32, 16, 8), 2},
  };
  const std::string out = Home() + "/projects";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Args args = {"convert", c.address, out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // No environment is passed: the token can reach the host only through the settings saved in
    // SetUp.
    const vxtest::ProcessResult run = Host(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_FALSE(Contains(run.output, kToken)) << run.output;
    EXPECT_TRUE(Contains(run.output, "source        " + c.address + ": " + std::to_string(c.size.x) + " x " +
                                         std::to_string(c.size.y) + " x " + std::to_string(c.size.z)))
        << run.output;

    ProjectIO::Project project = ProjectIO::OpenProject(fs::path(out) / c.project);
    ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID) << run.output;
    // With height 0 the whole volume lies in block 0, which the comparison below depends on.
    ASSERT_EQ(project.GetPyramidHeight(), 0);
    Raster block;
    // The block may not be ready at the first call, so it is asked for until valid; the lambda
    // leaves the valid one in block.
    ASSERT_TRUE(vxtest::PollUntil([&] { return (block = project.GetBlock(0, 0, true)).Valid(); }));
    const std::string expected = Expected(c.names, c.size);
    const size_t row = size_t(c.size.x) * size_t(c.bytes);
    for (int z = 0; z < c.size.z; ++z) {
      for (int y = 0; y < c.size.y; ++y) {
        // Byte offset of the row in the packed volume: for 70 x 48 x 20 at one byte, z 1 and y 2
        // give (48 + 2) * 70 = 3500.
        const size_t at = (size_t(z) * size_t(c.size.y) + size_t(y)) * row;
        // Both sides are strings of explicit length, since voxel bytes may be zero. Only the
        // volume's own part of each scan line is compared, not what the block holds beyond it.
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(block.GetScanLinePtr(y, z)), row), expected.substr(at, row))
            << "row y " << y << " z " << z;
      }
    }
    project.Close();
  }

  // A token the service refuses: its answer, never the token.
  ConfigManager::SetVariable("bossdbToken", std::string("wr0ngtoken"));
  // The separate name matters: "em" already exists from the first case, so only a new folder can
  // show that nothing was created.
  const vxtest::ProcessResult refused = Host({"convert", "bossdb://col1/exp1/em", out, "--name", "refused"});
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_TRUE(Contains(refused.output, "Invalid token.")) << refused.output;
  EXPECT_TRUE(Contains(refused.output, "cannot read bossdb://col1/exp1/em")) << refused.output;
  EXPECT_FALSE(Contains(refused.output, "wr0ngtoken")) << refused.output;
  EXPECT_FALSE(fs::exists(fs::path(out) / "refused"));
}

TEST_F(HostBossDBTest, AddressesOfAnotherFormAreRefusedWithTheUsage) {
  const std::string out = Home() + "/projects";
  // In order: no parts, too few, too many, an empty part, an invalid escape, a truncated one and
  // an encoded zero byte. The last address is the one the test above converts with --name; without
  // it, it is refused.
  const Args addresses = {"bossdb://",        "bossdb://col1/exp1", "bossdb://col1/exp1/em/x", "bossdb://col1//em",
                          "bossdb://col1/exp1/e%zz", "bossdb://col1/exp1/e%0", "bossdb://col1/exp1/a%00b",
                          "bossdb://my%20col/e%202/c%2F1"};  // a channel name that cannot name a folder
  for (const std::string& address : addresses) {
    const vxtest::ProcessResult run = Host({"convert", address, out});
    EXPECT_EQ(run.exitCode, 2) << address << "\n" << run.output;
    EXPECT_TRUE(Contains(run.output, "usage:")) << address << "\n" << run.output;
    EXPECT_FALSE(fs::exists(out)) << address;
  }
  // The addresses are refused before the service is asked anything.
  EXPECT_EQ(Requests(), "[]");
}

// A service that takes the connection and never answers: each request ends
// at the time limit of the settings and the host ends with a message.
TEST_F(HostBossDBTest, AServiceThatNeverAnswersEndsWithAMessageWithinTheTimeLimit) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so the system picks a free one, which getsockname() reads back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  // There is no accept(): the system completes connections up to the backlog by itself, so the
  // host connects and then waits for an answer.
  ASSERT_EQ(listen(listener, 16), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ConfigManager::SetVariable("bossdbBaseUrl", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1");
  ConfigManager::SetVariable("bossdbTimeoutSeconds", 1);

  const auto start = std::chrono::steady_clock::now();
  const vxtest::ProcessResult run = Host({"convert", "bossdb://col1/exp1/em", Home() + "/projects"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The listener has to stay open until the host has ended; closed earlier, connections would be
  // refused instead of timing out.
  close(listener);
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_TRUE(Contains(run.output, "got no answer within 1000 ms")) << run.output;
  EXPECT_TRUE(Contains(run.output, "cannot read bossdb://col1/exp1/em")) << run.output;
  EXPECT_FALSE(Contains(run.output, kToken)) << run.output;
  // Opening asks twice (the experiment, its channels), each cut at 1 s and
  // cancelled within another.
  EXPECT_LT(seconds, 10.0) << run.output;
}

// ---- mesh --simplify ----

class HostMeshTest : public vxtest::SettingsHomeTest {};

TEST_F(HostMeshTest, SimplifyThinsTheMeshToAThirdOfItsTriangles) {
  const std::string data = Home() + "/data";
  fs::create_directories(data);
  // A smooth ball with its peak near 60000. At the threshold of 20000 the radius is sqrt(60 * ln
  // 3), about 8.1 voxels, so the surface closes inside the volume even along z, from about 3.6 to
  // 19.8 of 24 slices.
  ASSERT_ORACLE_OK(vxtest::RunPython(R"(
import os, sys
import numpy as np, tifffile
z, y, x = np.mgrid[0:24, 0:40, 0:40]
ball = np.exp(-((x - 19.5) ** 2 + (y - 20.2) ** 2 + (z - 11.7) ** 2) / 60.0)
tifffile.imwrite(os.path.join(sys.argv[1], 'ball.tif'), (60000 * ball).astype(np.uint16))
)",
                                     {data}));
  ASSERT_EQ(Host({"convert", data + "/ball.tif", data + "/out"}).exitCode, 0);
  const std::string project = data + "/out/ball";

  // Meshes the project, checks that the output contains said, and returns the triangle count
  // printed after "triangles: ", whose length is the 11 skipped. Without that text it returns -1,
  // which the lower bounds below reject.
  auto triangles = [&](const Args& extra, const char* said) {
    Args args = {"mesh", project, "--threshold", "20000"};
    args.insert(args.end(), extra.begin(), extra.end());
    const vxtest::ProcessResult run = Host(args);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, said)) << run.output;
    const size_t at = run.output.find("triangles: ");
    return at == std::string::npos ? -1 : std::atoi(run.output.c_str() + at + 11);
  };
  const int full = triangles({}, ", not simplified,");
  const int simplified = triangles({"--simplify"}, ", simplified,");
  ASSERT_GT(full, 300);
  // The collapses stop once a third is reached; each removes two triangles.
  EXPECT_LE(simplified, full / 3) << full;
  // With 1000 triangles the third is 333 in whole numbers, so 331 to 333 are accepted: the last
  // collapse may go below the target by less than the two triangles it removes.
  EXPECT_GE(simplified, full / 3 - 2) << full;

  // The share is fixed: no ratio is taken.
  const vxtest::ProcessResult ratio = Host({"mesh", project, "--simplify", "0.5"});
  EXPECT_EQ(ratio.exitCode, 2) << ratio.output;
  EXPECT_TRUE(Contains(ratio.output, "usage:")) << ratio.output;
}

}  // namespace
