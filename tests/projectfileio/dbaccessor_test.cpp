// The metadata database accessor on a real LevelDB folder; what it stores is
// checked byte for byte with python3-plyvel after the database is closed.
#include "projectfileio/dbaccessor.h"

#include <gtest/gtest.h>
#include <leveldb/options.h>

#include <map>
#include <sstream>
#include <stdexcept>

#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;

using vxtest::Hex;

// Gives each test its own open database in a new folder. Members are destroyed in reverse order,
// so db goes away before dir.
class DBAccessorTest : public ::testing::Test {
 protected:
  // The path has to be set before Open. A fatal failure here keeps the test body from running on a
  // closed database.
  void SetUp() override {
    db.SetPath(dir.File("db"));
    leveldb::Options options;
    options.create_if_missing = true;
    options.compression = leveldb::kSnappyCompression;
    std::string error;
    ASSERT_TRUE(db.Open(options, &error)) << error;
  }

  // LevelDB lets only one process hold a database open, so it is closed before the Python reader
  // starts. Call this last in a test, as db is closed afterwards. Keys and values come back as hex
  // text.
  std::map<std::string, std::string> DumpClosed() {
    db.CloseDB();
    return vxtest::DumpLevelDBWithPlyvel(dir.File("db"));
  }

  // Returns full keys, prefix included, in the order the iterator gives them. The default empty
  // prefix lists the whole database.
  std::vector<std::string> Keys(const std::string& prefix = "") {
    std::vector<std::string> keys;
    for (DBIterator it(db, prefix.c_str()); it.IsValid(); it.Next()) keys.push_back(it.GetKey());
    return keys;
  }

  vxtest::TempDir dir;
  DBAccessor db;
};

// Without an open database, reads fall back to their defaults and writes report false; none of
// these calls may crash or throw.
TEST(DBAccessorClosed, DefaultsAndNoDatabase) {
  DBAccessor db;
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(db.GetCurrentExperiment(), "default");
  EXPECT_EQ(db.ReadCurrentExperiment(), "default");
  std::string value;
  EXPECT_FALSE(db.Get("voxelUnit", value));
  EXPECT_FALSE(db.Put("voxelUnit", "x"));
  EXPECT_FALSE(db.DeleteKeysWithPrefix("a"));
  EXPECT_FALSE(db.CopySection("renders", "a", "b"));
  EXPECT_EQ(db.GetString("voxelUnit", "??"), "??");
  EXPECT_TRUE(db.GetDirectories().empty());
  EXPECT_FALSE(DBIterator(db, "").IsValid());
  // The list starts with an entry to show that a failed read also clears what the caller passed
  // in.
  std::vector<std::pair<std::string, std::string>> stale = {{"k", "v"}};
  EXPECT_FALSE(db.GetStringsWithPrefix("", stale));
  EXPECT_TRUE(stale.empty());
}

// Numbers are stored little-endian at their own width, so uint16_t 23 is 1700 and 258 is 02010000.
// Strings and lists begin with a 4-byte count, while a vec3 is just its three floats. A change to
// any of these bytes would make existing projects unreadable.
TEST_F(DBAccessorTest, ValuesAreReadByteForByteByPlyvel) {
  db.PutString("voxelUnit", std::string("\xB5m", 2));
  db.PutVec3("voxelSize", glm::vec3(0.5f, 1.0f, 2.0f));
  db.PutIntList("ids", {1, -2});
  // The count 2 comes first, then each string with its own length: 2 and "ab", then 0 for the
  // empty one.
  db.PutValue("names", std::vector<std::string>{"ab", ""});
  db.PutValue("medianFilterSize", uint16_t(23));
  db.PutValue("useDensityRatio", true);
  db.PutValue("estimatedGrayLevelCh1", uint64_t(0x0102030405060708ull));
  // Experiment values are stored under the current experiment's name and "::", here
  // default::countUniqueID.
  db.PutExperimentInt("countUniqueID", 258);
  // Put writes the bytes as they are, with no length in front. The explicit size 3 is needed
  // because the text starts with a zero byte.
  db.Put("raw", std::string("\0\x01\xff", 3));

  const std::map<std::string, std::string> expected = {
      {Hex("voxelUnit"), "02000000b56d"},
      {Hex("voxelSize"), "0000003f0000803f00000040"},
      {Hex("ids"), "0200000001000000feffffff"},
      {Hex("names"), "02000000020000006162" "00000000"},
      {Hex("medianFilterSize"), "1700"},
      {Hex("useDensityRatio"), "01"},
      {Hex("estimatedGrayLevelCh1"), "0807060504030201"},
      {Hex("default::countUniqueID"), "02010000"},
      {Hex("raw"), "0001ff"},
  };
  EXPECT_EQ(DumpClosed(), expected);
}

