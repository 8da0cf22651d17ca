/*
 * Checks BossDBReader, the providers built on it and conversion from them against a local Python
 * HTTP server, with numpy supplying the expected voxels. The first suite shares one server
 * process; before each test its fixture points the global service settings at that server, resets
 * it and clears its request log. A typical test opens a box, clears the log, reads a block, then
 * compares the voxels with Expected and the requested paths with Cutouts. Control changes how the
 * server behaves, to bring about refusals, delays and bad payloads. The last fixture works without
 * the server, on settings from a configuration in a temporary home.
 */
#include "foundation/voxels/bossdbreader.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "online/urlservice.h"
#include "projectfileio/projectio.h"
#include "support/logcapture.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

const char kToken[] = "testtoken";

class BossDBReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server gets the same token that SetUp puts into the settings, so requests are accepted
    // unless a test changes one side.
    s_server = new vxtest::PyServer("bossdb_server.py", {"serve", kToken});
    // The application starts the service once with two connections; so do the tests.
    WebUtils::Service& service = WebUtils::Service::GetInstance();
    // Init runs only when there are no connections yet, which keeps a service that something else
    // in this process has already started. The teardown leaves the service running.
    if (service.GetConnectionCount() == 0) service.Init(2, WebUtils::ConnectionSettings());
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs its requests
    // against a server that did not start.
    ASSERT_TRUE(s_server->Running());
    BossDB::ServiceSettings settings;
    settings.baseUrl = s_server->Url("/v1");
    settings.token = kToken;
    // A short pause between attempts keeps the tests that provoke retries quick.
    settings.retryDelayMs = 20;
    BossDB::SetServiceSettings(settings);
    Control("reset=1");
    // Clearing comes last, so a test that compares the whole log sees only its own requests.
    Log(true);
  }
  // The settings are global to the process; without this, a later test would still use this
  // server's address and token.
  void TearDown() override { BossDB::UseConfiguredServiceSettings(); }

  static void Control(const std::string& query) {
    // With -f curl turns an HTTP error status into a failing exit code, so a control request the
    // server rejects fails the test instead of passing unnoticed.
    ASSERT_ORACLE_OK(vxtest::RunProcess({"curl", "-s", "-f", s_server->Url("/control?" + query)}));
  }
  // The /v1 paths requested since the last clearing.
  static std::vector<std::string> Log(bool clear = false) {
    const vxtest::ProcessResult result =
        vxtest::RunProcess({"curl", "-s", "-f", s_server->Url(clear ? "/log?clear=1" : "/log")});
    Json::Value entries;
    std::istringstream(result.output) >> entries;
    std::vector<std::string> paths;
    for (const Json::Value& entry : entries) paths.push_back(entry.asString());
    return paths;
  }
  // Keeps only the voxel requests, leaving out those that browsing and opening make. It does not
  // clear the log, so it can be called again with the same result.
  static std::vector<std::string> Cutouts() {
    std::vector<std::string> cutouts;
    for (const std::string& path : Log()) {
      // Searching backwards from position 0 can match only at the start of the path, which makes
      // this a prefix test.
      if (path.rfind("/cutout/", 0) == 0) cutouts.push_back(path);
    }
    return cutouts;
  }

  // The voxels numpy holds for the box, packed, z then y then x.
  static std::string Expected(const std::string& collection, const std::string& experiment,
                              const std::string& channel, glm::ivec3 offset, glm::ivec3 size) {
    // The directory object has to live until the file has been read back in the return statement.
    vxtest::TempDir dir;
    const std::string file = dir.File("block.raw");
    auto text = [](int v) { return std::to_string(v); };
    // The script takes a start and an end for each axis, the end excluded: offset 8 with size 13
    // becomes 8 and 21.
    const vxtest::ProcessResult result = vxtest::RunOracle(
        "bossdb_server.py", {"expected", collection, experiment, channel, text(offset.x), text(offset.x + size.x),
                             text(offset.y), text(offset.y + size.y), text(offset.z), text(offset.z + size.z), file});
    EXPECT_ORACLE_OK(result);
    return vxtest::ReadFile(file);
  }

  // Compares row by row because raster rows may carry padding while the expected bytes are packed.
  // The ASSERTs leave this helper at the first difference, so a wrong block reports one row and
  // not hundreds.
  static void ExpectVoxels(const Raster& raster, const std::string& expected) {
    ASSERT_TRUE(raster.Valid());
    const glm::ivec3 size = raster.GetSize();
    const size_t row = raster.GetScanLineSize();
    // Checked before the loops so that each substr below stays inside the string; substr throws
    // when its start lies past the end.
    ASSERT_EQ(expected.size(), row * static_cast<size_t>(size.y) * static_cast<size_t>(size.z));
    for (int z = 0; z < size.z; ++z) {
      for (int y = 0; y < size.y; ++y) {
        // Start of the row in the packed bytes. For a block of 13 x 9 x 5 one-byte voxels, row y 2
        // of plane z 1 starts at (1 * 9 + 2) * 13 = 143.
        const size_t at = (static_cast<size_t>(z) * static_cast<size_t>(size.y) + static_cast<size_t>(y)) * row;
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(raster.GetScanLinePtr(y, z)), row),
                  expected.substr(at, row))
            << "row y " << y << " z " << z;
      }
    }
  }

  // Created and deleted once per suite, so the tests share its state; SetUp resets that state
  // before each of them.
  static vxtest::PyServer* s_server;
};

