/*
 * Starts vxApplication from a prepared session folder and checks what SetupFileSystem and Init
 * leave behind in the application, its Core and the process-wide singletons. ApplicationTest moves
 * into the app folder, where a test places its data.qx, calls SetupFileSystem to read it, then
 * Init to build the session; Free or the destructor ends it. ApplicationGLTest adds a current GL
 * context and the packed archive, so that Init also builds the camera, text engine, console and
 * frame buffers. Settings, text engine and global locale outlive one application object, so the
 * fixture resets them after each test.
 */
#include "vxapplication/vxapplication.h"

#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include <boost/locale/info.hpp>
#include <epoxy/gl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <locale>
#include <map>
#include <sstream>
#include <vector>

#include "aboutjsonparser/aboutjsonparser.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "platform/headlessgl.h"
#include "platform/user.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxcameracontroller.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "vxapplication/bitmaptextconsole.h"
#include "vxapplication/boostinit.h"

namespace {

namespace fs = std::filesystem;

// Writes a ZIP archive with Python's zipfile module from name/content pairs.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  // The script takes argv[1] as the archive path, then names from the even and contents from the
  // odd positions, so each name has to be followed directly by its content. One file gives path,
  // name, content, read as argv[1], argv[2], argv[3].
  std::vector<std::string> args = {path};
  for (const auto& [name, content] : files) {
    args.push_back(name);
    args.push_back(content);
  }
  const vxtest::ProcessResult result = vxtest::RunPython(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for name, text in zip(sys.argv[2::2], sys.argv[3::2]):\n"
      "        z.writestr(name, text)\n",
      args);
  ASSERT_ORACLE_OK(result);
}

// The application starts in <home>/session/app; data.qx is looked for in
// <home>/session, then <home>/session/app.
class ApplicationTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    // Without a window of its own the application finds no GL context.
    vxtest::ReleaseSharedGLContext();
    // The folder has to exist before the next line can move the process into it.
    fs::create_directories(AppFolder());
    m_working = std::make_unique<vxtest::WorkingDirectory>(AppFolder());
    ConfigManager::Init();
  }
  // The WorkingDirectory object ends first and the base class's clean-up runs last. What lies
  // between is process-wide state that would otherwise carry settings, fonts and number formats
  // into the next test.
  void TearDown() override {
    m_working.reset();
    ConfigManager::Init();
    TextEngine::GetInstance().Free();
    std::locale::global(std::locale::classic());
    ResourceTest::TearDown();
  }
  std::string AppFolder() const { return Home() + "/session/app"; }
  std::string ParentFolder() const { return Home() + "/session"; }

  // Held by pointer because it can only be made in SetUp, once the folder exists, and has to end
  // in TearDown before the base class cleans up.
  std::unique_ptr<vxtest::WorkingDirectory> m_working;
};