// Texts and int lists as the serialiser encodes them, the prefix walk, and
// the counts a damaged value may announce, which must fail before anything
// of that size is allocated.
TEST_F(DBAccessorTest, TypedValuesKeepTheSerialiserEncoding) {
  db.PutString("empty", "");
  db.PutIntList("pair", {1, -1});
  db.PutString("a::x", "text");
  // This value has no bytes at all, not even a length, unlike the empty string written by
  // PutString, which is four zero bytes. The prefix read below leaves it out.
  db.Put("a::y", "");
  db.PutString("ab", "outside");
  // A stored empty string counts as present, so it wins over the default.
  EXPECT_EQ(db.GetString("empty", "default"), "");
  EXPECT_EQ(db.GetIntList("pair", {7}), (std::vector<int32_t>{1, -1}));
  EXPECT_EQ(db.GetIntList("absent", {7}), std::vector<int32_t>{7});
  // The leftover pair must be gone afterwards: the call replaces the list and does not append to
  // it.
  std::vector<std::pair<std::string, std::string>> pairs = {{"left", "over"}};
  EXPECT_TRUE(db.GetStringsWithPrefix("a::", pairs));
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"a::x", "text"}}));

  struct Bad {
    const char* key;
    std::string bytes;
  };
  // The first value announces 5 but has 4 bytes behind it, the second announces 2147483647, which
  // as 4-byte integers would be almost 8 GiB, and the third is -1 when read as signed.
  const std::vector<Bad> bad = {
      {"beyond", std::string("\x05\0\0\0abcd", 8)},
      {"huge", std::string("\xff\xff\xff\x7f", 4)},
      {"negative", std::string("\xff\xff\xff\xff", 4)},
  };
  for (const Bad& b : bad) {
    ASSERT_TRUE(db.Put(b.key, b.bytes));
    // The same bytes are read once as an int list and once as a string, since each has its own
    // count to check.
    for (int type = 0; type < 2; ++type) {
      try {
        if (type == 0) db.GetIntList(b.key, {});
        if (type == 1) db.GetString(b.key, "");
        ADD_FAILURE() << b.key << " read without an error";
      } catch (const std::runtime_error& error) {
        // rfind with position 0 matches only at the start, so this tests how the message begins
        // and ignores the rest.
        EXPECT_EQ(std::string(error.what()).rfind("IO Error. Failed on ", 0), 0u) << b.key << ": " << error.what();
      }
    }
  }

  const std::map<std::string, std::string> stored = DumpClosed();
  EXPECT_EQ(stored.at(Hex("empty")), "00000000");
  EXPECT_EQ(stored.at(Hex("pair")), "0200000001000000ffffffff");
  EXPECT_EQ(stored.at(Hex("a::x")), "0400000074657874");
  EXPECT_EQ(stored.at(Hex("a::y")), "");
}

// Covers the reading side of the typed calls: a stored value comes back unchanged and an absent
// key gives the caller's default.
TEST_F(DBAccessorTest, ValuesReadBackWithTheirTypes) {
  db.PutVec3("voxelSize", glm::vec3(0.5f, 1.0f, 2.0f));
  db.PutValue("pair", std::make_pair(glm::vec3(1, 2, 3), glm::vec3(4, 5, 6)));
  db.PutValue("map", std::map<int32_t, int32_t>{{3, 30}, {-1, 10}});
  db.PutExperimentString("dvid_server", "localhost");
  EXPECT_EQ(db.GetVec3("voxelSize", glm::vec3(1)), glm::vec3(0.5f, 1.0f, 2.0f));
  EXPECT_EQ(db.GetVec3("absent", glm::vec3(1)), glm::vec3(1));
  EXPECT_EQ(db.GetValue("pair", std::make_pair(glm::vec3(0), glm::vec3(0))).second, glm::vec3(4, 5, 6));
  EXPECT_EQ((db.GetValue("map", std::map<int32_t, int32_t>{})), (std::map<int32_t, int32_t>{{-1, 10}, {3, 30}}));
  // Reading with the full key finds what PutExperimentString stored, so the experiment calls only
  // add the prefix to the key.
  EXPECT_EQ(db.GetString("default::dvid_server", ""), "localhost");
  EXPECT_EQ(db.GetExperimentInt("absent", 7), 7);

  // A string whose length says 3 with one byte behind it.
  db.Put("broken", std::string("\x03\0\0\0A", 5));
  try {
    db.GetString("broken", "");
    ADD_FAILURE() << "no error for a short string";
  } catch (const std::runtime_error& error) {
    // The compared text stops before the line number, so that number may change without breaking
    // the test.
    EXPECT_EQ(std::string(error.what()).rfind("IO Error. Failed on ReadString in QXSerialisation.h line ", 0), 0u)
        << error.what();
  }
  db.Put("shortVec", std::string("\0\0\0\0", 4));
  // A vec3 needs 12 bytes and only 4 are stored. GetVec3 throws here and does not use its default,
  // which is for absent keys.
  EXPECT_THROW(db.GetVec3("shortVec", glm::vec3(0)), std::runtime_error);
}