vxtest::PyServer* BossDBReaderTest::s_server = nullptr;

using Names = std::vector<std::string>;

}  // namespace

TEST_F(BossDBReaderTest, BrowsingListsCollectionsExperimentsChannelsAndBitDepths) {
  BossDBReader reader;
  EXPECT_EQ(reader.GetCollections(), (Names{"col1", "my col"}));
  EXPECT_EQ(reader.GetCollectionExperiments("col1"), (Names{"exp1", "empty", "u64only"}));
  EXPECT_EQ(reader.GetCollectionExperiments("my col"), (Names{"e 2"}));
  EXPECT_EQ(reader.GetCollectionExperimentsChannels("col1", "exp1"), (Names{"em", "seg", "em2", "ch16"}));
  EXPECT_EQ(reader.GetChannelBitDepth("col1", "exp1", "em"), 8);
  EXPECT_EQ(reader.GetChannelBitDepth("col1", "exp1", "ch16"), 16);
  // Browsing reports a 64-bit channel as it is, although opening an experiment leaves it out of
  // the readable channels.
  EXPECT_EQ(reader.GetChannelBitDepth("col1", "exp1", "seg"), 64);
  // Names are path segments: encoded, so a space or a slash cannot change the path.
  EXPECT_EQ(reader.GetCollectionExperimentsChannels("my col", "e 2"), (Names{"c/1"}));
  EXPECT_EQ(reader.GetChannelBitDepth("my col", "e 2", "c/1"), 16);
  // Taken before the failing lookups below, so that back() is still the request for c/1. Index 2
  // is the third call above, as each listing makes one request.
  const Names log = Log();
  EXPECT_EQ(log[0], "/collection/");
  EXPECT_EQ(log[2], "/collection/my%20col/experiment/");
  EXPECT_EQ(log.back(), "/collection/my%20col/experiment/e%202/channel/c%2F1/");

  vxtest::LogCapture capture;
  // An unknown name is not an exception: a listing comes back empty and a bit depth as 0, with the
  // reason in the log.
  EXPECT_TRUE(reader.GetCollectionExperiments("nope").empty());
  EXPECT_EQ(reader.GetChannelBitDepth("col1", "exp1", "nope"), 0);
  EXPECT_TRUE(capture.Contains("Resource not found."));
}