TEST_F(ApplicationTest, BuildInformationComesFromTheArchive) {
  struct Case {
    const char* name;
    std::string buildInfo;
    std::string build, describe;
    int coreBuild;
  };
  // Longer than the 1023 characters the application keeps of a value. Read as a number it
  // overflows, which is why the session's build number is expected to be 0.
  const std::string longValue(2000, '7');
  // In "first word only" the two blanks after the colon are skipped and the value ends at the next
  // blank, giving 88. The later BUILD line has no colon and does not replace it. In "local" the
  // lines end in a carriage return and a line feed, and neither may end up in the value.
  const Case cases[] = {
      {"tagged", "BUILD: 1234\nGIT_DESCRIBE: rel-1.4.2\n", "1234", "rel-1.4.2", 1234},
      {"local", "GIT_DESCRIBE: v0.1-3-gabc\r\nBUILD: local\r\n", "local", "v0.1-3-gabc", 0},
      {"no tags", "built somewhere\nby someone\n", "", "", 0},
      {"first word only", "BUILD:  88 extra words\nBUILD\nGIT_DESCRIBE:\n", "88", "", 88},
      {"long value", "BUILD: " + longValue + "\n", longValue.substr(0, 1023), "", 0},
      {"number then text", "BUILD: 12abc", "12abc", "", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round rewrites data.qx at the same path, so what was opened from the round before has
    // to be dropped first.
    QX::FileSystem::ResetResources();
    WriteZip(AppFolder() + "/data.qx", {{"buildInfo.txt", c.buildInfo}});
    // Created before SetupFileSystem, because the build lines are logged while the archive is
    // being read.
    vxtest::LogCapture log;
    vxApplication app;
    app.SetupFileSystem();
    EXPECT_EQ(app.GetBuildNumber(), c.build);
    EXPECT_EQ(app.GetGitDescribe(), c.describe);
    // Each line is logged as it stands.
    if (c.build == "1234") {
      EXPECT_TRUE(log.Contains("I: BUILD: 1234"));
    }
    // Init comes after SetupFileSystem: it passes the number parsed from the build text on to
    // Core, with 0 where the text does not start with a number.
    ASSERT_EQ(app.Init(), 0);
    EXPECT_EQ(app.GetCore().GetBuildNumber(), c.coreBuild);
  }
}

TEST(DataArchive, StandardToolsListWhatTheBuildPacked) {
  // Uses the system's zip tools instead of the application's own reader, so a mistake shared by
  // packer and reader would still show. The -1 option prints one entry name per line.
  const vxtest::ProcessResult listing = vxtest::RunProcess({"zipinfo", "-1", VOXENTA_DATA_ARCHIVE});
  ASSERT_EQ(listing.exitCode, 0) << listing.output;
  for (const char* name : {"buildInfo.txt", "licenses.json", "SplashScreen.png", "DefaultVarConfig.xml", "fonts/",
                           "fonts/fonts.xml", "fonts/DejaVuSans.ttf", "fonts/DejaVuSansMono-BoldOblique.ttf",
                           "shaders/", "shaders/textShader.vs", "shaders/textShader.fs", "shaders/RenderSchemes.xml",
                           "Materials.xml", "shaders/SceneModel.vs", "models/FlipMenu/Sphere.bdae"}) {
    // The added newline ties the name to the end of an entry: "fonts/" needs the folder's own
    // entry and is not met by "fonts/fonts.xml".
    EXPECT_NE(listing.output.find(std::string(name) + "\n"), std::string::npos) << name;
  }
  // The -t option unpacks every entry in memory and compares its checksum, so damage inside an
  // entry shows even when the listing is whole.
  const vxtest::ProcessResult test = vxtest::RunProcess({"unzip", "-tq", VOXENTA_DATA_ARCHIVE});
  EXPECT_EQ(test.exitCode, 0) << test.output;
}

TEST_F(ApplicationTest, StartUpPointsTheGuiLoaderAtTheMenusFolder) {
  // A name ending in a slash, with empty content, makes a folder entry. The colour file gives the
  // loader something to read from that folder.
  WriteZip(AppFolder() + "/data.qx",
           {{"Menus/", ""},
            {"Menus/_ColorVariables.xml", "<colors><color name=\"Sky\" value=\"0, 51, 255, 255\"/></colors>"}});
  vxApplication app;
  app.SetupFileSystem();
  EXPECT_EQ(GUILoader::GetInstance().GetDirectory(), "Menus/");
  const glm::vec4 sky = GUILoader::GetInstance().GetColorVariable("Sky");
  // The bytes are scaled to the range 0 to 1: 51 / 255 is 0.2 and 255 / 255 is 1.
  EXPECT_NEAR(sky.g, 0.2f, 1e-6f);
  EXPECT_NEAR(sky.b, 1.0f, 1e-6f);
}

TEST_F(ApplicationTest, TheArchiveAboveTheWorkingFolderComesFirst) {
  // The two archives differ only in their build number, so the number read back tells which one
  // was opened.
  WriteZip(AppFolder() + "/data.qx", {{"buildInfo.txt", "BUILD: 2\n"}});
  WriteZip(ParentFolder() + "/data.qx", {{"buildInfo.txt", "BUILD: 1\n"}});
  vxApplication app;
  app.SetupFileSystem();
  EXPECT_EQ(app.GetBuildNumber(), "1");
}

TEST_F(ApplicationTest, MissingOrDamagedArchivesAreReportedAndStartUpGoesOn) {
  struct Case {
    const char* name;
    const char* bytes;  // null: no archive
    const char* message;
  };
  // An empty file still exists, so it counts as damaged and not as missing.
  const Case cases[] = {
      {"missing", nullptr, "Missing data.qx. Did you run 'buildDataWithArchive.py'?"},
      {"not a zip", "these bytes are no archive at all", "is damaged and is not used"},
      {"empty", "", "is damaged and is not used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QX::FileSystem::ResetResources();
    // Removing a file that is not there is no error, so the first round passes here too.
    fs::remove(AppFolder() + "/data.qx");
    if (c.bytes) vxtest::WriteFile(AppFolder() + "/data.qx", c.bytes);
    vxtest::LogCapture log;
    vxApplication app;
    app.SetupFileSystem();
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    EXPECT_EQ(app.GetBuildNumber(), "");
    // A start-up without a usable archive still succeeds and leaves the session with build number
    // 0.
    ASSERT_EQ(app.Init(), 0);
    EXPECT_EQ(app.GetCore().GetBuildNumber(), 0);
  }
}

TEST_F(ApplicationTest, WithoutAWindowOnlyTheSessionBasicsAreBuilt) {
  WriteResource("licenses.json", R"({"VoxentaLibs": [{"name": "zlib"}]})");
  vxApplication app;
  app.SetDPI(72, 72);
  // Together with the context released in SetUp this leads Init to the reduced session: Core
  // exists, but camera, camera controller and text console stay null.
  app.SetHasGlfw(false);
  ASSERT_EQ(app.Init(), 0);
  ASSERT_TRUE(app.IsInitialised());
  Core& core = app.GetCore();
  EXPECT_FALSE(core.IsFull());
  EXPECT_EQ(core.GetCamera(), nullptr);
  EXPECT_EQ(app.GetCameraController(), nullptr);
  EXPECT_EQ(app.GetTextConsole(), nullptr);
  ASSERT_NE(app.GetAboutJSONParser(), nullptr);
  EXPECT_EQ(app.GetAboutJSONParser()->GetLicenseList().size(), 1u);
  // The free-memory query name needs a GL context to ask for the vendor's.
  EXPECT_EQ(core.GetVRamSizeGLint(), 0x87FC);
  // Any address does as a window handle here, because only the pointer itself is compared.
  int hwnd = 0;
  app.InjectHWND(&hwnd);
  EXPECT_EQ(core.GetHWND(), &hwnd);
}

// A second explicit Free is the caller's mistake and warns; the destructor
// of an application freed already, or never started, is no mistake (every
// host process ends that way) and stays quiet.
TEST_F(ApplicationTest, FreeTwiceWarnsOnceAndTheDestructorNever) {
  const char* const kFreed = "vxApplication::Free() was called, but vxApplication has already been freed!";
  vxtest::LogCapture log;
  {
    // The inner scope makes the destructor run before the count is read again: one warning from
    // the second explicit Free, and still one afterwards.
    vxApplication app;
    ASSERT_EQ(app.Init(), 0);
    app.Free();
    EXPECT_FALSE(app.IsInitialised());
    EXPECT_EQ(log.Count(kFreed), 0);
    EXPECT_EQ(log.Count("The application's session is freed."), 1);
    app.Free();
    EXPECT_EQ(log.Count(kFreed), 1);
  }
  EXPECT_EQ(log.Count(kFreed), 1);
  { vxApplication neverInitialised; }
  EXPECT_EQ(log.Count(kFreed), 1);
  // Reports name the file from the source tree, not the build machine's folders.
  EXPECT_TRUE(log.Contains("File:sources/vxapplication/vxapplication.cpp\nline:")) << log.Text();
}

TEST_F(ApplicationTest, BuildNumbersForTheSession) {
  // Only a number at the very start counts: "12abc" gives 12 and "-3" keeps its sign, but " 5"
  // gives 0 because a leading blank is not skipped. A number too large for an int also gives 0.
  const std::pair<const char*, int> cases[] = {
      {"1234", 1234}, {"local", 0}, {"", 0}, {"abc", 0}, {"12abc", 12}, {"-3", -3},
      {"99999999999999999999", 0}, {"Local", 0}, {" 5", 0},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(vxApplication::ParseBuildNumber(text), number) << text;
  // No session has been started in this test. The answer is then -1, which can be told apart from
  // the 0 of a build text without a number.
  EXPECT_EQ(GetBuildNumber(), -1);
  EXPECT_EQ(vxApplication().GetSwapInterval(), 1);
}

TEST_F(ApplicationTest, TheSystemLocaleLeavesNumbersInTheirClassicForm) {
  // German writes 1234,5 and groups thousands with dots, so a system locale that reached number
  // formatting would change the text compared below. The variables are removed again right after
  // BoostInit has read them.
  for (const char* variable : {"LC_ALL", "LANG", "LC_NUMERIC"}) setenv(variable, "de_DE.UTF-8", 1);
  BoostInit();
  for (const char* variable : {"LC_ALL", "LANG", "LC_NUMERIC"}) unsetenv(variable);
  const std::locale global;
  // use_facet throws when the facet is absent, so its presence is asserted before the language is
  // read.
  ASSERT_TRUE(std::has_facet<boost::locale::info>(global)) << "no system locale was installed";
  EXPECT_EQ(std::use_facet<boost::locale::info>(global).language(), "de");
  std::ostringstream stream;
  stream << 1234.5 << ' ' << 1234567;
  EXPECT_EQ(stream.str(), "1234.5 1234567");
  // The printf family follows the C locale, which is set apart from that of the C++ streams, so it
  // is checked on its own.
  char printed[32];
  std::snprintf(printed, sizeof(printed), "%.2f", 0.25);
  EXPECT_STREQ(printed, "0.25");
}

// A start-up with a window's GL context (the headless one), from the archive
// the build packs.
class ApplicationGLTest : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    std::string why;
    // The base SetUp has just released the shared context, so it is made current only now. A skip
    // returns here: the archive is not copied and the test body does not run, but TearDown still
    // does.
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    fs::copy_file(VOXENTA_DATA_ARCHIVE, AppFolder() + "/data.qx");
  }
};

TEST_F(ApplicationGLTest, AWindowedStartUpBuildsTheSessionAndItsTargets) {
  vxApplication app;
  app.SetupFileSystem();
  // The capture targets get this many rows at 16:9, so 2160 rows give 2160 * 16 / 9 = 3840
  // columns. The settings have to be in place before Init, which sizes the targets from them.
  ConfigManager::SetVariable("videoCaptureResolution", 2160);
  ConfigManager::SetVariable("avatarName", std::string());
  ConfigManager::SetVariable("dvrStressTest", true);
  app.SetDPI(72, 72);
  app.SetHasGlfw(true);
  ASSERT_EQ(app.Init(), 0);

  Core& core = app.GetCore();
  EXPECT_TRUE(core.IsFull());
  EXPECT_EQ(core.GetBuildNumber(), vxApplication::ParseBuildNumber(app.GetBuildNumber()));
  EXPECT_EQ(core.GetCamera()->GetUpVector(), glm::vec3(0.0f, 0.0f, 1.0f));
  EXPECT_EQ(core.GetVRWorldTransform()->GetPosition(), glm::vec3(0.0f, -1.5f, 1.5f));
  ASSERT_NE(app.GetCameraController(), nullptr);
  EXPECT_NE(TextEngine::GetInstance().GetShader(), nullptr);
  // The packed fonts file names the packed DejaVu fonts.
  EXPECT_GE(TextEngine::GetInstance().GetTypefaceCount(), 1);
  EXPECT_NE(TextEngine::GetInstance().GetFace(0), nullptr);
  EXPECT_NE(TextEngine::GetInstance().GetStyleIndex("Large"), 0);

  for (const QX::FBO* target : {&app.GetCaptureFBO(), &app.GetCaptureFBOMultisample(), &app.GetPostProcessFBO()}) {
    int width = 0, height = 0;
    target->GetSize(width, height);
    EXPECT_EQ(width, 3840);
    EXPECT_EQ(height, 2160);
  }
  EXPECT_FALSE(ConfigManager::GetVariable<bool>("dvrStressTest"));
  const std::string login = Platform::GetUserLoginName();
  // An empty avatar name is filled with the login name, cut to 256 characters; a shorter name
  // passes through substr whole.
  EXPECT_EQ(ConfigManager::GetVariable<std::string>("avatarName"), login.substr(0, 256));
  ASSERT_NE(app.GetTextConsole(), nullptr);
  app.Free();
  // The text engine is a singleton that outlives the application, so Free has to empty it
  // explicitly.
  EXPECT_EQ(TextEngine::GetInstance().GetTypefaceCount(), 0);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The intro flies through the room's nine cameras: at each key-frame time
// the camera looks along the node's -z and the world turns to its heading,
// as numpy computes them from the node matrices of the room model file.
TEST_F(ApplicationGLTest, TheIntroFliesThroughTheRoomCameras) {
  vxApplication app;
  app.SetupFileSystem();
  app.SetHasGlfw(true);
  ASSERT_EQ(app.Init(), 0);
  Core& core = app.GetCore();
  KeyFrameManager& keyFrames = *core.GetKeyFrameManager();
  // Keyed by time in milliseconds. Neighbours such as 6000 and 6001 leave a single millisecond
  // between two cameras, while 0 and 3000 leave three seconds to travel.
  const std::map<int, int> times{{0, 0},    {3000, 0},  {6000, 0},  {6001, 0}, {9000, 0},
                                 {9001, 0}, {15000, 0}, {15001, 0}, {19000, 0}};
  ASSERT_EQ(keyFrames.GetKeyFrameTrack(KeyFrameManager::kCameraTrack)->GetKeyFrames(), times);
  EXPECT_TRUE(keyFrames.GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack)->GetKeyFrames().empty());

  // The third column of a node's world matrix is its z axis; negated and normalised it is the
  // viewing direction, and atan2(y, x) of that is the heading.
  const vxtest::ProcessResult result = vxtest::RunPython(R"(
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import bdae
bindings, geometries, root = bdae.read(sys.argv[2])
for name, parent, world, parts, bound in bdae.walk(bindings, geometries, root):
    if name.startswith("Camera_"):
        d = -world[:3, 2] / np.linalg.norm(world[:3, 2])
        print("%s=%.7g %.7g %.7g %.7g" % (name, d[0], d[1], d[2], np.arctan2(d[1], d[0])))
)",
                                                         {VOXENTA_ORACLES_DIR,
                                                          std::string(VOXENTA_DATA_DIR) + "/models/room/room_0_windows.bdae"});
  ASSERT_ORACLE_OK(result);
  const auto want = vxtest::KeyValueLines(result.output);
  ASSERT_EQ(want.size(), 9u) << result.output;

  keyFrames.SetAreKeyFramesActive(true);
  keyFrames.SetPlayIntroSequence(true);
  int k = 0;
  // The map runs in ascending time, so counting k upwards pairs the first time with Camera_000 and
  // the ninth with Camera_008.
  for (const auto& [time, hold] : times) {
    char name[16];
    std::snprintf(name, sizeof(name), "Camera_%03d", k++);
    SCOPED_TRACE(name);
    std::istringstream values(want.at(name));
    glm::vec3 d;
    float heading = 0.0f;
    values >> d.x >> d.y >> d.z >> heading;
    // Played up to the key frame's time.
    keyFrames.SetTime(std::max(time - 20, 0), false);
    while (keyFrames.GetTime() < time) keyFrames.Update(0.001f);
    ASSERT_EQ(keyFrames.GetTime(), time);
    // A step of no length applies the pose at exactly this time without moving past it.
    keyFrames.Update(0.0f);
    const glm::vec3 look = core.GetCamera()->GetDirection();
    EXPECT_NEAR(glm::distance(look, d), 0.0f, 1e-4f);
    EXPECT_NEAR(core.GetVRWorldTransform()->GetRotation(), heading, 1e-4f);
  }
  // Past the last camera the flight starts again.
  keyFrames.Update(0.002f);
  EXPECT_EQ(keyFrames.GetTime(), 0);
  app.Free();
}