// Reads that must not stop a project from opening take the default for a
// damaged value too, and the warning names the record; a family read skips
// the damaged value and keeps the rest.
TEST_F(DBAccessorTest, DamagedValuesGiveTheDefaultAndNameTheirKey) {
  db.PutVec3("voxelSize", glm::vec3(2, 3, 4));
  EXPECT_EQ(db.GetValueOrDefault("voxelSize", glm::vec3(1)), glm::vec3(2, 3, 4));
  EXPECT_EQ(db.GetValueOrDefault("absent", std::string("??")), "??");

  struct Case {
    const char* key;
    std::string bytes;
  };
  // Each too short for every type read below.
  const std::vector<Case> cases = {
      {"voxelSize", std::string("\0\0\x80", 3)},
      {"voxelUnit", std::string("\x01", 1)},
      {"citation", std::string("\xff\xff\xff\x7f"
                               "abc",
                               7)},
      {"currentExp", std::string()},
      {"default::meshTransform", std::string("\x05\0\0\0\x01\0\0\0", 8)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db.Put(c.key, c.bytes));
    // A new capture for each key keeps the count below to this key's four reads, each of which
    // must log one warning.
    vxtest::LogCapture log;
    EXPECT_EQ(db.GetValueOrDefault(c.key, glm::vec3(7)), glm::vec3(7)) << c.key;
    EXPECT_EQ(db.GetValueOrDefault(c.key, std::string("fallback")), "fallback") << c.key;
    EXPECT_EQ(db.GetValueOrDefault(c.key, glm::mat4(2.0f)), glm::mat4(2.0f)) << c.key;
    EXPECT_EQ(db.GetValueOrDefault(c.key, std::vector<int32_t>{9}), std::vector<int32_t>{9}) << c.key;
    EXPECT_EQ(log.Count(std::string("The project record ") + c.key + " is damaged"), 4) << log.Text();
  }
  // The loop stored currentExp with no bytes, and the experiment name still reads as default.
  EXPECT_EQ(db.ReadCurrentExperiment(), "default");

  db.Put("p::1", std::string("\x01\0\0\0a", 5));
  // Announces 9 bytes but holds 1, which makes the 5 bytes in total that the warning reports.
  db.Put("p::2", std::string("\x09\0\0\0b", 5));
  db.Put("p::3", std::string("\x01\0\0\0c", 5));
  vxtest::LogCapture log;
  std::vector<std::pair<std::string, std::string>> strings;
  EXPECT_TRUE(db.GetStringsWithPrefix("p::", strings));
  EXPECT_EQ(strings, (std::vector<std::pair<std::string, std::string>>{{"p::1", "a"}, {"p::3", "c"}}));
  EXPECT_TRUE(log.Contains("The project record p::2 is damaged (5 bytes")) << log.Text();
}

TEST_F(DBAccessorTest, ExperimentsAreRegisteredAndSharedByCopies) {
  // Copied before any change, so whatever it sees later must come from state shared with db.
  DBAccessor copy = db;
  // "A" is not registered yet, so the switch is ignored and the current experiment stays default.
  // AddDirectory has to come first.
  db.SetCurrentExperiment("A");
  EXPECT_EQ(db.GetCurrentExperiment(), "default");
  EXPECT_EQ(db.ReadCurrentExperiment(), "default");

  db.AddDirectory("b");
  db.AddDirectory("A");
  db.SetCurrentExperiment("A");
  EXPECT_EQ(copy.GetCurrentExperiment(), "A");
  EXPECT_EQ(copy.ReadCurrentExperiment(), "A");
  EXPECT_TRUE(db.HasDirectory("b"));
  EXPECT_FALSE(db.HasDirectory("c"));
  // The names come back sorted by byte value, not in the order they were added, so "A" precedes
  // "b".
  EXPECT_EQ(db.GetDirectories(), (std::vector<std::string>{"A", "b"}));
}

