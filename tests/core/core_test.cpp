/*
 * Builds partial and full cores and checks the lifetime of what they hold: the order in which
 * managers are built and torn down, what a partial core leaves out, and who deletes the main and
 * attached projects. Further tests cover the choice of the current project, the free video memory
 * query with its fallback to a setting, and the loading of typefaces and styles. Settings that a
 * core reads while it is built have to be stored in ConfigManager beforehand. The text engine is a
 * singleton that outlives a core, so the fixture used for full cores empties it after each test.
 */
#include "core/core.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "corvane/corvanerelay.h"
#include "multiplayer/serversecretaryrelay.h"
#include "online/userauthenticator.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "interactiveobject/objectscene.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/pyserver.h"
#include "support/resources.h"
#include "support/temphome.h"
#include "vrscene/tablet.h"

namespace {

class CoreMemoryTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ConfigManager::Init();
    // A recognisable number: a query that returns exactly 12345 has taken the setting rather than
    // a driver's answer.
    ConfigManager::SetVariable("freeVideoMemoryKiB", 12345);
  }
  void TearDown() override {
    ConfigManager::Init();
    TempHomeTest::TearDown();
  }
};

TEST_F(CoreMemoryTest, NoQueryNameUsesTheSetting) {
  // A new core has 0 as its query name, so the setting answers without any OpenGL call and this
  // test needs no context.
  Core core;
  bool fromSetting = false;
  EXPECT_EQ(core.QueryFreeVideoMemoryKiB(&fromSetting), 12345);
  EXPECT_TRUE(fromSetting);
}

TEST_F(CoreMemoryTest, AQueryTheDriverRejectsFallsBackToTheSetting) {
  std::string why;
  // The query below calls OpenGL, which needs a current context on this thread; a machine that
  // cannot supply one skips the test instead of failing it.
  if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
  Core core;
  core.SetVRamSizeGLint(0x9049);  // the NVX free-memory query; software GL rejects it
  bool fromSetting = false;
  const int32_t kib = core.QueryFreeVideoMemoryKiB(&fromSetting);
  // OpenGL keeps an error until glGetError reads it. If the rejected query left its error in
  // place, a later and unrelated check would report it as its own.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "the failed query left an error behind";
  // Asks the driver which outcome is right, so the test holds on both kinds: with the extension a
  // real, positive figure is expected, without it the setting.
  const bool reported = epoxy_has_gl_extension("GL_NVX_gpu_memory_info");
  if (!reported) EXPECT_EQ(kib, 12345);
  else EXPECT_GT(kib, 0);
  EXPECT_EQ(fromSetting, !reported);
}

}  // namespace

