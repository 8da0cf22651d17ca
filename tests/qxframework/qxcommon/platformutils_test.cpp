/*
 * Checks operating system, file dialog and OpenGL helpers against independent sources:
 * /proc/meminfo, std::filesystem, recorded dialog requests and direct GL queries. The dialog tests
 * install a handler that stands in for the user, call the dialog code, then inspect both the
 * request the handler stored and the result the caller sees. The GL tests run in the context
 * supplied by their fixture and read state back with plain GL calls. Handlers, the working
 * directory and GL bindings outlive a single call, so the tests put them back or establish them
 * first.
 */
#include "qxframework/qxcommon/platformutils.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/filedialog.h"
#include "qxframework/qxfbo.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/temphome.h"

namespace {

// Reads name, number and unit triples and returns the MemTotal figure in bytes. The result is 0
// when the file cannot be read or the name is not found, which the caller must treat as failure.
uint64_t MemTotalFromProc() {
  std::ifstream in("/proc/meminfo");
  std::string name;
  uint64_t kilobytes = 0;
  std::string unit;
  // A line without a unit would shift the triples and soon end the loop, so this parser only suits
  // entries near the top of the file, where MemTotal stands.
  while (in >> name >> kilobytes >> unit) {
    if (name == "MemTotal:") return kilobytes * 1024;
  }
  return 0;
}

}  // namespace

TEST(PlatformUtils, SystemMemoryStatusMatchesProcMeminfo) {
  const SystemMemoryStatus status = GetSystemMemoryStatus();
  const uint64_t expectedTotal = MemTotalFromProc();
  ASSERT_NE(expectedTotal, 0u);
  EXPECT_EQ(status.totalPhysical, expectedTotal);
  EXPECT_GT(status.availablePhysical, 0u);
  EXPECT_LE(status.availablePhysical, status.totalPhysical);
  EXPECT_LE(status.memoryLoad, 100u);
  EXPECT_GE(status.totalPageFile, status.totalPhysical);
  // The page file figures have to include physical memory, so they can never be smaller than it,
  // even on a machine without swap.
  EXPECT_GE(status.availablePageFile, status.availablePhysical);
  EXPECT_GT(status.availableVirtual, 0u);
  // The comparison is strict because the running process already occupies part of its address
  // space.
  EXPECT_LT(status.availableVirtual, status.totalVirtual);
  EXPECT_EQ(status.availableExtendedVirtual, 0u);
}

TEST(PlatformUtils, ProcessMemoryUsageCountsCommittedAllocations) {
  const uint64_t before = GetProcessMemoryUsage();
  EXPECT_GT(before, 0u);
  constexpr size_t kBytes = 64u << 20;
  // Filling with 1 writes to every page, so the 64 MiB are really committed and not just reserved.
  std::vector<char> block(kBytes, 1);
  const uint64_t during = GetProcessMemoryUsage();
  // One MiB of slack covers memory released elsewhere in between: usage must grow by at least 63
  // MiB.
  EXPECT_GE(during, before + kBytes - (1u << 20));
  // Reading the block after the measurement keeps it in use until then.
  EXPECT_EQ(block[kBytes - 1], 1);
}

TEST(PlatformUtils, WorkingDirectoryLongerThan260Characters) {
  vxtest::TempDir temp;
  std::filesystem::path deep = temp.Path();
  // Eight names of 50 characters with their separators add 408 characters, while each single name
  // stays within the usual 255-byte limit.
  for (int i = 0; i < 8; ++i) deep /= std::string(50, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  ASSERT_GT(deep.string().size(), 400u);

  const std::filesystem::path previous = std::filesystem::current_path();
  ASSERT_EQ(chdir(deep.c_str()), 0);
  const std::string folder = GetCurrentWorkingDirectory();
  // The old directory is restored before the first expectation, so later tests and the removal of
  // the temporary directory do not run from inside it.
  std::filesystem::current_path(previous);
  // The system reports the working directory with symbolic links resolved, hence the canonical
  // form on the expected side.
  EXPECT_EQ(std::filesystem::path(folder), std::filesystem::canonical(deep));
  EXPECT_EQ(GetCurrentWorkingDirectory(), previous.string());
}

// Provides two handlers that record each request before answering. They are static and have no
// fixture object to write to, so the record is static too and must be cleared for each test;
// TearDown removes the handler so that it cannot answer dialogs in later tests.
class FileDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { s_requests.clear(); }
  void TearDown() override { Platform::SetFileDialogHandler(nullptr); }

  static bool Choose(const Platform::FileDialogRequest& request, std::string* path) {
    s_requests.push_back(request);
    *path = "/data/chosen.json";
    return true;
  }
  // Leaves the path alone and returns false, as when a user dismisses the dialog.
  static bool Cancel(const Platform::FileDialogRequest& request, std::string* path) {
    s_requests.push_back(request);
    return false;
  }

  static std::vector<Platform::FileDialogRequest> s_requests;
};
std::vector<Platform::FileDialogRequest> FileDialogTest::s_requests;

