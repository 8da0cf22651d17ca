// The user-geometry text: recording from the Core's renderer, parsing peers'
// texts (well-formed, malformed and hostile), the slots that are drawn, and
// what happens outside a session.
#include "geometryrenderer/usergeometrysync.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <locale>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxtextengine/textengine.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/resources.h"

namespace {

// Compared with the captured log text, so it must follow the wording of the message that the
// parser logs.
const char kBadVertex[] = "Bad vertex while parsing user geometry string.";

// Each test gets a Core of its own, so the recorded text and the pending vertices start out empty.
class UserGeometrySyncTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    m_core = new Core(glm::ivec2(72, 72));
  }
  void TearDown() override {
    // The Core is deleted before the text engine singleton is freed and the base fixture is torn
    // down.
    delete m_core;
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }

  // This and Sync() hand out objects owned by the Core, so the references are good until TearDown.
  GeometryRenderer& Renderer() { return *m_core->GetGeometryRenderer(); }
  UserGeometrySync& Sync() { return *m_core->GetUserGeometrySync(); }

  Core* m_core = nullptr;
};

TEST_F(UserGeometrySyncTest, RecordsThePendingVerticesAndTheTag) {
  // Recording takes the pending vertices from the renderer of this Core, so the back pointer must
  // lead to the one the test fills.
  ASSERT_EQ(Sync().GetCore(), m_core);
  GeometryRenderer& renderer = Renderer();
  renderer.AddVertex(glm::vec3(9.0f), 1.0f, glm::ivec4(1));  // committed before: not recorded
  renderer.CommitPoints();
  renderer.AddVertex(glm::vec3(1.0f, 2.0f, 3.0f), 0.5f, glm::ivec4(255, 0, 0, 255));
  renderer.AddVertex(glm::vec3(-4.25f, 0.0004f, 1234.5678f), 0.0625f, glm::ivec4(255, 0, 0, 255));
  // Recording comes before the commit, because a commit ends the pending run; recorded afterwards,
  // the strip would leave only its tag.
  Sync().RecordLines();
  renderer.CommitLineStrip();
  Sync().RecordCylinders();  // nothing pending: the tag alone
  renderer.AddVertex(glm::vec3(-0.0f), 0.001f, glm::ivec4(0, 128, 7, 1));
  Sync().RecordPoints();
  renderer.CommitPoints();
  Sync().RecordSpheres();
  // Values are rounded to three decimals: 0.0004 becomes 0.000 and 1234.5678 becomes 1234.568.
  // 0.0625 lies exactly between two results and goes to the even one, 0.062. The sign of -0 is
  // kept.
  EXPECT_EQ(Sync().GetText(),
            "1.000,2.000,3.000,0.500,255,0,0,255;"
            "-4.250,0.000,1234.568,0.062,255,0,0,255;l:"
            "c:"
            "-0.000,-0.000,-0.000,0.001,0,128,7,1;p:"
            "s:");
}

TEST_F(UserGeometrySyncTest, ARecorderWithoutCoreWritesOnlyTags) {
  // This vertex is pending in the Core's renderer, but the recorder below has no Core and must not
  // find it.
  Renderer().AddVertex(glm::vec3(1.0f), 1.0f, glm::ivec4(1));
  UserGeometrySync local;
  local.RecordLines();
  local.RecordPoints();
  local.RecordCylinders();
  local.RecordSpheres();
  // Without a Core there are no vertices to append, so this call adds nothing at all, not even a
  // tag.
  local.AppendVertexText();
  EXPECT_EQ(local.GetText(), "l:p:c:s:");
}

TEST(UserGeometryText, RecordsMatchPrintfInTheCLocale) {
  // The list mixes both zeros, values next to a rounding limit and the largest floats. 0.0005f is
  // slightly above 0.0005 and gives 0.001, while 0.0004999f gives 0.000.
  const float values[] = {0.0f,     -0.0f,     1.0f,      -1.0f,      0.0005f,  -0.0005f, 0.0004999f, 2.5f,
                          1234.5678f, -98765.4f, 1e-8f,    3.4028235e38f, -3.4028235e38f, 1.0f / 3.0f,
                          0.1f,     123456789.0f, 0.0015f, 2.0005f};
  for (float value : values) {
    // The colours have one, two and three digits and include both ends of a byte.
    GeometryRenderer::Vertex vertex{glm::vec3(value, -value, value * 0.5f), value, {0, 9, 99, 255}};
    std::string ours;
    UserGeometrySync::AppendRecords(&vertex, 1, ours);
    // The largest float needs 39 digits before the point, so a field takes at most 44 characters
    // and four of them fit easily with the colours.
    char expected[512];
    std::snprintf(expected, sizeof(expected), "%.3f,%.3f,%.3f,%.3f,%d,%d,%d,%d;", vertex.position.x,
                  vertex.position.y, vertex.position.z, vertex.size, 0, 9, 99, 255);
    EXPECT_EQ(ours, expected) << value;
  }
}