TEST_F(ApplicationGLTest, AChosenAvatarNameStays) {
  vxApplication app;
  app.SetupFileSystem();
  // Set before Init, which fills in a name only where this one is empty.
  ConfigManager::SetVariable("avatarName", std::string("Ada"));
  app.SetHasGlfw(true);
  ASSERT_EQ(app.Init(), 0);
  EXPECT_EQ(ConfigManager::GetVariable<std::string>("avatarName"), "Ada");
  int width = 0, height = 0;
  app.GetPostProcessFBO().GetSize(width, height);
  EXPECT_EQ(width, 1920);  // the default 1080 rows
  EXPECT_EQ(height, 1080);
}

TEST_F(ApplicationGLTest, TheTextConsolePicksItsColoursFromThePalette) {
  BitmapTextConsole console;
  IConsoleColor* color = console.GetColorInterface();
  int32_t bright = -1, index = -1;
  color->GetColor(0, bright, index);
  EXPECT_EQ(index, 7);
  EXPECT_EQ(bright, 0);
  EXPECT_EQ(console.GetTextColor(), glm::vec3(0xAA / 255.0f));
  EXPECT_EQ(console.GetBackgroundColor(), glm::vec3(0.0f));

  // The arguments are selector, bright flag and palette index: selector 0 is the text and 1 the
  // background.
  color->SetColor(1, 1, 4);  // bright blue background
  EXPECT_EQ(console.GetBackgroundColor(), glm::vec3(0x55, 0x55, 0xFF) / 255.0f);
  color->SetColor(0, 0, 3);
  EXPECT_EQ(console.GetTextColor(), glm::vec3(0xAA, 0x55, 0x00) / 255.0f);
  color->SetColor(2, 1, 1);  // no such selector
  EXPECT_EQ(console.GetTextColor(), glm::vec3(0xAA, 0x55, 0x00) / 255.0f);

  color->GetColor(1, bright, index);
  EXPECT_EQ(index, 4);
  EXPECT_EQ(bright, 0);  // one bright flag for both: the last one set
  // 99 has to survive the call, showing that an unknown selector leaves the outputs untouched.
  index = 99;
  color->GetColor(5, bright, index);
  EXPECT_EQ(index, 99);

  std::vector<unsigned char> pixels(BitmapTextConsole::kTextureWidth * BitmapTextConsole::kTextureHeight);
  BitmapTextConsole::FillGlyphTexture(pixels.data());
  const int glyph = 'A';
  for (int row = 0; row < 16; ++row) {
    for (int x = 0; x < 8; ++x) {
      // The texture holds 16 glyphs a row, each 8 by 16 texels. 'A' is 65, so it sits in column 65
      // % 16 = 1 and row 65 / 16 = 4, and its texels start at x = 8, y = 64.
      const int texel = ((glyph / 16) * 16 + row) * BitmapTextConsole::kTextureWidth + (glyph % 16) * 8 + x;
      // The font has one byte for each glyph row, and its lowest bit is the leftmost pixel.
      EXPECT_EQ(pixels[texel], (BitmapTextConsole::kFont[glyph * 16 + row] >> x & 1) ? 255 : 0);
    }
  }
  EXPECT_NE(console.GetProgram(), 0u);
  EXPECT_NE(console.GetTexture(), 0u);
}

}  // namespace

