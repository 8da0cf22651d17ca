/*
 * Checks PVR loading, the texture cache and the lifetime of texture objects against a real GL
 * context. A Python script first writes the sample files and their expected RGBA pixels into a
 * temporary directory; the tests then load a file through ReadPVRTexture or the texture manager,
 * bind the result and ask GL what was stored. The directory and the script's result are static and
 * shared by the tests of the fixture, so the suite set-up has to run before a path is built. Tests
 * that change the manager's directory or leave another texture unit active set them back, since
 * both outlive the test.
 */
#include "qxframework/qxtexture/qxtexture.h"

#include <epoxy/gl.h>

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxtexture/qxpvrreader.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// Fixtures written once per run by the Python script from the file layout.
class PvrFixtures : public vxtest::GLTest {
 protected:
  // A failing script is only recorded here; SetUp then fails the single tests and shows the
  // script's output.
  static void SetUpTestSuite() {
    s_dir = new vxtest::TempDir();
    const vxtest::ProcessResult result = vxtest::RunOracle("pvr.py", {"write", s_dir->Path()});
    s_written = result.exitCode == 0;
    if (!s_written) s_oracleOutput = result.output;
    // The texture cache finds its files in "Textures/" of the resources.
    std::filesystem::create_directory(s_dir->File("Textures"));
    QX::FileSystem::AddResourcesSearchPath(s_dir->Path());
  }
  static void TearDownTestSuite() {
    delete s_dir;
    // Path and the file helpers dereference this pointer, so they work only between the suite's
    // set-up and this point. A repeated run allocates a new directory.
    s_dir = nullptr;
  }
  void SetUp() override {
    vxtest::GLTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so it has to be checked
    // here before anything is asserted about the fixtures.
    if (IsSkipped()) return;
    ASSERT_TRUE(s_written) << s_oracleOutput;
  }

  static std::string Path(const std::string& name) { return s_dir->File(name); }
  // A handle comes back even when the file does not exist; the test with no_such.pvr hands such a
  // handle to the reader.
  static QX::FileHandle DiskFile(const std::string& name) {
    return QX::FileHandle(new QX::StdioFile(Path(name), QX::IFile::FILE_READ), Path(name));
  }
  // Serves the same bytes through a MemoryFile, so a test can show that the reader does not depend
  // on the kind of file behind the handle.
  static QX::FileHandle MemoryCopy(const std::string& name) {
    const std::string bytes = vxtest::ReadFile(Path(name));
    return QX::FileHandle(new QX::MemoryFile(bytes.data(), bytes.size()), name);
  }

  // These are static because googletest builds a new fixture object for each test, while the files
  // are written once for the suite.
  static vxtest::TempDir* s_dir;
  static bool s_written;
  static std::string s_oracleOutput;
};

vxtest::TempDir* PvrFixtures::s_dir = nullptr;
bool PvrFixtures::s_written = false;
std::string PvrFixtures::s_oracleOutput;

// Asks about the texture bound on the active unit. A cube map needs a face target here, not
// GL_TEXTURE_CUBE_MAP. A level without an image reports width 0, which the tests use to prove that
// a level is absent.
GLint LevelParameter(GLenum target, int level, GLenum parameter) {
  GLint value = 0;
  glGetTexLevelParameteriv(target, level, parameter, &value);
  return value;
}

// Unlike LevelParameter this takes the target of the whole texture, so GL_TEXTURE_CUBE_MAP for a
// cube map.
GLint Parameter(GLenum target, GLenum parameter) {
  GLint value = 0;
  glGetTexParameteriv(target, parameter, &value);
  return value;
}

