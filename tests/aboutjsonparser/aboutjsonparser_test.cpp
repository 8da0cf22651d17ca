/*
 * Checks how the licence list is read from licenses.json and looked up by name. The fixture writes
 * a JSON text as that resource, runs the parser on it and returns the resulting list, so a test
 * can compare input and output directly. The cases cover well-formed entries, valid JSON of the
 * wrong shape, a second reading, malformed text and a missing file. The last test reads the list
 * from the built data archive instead of a written file.
 */
#include "aboutjsonparser/aboutjsonparser.h"

#include <gtest/gtest.h>

#include <memory>

#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/zipreader.h"
#include "support/logcapture.h"
#include "support/resources.h"

namespace {

using Entry = AboutJSONParser::AboutLicenseEntry;

class AboutJSONParserTest : public vxtest::ResourceTest {
 protected:
  // Reuses the fixture's one parser, so a second call in a test shows what happens to the entries
  // of the first.
  std::vector<Entry> Parse(const std::string& json) {
    WriteResource("licenses.json", json);
    m_parser.ParseAboutInfo();
    return m_parser.GetLicenseList();
  }
  AboutJSONParser m_parser;
};

TEST_F(AboutJSONParserTest, EntriesKeepFileOrderAndMissingKeysReadEmpty) {
  const std::vector<Entry> list = Parse(R"({
    "version": "3", "revisionDate": "2024-01-31", "other": true,
    "VoxentaLibs": [
      {"name": "zlib", "license": "zlib licence text", "website": "https://zlib.net/"},
      {"name": "LZ4", "extra": 1},
      {"name": 5, "license": ["not", "text"], "website": null},
      {"name": "zlib", "license": "second zlib"}
    ]})");
  // Stops the test here on a wrong size, since the lines below index the list.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "zlib");
  EXPECT_EQ(list[0].license, "zlib licence text");
  EXPECT_EQ(list[0].website, "https://zlib.net/");
  EXPECT_EQ(list[1].name, "LZ4");
  EXPECT_EQ(list[1].license, "");
  EXPECT_EQ(list[1].website, "");
  // Values that are not text read as empty instead of stopping the reading.
  EXPECT_EQ(list[2].name, "");
  EXPECT_EQ(list[2].license, "");

  // The first of two equal names; names are compared byte for byte.
  EXPECT_EQ(m_parser.GetLicenseEntry("zlib").license, "zlib licence text");
  const Entry miscased = m_parser.GetLicenseEntry("ZLIB");
  EXPECT_EQ(miscased.name, "");
  EXPECT_EQ(miscased.license, "");
  EXPECT_EQ(miscased.website, "");
}

TEST_F(AboutJSONParserTest, ShapesWithoutLibrariesGiveAnEmptyList) {
  // All of these are valid JSON, so an empty list must come without a parse error in the log.
  for (const char* json : {"{}", R"({"VoxentaLibs": {}})", R"({"VoxentaLibs": 7})", "[1, 2]", "\"text\""}) {
    vxtest::LogCapture log;
    EXPECT_TRUE(Parse(json).empty()) << json;
    EXPECT_FALSE(log.Contains("Failed to parse")) << json;
  }
}

TEST_F(AboutJSONParserTest, ReadingAgainReplacesTheList) {
  const std::string good = R"({"VoxentaLibs": [{"name": "A"}, {"name": "B"}]})";
  Parse(good);
  // Two entries, not four: a second reading does not append.
  EXPECT_EQ(Parse(good).size(), 2u);

  vxtest::LogCapture log;
  // The comma missing after the first object makes the text malformed. Neither the earlier list
  // nor the entry before the error may remain.
  EXPECT_TRUE(Parse(R"({"VoxentaLibs": [{"name": "A"} "B"]})").empty());
  EXPECT_TRUE(log.Contains("Failed to parse licenses.json: ")) << log.Text();
  EXPECT_TRUE(log.Contains("File:"));
  EXPECT_TRUE(m_parser.GetLicenseEntry("A").name.empty());
}

TEST_F(AboutJSONParserTest, AMissingFileIsAWarning) {
  Parse(R"({"VoxentaLibs": [{"name": "A"}]})");
  // The list is filled before the file goes, so the empty list below shows that old entries were
  // dropped.
  std::filesystem::remove(Resources() + "/licenses.json");
  vxtest::LogCapture log;
  m_parser.ParseAboutInfo();
  EXPECT_TRUE(m_parser.GetLicenseList().empty());
  EXPECT_TRUE(log.Contains("W: ")) << log.Text();
  EXPECT_TRUE(log.Contains("Missing About JSON file: licenses.json"));
}

TEST_F(AboutJSONParserTest, TheListTheBuildPacksNamesEveryLibraryWithItsLicence) {
  const QX::FileHandle archive(new QX::StdioFile(VOXENTA_DATA_ARCHIVE, QX::IFile::FILE_READ), VOXENTA_DATA_ARCHIVE);
  ASSERT_TRUE(archive.Valid()) << VOXENTA_DATA_ARCHIVE;
  auto reader = std::make_shared<QX::ZipReader>(archive);
  ASSERT_TRUE(reader->IsValid());
  QX::FileSystem::AddArchive(reader);
  m_parser.ParseAboutInfo();
  const std::vector<Entry> list = m_parser.GetLicenseList();
  EXPECT_GE(list.size(), 20u);
  for (const char* name : {"GLFW", "FreeType", "zlib", "libpng", "pugixml", "JsonCpp", "DejaVu fonts"}) {
    const Entry entry = m_parser.GetLicenseEntry(name);
    EXPECT_EQ(entry.name, name);
    EXPECT_GT(entry.license.size(), 200u) << name;
    // rfind with position 0 can match only at the start, so this is a prefix test; text without
    // the prefix gives npos.
    EXPECT_EQ(entry.website.rfind("http", 0), 0u) << name;
  }
}

}  // namespace