// The session's managers as the core builds and tears them down.
namespace {

// Where each step stands in the session's full construction and destruction
// orders (the steps of managers that do not exist yet are left out).
const std::map<std::string, int> kConstructionPlace = {
    {"font styles", 1},         {"volume library", 2},  {"presentation library", 5}, {"card manager", 9},    {"notebook import", 10}, {"event manager", 11}, {"geometry renderer", 12},
    {"user geometry sync", 13}, {"input manager", 14}, {"material factory", 15}, {"object scene", 16},  {"first virtual display", 17}, {"second virtual display", 18}, {"tablet", 19},
    {"meeting room", 23},       {"user authenticator", 24},       {"data-sharing relay", 25}, {"VR world transform", 26}, {"label texture factory", 27}, {"voice command manager", 28},
    {"camera", 29},             {"key frame manager", 30}, {"VR selector", 31},   {"screen saver", 33},
    {"narration player", 40},   {"local multiplayer server", 41}, {"world state", 42},
    {"multiplayer client", 43}, {"supplemental file manager", 44}, {"presentation manager", 45},
    {"confetti manager", 46},  {"room and access-code relay", 47}, {"local message listener", 52},
    {"account identifier", 53}, {"view data supplier", 50}, {"presentations data supplier", 51},
    {"instanced mesh renderer", 57}, {"wristwatch", 20}, {"confirmation prompt", 58},
    {"mask octree extractor", 60}, {"audio recorder", 21},
    {"capture manager", 34},    {"head-up display", 48}, {"DDE handler", 49},
    {"menu state machine", 22}, {"monitor laser", 32},  {"drone camera", 37},   {"audio scene", 39},
    {"cloud streaming concierge", 64}, {"avatar manager", 36},
    {"S3 handler", 61},         {"EC2 handler", 62},        {"SSM handler", 63},
    {"image render", 35},       {"teleprompter", 38},   {"image arc", 54},      {"preview", 55},
    {"narration library", 4},   {"podium", 56},         {"flip menu", 59},
    {"supplemental library", 3},
    {"learning module state", 65},
    {"Python script library", 6}, {"teleprompter script library", 7}, {"shader setting library", 8},
};
// Only the relative size of the places matters, so gaps are fine, but two steps with the same
// place cannot both be listed, because ExpectInPlaceOrder wants strictly rising numbers. The
// learning module state shares 62 with the camera and so cannot be a step beside it; its entry is
// there for the check that what is built is also torn down.
const std::map<std::string, int> kDestructionPlace = {
    // The listener goes first (not 53): its commands use what the others free.
    {"local message listener", 0}, {"volume library", 1},  {"card manager", 21},   {"confetti manager", 35},
    {"main project", 2},        {"attached project", 3}, {"label texture factory", 4}, {"meeting room", 5}, {"data-sharing relay", 6}, {"user authenticator", 7},
    {"first virtual display", 9}, {"second virtual display", 10}, {"tablet", 11},             {"object scene", 14},    {"material factory", 15}, {"input manager", 16}, {"geometry renderer", 17},  {"user geometry sync", 18},
    {"voice command manager", 19},
    {"VR world transform", 20}, {"key frame manager", 22}, {"VR selector", 23}, {"screen saver", 25},
    {"multiplayer client", 27}, {"narration player", 29}, {"local multiplayer server", 30}, {"world state", 31}, {"supplemental file manager", 33},     {"instanced mesh renderer", 55},
    {"camera", 62},             {"event manager", 63},
    {"capture manager", 26},    {"presentation manager", 37}, {"presentation library", 36}, {"head-up display", 38}, {"DDE handler", 44},
    // After the head-up display (the relay holds only its identifier), so
    // the two take places 38 and 39 the other way round.
    {"room and access-code relay", 39},
    {"Python script library", 40}, {"teleprompter script library", 41}, {"shader setting library", 42},
    {"menu state machine", 8},  {"monitor laser", 24},  {"audio scene", 28},    {"drone camera", 52},
    {"cloud streaming concierge", 61}, {"wristwatch", 12},
    {"S3 handler", 58},         {"EC2 handler", 59},        {"SSM handler", 60}, {"confirmation prompt", 56},
    {"avatar manager", 51},     {"mask octree extractor", 57}, {"audio recorder", 13},
    {"teleprompter", 43},       {"preview", 46},        {"image render", 48},   {"image arc", 49},
    {"narration library", 34},  {"podium", 45},         {"flip menu", 54},
    {"view data supplier", 47}, {"presentations data supplier", 50},
    {"supplemental library", 32},
    // Deleted by the camera's step, which shares its place.
    {"learning module state", 62},
};

// Steps may be missing from the list but not swapped: "volume library" at 2 followed by "card
// manager" at 9 passes, the reverse fails. A step without a place fails too, so a new manager has
// to be entered in the tables above.
void ExpectInPlaceOrder(const std::vector<Core::Step>& steps, const std::map<std::string, int>& places) {
  // Below the lowest place in use, 0, so that the first step passes.
  int previous = -1;
  for (const Core::Step& step : steps) {
    const auto place = places.find(step.name);
    // Has to be an ASSERT: it leaves the helper before the end iterator is dereferenced.
    ASSERT_NE(place, places.end()) << "no place known for the step " << step.name;
    EXPECT_GT(place->second, previous) << step.name << " is out of order";
    previous = place->second;
  }
}

TEST(CoreSteps, ConstructionAndDestructionFollowTheSessionOrders) {
  ExpectInPlaceOrder(Core::ConstructionSteps(), kConstructionPlace);
  ExpectInPlaceOrder(Core::DestructionSteps(), kDestructionPlace);
  // Every member that is built is torn down.
  for (const Core::Step& step : Core::ConstructionSteps()) {
    // Steps that keep no member.
    if (std::string(step.name) == "font styles" || std::string(step.name) == "account identifier" ||
        std::string(step.name) == "notebook import") {
      continue;
    }
    // Looks in the table rather than in the list of steps, because the learning module state goes
    // with the camera's step and has none of its own.
    EXPECT_TRUE(kDestructionPlace.count(step.name)) << step.name << " is never destroyed";
  }
}

class CoreTest : public vxtest::ResourceTest {
 protected:
  void TearDown() override {
    // A full core registers typefaces and styles in the shared engine. Without this they would
    // still be counted in the next test. It comes before the base teardown, while the resources
    // are still set up.
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }
};

TEST_F(CoreTest, APartialCoreHoldsNoManagerAndAFullOneHoldsThemAll) {
  for (bool full : {false, true}) {
    Core core(glm::ivec2(72, 72), full);
    EXPECT_EQ(core.IsFull(), full);
    // Pointers to unrelated classes all convert to const void*, so one loop can check them.
    const void* members[] = {core.GetEventManager(),    core.GetGeometryRenderer(), core.GetUserGeometrySync(),
                             core.GetTablet(),          core.GetVRWorldTransform(), core.GetCamera(),
                             core.GetWorldState(),      core.GetMultiplayerClient(), core.GetObjectScene(),
                             core.GetVRSelector(),      core.GetRoom(),             core.GetLabelTextureFactory(),
                             core.GetMaterialFactory(), core.GetNarrationPlayer(), core.GetInstancedMeshRenderer(),
                             core.GetKeyFrameManager(), core.GetInputManager(),   core.GetDDEHandler(),
                             core.GetMonitorLaser(),    core.GetDroneCamera(),      core.GetMenuStateMachine(),
                             core.GetAudioScene(),      core.GetCloudXRConcierge(),
                             core.GetScreenSaver(),      core.GetVoiceCommandManager(), core.GetPresentationManager(),
                             core.GetSupplementalFileManager(), core.GetImageRender(), core.GetImageArc(),
                             core.GetTeleprompter(),     core.GetPreview(),           core.GetLearningModuleState(),
                             core.GetServerSecretaryRelay(), core.GetUserAuthenticator(),
                             core.GetEC2Handler(),      core.GetSSMHandler(), core.GetCorvaneRelay(),
                             core.GetS3Handler()};
    // Covers both passes: in a full core no pointer may be null, in a partial one each must be.
    for (const void* member : members) EXPECT_EQ(member != nullptr, full);
    EXPECT_EQ(core.GetProject(), nullptr);
    EXPECT_EQ(core.GetAttachedProject(), nullptr);
    EXPECT_EQ(core.GetCurrentProject(), nullptr);
    EXPECT_FALSE(core.HasAttachedProject());
    EXPECT_EQ(core.GetHWND(), nullptr);
    EXPECT_EQ(core.GetVRamSizeGLint(), 0);
    EXPECT_EQ(core.GetBuildNumber(), 0);
  }
  // The default constructor gives a partial core as well.
  Core partial;
  EXPECT_FALSE(partial.IsFull());
  EXPECT_EQ(partial.GetEventManager(), nullptr);
  // The data libraries are there in both kinds.
  EXPECT_NE(partial.GetPythonScriptLibrary(), nullptr);
  EXPECT_NE(partial.GetTeleprompterScriptLibrary(), nullptr);
  EXPECT_NE(partial.GetShaderSettingLibrary(), nullptr);
  // The data libraries load in every session.
  EXPECT_NE(partial.GetSupplementalLibrary(), nullptr);
}

// The host's account identifier (a setting) reaches the relay when the core
// is built, and is never logged; without one the relay keeps "-1".
TEST_F(CoreTest, TheRelayGetsTheHostsAccountIdentifier) {
  const std::string log = Home() + "/relay.log";
  vxtest::PyServer relay("room_relay.py", {"", "--log", log});
  ASSERT_TRUE(relay.Running());
  ConfigManager::SetVariable("relayBaseAddress", relay.Url(""));
  for (const std::string id : {"acct-host-5521", ""}) {
    SCOPED_TRACE(id);
    // The second pass must not find the path requested in the first.
    std::filesystem::remove(log);
    ConfigManager::SetVariable("accountIdentifier", id);
    // Opened before the core, so that lines logged while it is being built are searched for the
    // identifier too.
    vxtest::LogCapture captured;
    Core core(glm::ivec2(72, 72), true);
    ASSERT_NE(core.GetServerSecretaryRelay(), nullptr);
    // The identifier is observed from outside: this request carries it in its path, and the server
    // writes the path to its log.
    core.GetServerSecretaryRelay()->GetPrivateRooms();
    std::ifstream in(log);
    const std::string sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string segment = "/getScheduledRoomsForKey/" + (id.empty() ? std::string("-1") : id) + "/";
    EXPECT_NE(sent.find(segment), std::string::npos) << sent;
    // Checked for the real identifier only, as a search for empty text would prove nothing.
    if (!id.empty()) { EXPECT_FALSE(captured.Contains(id)); }
  }
}

// A damaged remembered log-in must not stop the session from starting; a
// readable one is there through the core's authenticator.
TEST_F(CoreTest, RememberedLogInIsReadAndADamagedOneIsPassedOver) {
  const std::filesystem::path file = QX::FileSystem::GetAbsolutePath("UserAuth.bin", QX::Location::ProgramData);
  std::filesystem::create_directories(file.parent_path());
  // Version 1, then an e-mail that claims 2 GiB.
  vxtest::WriteFile(file.string(), std::string("\x01\0\0\0\xff\xff\xff\x7f" "ada", 11));
  {
    // The length field reads 0x7fffffff, that is 2147483647, with just three bytes behind it.
    // Building the core has to survive this, leave nobody logged in and name the file in the log.
    vxtest::LogCapture captured;
    Core core(glm::ivec2(72, 72), true);
    ASSERT_NE(core.GetUserAuthenticator(), nullptr);
    EXPECT_FALSE(core.GetUserAuthenticator()->IsLoggedIn());
    EXPECT_TRUE(captured.Contains("UserAuth.bin")) << captured.Text();
  }
  // Version 1; e-mail "a", token "t", expiry 2099, eight empty texts; remember-me.
  std::string good("\x01\0\0\0\x01\0\0\0a\x01\0\0\0t\x13\0\0\0" "2099-01-01T00:00:00", 37);
  // The 37 bytes above are 4 for the version, 4+1 for each of the two one-letter texts and 4+19
  // for the date, whose length 19 is written as 0x13. Each empty text is just a zero length of
  // four bytes. With the final flag byte the file has 37+32+1 = 70 bytes.
  for (int i = 0; i < 8; ++i) good += std::string(4, '\0');
  good += '\x01';
  vxtest::WriteFile(file.string(), good);
  ConfigManager::SetVariable("loginServerAddress", std::string());  // renewal is due: nothing to send it to
  Core core(glm::ivec2(72, 72), true);
  EXPECT_TRUE(core.GetUserAuthenticator()->IsLoggedIn());
  EXPECT_EQ(core.GetUserAuthenticator()->GetEmail(), "a");
  // The data-sharing relay is given the same authenticator.
  ConfigManager::SetVariable("corvaneSiteAddress", std::string("http://site.invalid"));
  // The token "t" comes before the e-mail "a" in the path. The site address was set after the core
  // was built and still takes effect, so it is not fixed at construction.
  EXPECT_EQ(core.GetCorvaneRelay()->CorvaneAddress(), "http://site.invalid/explore/t/a/");
}

// A project that counts its deletions and checks, as it goes, that the
// managers it may use on the way out still exist.
class RecordingProject : public BaseProject {
 public:
  // The counters belong to the test and must outlive the project, whose destructor writes to them.
  // The core is kept here, while the base class is given null.
  RecordingProject(Core* core, int* deleted, int* deletedWithoutManagers)
      : BaseProject(nullptr, false), m_core(core), m_deleted(deleted), m_deletedWithoutManagers(deletedWithoutManagers) {}
  ~RecordingProject() override {
    ++*m_deleted;
    // Relies on the core's getters returning null for managers that are gone. Three of them stand
    // in for the rest: one each from the event, tablet and camera steps.
    if (m_core && (!m_core->GetEventManager() || !m_core->GetTablet() || !m_core->GetCamera())) {
      ++*m_deletedWithoutManagers;
    }
  }
  Type GetType() override { return Type(0); }
  void OnNonUIRender(int, bool, QX::Camera*) override {}

