// Cards: the binary form, the card store, card files, pictures saved with
// their cards, the JSON form and the notebook import.
#include "datalibraries/cardmanager.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

#include "core/core.h"
#include "datalibraries/notebookimporter.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"

namespace {

namespace fs = std::filesystem;

// These tests drive card records through their binary form, the store, card files, saved pictures
// and JSON, and check results against Python where a second opinion is possible. FullCard supplies
// a record with recognisable values, and Encode and Decode run it through memory files so that
// single bytes can be compared, cut or overwritten. The fixture gives each test its own settings
// home, where the store and pictures land. Only one manager can hold the store at a time, so the
// order in which managers are constructed decides which one works with it and which must cope
// without.
class CardManagerTest : public vxtest::SettingsHomeTest {};

// Counts plain void callbacks only. The counter is an ordinary int, which suffices because the
// test expects the calls to arrive during Update() on its own thread.
struct CountingCallback : CSharpCallback {
  int calls = 0;
  void PerformVoidCallback() override { ++calls; }
};

// Fills the second-project fields even though m_has_2 stays false, so a test can tell whether they
// were dropped or kept. glm::quat takes w first: the user rotation is w 0.5, x 0.5, y -0.5, z 0.5.
CardRecord FullCard(bool posed) {
  CardRecord card;
  card.m_user_position = {1.5f, -2.0f, 3.25f};
  card.m_user_rotation = glm::quat(0.5f, 0.5f, -0.5f, 0.5f);
  card.m_scene_position = {0.1f, 0.2f, 0.3f};
  card.m_scene_rotation = glm::quat(0.0f, 1.0f, 0.0f, 0.0f);
  card.m_scene_scale = {2.0f, 2.0f, 2.0f};
  card.m_position_2 = {7.0f, 8.0f, 9.0f};
  card.m_rotation_2 = glm::quat(0.0f, 0.0f, 1.0f, 0.0f);
  card.m_scale_2 = {0.5f, 0.5f, 0.5f};
  card.m_title = "20240131174502";
  // The escape is the two-byte UTF-8 micro sign, so this text has 11 characters but 12 bytes and
  // exposes a length counted in characters. The escape ends at "m" because that is no hex digit.
  card.m_description = "Zellkern \xc2\xb5m";
  card.m_projectName = "Brain";
  card.m_projectName_2 = "Atlas";
  card.m_shaderSettings = "{\"ActiveRenderer\": \"Surface\"}";
  card.m_shaderSettings_2 = "{}";
  card.m_imageFilename = "a.png";
  card.m_imageDataFull = "iVBOR";
  card.m_imageDataThumbnail = "iVB";
  card.m_currentFrame = 4;
  card.m_hasPose = posed;
  card.m_has_2 = false;
  return card;
}

// Hands the record to the Python encoder as a single command-line argument. Quaternions are listed
// x, y, z, w here, unlike the w-first constructor used in FullCard.
std::string OracleJson(const CardRecord& c) {
  Json::Value v(Json::objectValue);
  const auto vec = [](std::initializer_list<float> values) {
    Json::Value a(Json::arrayValue);
    // Each float widens to double without loss, so 0.1f travels as 0.10000000149..., not as 0.1,
    // and can be narrowed back to the same four bytes.
    for (float f : values) a.append(f);
    return a;
  };
  v["user_position"] = vec({c.m_user_position.x, c.m_user_position.y, c.m_user_position.z});
  v["user_rotation"] = vec({c.m_user_rotation.x, c.m_user_rotation.y, c.m_user_rotation.z, c.m_user_rotation.w});
  v["scene_position"] = vec({c.m_scene_position.x, c.m_scene_position.y, c.m_scene_position.z});
  v["scene_rotation"] =
      vec({c.m_scene_rotation.x, c.m_scene_rotation.y, c.m_scene_rotation.z, c.m_scene_rotation.w});
  v["scene_scale"] = vec({c.m_scene_scale.x, c.m_scene_scale.y, c.m_scene_scale.z});
  v["position_2"] = vec({c.m_position_2.x, c.m_position_2.y, c.m_position_2.z});
  v["rotation_2"] = vec({c.m_rotation_2.x, c.m_rotation_2.y, c.m_rotation_2.z, c.m_rotation_2.w});
  v["scale_2"] = vec({c.m_scale_2.x, c.m_scale_2.y, c.m_scale_2.z});
  v["title"] = c.m_title;
  v["description"] = c.m_description;
  v["projectName"] = c.m_projectName;
  v["projectName_2"] = c.m_projectName_2;
  v["shaderSettings"] = c.m_shaderSettings;
  v["shaderSettings_2"] = c.m_shaderSettings_2;
  v["imageFilename"] = c.m_imageFilename;
  v["imageDataFull"] = c.m_imageDataFull;
  v["imageDataThumbnail"] = c.m_imageDataThumbnail;
  v["currentFrame"] = c.m_currentFrame;
  v["hasPose"] = c.m_hasPose;
  v["has_2"] = c.m_has_2;
  return Json::FastWriter().write(v);
}

// Copies by pointer and size, since the record holds zero bytes that would end a C string early.
std::string Encode(const CardRecord& card) {
  QX::FileHandle file(new MemoryFileAppenable());
  WriteCardRecord(file, card);
  return std::string(file.GetPointerConst(), file.GetSize());
}

// The memory file reads straight from the argument, which stays alive for the whole call even when
// it is a temporary substr(). A read error passes through to the caller.
CardRecord Decode(const std::string& bytes) {
  CardRecord card;
  ReadCardRecord(QX::FileHandle(new MemoryFileNoCopy(bytes.data(), bytes.size())), card);
  return card;
}

// Callers pass a default CardRecord as the second argument to state that nothing of the attached
// project survived.
void ExpectSameAttached(const CardRecord& a, const CardRecord& b) {
  EXPECT_EQ(a.m_has_2, b.m_has_2);
  EXPECT_EQ(a.m_position_2, b.m_position_2);
  EXPECT_EQ(a.m_rotation_2, b.m_rotation_2);
  EXPECT_EQ(a.m_scale_2, b.m_scale_2);
  EXPECT_EQ(a.m_projectName_2, b.m_projectName_2);
  EXPECT_EQ(a.m_shaderSettings_2, b.m_shaderSettings_2);
}

// With and without a pose, with and without an attached project: the bytes
// are those of an encoder written from the format alone, and reading them
// back keeps what the form keeps.
TEST_F(CardManagerTest, BinaryFormMatchesAnIndependentEncoder) {
  struct Case {
    const char* what;
    bool posed;
    bool attached;
  };
  // The last case asks for an attachment without a pose: the pose flag ends such a record, so the
  // attachment must vanish on reading.
  for (const Case& c : {Case{"posed, no attached project", true, false}, Case{"posed and attached", true, true},
                        Case{"unposed", false, true}}) {
    SCOPED_TRACE(c.what);
    CardRecord card = FullCard(c.posed);
    card.m_has_2 = c.attached;
    const std::string bytes = Encode(card);
    const vxtest::ProcessResult oracle = vxtest::RunOracle("cardrecord.py", {OracleJson(card)});
    ASSERT_ORACLE_OK(oracle);
    // The oracle prints its hex with a line end, hence the added one.
    EXPECT_EQ(vxtest::Hex(bytes) + "\n", oracle.output);

    const CardRecord back = Decode(bytes);
    EXPECT_EQ(back.m_user_rotation, card.m_user_rotation);
    EXPECT_EQ(back.m_scene_scale, card.m_scene_scale);
    EXPECT_EQ(back.m_description, card.m_description);
    EXPECT_EQ(back.m_imageDataThumbnail, card.m_imageDataThumbnail);
    EXPECT_EQ(back.m_currentFrame, 4);
    EXPECT_EQ(back.m_hasPose, c.posed);
    // Only a posed, attached card keeps its attached-project fields.
    ExpectSameAttached(back, c.posed && c.attached ? card : CardRecord());
  }
}

// Cut at every byte, or with a text length past the end: an IO error, never
// a crash or an allocation of the claimed size; the one clean cut is right
// after the pose flag.
TEST_F(CardManagerTest, TruncatedCardRecordsThrowTheIOError) {
  CardRecord card = FullCard(true);
  card.m_has_2 = true;
  const std::string bytes = Encode(card);
  // An unposed record stops at its pose flag. With the same texts in front, its size is therefore
  // the offset just behind the flag in the longer record.
  const size_t afterFlag = Encode(FullCard(false)).size();
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    if (cut == afterFlag) {
      EXPECT_NO_THROW(Decode(bytes.substr(0, cut)));
      continue;
    }
    try {
      Decode(bytes.substr(0, cut));
      ADD_FAILURE() << "no error at cut " << cut;
    } catch (const std::runtime_error& error) {
      // rfind with position 0 tests for a prefix, so only the start of the message is fixed.
      EXPECT_EQ(std::string(error.what()).rfind("IO Error", 0), 0u) << error.what();
    }
  }
  std::string huge = bytes;
  // The title's length follows 17 four-byte floats: user position 3, user rotation 4, scene
  // position 3, scene rotation 4 and scene scale 3. That puts it at byte 68.
  const size_t titleLength = 17 * 4;
  // Little-endian these bytes are 0x7fffffff, or 2147483647, the largest positive 32-bit length.
  // The explicit 4 fixes the count, and the record keeps its size.
  huge.replace(titleLength, 4, std::string("\xff\xff\xff\x7f", 4));
  EXPECT_THROW(Decode(huge), std::runtime_error);