TEST_F(BossDBReaderTest, OpeningAsksForExperimentFrameAndChannelsInOrder) {
  BossDBReader reader;
  reader.OpenExperiment("col1", "exp1", "em", glm::ivec3(0), glm::ivec3(70, 48, 20));
  // The whole log is compared, so an extra or repeated request fails the test too. The details of
  // seg are fetched like the others, because its bit depth is what rules it out afterwards.
  EXPECT_EQ(Log(), (Names{"/collection/col1/experiment/exp1/", "/coord/frame1/",
                          "/collection/col1/experiment/exp1/channel/", "/collection/col1/experiment/exp1/channel/em",
                          "/collection/col1/experiment/exp1/channel/seg",
                          "/collection/col1/experiment/exp1/channel/em2",
                          "/collection/col1/experiment/exp1/channel/ch16"}));
  EXPECT_TRUE(reader.IsReadable());
  // Positions in this list are the indices SetIncludedChannels takes. With seg left out, index 1
  // is em2.
  EXPECT_EQ(reader.GetChannelNames(), (Names{"em", "em2", "ch16"}));
  EXPECT_EQ(reader.GetTotalSize(), glm::ivec3(70, 48, 20));
  // The opened box is the whole volume here, so both sizes agree; with a smaller box GetSize
  // follows the box, as the provider below shows.
  EXPECT_EQ(reader.GetSize(), glm::ivec3(70, 48, 20));
  EXPECT_EQ(reader.GetDataType(), ProjectIO::UINT8);
  EXPECT_EQ(reader.GetChannelsCount(), ProjectIO::SingleChannel);
  EXPECT_EQ(reader.GetFrameCount(), 1);
  EXPECT_TRUE(reader.HasSupportOfArbitraryReads());
  // A fractional voxel size is kept; a missing one is 1.
  EXPECT_EQ(reader.GetVoxelDimensions(), glm::vec3(4.7f, 4.0f, 1.0f));
  EXPECT_EQ(reader.GetVoxelUnit(), "\xC2\xB5m");

  BossDBReader other;
  other.OpenExperiment("my col", "e 2", "c/1", glm::ivec3(0), glm::ivec3(32, 16, 8));
  EXPECT_EQ(other.GetDataType(), ProjectIO::UINT16);
  EXPECT_EQ(other.GetVoxelDimensions(), glm::vec3(1.0f, 1.0f, 40.0f));
  EXPECT_EQ(other.GetVoxelUnit(), "furlongs");

  // Through the provider, a copy of the reader answers the same.
  DataProvider provider = GetBossDBDataProvider("col1", "exp1", "ch16", glm::ivec3(1), glm::ivec3(60, 40, 10));
  ASSERT_TRUE(provider.Valid());
  EXPECT_EQ(provider.GetDataType(), ProjectIO::UINT16);
  EXPECT_EQ(provider.GetSize(), glm::ivec3(60, 40, 10));
  // Copies the reader object itself, not the shared pointer, so the channel names and voxel size
  // found while opening must be carried over by its copy.
  BossDBReader copy = *std::static_pointer_cast<BossDBReader>(provider.GetReader());
  EXPECT_EQ(copy.GetChannelNames(), (Names{"em", "em2", "ch16"}));
  EXPECT_EQ(copy.GetVoxelDimensions(), glm::vec3(4.7f, 4.0f, 1.0f));
}