// Relies on no handler being installed, which TearDown guarantees after the other tests of this
// fixture.
TEST_F(FileDialogTest, WithoutADialogNothingIsChosen) {
  FileDialog dialog;
  EXPECT_FALSE(dialog.IsChosen());
  dialog.Show("Project file (*.json)|*.json|", false);
  EXPECT_FALSE(dialog.IsChosen());
  EXPECT_EQ(dialog.GetPath(), "");

  std::string path = "untouched";
  EXPECT_FALSE(OpenProjectFileDialog(path));
  EXPECT_EQ(path, "untouched");
}

TEST_F(FileDialogTest, OpenAndSaveRequests) {
  Platform::SetFileDialogHandler(&Choose);
  FileDialog open;
  open.Show("Project file (*.json)|*.json|All files|*|", false);
  FileDialog save;
  save.Show("Project file (*.json)|*.json|", true);
  // Must stop the test on failure, because the references below index both entries.
  ASSERT_EQ(s_requests.size(), 2u);

  const auto& openRequest = s_requests[0];
  EXPECT_FALSE(openRequest.save);
  EXPECT_EQ(openRequest.title, "Open dialog");
  using Filters = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(openRequest.filters, (Filters{{"Project file (*.json)", "*.json"}, {"All files", "*"}}));
  EXPECT_EQ(openRequest.filterIndex, 1);
  EXPECT_EQ(openRequest.flags, Platform::FD_PATH_MUST_EXIST | Platform::FD_FILE_MUST_EXIST);
  EXPECT_TRUE(open.IsChosen());
  EXPECT_EQ(open.GetPath(), "/data/chosen.json");

  // Saving names a file that need not exist yet.
  const auto& saveRequest = s_requests[1];
  EXPECT_TRUE(saveRequest.save);
  EXPECT_EQ(saveRequest.title, "Save dialog");
  EXPECT_EQ(saveRequest.flags & Platform::FD_FILE_MUST_EXIST, 0u);
  EXPECT_NE(saveRequest.flags & Platform::FD_OVERWRITE_PROMPT, 0u);
  EXPECT_TRUE(save.IsChosen());
}

TEST_F(FileDialogTest, FilterListsEndAtAnEmptyEntryOrTheEndOfText) {
  Platform::SetFileDialogHandler(&Cancel);
  using Filters = std::vector<std::pair<std::string, std::string>>;
  // Entries are read in pairs of description and pattern. In the second case the empty entry after
  // "*.png" ends the list, so "Hidden" is never reached; a description without a pattern yields no
  // pair.
  const std::pair<const char*, Filters> cases[] = {
      {"Images|*.png", {{"Images", "*.png"}}},  // no final "|"
      {"Images|*.png||Hidden|*.x|", {{"Images", "*.png"}}},
      {"Lonely description|", {}},
      {"", {}},
  };
  for (const auto& [filter, expected] : cases) {
    // The handler appends, so without this the size check would fail from the second case on.
    s_requests.clear();
    FileDialog dialog;
    dialog.Show(filter, false);
    ASSERT_EQ(s_requests.size(), 1u);
    EXPECT_EQ(s_requests[0].filters, expected) << filter;
    EXPECT_FALSE(dialog.IsChosen());
    EXPECT_EQ(dialog.GetPath(), "");
  }
}