 private:
  Core* m_core;
  int* m_deleted;
  int* m_deletedWithoutManagers;
};

TEST_F(CoreTest, ProjectSlotsOwnTheirProjects) {
  // Declared before the core, so that they are still alive when its destructor deletes the last
  // two projects.
  int deleted = 0, orphaned = 0;
  Core core(glm::ivec2(72, 72));
  auto project = [&] { return new RecordingProject(&core, &deleted, &orphaned); };

  BaseProject* main = project();
  BaseProject* attached = project();
  core.SetProject(main);
  core.SetAttachedProject(attached);
  EXPECT_EQ(core.GetCurrentProject(), nullptr);  // no volume project
  EXPECT_TRUE(core.HasAttachedProject());

  // Handing over what is held changes nothing.
  core.SetProject(main);
  core.SetAttachedProject(attached);
  core.SetAttachedProject(main);  // the main project cannot be attached as well
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(core.GetProject(), main);
  EXPECT_EQ(core.GetAttachedProject(), attached);

  core.SetAttachedProject(nullptr);
  // Only the attached project went; clearing its slot leaves the main one alone.
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(core.GetProject(), main);

  // A new main project replaces both.
  core.SetAttachedProject(project());
  // Deletes the old main project and the one just attached, which takes the count from 1 to 3.
  core.SetProject(project());
  EXPECT_EQ(deleted, 3);
  EXPECT_FALSE(core.HasAttachedProject());

  // The attached project moves to the main slot instead of being deleted.
  BaseProject* moving = project();
  core.SetAttachedProject(moving);
  core.SetProject(moving);
  // Only the previous main project was deleted. Had the core cleared the attached slot by deleting
  // what it held, the new main project would have been destroyed as well and the count would be 5.
  EXPECT_EQ(deleted, 4);
  EXPECT_EQ(core.GetProject(), moving);
  EXPECT_EQ(core.GetAttachedProject(), nullptr);

  core.SetAttachedProject(project());
  core.CloseProjects();
  // Both slots are emptied: 4 + 2.
  EXPECT_EQ(deleted, 6);
  EXPECT_EQ(core.GetProject(), nullptr);

  // This pair is left for the core's destructor, so the check below covers the six deletions
  // before it; ProjectsGoBeforeTheManagersTheyUse covers deletion by the destructor.
  core.SetProject(project());
  core.SetAttachedProject(project());
  EXPECT_EQ(orphaned, 0);
}

// Which project is current, previous and bound, for the pairs a session can
// hold; ResetProjectSelection always ends at main current, attached bound.
TEST(CoreProjectSelection, FollowsTheCurrentAndBoundFlags) {
  struct Case {
    const char* name;
    bool main, attached, attachedCurrent, attachedBound;
    // Both numbers index byIndex below, so that the table can name projects that do not exist
    // until the loop creates them.
    int current, previous;  // 0 none, 1 main, 2 attached
    bool bound;
  };
  // The attached project is current only when its own flag says so; otherwise the main one is, and
  // the attached one becomes the previous. With a main project alone, current and previous are the
  // same. In "attached current" the bound flag is set, yet HasBoundProject is expected to be
  // false.
  const Case cases[] = {
      {"nothing", false, false, false, false, 0, 0, false},
      {"main only", true, false, false, false, 1, 1, false},
      {"attached current", true, true, true, true, 2, 1, false},
      {"attached bound", true, true, false, true, 1, 2, true},
      {"attached free", true, true, false, false, 1, 2, false},
  };
  Core core;  // partial: the projects need no managers here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoxelProject* main = c.main ? new VoxelProject(nullptr, false) : nullptr;
    VoxelProject* attached = c.attached ? new VoxelProject(nullptr, true) : nullptr;
    // Also deletes the pair left from the previous case, since a new main project replaces both.
    // The order matters: attaching first would lose the new attached project here.
    core.SetProject(main);
    core.SetAttachedProject(attached);
    if (attached) {
      // Set after attaching, so that the case's flags are the ones in force whatever attaching
      // does to them.
      attached->SetIsCurrent(c.attachedCurrent);
      attached->SetIsBound(c.attachedBound);
    }
    const VoxelProject* byIndex[3] = {nullptr, main, attached};
    EXPECT_EQ(core.GetCurrentProject(), byIndex[c.current]);
    EXPECT_EQ(core.GetPreviousProject(), byIndex[c.previous]);
    EXPECT_EQ(core.HasBoundProject(), c.bound);

    core.ResetProjectSelection();
    if (attached) {
      // Holds for each starting combination of the two flags, including the one where the attached
      // project was current.
      EXPECT_TRUE(attached->GetIsBound());
      EXPECT_FALSE(attached->GetIsCurrent());
      EXPECT_TRUE(core.HasBoundProject());
    }
    // With no projects main is null, and so is the expected current project.
    EXPECT_EQ(core.GetCurrentProject(), main);
  }
  core.CloseProjects();
}

