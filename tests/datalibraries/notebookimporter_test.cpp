// The one-time import of a notebook database's cards into the card store.
#include "datalibraries/notebookimporter.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>

#include "datalibraries/cardmanager.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

// Builds a notebook on disk, lets a NotebookImporter read it, and checks through the CardManager
// which cards reached the store and what is left of the notebook. Constructing the importer is
// what runs the import, so MakeNotebook and any extra files have to come first, and the
// CardManager must already hold the open store. The importer's two getters then tell how many
// cards were stored and whether the notebook was removed. Both tests work in the folder that
// Folder() names, which holds localdb.sqlite and the media pictures side by side.
class NotebookImporterTest : public vxtest::SettingsHomeTest {
 protected:
  fs::path Folder() const { return QX::FileSystem::GetAbsolutePath("", QX::Location::LocalAppData); }
  // Builds localdb.sqlite with the sqlite3 tool from the SQL, and the
  // pictures (name, width, height) with PIL in "media".
  void MakeNotebook(const std::string& sql, const std::vector<std::string>& pictures) {
    // Creates the data folder along with media; sqlite3 makes the database file but not the
    // directory it lies in.
    fs::create_directories(Folder() / "media");
    const vxtest::ProcessResult made = vxtest::RunProcess(
        {"/usr/bin/sqlite3", (Folder() / "localdb.sqlite").string(), sql});
    // The ASSERT macros return from the enclosing function without a value, which is why this
    // helper is void.
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // The folder goes first because the script saves into sys.argv[1] and takes the arguments
    // after it as name:width:height specs.
    std::vector<std::string> args{(Folder() / "media").string()};
    args.insert(args.end(), pictures.begin(), pictures.end());
    const vxtest::ProcessResult drawn = vxtest::RunPython(
        "import sys\nfrom PIL import Image\n"
        "for spec in sys.argv[2:]:\n"
        "    name, w, h = spec.split(':')\n"
        "    Image.new('RGB', (int(w), int(h)), (200, 10, 10)).save(sys.argv[1] + '/' + name)\n",
        args);
    ASSERT_ORACLE_OK(drawn);
  }
};

// Card rows: id, title, picture, description, 4-6 unused, pose, 8-9 unused,
// card id, 11 unused, attachment.
const char* const kTables =
    "CREATE TABLE TovrinNotebookBackend_volumeattachment (id INTEGER, project TEXT, render TEXT, scene TEXT, "
    "options TEXT, frame INTEGER);"
    "CREATE TABLE TovrinNotebookBackend_slidertable (id INTEGER, name TEXT, value REAL, attachment INTEGER);"
    "CREATE TABLE TovrinNotebookBackend_card (id INTEGER, title TEXT, picture TEXT, description TEXT, c4, c5, c6, "
    "pose TEXT, c8, c9, cardid TEXT, c11, attachment INTEGER);";