// RGBA8 pixels of every level and face, in the order of the expected files.
std::vector<unsigned char> ReadBack(QX::Texture& texture, int levels) {
  std::vector<unsigned char> pixels;
  const int faces = texture.IsCubeMap() ? 6 : 1;
  texture.Bind(0);
  // The buffer below is sized without row padding. The GL default of 4 is put back after the loop.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  for (int level = 0; level < levels; ++level) {
    for (int face = 0; face < faces; ++face) {
      // The six face targets have consecutive values starting at POSITIVE_X, so adding the face
      // index walks +X, -X, +Y, -Y, +Z, -Z.
      const GLenum target = texture.IsCubeMap() ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + face : GL_TEXTURE_2D;
      const GLint w = LevelParameter(target, level, GL_TEXTURE_WIDTH);
      const GLint h = LevelParameter(target, level, GL_TEXTURE_HEIGHT);
      const size_t start = pixels.size();
      // Grow first and take the pointer afterwards, because resize may move the storage. An 8x4
      // texture with four levels gives 128 + 32 + 8 + 4 = 172 bytes; a 4x4 cube with two levels
      // gives 6 * 64 + 6 * 16 = 480.
      pixels.resize(start + static_cast<size_t>(w) * h * 4);
      // GL decodes compressed levels itself when asked for RGBA bytes, so block formats and plain
      // ones are compared in the same way.
      glGetTexImage(target, level, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data() + start);
    }
  }
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  texture.Unbind();
  return pixels;
}