  // The same through a card file and through the store.
  const std::string path = Home() + "/cut.vxc";
  // Forty bytes hold ten floats, so the file ends before the scene rotation. A damaged file
  // throws, whereas the absent one below yields a default card with frame -1.
  vxtest::WriteFile(path, bytes.substr(0, 40));
  EXPECT_THROW(CardManager::GetSupplementalCard(path), std::runtime_error);
  CardManager cards;
  ASSERT_TRUE(cards.IsStoreOpen());
  ASSERT_TRUE(CardManager::SaveCardToFile(card, path));
  EXPECT_EQ(vxtest::ReadFile(path), bytes);
  // A leftover ".tmp" beside the card would mean the save did not finish cleanly.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(CardManager::GetSupplementalCard(path).m_projectName_2, "Atlas");
  EXPECT_EQ(CardManager::GetSupplementalCard(Home() + "/none.vxc").m_currentFrame, -1);
  EXPECT_FALSE(CardManager::SaveCardToFile(card, Home() + "/no/such/folder/x.vxc"));
}

// "Brain-2" and "Brainstorm" begin like "Brain", so a lookup by bare prefix would return too many
// cards. "Br" checks the opposite case, a prefix that is no project.
TEST_F(CardManagerTest, TheStoreListsAProjectsCardsByKey) {
  CardManager cards;
  ASSERT_TRUE(cards.IsStoreOpen());
  CardRecord card = FullCard(true);
  for (const auto& [project, id] : std::vector<std::pair<std::string, std::string>>{
           {"Brain-2", "a"}, {"Brain", "b"}, {"Brain", "c"}, {"Brainstorm", "d"}, {"Zeta:1", "e"}}) {
    // The title repeats the identifier, so a card read back shows which entry it came from.
    card.m_title = id;
    ASSERT_TRUE(cards.SaveCardToDB(project, id, card));
  }
  const ProjectCards brain = cards.GetProjectCards("Brain");
  ASSERT_EQ(brain.size(), 2u);
  EXPECT_EQ(brain.begin()->first, "b");
  EXPECT_EQ(brain.rbegin()->second.m_title, "c");
  EXPECT_TRUE(cards.GetProjectCards("Br").empty());
  EXPECT_EQ(cards.GetProjectCards("Brainstorm").count("d"), 1u);
  // A ":" in a project name hides its cards from the list, not from GetCard.
  EXPECT_TRUE(cards.GetProjectCards("Zeta:1").empty());
  EXPECT_EQ(cards.GetCard("Zeta:1", "e").m_title, "e");

  EXPECT_TRUE(cards.DeleteCard("Brain", "b"));
  // Deleting a card that does not exist counts as success; false is what a manager without the
  // store returns.
  EXPECT_TRUE(cards.DeleteCard("Brain", "absent"));
  EXPECT_EQ(cards.GetCard("Brain", "b").m_currentFrame, -1);
  EXPECT_EQ(cards.GetProjectCards("Brain").size(), 1u);

  // The store admits one handle: a second manager works without it.
  CardManager second;
  // The first manager is still alive here and holds the store. Every call on the second must fail
  // softly: false, an empty list or a default card.
  EXPECT_FALSE(second.IsStoreOpen());
  EXPECT_FALSE(second.SaveCardToDB("Brain", "x", card));
  EXPECT_FALSE(second.DeleteCard("Brain", "c"));
  EXPECT_TRUE(second.GetProjectCards("Brain").empty());
  EXPECT_EQ(second.GetCard("Brain", "c").m_title, "");
}