namespace {

// A grab reads the bound texture's texels into RGB rows padded to four bytes
// (with zeros) or into RGBA rows, bottom row first; widths around the
// sixteen-pixel rounds of the RGB path, a capture read in several bands, and a
// texture of another size.
TEST_F(ApplicationGLTest, GrabsKeepEveryPixelAndZeroTheRowPadding) {
  // Init is not called: a grab needs only the current context and the bound texture.
  vxApplication app;
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  for (const int width : {1, 5, 21, 22, 37, 64, 1923}) {
    SCOPED_TRACE(width);
    const int height = width == 1923 ? 75 : 3;
    std::vector<unsigned char> texels(static_cast<size_t>(width) * height * 4);
    // Neighbouring bytes differ, so a shifted pixel or swapped channel shows: the first texel is
    // 0, 7, 14, 21 and the second 29, 36, 43, 50.
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<unsigned char>(i * 7 + i / 4);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // The texture is sRGB, and the grab has to return the stored bytes without converting them to
    // linear values.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    for (const bool alpha : {false, true}) {
      const Raster image = app.GrabScreen(glm::ivec2(width, height), alpha);
      ASSERT_EQ(image.GetDataType(), alpha ? Raster::RGBA8 : Raster::RGB8);
      const size_t channels = alpha ? 4 : 3;
      // Rounds the row up to a multiple of four. Width 5 in RGB has 15 bytes and becomes 16, width
      // 22 has 66 and becomes 68, and RGBA rows are multiples already.
      const size_t stride = (static_cast<size_t>(width) * channels + 3) & ~size_t(3);
      ASSERT_EQ(image.GetDataSize(), stride * height);
      for (int y = 0; y < height; ++y) {
        const unsigned char* row = image.GetScanLinePtr(y, 0);
        for (int x = 0; x < width; ++x) {
          for (size_t c = 0; c < channels; ++c) {
            ASSERT_EQ(row[x * channels + c], texels[(static_cast<size_t>(y) * width + x) * 4 + c])
                << "alpha " << alpha << " at " << x << ", " << y << ", " << c;
          }
        }
        for (size_t b = width * channels; b < stride; ++b) ASSERT_EQ(row[b], 0) << "padding of row " << y;
      }
    }
  }
  vxtest::LogCapture log;
  // The bound texture is still the last one, 1923 x 75. A request for another size gives an
  // invalid Raster and a report.
  EXPECT_FALSE(app.GrabScreen(glm::ivec2(1924, 3)).Valid());
  EXPECT_TRUE(log.Contains("not the 1924 x 3")) << log.Text();
  glDeleteTextures(1, &texture);
}

}  // namespace