TEST_F(BossDBReaderTest, CutoutsEqualNumpyAndAreRelativeToTheOpenedBox) {
  DataProvider provider = GetBossDBDataProvider("col1", "exp1", "em", glm::ivec3(5, 6, 2), glm::ivec3(40, 30, 10));
  ASSERT_TRUE(provider.Valid());
  // Drops what opening requested, so the list compared below belongs to this one read.
  Log(true);
  // An odd width: the packed rows of the payload land on padded raster rows.
  const Raster block = provider.ReadBlock(glm::ivec3(3, 4, 1), glm::ivec3(13, 9, 5), 0);
  EXPECT_EQ(block.GetDataType(), Raster::R8);
  // ReadBlock counts from the corner of the opened box, numpy from that of the volume: (5, 6, 2) +
  // (3, 4, 1) = (8, 10, 3).
  ExpectVoxels(block, Expected("col1", "exp1", "em", glm::ivec3(8, 10, 3), glm::ivec3(13, 9, 5)));
  // The ranges in the path exclude their end: x runs from 8 to 8 + 13 = 21, y from 10 to 19 and z
  // from 3 to 8.
  EXPECT_EQ(Cutouts(), (Names{"/cutout/col1/exp1/em/0/8:21/10:19/3:8/0:1/"}));

  DataProvider wide = GetBossDBDataProvider("my col", "e 2", "c/1", glm::ivec3(0), glm::ivec3(32, 16, 8));
  ASSERT_TRUE(wide.Valid());
  Log(true);
  const Raster whole = wide.ReadBlock(glm::ivec3(0), glm::ivec3(32, 16, 8), 0);
  EXPECT_EQ(whole.GetDataType(), Raster::R16);
  // With two bytes per voxel a row is 64 bytes and the whole block 64 * 16 * 8 = 8192, which
  // ExpectVoxels checks before the contents.
  ExpectVoxels(whole, Expected("my col", "e 2", "c/1", glm::ivec3(0), glm::ivec3(32, 16, 8)));
  EXPECT_EQ(Cutouts(), (Names{"/cutout/my%20col/e%202/c%2F1/1/0:32/0:16/0:8/0:1/"}));
}

// Conversion reads whole blocks, padded beyond the volume's edge: the part
// inside the opened box is fetched, the rest reads as 0 and is not asked for.
TEST_F(BossDBReaderTest, ReadsBeyondTheOpenedBoxAreZeroAndAskOnlyForTheInside) {
  DataProvider provider = GetBossDBDataProvider("col1", "exp1", "em", glm::ivec3(5, 6, 2), glm::ivec3(40, 30, 10));
  ASSERT_TRUE(provider.Valid());
  // Two included channels make the result an interleaved two-channel raster, so the zero filling
  // has to be right for both.
  provider.SetIncludedChannels({0, 1});
  Log(true);
  // The box is 40 x 30 x 10. Of the 8 x 4 x 4 block, x 36 to 39, y 28 and 29 and z 0 to 2 lie
  // inside; plane z -1 comes before the box.
  const Raster edge = provider.ReadBlock(glm::ivec3(36, 28, -1), glm::ivec3(8, 4, 4), 0);
  ASSERT_TRUE(edge.Valid());
  ASSERT_EQ(edge.GetDataType(), Raster::RG8);
  ASSERT_EQ(edge.GetSize(), glm::ivec3(8, 4, 4));
  // The inside part is 4 x 2 x 3 voxels. Moved by the box's offset (5, 6, 2) it becomes 41:45,
  // 34:36 and 2:5, asked for once per channel.
  EXPECT_EQ(Cutouts(), (Names{"/cutout/col1/exp1/em/0/41:45/34:36/2:5/0:1/", "/cutout/col1/exp1/em2/0/41:45/34:36/2:5/0:1/"}));
  const char* channels[] = {"em", "em2"};
  for (int c = 0; c < 2; ++c) {
    const std::string inside = Expected("col1", "exp1", channels[c], glm::ivec3(41, 34, 2), glm::ivec3(4, 2, 3));
    const Raster one = edge.ExtractChannel(c);
    for (int z = 0; z < 4; ++z) {
      for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
          // In block coordinates the inside starts at x 0 and y 0 but at z 1, because the block
          // begins one plane before the box.
          const bool in = x < 4 && y < 2 && z >= 1;
          // The packed inside has rows of 4 and planes of 2 rows: x 3, y 1, z 2 is byte ((2 - 1) *
          // 2 + 1) * 4 + 3 = 15. The cast keeps values above 127 from turning negative where char
          // is signed.
          const int want = in ? static_cast<unsigned char>(inside[size_t(((z - 1) * 2 + y) * 4 + x)]) : 0;
          ASSERT_EQ(one.GetScanLinePtr(y, z)[x], want) << channels[c] << " " << x << ", " << y << ", " << z;
        }
      }
    }
  }
  Log(true);
  // The block starts at x 40, the first column past the box, so nothing of it is inside. The
  // result is still a valid raster of the asked size, made without a request.
  const Raster outside = provider.ReadBlock(glm::ivec3(40, 0, 0), glm::ivec3(4), 0);
  ASSERT_TRUE(outside.Valid());
  EXPECT_EQ(outside.GetSize(), glm::ivec3(4));
  EXPECT_TRUE(Cutouts().empty());
}