TEST_F(FileDialogTest, OpenProjectFileDialogReportsTheChosenFile) {
  Platform::SetFileDialogHandler(&Choose);
  std::string path;
  ::testing::internal::CaptureStdout();
  const bool chosen = OpenProjectFileDialog(path);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(chosen);
  EXPECT_EQ(path, "/data/chosen.json");
  EXPECT_EQ(out, "Opening file: /data/chosen.json\n");
  ASSERT_EQ(s_requests.size(), 1u);
  EXPECT_EQ(s_requests[0].filters,
            (std::vector<std::pair<std::string, std::string>>{{"Project file (*.json)", "*.json"}}));
}

using PlatformUtilsGL = vxtest::GLTest;

TEST_F(PlatformUtilsGL, CheckGLErrorDrainsAndNamesErrors) {
  vxtest::LogCapture log;
  // Also proves that no older error is pending, which would otherwise be mixed into the log
  // checked below.
  EXPECT_FALSE(QX::CheckGLError(true));
  EXPECT_EQ(log.Text(), "");

  glEnable(0xFFFF);
  EXPECT_TRUE(QX::CheckGLError(true));
  EXPECT_EQ(log.Text(), "GL: GL_INVALID_ENUM\n");
  EXPECT_FALSE(QX::CheckGLError(true));

  log.Clear();
  GLuint none = 0;
  glBindTexture(GL_TEXTURE_2D, 0);
  // A width of -1 raises an error before any pixel is read, so a single GLuint is enough as source
  // data.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, -1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, &none);
  EXPECT_TRUE(QX::CheckGLError(false));  // drained without a word
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(PlatformUtilsGL, CheckExtensionAnswersFromTheContextsList) {
  GLint count = 0;
  glGetIntegerv(GL_NUM_EXTENSIONS, &count);
  ASSERT_GT(count, 0);
  std::vector<std::string> names;
  for (GLint i = 0; i < count; ++i) names.emplace_back(reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, i)));
  auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };

  vxtest::LogCapture log;
  EXPECT_TRUE(CheckExtension(names.front().c_str()));
  EXPECT_TRUE(CheckExtension(names.back().c_str()));
  EXPECT_FALSE(CheckExtension("GL_VX_no_such_extension"));
  // A real name without its last character must be refused, which a plain substring search would
  // accept.
  EXPECT_FALSE(CheckExtension(names.front().substr(0, names.front().size() - 1).c_str()));
  EXPECT_EQ(HasGeometryShaders(), has("GL_ARB_geometry_shader4"));
  EXPECT_EQ(HasSPIRV(), has("GL_ARB_gl_spirv") && has("GL_ARB_spirv_extensions"));
  EXPECT_EQ(HasShader4(), has("GL_EXT_gpu_shader4"));

  // The list is read and logged once per process; when this test built it, every name is logged.
  const std::string text = log.Text();
  size_t headers = 0;
  for (size_t at = text.find("Available OpenGL extensions:"); at != std::string::npos;
       at = text.find("Available OpenGL extensions:", at + 1))
    ++headers;
  // Another test in the same process may have triggered the listing earlier, so zero headers are
  // as valid as one.
  EXPECT_LE(headers, 1u);
  if (headers == 1) {
    EXPECT_EQ(text.find("I: Available OpenGL extensions:\n"), 0u);
    for (const std::string& name : names) EXPECT_NE(text.find("I: \t- " + name + "\n"), std::string::npos) << name;
  }
}

TEST_F(PlatformUtilsGL, BindDefaultReturnsToTheWindowFramebuffer) {
  GLuint texture = 0, framebuffer = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);

  // Starting at -1 keeps a query that writes nothing from passing as framebuffer 0.
  GLint draw = -1, read = -1;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  // Without this check the test could pass merely because the default framebuffer was bound all
  // along.
  ASSERT_EQ(draw, static_cast<GLint>(framebuffer));
  QX::FBO::BindDefault();
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  EXPECT_EQ(draw, 0);
  EXPECT_EQ(read, 0);

  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(1, &texture);
}