TEST_F(CoreTest, OwnsOneObjectSceneForTheSession) {
  Core core(glm::ivec2(72, 72));
  ObjectScene* scene = core.GetObjectScene();
  ASSERT_NE(scene, nullptr);
  auto point = std::make_shared<InteractivePoint>();
  scene->AddObject(point, "Default");
  // Fetches the scene a second time, so finding the point also shows that the getter returns the
  // same scene and not a new one.
  EXPECT_EQ(core.GetObjectScene()->FindClosestObject({0, 0, 0}, 0.0f), point);
}

TEST_F(CoreTest, ProjectsGoBeforeTheManagersTheyUse) {
  int deleted = 0, orphaned = 0;
  {
    // The inner scope ends the core before the counters are read. Nothing closes the projects
    // explicitly, so their deletion is the work of the core's destructor alone.
    Core core(glm::ivec2(72, 72));
    core.SetProject(new RecordingProject(&core, &deleted, &orphaned));
    core.SetAttachedProject(new RecordingProject(&core, &deleted, &orphaned));
  }
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(orphaned, 0);
}

// LoadFontStyles on small fonts files.
class CoreFontsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::filesystem::create_directories(Resources() + "/fonts");
    // Needs the DejaVu font installed on the system; copy_file throws without it.
    std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", Resources() + "/fonts/Sans.ttf");
  }
};