TEST_F(BossDBReaderTest, OversizedCutoutIsReadInEightPartsOnTheReadingThread) {
  DataProvider provider = GetBossDBDataProvider("col1", "exp1", "em", glm::ivec3(0), glm::ivec3(70, 48, 20));
  ASSERT_TRUE(provider.Valid());
  // One voxel less than the 5 * 4 * 3 = 60 of the block below, so the whole block is refused but
  // its parts, 12 voxels at most, are served.
  Control("max_voxels=59");
  Log(true);
  const Raster small = provider.ReadBlock(glm::ivec3(0), glm::ivec3(5, 4, 3), 0);
  ExpectVoxels(small, Expected("col1", "exp1", "em", glm::ivec3(0), glm::ivec3(5, 4, 3)));
  // The refused request comes first, then the eight parts. Each axis is cut at half its size
  // rounded down, 5 into 2 and 3, 4 into 2 and 2, 3 into 1 and 2, and the parts run with z fastest
  // and x slowest.
  EXPECT_EQ(Cutouts(), (Names{"/cutout/col1/exp1/em/0/0:5/0:4/0:3/0:1/", "/cutout/col1/exp1/em/0/0:2/0:2/0:1/0:1/",
                              "/cutout/col1/exp1/em/0/0:2/0:2/1:3/0:1/", "/cutout/col1/exp1/em/0/0:2/2:4/0:1/0:1/",
                              "/cutout/col1/exp1/em/0/0:2/2:4/1:3/0:1/", "/cutout/col1/exp1/em/0/2:5/0:2/0:1/0:1/",
                              "/cutout/col1/exp1/em/0/2:5/0:2/1:3/0:1/", "/cutout/col1/exp1/em/0/2:5/2:4/0:1/0:1/",
                              "/cutout/col1/exp1/em/0/2:5/2:4/1:3/0:1/"}));

  // Two readers split at once: with the waiting on their own threads, both
  // HTTP workers keep serving the parts.
  Control("max_voxels=1000&delay=0.02");
  // The inner lambda copies the provider and the offset, so a task holds no reference to this
  // lambda's parameter, which is gone once the call returns. Being mutable, it can use its copy of
  // the provider as a non-const object.
  auto read = [&](glm::ivec3 offset) {
    // Each block has 20 * 20 * 10 = 4000 voxels, above the limit of 1000, and splits into parts of
    // 10 * 10 * 5 = 500. The async policy forces a real thread; a deferred task would never report
    // ready.
    return std::async(std::launch::async, [=]() mutable { return provider.ReadBlock(offset, glm::ivec3(20, 20, 10), 0); });
  };
  std::future<Raster> first = read(glm::ivec3(0));
  std::future<Raster> second = read(glm::ivec3(30, 20, 5));
  // Should the two reads block each other, the wait ends with a timeout that names the reader that
  // got stuck.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ExpectVoxels(first.get(), Expected("col1", "exp1", "em", glm::ivec3(0), glm::ivec3(20, 20, 10)));
  ExpectVoxels(second.get(), Expected("col1", "exp1", "em", glm::ivec3(30, 20, 5), glm::ivec3(20, 20, 10)));
}