// The parsed vertices of a text, as the renderer holds them.
struct Parsed {
  std::vector<GeometryRenderer::Vertex> vertices;
  // These hold indices into the vertices above, not vertices; all groups share the one vertex
  // list.
  std::vector<uint32_t> lines, points, cylinders, spheres;
  UserGeometrySync::ParseResult result;
};

Parsed Parse(const std::string& text) {
  // A fresh renderer without a Core makes the indices start at 0 and keeps vertices of earlier
  // texts out of the result.
  GeometryRenderer renderer(10);
  Parsed parsed;
  parsed.result = UserGeometrySync::ParseInto(text, renderer);
  parsed.vertices = renderer.GetVertices();
  parsed.lines = renderer.GetGlowLines();
  parsed.points = renderer.GetGlowPoints();
  parsed.cylinders = renderer.GetGlowCylinders();
  parsed.spheres = renderer.GetSWCSpheres();
  return parsed;
}

TEST_F(UserGeometrySyncTest, RecordParseCommitRoundTrip) {
  GeometryRenderer& renderer = Renderer();
  renderer.AddVertex(glm::vec3(1.0f, 2.0f, 3.0f), 0.5f, glm::ivec4(255, 0, 0, 255));
  renderer.AddVertex(glm::vec3(0.12345f, -7.0f, 0.5f), 0.25f, glm::ivec4(255, 0, 0, 255));
  // Each group is recorded and then committed, the order a session needs so that the text and the
  // local picture hold the same vertices.
  Sync().RecordLines();
  renderer.CommitLineStrip();
  renderer.AddVertex(glm::vec3(4.0f), 0.1f, glm::ivec4(1, 2, 3, 4));
  Sync().RecordSpheres();
  renderer.CommitSWCSpheres();

  const Parsed parsed = Parse(Sync().GetText());
  ASSERT_EQ(parsed.vertices.size(), 3u);
  // The strip took vertices 0 and 1, so the sphere of the next group is vertex 2.
  EXPECT_EQ(parsed.lines, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(parsed.spheres, (std::vector<uint32_t>{2}));
  // The equality is exact: "0.123" must parse to the very float that the literal 0.123f stands
  // for.
  EXPECT_EQ(parsed.vertices[1].position, glm::vec3(0.123f, -7.0f, 0.5f));  // three decimals as written
  EXPECT_EQ(parsed.vertices[2].color[3], 4);
  EXPECT_EQ(parsed.result.vertices, 3u);
  EXPECT_EQ(parsed.result.badRecords, 0u);
}

TEST_F(UserGeometrySyncTest, TextAndParsingIgnoreTheUserLocale) {
  const std::string recordedInC = [&] {
    // The vertex is never committed, so it stays pending and the second recording under the German
    // locale writes the same one.
    Renderer().AddVertex(glm::vec3(1.5f, -2.25f, 1000.125f), 0.5f, glm::ivec4(10, 20, 30, 40));
    Sync().RecordLines();
    const std::string text = Sync().GetText();
    Sync().SendUserGeometry();  // empties it
    return text;
  }();
  const std::locale previous = std::locale();
  std::locale german;
  try {
    german = std::locale("de_DE.UTF-8");
  } catch (const std::runtime_error&) {
    // The skip comes before any global locale is changed, so there is nothing to put back.
    GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (locales-all)";
  }
  // The C library's locale and the C++ global locale are both switched, since formatting or
  // parsing could depend on either.
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  std::locale::global(german);
  char decimal[16];
  // Checks the premise: unless printf now writes a comma, the comparison below would pass without
  // testing anything.
  std::snprintf(decimal, sizeof(decimal), "%.1f", 0.5);
  EXPECT_STREQ(decimal, "0,5") << "the locale does not change the C library's formatting";

  Sync().RecordLines();
  const std::string recordedInGerman = Sync().GetText();
  const Parsed parsed = Parse(recordedInGerman);
  // Both locales are restored before the results are checked, because a failing ASSERT returns at
  // once and would leave later tests running in German.
  std::locale::global(previous);
  std::setlocale(LC_ALL, "C");

  EXPECT_EQ(recordedInGerman, recordedInC);
  EXPECT_EQ(recordedInGerman, "1.500,-2.250,1000.125,0.500,10,20,30,40;l:");
  ASSERT_EQ(parsed.vertices.size(), 1u);
  EXPECT_EQ(parsed.vertices[0].position, glm::vec3(1.5f, -2.25f, 1000.125f));
}

TEST(UserGeometryText, ASevenFieldRecordEndsItsGroupAndIsLoggedOnce) {
  vxtest::LogCapture log;
  const Parsed parsed = Parse(
      "1,0,0,0.1,255,0,0,255;2,0,0,0.1,255,0,0,255;3,0,0,0.1,255,0,0;4,0,0,0.1,255,0,0,255;l:"
      "5,0,0,0.1,1,2,3,4;p:");
  // The record after the bad one is passed over without a message of its own.
  EXPECT_EQ(log.Count(kBadVertex), 1);
  EXPECT_TRUE(log.Contains("File:"));
  // The two records before the bad one still form the group's line; the one
  // after it is skipped; the next group is untouched.
  ASSERT_EQ(parsed.vertices.size(), 3u);
  EXPECT_EQ(parsed.lines, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(parsed.points, (std::vector<uint32_t>{2}));
  EXPECT_EQ(parsed.vertices[2].position.x, 5.0f);
  // Only the seven-field record counts as bad; the well-formed one skipped behind it does not.
  EXPECT_EQ(parsed.result.badRecords, 1u);
}

TEST(UserGeometryText, MalformedRecordsAreSkipped) {
  // Each entry breaks one rule of the record format. 4294967296 is 2^32 and would wrap to 0, a
  // valid colour, if it were cut to 32 bits; 1e39 is above the largest float, about 3.4e38.
  const char* const bad[] = {
      "a,0,0,0,1,1,1,1",            // not a number
      "1,0,0,0,1,1,1,4294967296",   // beyond 32 bits
      "1,0,0,0,1,1,1,99999999999999999999",
      "nan,0,0,0,1,1,1,1",          // not finite
      "1,inf,0,0,1,1,1,1",
      "1,0,1e39,0,1,1,1,1",         // beyond a float
      "1,0,0,0,256,1,1,1",          // colours are bytes
      "1,0,0,0,1,-1,1,1",
      "1,0,0,0,1,1,1.5,1",
      "1,0,0,0,1,1,1,1,1",          // nine fields
      "1,0,0,0,1,1,1",              // seven
      "",                           // empty
      "1.5abc,0,0,0,1,1,1,1",       // trailing garbage
      " 1,0,0,0,1,1,1,1",           // spaces
      "+1,0,0,0,1,1,1,1",
      "1,0,0,,1,1,1,1",
  };
  for (const char* record : bad) {
    SCOPED_TRACE(record);
    vxtest::LogCapture log;
    // A good vertex comes before the bad record and a valid tag after it. Exactly one point must
    // remain: none would mean the whole group was lost, two that the bad record got in.
    const Parsed parsed = Parse(std::string("7,7,7,1,9,9,9,9;") + record + ";p:");
    ASSERT_EQ(parsed.vertices.size(), 1u);
    EXPECT_EQ(parsed.vertices[0].position, glm::vec3(7.0f));
    EXPECT_EQ(parsed.points, (std::vector<uint32_t>{0}));
    EXPECT_EQ(parsed.result.badRecords, 1u);
    EXPECT_EQ(log.Count(kBadVertex), 1);
  }
  // Well-formed edge values.
  const Parsed edge = Parse("-0.000,1e3,-2.5,0,0,255,0,255;c:");
  ASSERT_EQ(edge.vertices.size(), 1u);
  EXPECT_EQ(edge.vertices[0].position, glm::vec3(0.0f, 1000.0f, -2.5f));
  EXPECT_EQ(edge.result.badRecords, 0u);
}

TEST(UserGeometryText, GroupsAndTags) {
  const std::string vertex = "1,2,3,0.5,1,2,3,4;";
  struct Case {
    std::string text;
    // The expected dropped count is in vertices, not groups: two vertices in front of an unknown
    // tag count as 2.
    size_t vertices, lines, points, cylinders, spheres, dropped;
  };
  // A group is a run of records followed by its tag and a colon. The tag must match as a whole, so
  // "ll" is not taken as "l", and ":::" drops nothing because its groups are empty.
  const Case cases[] = {
      {"", 0, 0, 0, 0, 0, 0},
      {":::", 0, 0, 0, 0, 0, 0},
      {vertex + vertex + "l:", 2, 2, 0, 0, 0, 0},
      {vertex + vertex + "c:", 2, 0, 0, 2, 0, 0},
      {vertex + "s:" + vertex + "p:", 2, 0, 1, 0, 1, 0},
      {vertex + vertex + "l", 2, 2, 0, 0, 0, 0},  // the last group needs no colon
      {vertex + vertex + "x:", 0, 0, 0, 0, 0, 2}, // unknown tag: dropped
      {vertex + vertex + "ll:", 0, 0, 0, 0, 0, 2},
      {vertex + vertex + ":", 0, 0, 0, 0, 0, 2},  // empty tag
      {vertex + "1,2,3,0.5,1,2,3,4", 0, 0, 0, 0, 0, 1},  // no tag: the last record is taken as one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vxtest::LogCapture log;
    const Parsed parsed = Parse(c.text);
    EXPECT_EQ(parsed.vertices.size(), c.vertices);
    EXPECT_EQ(parsed.lines.size(), c.lines);
    EXPECT_EQ(parsed.points.size(), c.points);
    EXPECT_EQ(parsed.cylinders.size(), c.cylinders);
    EXPECT_EQ(parsed.spheres.size(), c.spheres);
    EXPECT_EQ(parsed.result.dropped, c.dropped);
  }
}

TEST(UserGeometryText, APeersUnknownGroupIsNotTakenByTheNextLocalCommit) {
  GeometryRenderer renderer(10);
  renderer.AddVertex(glm::vec3(-1.0f), 0.1f, glm::ivec4(1));
  renderer.CommitPoints();
  // The tag q is unknown, so these two vertices must leave the pending run as well. If they
  // stayed, the commit below would make a strip of three vertices out of them and the local one.
  UserGeometrySync::ParseInto("5,5,5,1,1,1,1,1;6,6,6,1,1,1,1,1;q:", renderer);
  renderer.AddVertex(glm::vec3(2.0f), 0.1f, glm::ivec4(2));
  renderer.CommitLineStripWithPoints();
  ASSERT_EQ(renderer.GetVertices().size(), 2u);
  // A single local vertex makes a point but no line, so the point list holds the first commit's
  // vertex and this one.
  EXPECT_EQ(renderer.GetGlowPoints(), (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(renderer.GetGlowLines().empty());
  EXPECT_EQ(renderer.GetVertices()[1].position, glm::vec3(2.0f));
}

TEST(UserGeometryText, EachPeerTextIsLimited) {
  {
    vxtest::LogCapture log;
    // One byte over the limit, and nothing but colons, so the length is the only thing that can be
    // refused.
    const std::string huge(UserGeometrySync::kMaxPeerTextBytes + 1, ':');
    const Parsed parsed = Parse(huge);
    EXPECT_TRUE(parsed.result.tooLong);
    EXPECT_EQ(log.Count("over the limit"), 1);
  }
  std::string many;
  // A record is 16 characters, so the text has 16 bytes per vertex plus the tag.
  for (size_t i = 0; i < UserGeometrySync::kMaxPeerVertices + 5; ++i) many += "1,2,3,4,5,6,7,8;";
  many += "p:";
  // The text has to stay within the byte limit, otherwise it would be refused as a whole and the
  // vertex limit would not be reached.
  ASSERT_LE(many.size(), UserGeometrySync::kMaxPeerTextBytes);
  const Parsed parsed = Parse(many);
  EXPECT_EQ(parsed.vertices.size(), UserGeometrySync::kMaxPeerVertices);
  EXPECT_EQ(parsed.points.size(), UserGeometrySync::kMaxPeerVertices);
  // Vertices beyond the limit are counted as dropped while the first ones are kept and still
  // committed as points.
  EXPECT_EQ(parsed.result.dropped, 5u);
}

// Random damage to well-formed texts: parsing never throws or crashes and
// everything it adds is a finite vertex of a known group.
TEST(UserGeometryTextHostile, DamagedPeerTextsAreParsedSafely) {
  // The fixed seed makes a failing round come up again on the next run of the same build.
  std::mt19937 random(20240611);
  std::string valid;
  {
    GeometryRenderer::Vertex vertices[6];
    for (int i = 0; i < 6; ++i) {
      vertices[i] = {glm::vec3(i * 1.5f, -i * 0.25f, 100.0f / (i + 1)), 0.01f * i, {uint8_t(i), 200, 3, 255}};
    }
    // The undamaged text has one group of six vertices for each known tag, 24 records in all.
    for (const char* tag : {"l:", "p:", "c:", "s:"}) {
      UserGeometrySync::AppendRecords(vertices, 6, valid);
      valid += tag;
    }
  }
  // Mostly characters that mean something to the format, with the letters of "nan" and "inf", plus
  // one byte outside ASCII.
  const std::string alphabet = "0123456789.,;:-+eEnaifx lpcs\xff";
  vxtest::LogCapture log;  // keeps the many bad-vertex lines out of the output
  for (int round = 0; round < 3000; ++round) {
    std::string text = valid;
    const int edits = 1 + static_cast<int>(random() % 8);
    // An erase can empty the text, and the random position is taken modulo its size, so the edits
    // stop there.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
        case 0: text[at] = alphabet[random() % alphabet.size()]; break;
        case 1: text.insert(at, 1, static_cast<char>(random() % 256)); break;
        case 2: text.erase(at, 1 + random() % 12); break;
        // Copies a slice of up to 40 characters to another place, which doubles tags and
        // separators or joins pieces of different records.
        default: text.insert(at, text.substr(random() % text.size(), 1 + random() % 40)); break;
      }
    }
    GeometryRenderer renderer(10);
    UserGeometrySync::ParseResult result;
    ASSERT_NO_THROW(result = UserGeometrySync::ParseInto(text, renderer)) << text;
    // The renderer started empty, so the reported count must equal what it holds; a vertex left
    // behind by a dropped group would show here.
    ASSERT_EQ(renderer.GetVertices().size(), result.vertices) << text;
    for (const GeometryRenderer::Vertex& vertex : renderer.GetVertices()) {
      ASSERT_TRUE(std::isfinite(vertex.position.x) && std::isfinite(vertex.position.y) &&
                  std::isfinite(vertex.position.z) && std::isfinite(vertex.size))
          << text;
    }
    // An index past the vertex list would make a later draw read outside the vertex data.
    for (uint32_t index : renderer.GetGlowLines()) ASSERT_LT(index, renderer.GetVertices().size());
    for (uint32_t index : renderer.GetSWCSpheres()) ASSERT_LT(index, renderer.GetVertices().size());
  }
}

TEST(UserGeometrySlots, WhichSlotsAreDrawn) {
  struct Case {
    int slot, own;
    // Bit n stands for slot n, so 0b1010 marks slots 1 and 3 as occupied.
    uint32_t occupied;
    bool replaying, drawn;
  };
  // Replaying exempts slot 0 alone, even when it is the own slot or unoccupied; slot 5 still needs
  // its bit. Slots -1 and 32 must be refused before the mask is tested, since shifting a 32-bit
  // value by such an amount is undefined.
  const Case cases[] = {
      {3, 1, 0b1010u, false, true},       // another user's occupied slot
      {1, 1, 0b1010u, false, false},      // the own slot
      {2, 1, 0b1010u, false, false},      // not occupied
      {31, 0, 0x80000000u, false, true},  // the last slot
      {0, 0, 0u, true, true},             // a replayed narration draws slot 0 anyway
      {0, -1, 0u, true, true},
      {5, 0, 0b100000u, true, true},
      {5, -1, 0u, true, false},
      {32, -1, 0xFFFFFFFFu, false, false},
      {-1, 0, 0xFFFFFFFFu, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserGeometrySync::IsSlotApplied(c.slot, c.own, c.occupied, c.replaying), c.drawn)
        << "slot " << c.slot << " own " << c.own << " replaying " << c.replaying;
  }
}

TEST_F(UserGeometrySyncTest, NotConnectedNothingIsSentOrApplied) {
  StateSync::WorldState& world = *m_core->GetWorldState();
  ASSERT_EQ(m_core->GetMultiplayerClient()->GetState(), MultiplayerClient::Disconnected);
  Renderer().AddVertex(glm::vec3(1.0f), 0.1f, glm::ivec4(1));
  Sync().RecordPoints();
  Renderer().CommitPoints();
  ASSERT_FALSE(Sync().GetText().empty());
  // The text is emptied even though nothing can be sent, so it does not pile up while there is no
  // connection.
  Sync().SendUserGeometry();
  EXPECT_TRUE(Sync().GetText().empty());
  EXPECT_EQ(world.GetUserGeometry(), std::vector<std::string>(32));

  // All 32 slots get a valid text, so an empty result below comes from the missing connection and
  // not from a lack of geometry.
  for (int slot = 0; slot < 32; ++slot) world.SetUserGeometry(slot, "1,2,3,4,5,6,7,8;p:");
  // Removes the point committed above, so that the vertex check sees only what the peers' texts
  // add.
  Renderer().Clear(false);
  Sync().ApplyPeerGeometry();
  EXPECT_TRUE(Renderer().GetVertices().empty());
  // Applying a text directly draws into the Core's renderer.
  Sync().ApplyUserGeometryString(world.GetUserGeometry()[4]);
  EXPECT_EQ(Renderer().GetGlowPoints().size(), 1u);
}

}  // namespace