TEST_F(NotebookImporterTest, NotebookCardsBecomeStoredCardsAndTheNotebookGoes) {
  const std::string scene = R"({"position":{"X":1,"Y":2,"Z":3},"rotation":{"X":0,"Y":0,"Z":0,"W":1},"scale":{"X":2,"Y":2,"Z":2}})";
  const std::string pose = R"({"position":{"X":5,"Y":6,"Z":7},"rotation":{"X":0,"Y":1,"Z":0,"W":0}})";
  std::string sql = kTables;
  // The attachments differ in their render letter, and the cards in what can go wrong: one and two
  // are good, three names a picture that is never made, four has an undecodable picture and a pose
  // that is not JSON, and five climbs out of media and points to attachment 9, which has no row.
  sql += "INSERT INTO TovrinNotebookBackend_volumeattachment VALUES "
         "(1,'Brain','m','" + scene + "','a,b,c',3),(2,'Brain','s','" + scene + "',',b,c',0),"
         "(3,'Brain','c','" + scene + "','a',0),(4,'Brain','x','" + scene + "','',0);"
         "INSERT INTO TovrinNotebookBackend_slidertable VALUES (1,'intensityR',1.0,1),(2,'intensityG',0.5,1),"
         "(3,'intensityB',0.25,1),(4,'opacity',0.3,1),(5,'intensityG',0.5,2);"
         "INSERT INTO TovrinNotebookBackend_card VALUES "
         "(1,'One','one.png','first',0,0,0,'" + pose + "',0,0,'id1',0,1),"
         "(2,'Two','two.png','second',0,0,0,'" + pose + "',0,0,'id2',0,2),"
         "(3,'Three','missing.png','third',0,0,0,'',0,0,'id3',0,3),"
         "(4,'Four','bad.png','fourth',0,0,0,'not json',0,0,'id4',0,4),"
         "(5,'Five','../outside.png','fifth',0,0,0,'" + pose + "',0,0,'id5',0,9);";
  MakeNotebook(sql, {"one.png:10:7", "two.png:40:20"});
  // Written by hand after MakeNotebook, since PIL would only produce a picture that decodes, and
  // the media folder has to exist by now.
  vxtest::WriteFile((Folder() / "media" / "bad.png").string(), "not a picture");
  vxtest::WriteFile((Folder() / "outside.png").string(), "outside the media folder");

  CardManager cards;
  ASSERT_TRUE(cards.IsStoreOpen());
  // Has to exist before the importer is constructed, or the message about card five's picture
  // would be missed.
  vxtest::LogCapture log;
  const NotebookImporter import(cards);
  // All five cards count as stored, but only four belong to "Brain": the project comes from the
  // attachment row, and card five has none.
  EXPECT_EQ(import.GetStoredCount(), 5);
  const ProjectCards stored = cards.GetProjectCards("Brain");
  ASSERT_EQ(stored.size(), 4u);

  const CardRecord& one = stored.at("id1");
  EXPECT_EQ(one.m_title, "One");
  EXPECT_EQ(one.m_description, "first");
  EXPECT_EQ(one.m_imageFilename, "one.png");
  EXPECT_EQ(one.m_currentFrame, 3);
  EXPECT_TRUE(one.m_hasPose);
  EXPECT_EQ(one.m_user_position, glm::vec3(5, 6, 7));
  // glm::quat takes w first, so the JSON rotation X 0, Y 1, Z 0, W 0 becomes (0, 0, 1, 0).
  EXPECT_EQ(one.m_user_rotation, glm::quat(0, 0, 1, 0));
  EXPECT_EQ(one.m_scene_position, glm::vec3(1, 2, 3));
  EXPECT_EQ(one.m_scene_scale, glm::vec3(2));
  // The options 'a,b,c' enable only b and c, as the first entry is not carried over. The three
  // intensity sliders merge into one string in the order R, G, B. The opacity 0.3 passes through a
  // float, which gives the long decimal.
  EXPECT_EQ(one.m_shaderSettings,
            "{\"ActiveRenderer\":\"MultipurposeShader\",\"Renders\":{\"MultipurposeShader\":{\"EnabledOptions\":"
            "[\"b\",\"c\"],\"Sliders\":{\"u_intensity_rgb\":\"1.000000 0.500000 0.250000\",\"u_opacity\":"
            "0.30000001192092896}}}}");
  const vxtest::ProcessResult thumb = vxtest::RunPython(
      "import base64, io, sys\nfrom PIL import Image\n"
      "print(Image.open(io.BytesIO(base64.b64decode(sys.argv[1]))).size, len(base64.b64decode(sys.argv[2])))\n",
      {one.m_imageDataThumbnail, one.m_imageDataFull});
  ASSERT_ORACLE_OK(thumb);
  // The 10 by 7 picture has a 2 by 1 thumbnail. The first six characters hold just that size; the
  // byte count of the full picture is printed behind it.
  EXPECT_EQ(thumb.output.substr(0, 6), "(2, 1)");

  Json::Value two;
  ASSERT_TRUE(Json::Reader().parse(stored.at("id2").m_shaderSettings, two));
  EXPECT_EQ(two["ActiveRenderer"], "Surface");
  EXPECT_EQ(two["Renders"]["Surface"]["EnabledOptions"].size(), 2u);
  // Attachment 2 has only a green slider. Absent channels add nothing, while the separator that
  // follows green stays in the string.
  EXPECT_EQ(two["Renders"]["Surface"]["Sliders"]["u_intensity_rgb"], "0.500000 ");
  // A missing picture, one that does not decode and one named outside the
  // folder: the cards are kept without a picture.
  for (const char* id : {"id3", "id4"}) {
    EXPECT_TRUE(stored.at(id).m_imageDataFull.empty()) << id;
    EXPECT_TRUE(stored.at(id).m_imageDataThumbnail.empty()) << id;
  }
  EXPECT_FALSE(stored.at("id4").m_user_position != glm::vec3(0));  // no pose read
  // Found at index 1, right behind the opening brace, so the renderer is the first key of the
  // settings.
  EXPECT_EQ(stored.at("id3").m_shaderSettings.find("\"ActiveRenderer\":\"Cinematic\""), 1u);
  // The render letter 'x' matches none of the other three rows and ends up with the same renderer
  // as 'm'.
  EXPECT_NE(stored.at("id4").m_shaderSettings.find("MultipurposeShader"), std::string::npos);
  // An attachment without a row: no project, no picture from outside media.
  const ProjectCards orphan = cards.GetProjectCards("");
  ASSERT_EQ(orphan.count("id5"), 1u);
  EXPECT_TRUE(orphan.at("id5").m_imageDataFull.empty());
  EXPECT_NE(log.Text().find("../outside.png"), std::string::npos) << log.Text();

  // Cards that lost their picture or pose do not hold the notebook back. The whole media folder
  // goes, bad.png included, while outside.png next to it stays.
  EXPECT_TRUE(import.RemovedNotebook());
  EXPECT_FALSE(fs::exists(Folder() / "localdb.sqlite"));
  EXPECT_FALSE(fs::exists(Folder() / "media"));
  EXPECT_TRUE(fs::exists(Folder() / "outside.png"));
}