TEST_F(BossDBReaderTest, RetriesAreBoundedAndOnlyForServerOrNetworkErrors) {
  DataProvider provider = GetBossDBDataProvider("col1", "exp1", "em", glm::ivec3(0), glm::ivec3(70, 48, 20));
  ASSERT_TRUE(provider.Valid());
  struct Case {
    std::string control;
    bool succeeds;
    size_t requests;
  };
  // Each listed status spoils one request. Two failures leave the third attempt to succeed; four
  // outlast the limit of three attempts. The 4xx answers are final after one request. One
  // malformed payload costs one extra attempt, nine use up all three.
  const Case cases[] = {
      {"fail=503,503", true, 3},
      {"fail=500,502,503,504", false, 3},
      {"fail=401", false, 1},
      {"fail=403", false, 1},
      {"fail=404", false, 1},
      // A payload that is not Blosc is a failed attempt, never a crash.
      {"malformed=1", true, 2},
      {"malformed=9", false, 3},
  };
  // All cases read the same box, so numpy's answer is needed only once.
  const std::string expected = Expected("col1", "exp1", "em", glm::ivec3(1, 2, 3), glm::ivec3(7, 5, 3));
  for (const Case& c : cases) {
    // The reset removes failures the previous case left unused, such as the fourth status of the
    // second case, which would otherwise hit this one.
    Control("reset=1&" + c.control);
    Log(true);
    vxtest::LogCapture capture;
    const Raster raster = provider.ReadBlock(glm::ivec3(1, 2, 3), glm::ivec3(7, 5, 3), 0);
    EXPECT_EQ(raster.Valid(), c.succeeds) << c.control;
    if (c.succeeds) ExpectVoxels(raster, expected);
    EXPECT_EQ(Cutouts().size(), c.requests) << c.control;
    // The retry message has to appear exactly when there was more than one request, so a case that
    // gives up at once must not announce a retry.
    EXPECT_EQ(capture.Contains("BossDB request failed; retrying..."), c.requests > 1) << c.control;
  }
}

TEST_F(BossDBReaderTest, TwoIncludedChannelsFetchTwoDifferentChannels) {
  DataProvider provider = GetBossDBDataProvider("col1", "exp1", "em", glm::ivec3(0), glm::ivec3(70, 48, 20));
  ASSERT_TRUE(provider.Valid());
  provider.SetIncludedChannels({0, 1});
  EXPECT_EQ(provider.GetChannelsCount(), ProjectIO::TwoChannels);
  Log(true);
  const Raster both = provider.ReadBlock(glm::ivec3(2, 3, 4), glm::ivec3(9, 6, 2), 0);
  ASSERT_EQ(both.GetDataType(), Raster::RG8);
  // The channels are compared one by one, each against its own numpy data, so reading the first
  // channel twice or swapping the two would show.
  ExpectVoxels(both.ExtractChannel(0), Expected("col1", "exp1", "em", glm::ivec3(2, 3, 4), glm::ivec3(9, 6, 2)));
  ExpectVoxels(both.ExtractChannel(1), Expected("col1", "exp1", "em2", glm::ivec3(2, 3, 4), glm::ivec3(9, 6, 2)));
  EXPECT_EQ(Cutouts(), (Names{"/cutout/col1/exp1/em/0/2:11/3:9/4:6/0:1/", "/cutout/col1/exp1/em2/0/2:11/3:9/4:6/0:1/"}));

  // Index 7 is past the three readable channels. The read then fails as a whole and does not
  // return channel 0 alone.
  provider.SetIncludedChannels({0, 7});
  vxtest::LogCapture capture;
  EXPECT_FALSE(provider.ReadBlock(glm::ivec3(0), glm::ivec3(4, 4, 4), 0).Valid());
  // An empty list does not mean zero channels: the count is that of a single channel again.
  provider.SetIncludedChannels({});
  EXPECT_EQ(provider.GetChannelsCount(), ProjectIO::SingleChannel);
}