// A 100 x 60 capture: the picture file in the project's sub-folder, the
// card stored with an upright picture, a 12 x 7 thumbnail and a random
// identifier; the callback on the frame thread. A closed store still gives
// the picture and the callback; a project name cannot leave the folder.
TEST_F(CardManagerTest, SavedCardsKeepTheirPictureInStoreAndFolder) {
  CardManager cards;
  // Must be constructed after the first manager, which already holds the store; swapped, the two
  // would exchange roles.
  CardManager closed;
  ASSERT_TRUE(cards.IsStoreOpen());
  ASSERT_FALSE(closed.IsStoreOpen());
  CountingCallback saved, savedClosed;
  cards.SetCardSavedCallback(&saved);
  closed.SetCardSavedCallback(&savedClosed);

  Raster picture = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(100, 60, 1));
  // Row 0 of the raster is the bottom row, and x * 3 + 1 is the green byte of pixel x. An upright
  // picture must show (0, 90, 0) at its bottom left and black at its top left.
  for (int x = 0; x < 4; ++x) picture.GetScanLinePtr(0, 0)[x * 3 + 1] = 90;  // green in the bottom row
  CardRecord card;
  card.m_projectName = "Brain";
  cards.SaveCard(card, picture);
  card.m_projectName = "../Escape";
  closed.SaveCard(card, picture);
  // Still carries the "../Escape" name, so this card is stored under it but adds no picture file:
  // three saves, two files.
  cards.SaveCard(card, Raster());  // stored without a picture
  // The order matters: the background work finishes first, the count is still 0, and only Update()
  // delivers the callbacks on this thread.
  TaskManager::GetInstance()->WaitUntilIdle();
  EXPECT_EQ(saved.calls, 0);
  TaskManager::GetInstance()->Update();
  EXPECT_EQ(saved.calls, 2);
  EXPECT_EQ(savedClosed.calls, 1);

  const ProjectCards stored = cards.GetProjectCards("Brain");
  ASSERT_EQ(stored.size(), 1u);
  // The pattern is a version 4 UUID without dashes: 12 + 1 + 3 + 1 + 15 = 32 hex digits, with the
  // version 4 and a variant digit of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(stored.begin()->first, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << stored.begin()->first;
  // The store keeps the project name as given; only the folder name has its "/" turned into "_".
  EXPECT_EQ(cards.GetProjectCards("../Escape").size(), 1u);
  EXPECT_TRUE(cards.GetProjectCards("../Escape").begin()->second.m_imageDataFull.empty());

  const fs::path pictures = QX::FileSystem::GetAbsolutePath("", QX::Location::UserPictures);
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(pictures)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), pictures).string());
  }
  // Directory iteration has no fixed order. After sorting, ".._Escape" comes before "Brain"
  // because "." sorts below letters.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].rfind(".._Escape/", 0), 0u) << files[0];
  EXPECT_EQ(files[1].rfind("Brain/", 0), 0u) << files[1];
  EXPECT_FALSE(fs::exists(pictures.parent_path() / "Escape"));

  const CardRecord& card0 = stored.begin()->second;
  const vxtest::ProcessResult decoded = vxtest::RunPython(
      "import base64, io, sys\nfrom PIL import Image\n"
      "for im in [Image.open(io.BytesIO(base64.b64decode(t))) for t in sys.argv[1:3]] + [Image.open(sys.argv[3])]:\n"
      "    print(im.size, im.convert('RGB').getpixel((0, im.size[1] - 1)), im.convert('RGB').getpixel((0, 0)))\n",
      {card0.m_imageDataFull, card0.m_imageDataThumbnail, (pictures / files[1]).string()});
  ASSERT_ORACLE_OK(decoded);
  const std::vector<std::string> lines = SplitLines(decoded.output);
  ASSERT_EQ(lines.size(), 3u) << decoded.output;
  EXPECT_EQ(lines[0], "(100, 60) (0, 90, 0) (0, 0, 0)");
  // The scaled height is 60 * 12 / 100 = 7.2, cut to 7. Only the size is compared, as shrinking
  // may blend the four green pixels with black ones.
  EXPECT_EQ(lines[1].substr(0, 7), "(12, 7)");
  EXPECT_EQ(lines[2], lines[0]);
}