// Without the store, or with a table missing, the import never throws and
// the notebook stays; with no database nothing happens.
TEST_F(NotebookImporterTest, MalformedOrUnstorableNotebooksStayInPlace) {
  {
    // This block and the next one end the life of their managers, so that the last CardManager of
    // the test can open the store itself.
    CardManager cards;
    const NotebookImporter nothing(cards);
    EXPECT_EQ(nothing.GetStoredCount(), 0);
    EXPECT_FALSE(nothing.RemovedNotebook());
  }
  std::string sql = kTables;
  sql += "INSERT INTO TovrinNotebookBackend_card VALUES (1,'One','one.png','d',0,0,0,'',0,0,'id1',0,1);";
  MakeNotebook(sql, {"one.png:8:8"});
  {
    CardManager session;
    CardManager closed;  // the store is the session's
    // Nothing can be stored through the closed manager, so the database and its picture must
    // survive for a later import.
    const NotebookImporter import(closed);
    EXPECT_EQ(import.GetStoredCount(), 0);
    EXPECT_FALSE(import.RemovedNotebook());
    EXPECT_TRUE(fs::exists(Folder() / "localdb.sqlite"));
    EXPECT_TRUE(fs::exists(Folder() / "media" / "one.png"));
  }
  // Only the card table: the card is stored with empty render settings.
  fs::remove(Folder() / "localdb.sqlite");
  // The old database is deleted first, since sqlite3 would otherwise add to it. The columns are
  // named a to m here, so the import can only be reading the thirteen values by position.
  const vxtest::ProcessResult made = vxtest::RunProcess(
      {"/usr/bin/sqlite3", (Folder() / "localdb.sqlite").string(),
       "CREATE TABLE TovrinNotebookBackend_card (a,b,c,d,e,f,g,h,i,j,k,l,m);"
       "INSERT INTO TovrinNotebookBackend_card VALUES (1,'T','one.png','d',0,0,0,'{}',0,0,'id9',0,7);"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  CardManager cards;
  const NotebookImporter import(cards);
  EXPECT_EQ(import.GetStoredCount(), 1);
  // The picture is still there from MakeNotebook because the refused import left media alone.
  // Attachment 7 cannot be looked up, so the card is filed under no project.
  EXPECT_FALSE(cards.GetCard("", "id9").m_imageDataFull.empty());
  EXPECT_TRUE(import.RemovedNotebook());
}

}  // namespace