TEST_F(CoreFontsTest, TypefacesAndStylesAreRegisteredInFileOrder) {
  WriteResource("fonts/fonts.xml",
                "<typefaces>"
                "<typeface><styleNone value='Sans.ttf'/></typeface>"
                "<typeface><styleBold/><styleItalic value='Missing.ttf'/></typeface>"
                "</typefaces>"
                "<styles>"
                "<style name='Regular'><height value='12'/><stroke value='1'/><shadow value='2'/></style>"
                "<style name='Large'><height value='26'/></style>"
                "<style><height value='x'/></style>"
                "</styles>");
  // A partial core does not load the fonts by itself, so the log and the counts come from the
  // explicit calls.
  Core core;
  vxtest::LogCapture log;
  core.LoadFontStyles();
  EXPECT_TRUE(log.Contains("Reading Font File: fonts/fonts.xml"));
  TextEngine& engine = TextEngine::GetInstance();
  // The second typeface counts although neither of its variants opens a face, so the numbering of
  // typefaces follows the file and not what could be loaded.
  ASSERT_EQ(engine.GetTypefaceCount(), 2);
  // Each typeface takes four slots, one for each variant: 0 to 3 belong to the first, 4 to 7 to
  // the second. Slot 0 is the first one's styleNone.
  EXPECT_NE(engine.GetFace(0), nullptr);
  // "fonts/" (a bold variant without a file) and a missing file open no face.
  for (int slot = 4; slot < 8; ++slot) EXPECT_EQ(engine.GetFace(slot), nullptr) << slot;

  const std::vector<TextEngine::FontStyle>& styles = engine.GetStyles();
  ASSERT_EQ(styles.size(), 3u);
  EXPECT_EQ(styles[0].name, "Regular");
  EXPECT_EQ(styles[0].height, 12);
  EXPECT_EQ(styles[0].stroke, 1);
  EXPECT_EQ(styles[0].shadow, 2);
  EXPECT_EQ(styles[1].height, 26);
  // A missing stroke element counts as 0.
  EXPECT_EQ(styles[1].stroke, 0);
  EXPECT_EQ(styles[2].name, "");
  // The text "x" is not a number and gives 0; the style is still registered, and so later styles
  // keep their index.
  EXPECT_EQ(styles[2].height, 0);
  EXPECT_EQ(engine.GetStyleIndex("Large"), 1);

  // Every project opening reads the file again: the tables are replaced.
  core.LoadFontStyles();
  // If the tables grew instead, three loads would leave 6 typefaces and 9 styles.
  core.LoadFontStyles();
  EXPECT_EQ(engine.GetTypefaceCount(), 2);
  EXPECT_EQ(engine.GetStyles().size(), 3u);
}