TEST_F(BossDBReaderTest, VolumesThatCannotBeReadGiveAnEmptyProvider) {
  struct Case {
    std::string collection, experiment, channel;
    glm::ivec3 offset, size;
  };
  // The cases are, in turn: no channels, an experiment that cannot be read, a 64-bit channel, an
  // unknown channel, an unknown collection, a box ending at x 71 in a volume 70 wide, a negative
  // offset and a box without width.
  const Case cases[] = {
      {"col1", "empty", "em", glm::ivec3(0), glm::ivec3(8)},
      {"col1", "u64only", "seg", glm::ivec3(0), glm::ivec3(8)},
      {"col1", "exp1", "seg", glm::ivec3(0), glm::ivec3(8)},
      {"col1", "exp1", "none", glm::ivec3(0), glm::ivec3(8)},
      {"nope", "exp1", "em", glm::ivec3(0), glm::ivec3(8)},
      {"col1", "exp1", "em", glm::ivec3(1, 0, 0), glm::ivec3(70, 48, 20)},
      {"col1", "exp1", "em", glm::ivec3(-1, 0, 0), glm::ivec3(8)},
      {"col1", "exp1", "em", glm::ivec3(0), glm::ivec3(0, 8, 8)},
  };
  for (const Case& c : cases) {
    vxtest::LogCapture capture;
    EXPECT_FALSE(GetBossDBDataProvider(c.collection, c.experiment, c.channel, c.offset, c.size).Valid())
        << c.collection << "/" << c.experiment << "/" << c.channel;
  }
  {
    vxtest::LogCapture capture;
    BossDBReader reader;
    reader.OpenExperiment("col1", "empty", "em", glm::ivec3(0), glm::ivec3(8));
    EXPECT_TRUE(capture.Contains("Experiment has no channels"));
    // Reading after a failed opening must give an invalid raster, as there is no channel to ask
    // for.
    EXPECT_FALSE(reader.ReadBlock(glm::ivec3(0), glm::ivec3(4), 0).Valid());
  }
  // The counterpart to the cases above: a box that ends exactly at the volume's edge opens, so
  // those refusals do not come from the server or the settings.
  EXPECT_TRUE(GetBossDBDataProvider("col1", "exp1", "em", glm::ivec3(0), glm::ivec3(70, 48, 20)).Valid());
}

TEST_F(BossDBReaderTest, TheTokenIsSentAndNeverLogged) {
  // Starts from the current settings, so only the token changes and the request still goes to the
  // test server.
  BossDB::ServiceSettings settings = BossDB::GetServiceSettings();
  settings.token = "wrongtoken123";
  BossDB::SetServiceSettings(settings);
  vxtest::LogCapture capture;
  // Tracing writes the request headers to the log, which is where the token could show. It is
  // switched off right after the one request because it applies to the whole process.
  WebUtils::SetTransferTrace(true);
  const std::vector<std::string> collections = BossDBReader().GetCollections();
  WebUtils::SetTransferTrace(false);
  EXPECT_TRUE(collections.empty());
  EXPECT_TRUE(capture.Contains("Invalid token."));
  // Shows that the header was sent and traced. Without this check, the missing token below would
  // prove nothing.
  EXPECT_TRUE(capture.Contains("Authorization: [redacted]"));
  EXPECT_FALSE(capture.Contains("wrongtoken123"));
}