// The keys are near misses: exp2 and expirationNote also begin with exp, and default::section
// begins with default::sec. Matching without the separator would delete too much.
TEST_F(DBAccessorTest, DeletesStayInsideTheirPrefix) {
  for (const char* key : {"exp::points::1", "exp2::points::1", "expirationNote", "default::x", "x", "other::x",
                          "default::sec::1", "default::sec::2", "default::section"})
    db.Put(key, "v");
  db.AddDirectory("exp");
  db.AddDirectory("exp2");

  // Removes the experiment's keys as well as its registration, which is stored as a ::dirs:: key.
  EXPECT_TRUE(db.DeleteDirectory("exp"));
  EXPECT_FALSE(db.HasDirectory("exp"));
  EXPECT_TRUE(db.HasDirectory("exp2"));
  // Delete works inside the current experiment: default::x goes, while the bare x and other::x
  // stay.
  EXPECT_TRUE(db.Delete("x"));
  EXPECT_TRUE(db.DeleteSection("sec::"));
  // Finding nothing to delete still counts as success.
  EXPECT_TRUE(db.DeleteKeysWithPrefix("nothing::"));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"::dirs::exp2", "default::section", "exp2::points::1",
                                              "expirationNote", "other::x", "x"}));
}

// The destination section is emptied before it is filled, so b::renders::old disappears, while
// b::other lies outside the section and stays.
TEST_F(DBAccessorTest, CopiesReplaceTheDestinationSection) {
  db.Put("a::renders::s1", "1");
  db.Put("a::renders::s2", "2");
  db.Put("b::renders::old", "x");
  db.Put("b::other", "keep");
  EXPECT_TRUE(db.CopySection("renders", "a", "b"));
  EXPECT_EQ(Keys("a::"), (std::vector<std::string>{"a::renders::s1", "a::renders::s2"}));
  EXPECT_EQ(Keys("b::"), (std::vector<std::string>{"b::other", "b::renders::s1", "b::renders::s2"}));
  std::string value;
  ASSERT_TRUE(db.Get("b::renders::s2", value));
  EXPECT_EQ(value, "2");

  // Copying a section onto itself, or into a prefix inside the source, keeps the source.
  EXPECT_TRUE(db.CopySection("renders", "a", "a"));
  EXPECT_EQ(Keys("a::"), (std::vector<std::string>{"a::renders::s1", "a::renders::s2"}));
  // Here the destination prefix lies inside the source, so clearing it first could remove a record
  // still to be copied.
  EXPECT_TRUE(db.CopyKeysWithPrefix("a::renders", "a::renders::s1"));
  EXPECT_TRUE(db.Get("a::renders::s2", value));

  // From another project's database: this project's section is replaced.
  vxtest::TempDir otherDir;
  DBAccessor other;
  other.SetPath(otherDir.File("db"));
  leveldb::Options options;
  options.create_if_missing = true;
  ASSERT_TRUE(other.Open(options));
  other.Put("e::renders::z", "9");
  other.Put("e::rendersX", "not in the section");
  // This key exists only in the receiving database, so it must be gone after the copy.
  db.Put("e::renders::y", "gone");
  EXPECT_TRUE(db.CopySectionFrom("renders", "e", other));
  EXPECT_EQ(Keys("e::"), (std::vector<std::string>{"e::renders::z", "e::rendersX"}));
}

TEST_F(DBAccessorTest, LongKeysAreNotCut) {
  // The two keys differ only in their last character, after 1100 equal ones. If keys were cut to a
  // shorter fixed length, the second write would replace the first.
  const std::string a = std::string(1100, 'n') + "A", b = std::string(1100, 'n') + "B";
  db.PutExperimentString(a, "first");
  db.PutExperimentString(b, "second");
  EXPECT_EQ(db.GetExperimentString(a, ""), "first");
  EXPECT_EQ(db.GetExperimentString(b, ""), "second");
}

TEST_F(DBAccessorTest, IteratorWalksThePrefixInKeyOrder) {
  db.Put("p::2", "two");
  db.Put("p::1", "");
  db.PutString("p::3", "three");
  // "p:" sorts just before the prefix and "q::1" after it, so the walk must start and stop at the
  // right place.
  db.Put("p:", "outside");
  db.Put("q::1", "outside");
  std::vector<std::pair<std::string, bool>> seen;
  for (DBIterator it(db, "p::"); it.IsValid(); it.Next()) seen.emplace_back(it.GetKey(), it.IsValueEmpty());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"p::1", true}, {"p::2", false}, {"p::3", false}}));

  std::vector<std::pair<std::string, std::string>> strings;
  // The raw "two" has no length in front, so it is replaced by the encoded form before being read
  // as a string. The empty p::1 is left out of the result.
  db.Put("p::2", std::string("\x03\0\0\0two", 7));
  EXPECT_TRUE(db.GetStringsWithPrefix("p::", strings));
  EXPECT_EQ(strings, (std::vector<std::pair<std::string, std::string>>{{"p::2", "two"}, {"p::3", "three"}}));
}

}  // namespace