// Loads every case from disk and from memory, compares the pixels with the script's decode, then
// checks the sampling state and finally the sRGB variant.
TEST_F(PvrFixtures, UploadedLevelsMatchAnIndependentDecode) {
  struct Case {
    const char* name;
    int width, height, levels;
    bool cube;
    GLenum linearFormat, srgbFormat;
  };
  // The level counts cover full and cut chains: 8x4 halves to 4x2, 2x1 and 1x1, which makes four
  // levels, while 16x8 would need five and its file has two. The 5x3 case rounds down to 2x1 for
  // its second level.
  const Case cases[] = {
      {"rgba_mips", 8, 4, 4, false, GL_RGBA8, GL_SRGB8_ALPHA8},
      {"rgba_odd", 5, 3, 2, false, GL_RGBA8, GL_SRGB8_ALPHA8},
      {"dxt1_mips", 8, 8, 4, false, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_COMPRESSED_SRGB_S3TC_DXT1_EXT},
      {"dxt5_mips", 8, 8, 4, false, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT},
      {"dxt1_partial_chain", 16, 8, 2, false, GL_COMPRESSED_RGB_S3TC_DXT1_EXT,
       GL_COMPRESSED_SRGB_S3TC_DXT1_EXT},
      {"cube", 4, 4, 2, true, GL_RGBA8, GL_SRGB8_ALPHA8},
      {"dxt5_cube", 8, 8, 1, true, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT},
      {"width1", 1, 4, 1, false, GL_RGBA8, GL_SRGB8_ALPHA8},
  };
  for (const Case& c : cases) {
    const std::string expected = vxtest::ReadFile(Path(std::string(c.name) + ".rgba"));
    for (int source = 0; source < 2; ++source) {
      SCOPED_TRACE(std::string(c.name) + (source ? " from memory" : " from disk"));
      const std::string file = std::string(c.name) + ".pvr";
      std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
      ReadPVRTexture(*texture, source ? MemoryCopy(file) : DiskFile(file), false);
      EXPECT_EQ(texture->GetWidth(), c.width);
      EXPECT_EQ(texture->GetHeight(), c.height);
      EXPECT_EQ(texture->GetMipLevelCount(), c.levels);
      EXPECT_EQ(texture->IsCubeMap(), c.cube);
      const std::vector<unsigned char> pixels = ReadBack(*texture, c.levels);
      // Fatal, because the loop below indexes both buffers with the same counter.
      ASSERT_EQ(pixels.size(), expected.size());
      int worst = 0;
      for (size_t i = 0; i < pixels.size(); ++i) {
        // The expected bytes come from a std::string, whose char may be signed. Without the cast a
        // byte of 200 would read as -56 and differ from an equal pixel by 256.
        worst = std::max(worst, std::abs(int(pixels[i]) - int(static_cast<unsigned char>(expected[i]))));
      }
      // Decoders may round block interpolation differently by one step.
      EXPECT_LE(worst, texture->GetPixelFormatHigh() ? 0 : 2);

      const GLenum target = c.cube ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D;
      // A unit other than 0, so that the check after Unbind can tell the chosen unit from the
      // default one.
      texture->Bind(3);
      EXPECT_EQ(LevelParameter(c.cube ? GL_TEXTURE_CUBE_MAP_POSITIVE_X : GL_TEXTURE_2D, 0,
                               GL_TEXTURE_INTERNAL_FORMAT),
                static_cast<GLint>(c.linearFormat));
      // Only the file's levels exist (width 1: only level 0).
      EXPECT_EQ(
          LevelParameter(c.cube ? GL_TEXTURE_CUBE_MAP_POSITIVE_X : GL_TEXTURE_2D, c.levels, GL_TEXTURE_WIDTH),
          0);
      // Cube maps clamp on all three axes so that filtering does not wrap round to the opposite
      // edge of a face. They use plain linear minification even when the file has two levels, as
      // "cube" does.
      if (c.cube) {
        EXPECT_EQ(Parameter(target, GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
        EXPECT_EQ(Parameter(target, GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);
        EXPECT_EQ(Parameter(target, GL_TEXTURE_WRAP_R), GL_CLAMP_TO_EDGE);
        EXPECT_EQ(Parameter(target, GL_TEXTURE_MIN_FILTER), GL_LINEAR);
      } else {
        // A mipmap filter on a texture with one level is set up differently from a chain: one
        // level expects GL_LINEAR, several expect trilinear filtering.
        EXPECT_EQ(Parameter(target, GL_TEXTURE_MIN_FILTER),
                  c.levels > 1 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
        EXPECT_EQ(Parameter(target, GL_TEXTURE_WRAP_S), GL_REPEAT);
      }
      EXPECT_EQ(Parameter(target, GL_TEXTURE_MAG_FILTER), GL_LINEAR);
      // Limiting the maximum level keeps a cut chain complete for sampling: with two levels of
      // 16x8 the limit is 1, and GL does not ask for the missing 4x2 and smaller images.
      EXPECT_EQ(Parameter(target, GL_TEXTURE_MAX_LEVEL), c.levels - 1);
      texture->Unbind();
      GLint active = 0;
      glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
      EXPECT_EQ(active, GL_TEXTURE3);
      // Unbind leaves unit 3 active, so the default is restored before the next texture is made.
      glActiveTexture(GL_TEXTURE0);

      // sRGB picks the sRGB form of the same format.
      std::shared_ptr<QX::Texture> srgb = QX::Texture::Create();
      ReadPVRTexture(*srgb, DiskFile(file), true);
      srgb->Bind(0);
      EXPECT_EQ(LevelParameter(c.cube ? GL_TEXTURE_CUBE_MAP_POSITIVE_X : GL_TEXTURE_2D, 0,
                               GL_TEXTURE_INTERNAL_FORMAT),
                static_cast<GLint>(c.srgbFormat));
      srgb->Unbind();
    }
  }
}

// Each damaged file has to leave a warning that names the problem, and a texture that has a name
// but no image.
TEST_F(PvrFixtures, BrokenFilesAreRejectedWithAReport) {
  struct Case {
    const char* name;
    const char* report;
  };
  // The second field is a fragment to look for in the log, not the whole message. For
  // truncated.pvr it includes both sizes: 102 of 112 bytes are there, so ten are missing.
  const Case cases[] = {
      {"wrong_version.pvr", "Error reading texture\n"},
      {"truncated.pvr", "is truncated: 112 image bytes expected, 102 present"},
      {"header_only.pvr", "is truncated"},
      {"huge_metadata.pvr", "is truncated"},
      {"short_header.pvr", "is shorter than its header"},
      {"depth2.pvr", "is not supported: depth == 1"},
      {"bad_format.pvr", "unsupported pixel format 3"},
      {"too_many_levels.pvr", "has 5 mip levels"},
  };
  for (const Case& c : cases) {
    for (int source = 0; source < 2; ++source) {
      SCOPED_TRACE(std::string(c.name) + (source ? " from memory" : " from disk"));
      // Declared inside the loop, so a report from the disk pass cannot satisfy the check of the
      // memory pass.
      vxtest::LogCapture log;
      std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
      ReadPVRTexture(*texture, source ? MemoryCopy(c.name) : DiskFile(c.name), false);
      EXPECT_TRUE(log.Contains(c.report)) << log.Text();
      EXPECT_TRUE(log.Contains("W: ")) << log.Text();
      EXPECT_TRUE(log.Contains("File:")) << log.Text();
      EXPECT_EQ(texture->GetMipLevelCount(), 0);
      // GL does not count a generated name as a texture until it is first bound, so glIsTexture
      // alone could be false for a file refused before its upload.
      EXPECT_TRUE(glIsTexture(texture->GetName()) || texture->GetName() != QX::Texture::kNoName);
      texture->Bind(0);
      // Width 0 at level 0 shows that no part of the refused file reached GL.
      EXPECT_EQ(LevelParameter(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH), 0);
      texture->Unbind();
    }
  }

  // An empty or invalid handle leaves the texture alone.
  vxtest::LogCapture log;
  std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
  ReadPVRTexture(*texture, QX::FileHandle(), false);
  ReadPVRTexture(*texture, DiskFile("no_such.pvr"), false);
  // Neither handle may produce a message: a missing file is passed over silently here, unlike a
  // damaged one.
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(texture->GetWidth(), 0);
}

// The cache must share a texture while somebody holds it without keeping it alive itself.
TEST_F(PvrFixtures, TextureManagerCachesWhileHeldAndReloadsAfterRelease) {
  QX::TextureManager& manager = QX::TextureManager::GetInstance();
  // Given without a trailing slash here and with one in the next test; both forms have to find the
  // files.
  manager.SetDirectory("Textures");
  vxtest::WriteFile(Path("Textures/icon.pvr"), vxtest::ReadFile(Path("rgba_mips.pvr")));

  std::shared_ptr<QX::Texture> first = manager.GetTexture("icon.pvr", true);
  EXPECT_EQ(first->GetWidth(), 8);
  EXPECT_EQ(manager.GetTexture("icon.pvr", true), first);
  // The sRGB choice is not part of the key: the first request decided it.
  EXPECT_EQ(manager.GetTexture("icon.pvr", false), first);
  // LoadTexture always reads anew.
  std::shared_ptr<QX::Texture> fresh = manager.LoadTexture("icon.pvr", false);
  EXPECT_NE(fresh, first);

  // Saved now because the texture object is gone after the reset.
  const unsigned int oldName = first->GetName();
  // Both holders are dropped. Only first shares its texture with the cache; fresh was loaded
  // separately and has its own name.
  first.reset();
  fresh.reset();
  EXPECT_FALSE(glIsTexture(oldName));  // deleted with the last holder

  // Expired: the next request reads the (changed) file again.
  vxtest::WriteFile(Path("Textures/icon.pvr"), vxtest::ReadFile(Path("cube.pvr")));
  std::shared_ptr<QX::Texture> second = manager.GetTexture("icon.pvr", false);
  // The file changed from an 8x4 flat image to a 4x4 cube, so both checks can pass only if it was
  // read again.
  EXPECT_TRUE(second->IsCubeMap());
  EXPECT_EQ(second->GetWidth(), 4);
  // The manager is a singleton, so the directory would otherwise carry over into later tests.
  manager.SetDirectory("");
}

TEST_F(PvrFixtures, MissingTextureAssertsAndGivesTextureWithoutImage) {
  QX::TextureManager& manager = QX::TextureManager::GetInstance();
  manager.SetDirectory("Textures/");
  vxtest::LogCapture log;
  // Keeps what the failed assertion prints out of the test output; the text is discarded and the
  // log is checked instead.
  testing::internal::CaptureStdout();
  std::shared_ptr<QX::Texture> texture = manager.GetTexture("absent.pvr", false);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log.Contains("file.Valid()")) << log.Text();
  EXPECT_TRUE(log.Contains("Texture 'absent.pvr' can not be found.")) << log.Text();
  // The assertion reports and execution goes on, so the caller still gets a usable object. This
  // check is fatal because the next lines dereference it.
  ASSERT_TRUE(texture);
  EXPECT_NE(texture->GetName(), QX::Texture::kNoName);
  EXPECT_EQ(texture->GetMipLevelCount(), 0);
  // Cached like any other while held.
  EXPECT_EQ(manager.GetTexture("absent.pvr", false), texture);
  manager.SetDirectory("");
}

class TextureTest : public vxtest::GLTest {};

// Binds three textures to different targets on units 2, 1 and 4, then checks that releasing them
// deletes their names.
TEST_F(TextureTest, BindTargetsAndRelease) {
  std::shared_ptr<QX::Texture> plain = QX::Texture::Create();
  std::shared_ptr<QX::Texture3D> volume = QX::Texture3D::Create();
  std::shared_ptr<QX::Texture> multi = QX::Texture::Create();
  ASSERT_NE(plain->GetName(), volume->GetName());
  GLint bound = 0;

  plain->Bind(2);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(static_cast<unsigned>(bound), plain->GetName());

  // Through the base class the 3-D texture still binds on its own target.
  std::shared_ptr<QX::Texture> asBase = volume;
  asBase->Bind(1);
  glGetIntegerv(GL_TEXTURE_BINDING_3D, &bound);
  EXPECT_EQ(static_cast<unsigned>(bound), volume->GetName());
  const unsigned char voxels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Rows are two bytes long. With the default alignment of 4 GL would step four bytes per row and
  // read up to byte 14 of an array of eight.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage3D(GL_TEXTURE_3D, 0, GL_R8, 2, 2, 2, 0, GL_RED, GL_UNSIGNED_BYTE, voxels);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  unsigned char back[8] = {};
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_3D, 0, GL_RED, GL_UNSIGNED_BYTE, back);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  EXPECT_EQ(std::string(back, back + 8), std::string(voxels, voxels + 8));
  asBase->Unbind();
  glGetIntegerv(GL_TEXTURE_BINDING_3D, &bound);
  EXPECT_EQ(bound, 0);

  multi->BindMultisample(4);
  glGetIntegerv(GL_TEXTURE_BINDING_2D_MULTISAMPLE, &bound);
  EXPECT_EQ(static_cast<unsigned>(bound), multi->GetName());
  multi->UnbindMultisample();
  glGetIntegerv(GL_TEXTURE_BINDING_2D_MULTISAMPLE, &bound);
  EXPECT_EQ(bound, 0);

  // The last bind was on unit 4, so finding unit 2 active shows that Unbind returns to the unit
  // its own texture was bound on.
  plain->Unbind();
  glGetIntegerv(GL_ACTIVE_TEXTURE, &bound);
  EXPECT_EQ(bound, GL_TEXTURE2);
  glActiveTexture(GL_TEXTURE0);

  const unsigned int names[] = {plain->GetName(), volume->GetName(), multi->GetName()};
  plain.reset();
  // asBase and volume share one texture, so both must go before its name is deleted.
  asBase.reset();
  volume.reset();
  multi.reset();
  for (unsigned int name : names) EXPECT_FALSE(glIsTexture(name));
}

// A texture dropped before anything was bound to it (a file refused before
// its upload) gives its name back: the driver keeps an object of about a
// kilobyte for every name until it is deleted.
TEST_F(TextureTest, ATextureNeverBoundFreesItsName) {
  const auto heapInUse = [] { return mallinfo2().uordblks; };
  // A warm-up, so that memory the driver allocates once and keeps is already in the first
  // measurement.
  for (int i = 0; i < 100; ++i) QX::Texture::Create();
  const size_t before = heapInUse();
  for (int i = 0; i < 20000; ++i) {
    std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
    ASSERT_NE(texture->GetName(), 0u);
  }
  // The limit of 1 MiB allows about 52 bytes for each of the 20000 textures. Keeping a kilobyte
  // per name would add roughly 20 MB and fail clearly.
  EXPECT_LT(heapInUse(), before + (size_t{1} << 20));
}

}  // namespace