TEST_F(CardManagerTest, JsonFormRoundTripsWhatTheFrontEndSees) {
  CardRecord card = FullCard(true);
  const Json::Value json = card.ToJson();
  std::vector<std::string> keys = json.getMemberNames();
  // JsonCpp returns member names sorted, so this list must stay alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "frame", "name", "pose", "satelliteData", "scenePose",
                                            "title"}));
  EXPECT_TRUE(json["satelliteData"].isObject());
  EXPECT_EQ(json["satelliteData"]["ActiveRenderer"].asString(), "Surface");
  EXPECT_FLOAT_EQ(json["pose"]["rotation"]["Y"].asFloat(), -0.5f);
  EXPECT_FLOAT_EQ(json["scenePose"]["scale"]["Y"].asFloat(), 2.0f);
  card.m_shaderSettings.clear();
  EXPECT_EQ(card.ToJson()["satelliteData"], Json::Value(""));

  // Back: the settings come as a text; "sceneSpec" overrides "pose".
  Json::Value in = json;
  // The exported object has to be replaced by a text before reading back, because FromJson throws
  // on an object here, as the end of this test shows.
  in["satelliteData"] = "{\"a\":1}";
  in["pose"] = Json::Value(Json::objectValue);
  in["pose"]["position"]["X"] = 4.0;
  // Holds a rotation only, so the override works per part: the position still comes from "pose",
  // with its absent Y and Z read as 0, and the rotation comes from here.
  in["sceneSpec"] = "{\"rotation\": {\"X\": 1, \"W\": 0}}";
  CardRecord back;
  back.FromJson(in);
  EXPECT_TRUE(back.m_hasPose);
  EXPECT_EQ(back.m_user_position, glm::vec3(4.0f, 0.0f, 0.0f));
  EXPECT_EQ(back.m_user_rotation, glm::quat(0.0f, 1.0f, 0.0f, 0.0f));
  EXPECT_EQ(back.m_scene_scale, glm::vec3(2.0f));
  EXPECT_EQ(back.m_shaderSettings, "{\"a\":1}");
  EXPECT_EQ(back.m_title, "20240131174502");
  EXPECT_EQ(back.m_currentFrame, 4);

  CardRecord untouched = FullCard(true);
  untouched.FromJson(Json::Value(3));
  // Input that is no object clears the pose flag but leaves the other fields, such as the title,
  // as they were.
  EXPECT_FALSE(untouched.m_hasPose);
  EXPECT_EQ(untouched.m_title, "20240131174502");
  // A pose text that is not a JSON object reads no pose.
  for (const char* text : {"", "not json", "[1, 2]"}) EXPECT_FALSE(CardRecord().PoseFromJson(Json::Value(text)));
  in["satelliteData"] = Json::Value(Json::objectValue);
  EXPECT_THROW(CardRecord().FromJson(in), Json::LogicError);
}

}  // namespace