TEST_F(CoreFontsTest, UnusableFilesAreLoggedAndRegisterNothing) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    const char* message;
  };
  const Case cases[] = {
      {"missing", nullptr, "Missing file: fonts/fonts.xml"},
      {"styles only", "<styles><style name='Large'><height value='26'/></style></styles>",
       "No root node in document!"},
      {"not XML", "\x89PNG\r\n\x1a\n", "No root node in document!"},
      {"empty", "", "No root node in document!"},
  };
  TextEngine& engine = TextEngine::GetInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Resources() + "/fonts/fonts.xml");
    // A null content leaves the file missing, while empty text creates an empty file; the two give
    // different messages.
    if (c.content) WriteResource("fonts/fonts.xml", c.content);
    engine.Free();
    // Stands for what an earlier load registered. It must survive, which shows that an unusable
    // file is turned down before the tables are emptied. In "styles only" this also means that the
    // well-formed style "Large" is not taken over.
    engine.AddStyle("Kept", 10, 0, 0);
    vxtest::LogCapture log;
    Core().LoadFontStyles();
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    // The message comes with the place in the source that logged it.
    EXPECT_TRUE(log.Contains("File:")) << "no source position";
    EXPECT_EQ(engine.GetTypefaceCount(), 0);
    ASSERT_EQ(engine.GetStyles().size(), 1u);
    EXPECT_EQ(engine.GetStyles()[0].name, "Kept");
  }
}

TEST_F(CoreFontsTest, AFullCoreLoadsTheFontStylesFirst) {
  WriteResource("fonts/fonts.xml", "<typefaces><typeface><styleNone value='Sans.ttf'/></typeface></typefaces>"
                                   "<styles><style name='Regular'/></styles>");
  {
    Core partial;
    // The same file is in place for both cores, so the difference lies in the kind of core: only
    // the full one reads it while being built. The scope ends the partial core first.
    EXPECT_EQ(TextEngine::GetInstance().GetTypefaceCount(), 0);
  }
  Core full(glm::ivec2(72, 72));
  EXPECT_EQ(TextEngine::GetInstance().GetTypefaceCount(), 1);
  EXPECT_EQ(TextEngine::GetInstance().GetStyles().size(), 1u);
}

}  // namespace