// A server that takes requests and never answers: each cutout gives up after
// the time limit, a conversion from it fails with a message instead of
// waiting, and destroying the conversion returns.
TEST_F(BossDBReaderTest, ReadsFromAServerThatNeverAnswersEndByTheTimeLimit) {
  // Opened before the delay is set, since opening needs answers itself. The settings changed
  // afterwards still apply to this provider's reads.
  DataProvider provider = GetBossDBDataProvider("col1", "exp1", "em", glm::ivec3(0), glm::ivec3(70, 48, 20));
  ASSERT_TRUE(provider.Valid());
  BossDB::ServiceSettings settings = BossDB::GetServiceSettings();
  settings.timeoutMs = 300;
  // Two attempts of 300 ms and the short pause between them end well before the 30 s the server
  // would take.
  settings.maxAttempts = 2;
  BossDB::SetServiceSettings(settings);
  Control("delay=30");
  vxtest::LogCapture capture;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(provider.ReadBlock(glm::ivec3(0), glm::ivec3(8), 0).Valid());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // an answer takes 30 s
  EXPECT_TRUE(capture.Contains("got no answer within 300 ms")) << capture.Text();

  vxtest::TempDir folder;
  start = std::chrono::steady_clock::now();
  {
    // The inner scope destroys the conversion before the time is checked at the end, so a
    // destructor that waits for the server would fail the test.
    ConversionDriver conversion;
    conversion.SetInput(provider);
    conversion.SetOutput(ProjectIO::CreateProject(folder.Path(), "dead"));
    conversion.StartAsynchronous();
    // A failed conversion has to reach 100 percent as well. If it did not, this loop would run for
    // its full 60 s and miss the limit below.
    while (conversion.GetPercentage() < 100.0f && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(conversion.HasFailed());
    EXPECT_FALSE(conversion.GetLastError().empty());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

namespace {

// The service settings come from the configuration unless a caller gave
// them, and the reader starts the HTTP service itself when nothing has.
class BossDBConfigurationTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Runs after the base class has prepared the test's home, so the configuration is set up with
    // that home in place.
    ConfigManager::Init();
    BossDB::UseConfiguredServiceSettings();
  }
  void TearDown() override {
    BossDB::UseConfiguredServiceSettings();
    // Called again while the test's home still exists, before the base class takes it down.
    ConfigManager::Init();
    TempHomeTest::TearDown();
  }
};

}  // namespace

TEST_F(BossDBConfigurationTest, SettingsComeFromTheConfigurationAndTheServiceStartsItself) {
  ConfigManager::SetVariable("bossdbBaseUrl", "http://127.0.0.1:9/v1");
  ConfigManager::SetVariable("bossdbToken", "configured");
  // The configuration holds seconds and the settings milliseconds, so 7 becomes 7000.
  ConfigManager::SetVariable("bossdbTimeoutSeconds", 7);
  BossDB::ServiceSettings settings = BossDB::GetServiceSettings();
  EXPECT_EQ(settings.baseUrl, "http://127.0.0.1:9/v1");
  EXPECT_EQ(settings.token, "configured");
  EXPECT_EQ(settings.timeoutMs, 7000);

  // Given settings win until the configuration is asked for again.
  BossDB::ServiceSettings given;
  given.baseUrl = "http://127.0.0.1:9/given";
  // Replaces the settings as a whole. Going back to the configuration afterwards must bring back
  // its token too.
  BossDB::SetServiceSettings(given);
  EXPECT_EQ(BossDB::GetServiceSettings().baseUrl, "http://127.0.0.1:9/given");
  BossDB::UseConfiguredServiceSettings();
  EXPECT_EQ(BossDB::GetServiceSettings().token, "configured");

  // Nothing listens on port 9: the request fails, after the service ran it.
  vxtest::LogCapture capture;
  // The list would be empty with or without a running service, so the missing log message is what
  // tells a refused connection from a request that was never run.
  EXPECT_TRUE(BossDBReader().GetCollections().empty());
  EXPECT_FALSE(capture.Contains("The HTTP service is not running")) << capture.Text();
  // At least one and not an exact number: when the other suite ran first in this process, its two
  // connections are still there.
  EXPECT_GE(WebUtils::Service::GetInstance().GetConnectionCount(), 1);
}
