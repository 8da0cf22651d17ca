// Remote DVID slices against our own DVID server (tests/oracles/dvid_server.py
// on 127.0.0.1): which addresses the client uses and how it encodes them, the
// planes it samples (compared with numpy), its failures, and the grabber's
// requests, uploads and drawing on the headless GL context.
#include "foundation/voxels/dvidgrabber.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <leveldb/options.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <glm/gtc/matrix_transform.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/voxels/dvidclient.h"
#include "foundation/voxels/renderschemes/volumefixture.h"
#include "online/urlservice.h"
#include "projectfileio/dbaccessor.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxscene/qxmesh.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "support/dvidserver.h"
#include "support/logcapture.h"
#include "support/polling.h"
#include "support/pyserver.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using Clock = std::chrono::steady_clock;

vxtest::PyServer* g_server = nullptr;

void StartServer() {
  if (!g_server) g_server = new vxtest::PyServer("dvid_server.py", {"serve"});
  // The application starts the service once with two connections; so do the tests.
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  if (service.GetConnectionCount() == 0) service.Init(2, WebUtils::ConnectionSettings());
}

void StopServer() {
  delete g_server;
  g_server = nullptr;
}

void Control(const std::string& query) { vxtest::ControlDVIDServer(*g_server, query); }

// The raw paths the server saw since the last clearing, as sent.
std::vector<std::string> ServerLog(bool clear = false) { return vxtest::DVIDServerLog(*g_server, clear); }

bool LogHas(const std::string& fragment) {
  for (const std::string& path : ServerLog()) {
    if (path.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof(text), "%.17g", value);
  return text;
}

// The plane numpy samples (rows of w bytes).
std::string Expected(int w, int h, glm::dvec3 c, glm::dvec3 d1, glm::dvec3 d2) {
  vxtest::TempDir dir;
  const std::string file = dir.File("plane.raw");
  std::vector<std::string> args = {"expected", std::to_string(w), std::to_string(h)};
  for (const glm::dvec3& v : {c, d1, d2}) {
    for (int axis = 0; axis < 3; ++axis) args.push_back(Number(v[axis]));
  }
  args.push_back(file);
  EXPECT_ORACLE_OK(vxtest::RunOracle("dvid_server.py", args));
  return vxtest::ReadFile(file);
}

// A line of this process's status ("VmRSS:", "VmHWM:") in bytes.
int64_t StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key))) * 1024;
  return 0;
}

// Resets the high-water mark of the resident memory and answers the resident
// memory it starts from (after what the allocator kept is handed back).
int64_t ResetPeakMemory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusBytes("VmRSS:");
}

std::string Path(const std::string& uuid, const std::string& name, const std::string& rest) {
  return "/api/node/" + uuid + "/" + name + "/raw/0_1_2/" + rest;
}

// ---------------------------------------------------------------- client

class DVIDClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { StopServer(); }
  void SetUp() override {
    ASSERT_TRUE(g_server->Running());
    Control("reset=1");
    ServerLog(true);
  }
};

TEST(DVIDClientAddress, OnlyPlainHttpAndHttpsServersAreUsed) {
  struct Case {
    const char* server;
    const char* normal;  // "" when refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"HTTPS://dvid.example.org/", "https://dvid.example.org"},
      {"http://host:81/prefix//", "http://host:81/prefix"},
      {"", ""},
      {"127.0.0.1:8000", ""},
      {"ftp://host/", ""},
      {"file:///etc/passwd", ""},
      {"gopher://host", ""},
      {"http://", ""},
      {"http:///path", ""},
      {"http://user:secret@host", ""},
      {"http://host/a?x=1", ""},
      {"http://host/#frag", ""},
      {"http://host /x", ""},
      {"http://host\r\nX-Injected: 1", ""},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(DVIDClient::NormaliseServer(c.server, &why), c.normal) << c.server;
    EXPECT_EQ(why.empty(), *c.normal != '\0') << c.server;
  }
}

TEST_F(DVIDClientTest, PlanesEqualNumpySampling) {
  struct Case {
    int w, h;
    glm::ivec3 centre;
    glm::dvec3 d1, d2;
  };
  const Case cases[] = {
      {512, 256, {300, 200, 40}, {1, 0, 0}, {0, 1, 0}},
      {5, 3, {10, -3, 5}, {1, 0, 0}, {0, 1, 0}},
      // Oblique, float directions as the grabber hands them on; splits into several boxes.
      {200,
       120,
       {-40, 70, 500},
       glm::dvec3(glm::vec3(0.6f, 0.0f, 0.8f)),
       glm::dvec3(glm::vec3(0.0f, 1.0f, 0.0f))},
      {64, 64, {0, 0, 0}, {0.5, 0.5, 0}, {0, 0, 1.5}},
      // A plane far sparser than the blocks: one small box per piece.
      {7, 5, {1000, 1000, 1000}, {90, 0, 0}, {0, 0, 70}},
  };
  for (const Case& c : cases) {
    DVIDClient client(g_server->Url(""), "abc123", "grey");
    std::vector<uint8_t> buffer(static_cast<size_t>(c.w) * c.h);
    ASSERT_TRUE(client.GetArbitraryImage(c.w, c.h, c.centre, c.d1, c.d2, buffer.data())) << c.w << "x" << c.h;
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), Expected(c.w, c.h, glm::dvec3(c.centre), c.d1, c.d2))
        << c.w << "x" << c.h;
  }
  // Every box is aligned to the 32-voxel blocks and within the size limit.
  for (const std::string& path : ServerLog()) {
    int size[3], offset[3];
    ASSERT_EQ(std::sscanf(path.c_str(), "/api/node/abc123/grey/raw/0_1_2/%d_%d_%d/%d_%d_%d", &size[0],
                          &size[1], &size[2], &offset[0], &offset[1], &offset[2]),
              6)
        << path;
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_EQ(size[axis] % 32, 0) << path;
      EXPECT_EQ(offset[axis] % 32, 0) << path;
    }
    EXPECT_LE(int64_t{size[0]} * size[1] * size[2], DVIDClient::kMaxBoxVoxels) << path;
  }
  // x 44..555, y 72..327 spans 544 x 288 x 32 aligned voxels, above the limit:
  // the left half of the plane (x 44..299) goes first.
  EXPECT_EQ(ServerLog().front(), Path("abc123", "grey", "288_288_32/32_64_32"));
}

TEST_F(DVIDClientTest, NamesAreSingleEncodedPathSegmentsAndNoCredentialsAreSent) {
  uint8_t pixel[4] = {};
  DVIDClient client(g_server->Url("/"), "a/../b c", "x?y#z%");
  ASSERT_TRUE(client.GetArbitraryImage(1, 1, {1, 2, 3}, {1, 0, 0}, {0, 1, 0}, pixel));
  EXPECT_EQ(pixel[0], (1 + 3 * 2 + 7 * 3) % 256);
  EXPECT_EQ(ServerLog(), std::vector<std::string>{Path("a%2F..%2Fb%20c", "x%3Fy%23z%25", "32_32_32/0_0_0")});

  // Names the path rules would fold away, or none at all: refused before any request.
  vxtest::LogCapture log;
  for (const auto& [uuid, name] : std::vector<std::pair<std::string, std::string>>{
           {"..", "grey"}, {"abc", "."}, {"", "grey"}, {"abc", ""}}) {
    DVIDClient refused(g_server->Url(""), uuid, name);
    EXPECT_FALSE(refused.GetArbitraryImage(1, 1, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, pixel))
        << uuid << "/" << name;
  }
  EXPECT_EQ(log.Count("is not usable"), 4);
  EXPECT_EQ(ServerLog().size(), 1u);
}

TEST_F(DVIDClientTest, HostileAnswersFailTheFetchWithALogLine) {
  struct Case {
    const char* control;
    const char* logged;
  };
  const Case cases[] = {
      {"fail=404", "status 404"},
      {"fail=503", "status 503"},
      {"short=1", "bytes where"},
  };
  std::vector<uint8_t> buffer(40 * 40, 0);
  for (const Case& c : cases) {
    Control(c.control);
    vxtest::LogCapture log;
    DVIDClient client(g_server->Url(""), "abc123", "grey");
    EXPECT_FALSE(client.GetArbitraryImage(40, 40, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, buffer.data()))
        << c.control;
    EXPECT_TRUE(log.Contains(c.logged)) << c.control << ": " << log.Text();
  }
  // Plane sizes and coordinates outside what the client speaks: no request.
  ServerLog(true);
  DVIDClient client(g_server->Url(""), "abc123", "grey");
  EXPECT_FALSE(client.GetArbitraryImage(0, 4, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, buffer.data()));
  EXPECT_FALSE(client.GetArbitraryImage(DVIDClient::kMaxPlaneEdge + 1, 1, {0, 0, 0}, {1, 0, 0}, {0, 1, 0},
                                        buffer.data()));
  EXPECT_FALSE(client.GetArbitraryImage(4, 4, {0, 0, 0}, {1e12, 0, 0}, {0, 1, 0}, buffer.data()));
  EXPECT_FALSE(client.GetArbitraryImage(4, 4, {0, 0, 0}, {std::nan(""), 0, 0}, {0, 1, 0}, buffer.data()));
  EXPECT_TRUE(ServerLog().empty());
}

TEST_F(DVIDClientTest, HostileStallOrAbsentServerFailsWithinTheInactivityLimit) {
  // A service of its own whose inactivity limit is one second.
  WebUtils::Service service;
  service.Init(1, WebUtils::ConnectionSettings(2, 1));
  std::vector<uint8_t> buffer(40 * 40, 0);
  {
    Control("stall=30");
    vxtest::LogCapture log;
    DVIDClient client(g_server->Url(""), "abc123", "grey", &service);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.GetArbitraryImage(40, 40, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, buffer.data()));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(log.Contains("DVID fetch failed")) << log.Text();
  }
  {
    vxtest::PyServer gone("dvid_server.py", {"serve"});
    ASSERT_TRUE(gone.Running());
    const std::string url = gone.Url("");
    gone.Stop();
    vxtest::LogCapture log;
    DVIDClient client(url, "abc123", "grey", &service);
    EXPECT_FALSE(client.GetArbitraryImage(40, 40, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, buffer.data()));
    EXPECT_TRUE(log.Contains("DVID fetch failed")) << log.Text();
  }
}

TEST_F(DVIDClientTest, AFloodingAnswerFailsTheFetchWithinBoundedMemory) {
  // 4 GiB announced, or no length at all: either way the server streams far
  // more than the 64 x 64 x 32 box the plane needs.
  constexpr int64_t kMiB = int64_t{1} << 20;
  std::vector<uint8_t> buffer(40 * 40, 0);
  DVIDClient client(g_server->Url(""), "abc123", "grey");
  for (const char* control : {"huge=1", "endless=1"}) {
    Control(control);
    vxtest::LogCapture log;
    const int64_t before = ResetPeakMemory();
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.GetArbitraryImage(40, 40, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, buffer.data())) << control;
    EXPECT_LT(StatusBytes("VmHWM:") - before, 64 * kMiB) << control;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << control;
    EXPECT_TRUE(log.Contains("DVID fetch failed")) << control << ": " << log.Text();
    EXPECT_TRUE(log.Contains("Answer refused")) << control << ": " << log.Text();
  }
  // The same client reads the next, honest answer.
  ASSERT_TRUE(client.GetArbitraryImage(40, 40, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, buffer.data()));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), Expected(40, 40, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
}

// ---------------------------------------------------------------- grabber

constexpr int kPictureWidth = 512;
constexpr int kPictureHeight = 256;

class DVIDGrabberTest : public vxtest::VolumeRenderTest {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { StopServer(); }

  void SetUp() override {
    VolumeRenderTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(g_server->Running());
    Control("reset=1");
    ServerLog(true);
    m_grabber = DVIDGrabber::Create();
  }
  void TearDown() override {
    if (!IsSkipped()) {
      m_grabber.reset();
      QX::FBO::BindDefault();
      glDisable(GL_BLEND);
      glDisable(GL_CULL_FACE);
      glUseProgram(0);
      QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    }
    VolumeRenderTest::TearDown();
  }

  // A metadata database in the temporary home holding the three settings.
  ProjectIO::DBAccessor Database(const std::string& server, const std::string& uuid,
                                 const std::string& name) {
    ProjectIO::DBAccessor db;
    db.SetPath(Home() + "/db" + std::to_string(m_databases++));
    leveldb::Options options;
    options.create_if_missing = true;
    std::string error;
    EXPECT_TRUE(db.Open(options, &error)) << error;
    if (!server.empty()) db.PutString(db.ExperimentKey("dvid_server"), server);
    if (!uuid.empty()) db.PutString(db.ExperimentKey("dvid_uuid"), uuid);
    if (!name.empty()) db.PutString(db.ExperimentKey("dvid_datatypename"), name);
    return db;
  }

  void Configure() {
    m_grabber->InjectDB(Database(g_server->Url(""), "abc123", "grey"));
    ASSERT_TRUE(m_grabber->IsConfigured());
  }

  // Requests the slice and runs Update until it is the current one.
  bool RequestAndApply(const DVIDSliceRequest& request) {
    m_grabber->RequestSlice(request);
    return vxtest::PollUntil([&] {
      m_grabber->Update();
      return m_grabber->GetCurrentSlice().centre == request.centre &&
             m_grabber->GetCurrentSlice().width == request.width;
    });
  }

  static DVIDSliceRequest Slice(glm::vec3 centre, int w, int h, glm::vec3 d1 = {1, 0, 0},
                                glm::vec3 d2 = {0, 1, 0}) {
    DVIDSliceRequest request;
    request.centre = centre;
    request.normal = glm::vec3(0, 0, 1);
    request.width = w;
    request.height = h;
    request.firstDirection = d1;
    request.secondDirection = d2;
    return request;
  }

  // The slice texture's bytes and size, read back packed.
  std::string TextureBytes(int* width = nullptr, int* height = nullptr) {
    m_grabber->GetTexture()->Bind(0);
    GLint w = 0, h = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    std::string bytes(static_cast<size_t>(w) * h, '\x7f');
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, bytes.data());
    m_grabber->GetTexture()->Unbind();
    if (width) *width = w;
    if (height) *height = h;
    return bytes;
  }

  std::string ExpectedOf(const DVIDSliceRequest& r) {
    return Expected(r.width, r.height, glm::dvec3(glm::ivec3(r.centre)), glm::dvec3(r.firstDirection),
                    glm::dvec3(r.secondDirection));
  }

  glm::vec4 TextureTransform() {
    const GLint location = m_grabber->GetProgram()->GetUniform("u_textureTransform").location;
    glm::vec4 value(-1.0f);
    if (location != -1) glGetUniformfv(m_grabber->GetProgram()->GetProgram(), location, &value[0]);
    return value;
  }

  std::shared_ptr<DVIDGrabber> m_grabber;
  int m_databases = 0;
};

}  // namespace

TEST_F(DVIDGrabberTest, UnconfiguredOrEmptyRequestsReachNoServer) {
  int w = 0, h = 0;
  EXPECT_EQ(TextureBytes(&w, &h), std::string(16, '\0'));
  EXPECT_EQ(glm::ivec2(w, h), glm::ivec2(4, 4));
  EXPECT_EQ(m_grabber->GetQuad().GetBuffers().GetIndexBuffer(), 0u);
  EXPECT_FALSE(m_grabber->IsConfigured() || m_grabber->IsVisible() || m_grabber->IsActive());
  ASSERT_NE(m_grabber->GetProgram(), nullptr);
  EXPECT_TRUE(m_grabber->GetProgram()->IsLinked());

  m_grabber->RequestSlice(Slice({10, 20, 30}, 8, 8));
  m_grabber->InjectDB(Database("", "", ""));
  EXPECT_FALSE(m_grabber->IsConfigured());
  m_grabber->RequestSlice(Slice({10, 20, 30}, 8, 8));

  // Addresses of shared projects that are not plain http(s): never used.
  const std::string hostPort = "127.0.0.1:" + std::to_string(g_server->Port());
  for (const std::string& server : std::vector<std::string>{
           "ftp://" + hostPort, hostPort, "http://user:secret@" + hostPort, "file:///etc/passwd"}) {
    vxtest::LogCapture log;
    m_grabber->InjectDB(Database(server, "abc123", "grey"));
    EXPECT_FALSE(m_grabber->IsConfigured()) << server;
    EXPECT_TRUE(log.Contains("not used")) << server;
    m_grabber->RequestSlice(Slice({10, 20, 30}, 8, 8));
  }

  Configure();
  m_grabber->RequestSlice(Slice({10, 20, 30}, 0, 8));

  // Only the server set: configured, and the fetch fails cleanly.
  vxtest::LogCapture log;
  m_grabber->InjectDB(Database(g_server->Url(""), "", ""));
  EXPECT_TRUE(m_grabber->IsConfigured());
  m_grabber->RequestSlice(Slice({10, 20, 30}, 8, 8));
  EXPECT_TRUE(vxtest::PollUntil([&] { return log.Contains("is not usable"); }));
  m_grabber->Update();
  EXPECT_EQ(m_grabber->GetCurrentSlice().width, 0);
  EXPECT_EQ(TextureBytes(), std::string(16, '\0'));
  // One worker, in order: anything queued earlier has run by now.
  EXPECT_TRUE(ServerLog().empty());
}

TEST_F(DVIDGrabberTest, SlicesArriveInUpdateAsNumpySamplesThem) {
  Configure();
  QX::FBO fbo;
  fbo.Init(8, 8, false, false, true, false);
  fbo.Bind();
  glViewport(0, 0, 8, 8);
  m_grabber->SetVisible(true);
  QX::Camera camera;
  struct Case {
    DVIDSliceRequest request;
    glm::vec4 textureTransform;
  };
  const Case cases[] = {
      {Slice({300, 200, 40}, 512, 256), {512, 256, 256, 128}},
      // The service gets the centre truncated toward zero: (10, -3, 5).
      {Slice({10.7f, -3.2f, 5.5f}, 5, 3), {5, 3, 2, 1}},
      {Slice({-40.2f, 70.9f, 500.5f}, 203, 121, {0.6f, 0.0f, 0.8f}, {0.0f, 1.0f, 0.0f}), {203, 121, 101, 60}},
  };
  for (const Case& c : cases) {
    const DVIDSliceRequest& r = c.request;
    ASSERT_TRUE(RequestAndApply(r)) << r.width << "x" << r.height;
    int w = 0, h = 0;
    EXPECT_EQ(TextureBytes(&w, &h), ExpectedOf(r)) << r.width << "x" << r.height;
    EXPECT_EQ(glm::ivec2(w, h), glm::ivec2(r.width, r.height));
    // The quad: origin, along the rows, along the columns.
    const glm::vec3 half1 = r.firstDirection * (r.width / 2.0f),
                    half2 = r.secondDirection * (r.height / 2.0f);
    const glm::vec3 corners[3] = {r.centre - half1 - half2, r.centre + half1 - half2,
                                  r.centre - half1 + half2};
    QX::MeshBuffer& buffers = m_grabber->GetQuad().GetBuffers();
    ASSERT_EQ(buffers.GetVertexCount(), 3);
    ASSERT_EQ(buffers.GetIndexCount(), 3);
    glm::vec3 vertices[3];
    buffers.ReadVertices(vertices, 3, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(vertices[i], corners[i]) << "corner " << i;
    m_grabber->Draw(camera, nullptr);
    EXPECT_EQ(TextureTransform(), c.textureTransform);
  }
}

TEST_F(DVIDGrabberTest, DrawnSliceShowsTheRampWhereNumpyPutsIt) {
  Configure();
  const DVIDSliceRequest r = Slice({300, 200, 40}, kPictureWidth, kPictureHeight);
  ASSERT_TRUE(RequestAndApply(r));
  QX::FBO fbo;
  fbo.Init(kPictureWidth, kPictureHeight, false, false, true, false);
  fbo.Bind();
  glViewport(0, 0, kPictureWidth, kPictureHeight);
  glDisable(GL_DEPTH_TEST);
  glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_BLEND);
  glEnable(GL_CULL_FACE);
  // Identity camera; the model takes the slice rectangle onto the whole target.
  QX::Camera camera;
  const glm::mat4 model =
      glm::scale(glm::mat4(1.0f), glm::vec3(2.0f / kPictureWidth, 2.0f / kPictureHeight, 1.0f)) *
      glm::translate(glm::mat4(1.0f), -r.centre);
  m_grabber->Draw(camera, model);  // not visible yet: nothing
  EXPECT_EQ(ReadPixels(1, 1), (std::vector<unsigned char>{0, 0, 255, 255}));
  m_grabber->SetVisible(true);
  m_grabber->Draw(camera, model);
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));

  const std::vector<unsigned char> pixels = ReadPixels(kPictureWidth, kPictureHeight);
  std::vector<unsigned char> flipped(pixels.size());
  const size_t row = kPictureWidth * 4;
  for (int y = 0; y < kPictureHeight; ++y)
    std::memcpy(&flipped[y * row], &pixels[(kPictureHeight - 1 - y) * row], row);
  vxtest::WritePng(PicturePath("dvidslice"), kPictureWidth, kPictureHeight, flipped.data());
  // Texel (i, j) covers pixel (i, j) here; the bottom row is row 0 of the slice.
  const std::string expected = ExpectedOf(r);
  int wrong = 0;
  for (int y = 0; y < kPictureHeight; ++y) {
    for (int x = 0; x < kPictureWidth; ++x) {
      const unsigned char* p = &pixels[(static_cast<size_t>(y) * kPictureWidth + x) * 4];
      const int want = static_cast<unsigned char>(expected[static_cast<size_t>(y) * kPictureWidth + x]);
      if (std::abs(p[0] - want) > 1 || p[0] != p[1] || p[1] != p[2]) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(DVIDGrabberTest, StepsMoveTheCurrentSliceAlongItsNormal) {
  Configure();
  for (const auto& [steps, z] : std::vector<std::pair<int, float>>{{1, 31.0f}, {-1, 29.0f}, {3, 33.0f}}) {
    ASSERT_TRUE(RequestAndApply(Slice({10, 20, 30}, 6, 4)));
    m_grabber->StepSlice(steps);
    EXPECT_EQ(m_grabber->GetCurrentSlice().centre.z, 30.0f) << "changes only when the slice arrives";
    ASSERT_TRUE(vxtest::PollUntil([&] {
      m_grabber->Update();
      return m_grabber->GetCurrentSlice().centre == glm::vec3(10, 20, z);
    })) << steps;
    EXPECT_EQ(TextureBytes(), ExpectedOf(m_grabber->GetCurrentSlice())) << steps;
  }
}

// Steps that come faster than the server answers add up: each starts from
// the newest request, not from the slice still shown.
TEST_F(DVIDGrabberTest, ConcurrentStepsFasterThanTheServerAddUp) {
  Configure();
  ASSERT_TRUE(RequestAndApply(Slice({10, 20, 30}, 6, 4)));
  Control("delay=0.3");
  for (const int steps : {1, 1, 1, -1, 2}) m_grabber->StepSlice(steps);
  EXPECT_EQ(m_grabber->GetCurrentSlice().centre.z, 30.0f);
  ASSERT_TRUE(vxtest::PollUntil([&] {
    m_grabber->Update();
    return m_grabber->GetCurrentSlice().centre == glm::vec3(10, 20, 34);
  }));
  EXPECT_EQ(m_grabber->GetSliceNormal(), glm::vec3(0, 0, 1));
}

TEST_F(DVIDGrabberTest, ConcurrentRequestsApplyTheRunningAndTheNewestOnly) {
  Configure();
  // Long enough that the next two requests come while the first is answered,
  // and that a frame applies it before the newest one arrives, under load.
  Control("delay=2");
  // Three slices in three different blocks along z.
  const DVIDSliceRequest slices[3] = {Slice({300, 200, 40}, 16, 16), Slice({300, 200, 80}, 16, 16),
                                      Slice({300, 200, 120}, 16, 16)};
  const std::string paths[3] = {Path("abc123", "grey", "32_32_32/288_192_32"),
                                Path("abc123", "grey", "32_32_32/288_192_64"),
                                Path("abc123", "grey", "32_32_32/288_192_96")};
  m_grabber->RequestSlice(slices[0]);
  ASSERT_TRUE(vxtest::PollUntil([&] { return LogHas(paths[0]); }));
  m_grabber->RequestSlice(slices[1]);
  m_grabber->RequestSlice(slices[2]);
  std::vector<float> applied;
  ASSERT_TRUE(vxtest::PollUntil([&] {
    m_grabber->Update();
    const float z = m_grabber->GetCurrentSlice().centre.z;
    if (m_grabber->GetCurrentSlice().width > 0 && (applied.empty() || applied.back() != z))
      applied.push_back(z);
    return z == 120.0f;
  }));
  EXPECT_EQ(applied, (std::vector<float>{40.0f, 120.0f}));
  EXPECT_EQ(ServerLog(), (std::vector<std::string>{paths[0], paths[2]}));
  EXPECT_EQ(TextureBytes(), ExpectedOf(slices[2]));
}

TEST_F(DVIDGrabberTest, HostileAnswersKeepThePreviousSliceAndTheWorker) {
  Configure();
  const DVIDSliceRequest good = Slice({300, 200, 40}, 9, 7);
  ASSERT_TRUE(RequestAndApply(good));
  const std::string shown = TextureBytes();
  auto expectFailureKeepsSlice = [&](const std::string& what) {
    vxtest::LogCapture log;
    m_grabber->RequestSlice(Slice({100, 100, 100}, 9, 7));
    EXPECT_TRUE(vxtest::PollUntil([&] { return log.Contains("DVID fetch failed"); })) << what;
    m_grabber->Update();
    EXPECT_EQ(m_grabber->GetCurrentSlice().centre, good.centre) << what;
    EXPECT_EQ(TextureBytes(), shown) << what;
  };
  for (const char* control : {"fail=404", "fail=500", "short=1"}) {
    Control(control);
    expectFailureKeepsSlice(control);
  }
  {
    vxtest::PyServer gone("dvid_server.py", {"serve"});
    ASSERT_TRUE(gone.Running());
    const std::string url = gone.Url("");
    gone.Stop();
    m_grabber->InjectDB(Database(url, "abc123", "grey"));
    expectFailureKeepsSlice("server down");
  }
  // The worker lives on.
  Configure();
  ASSERT_TRUE(RequestAndApply(Slice({50, 60, 70}, 9, 7)));
  EXPECT_EQ(TextureBytes(), ExpectedOf(m_grabber->GetCurrentSlice()));
}

TEST_F(DVIDGrabberTest, ThreadsEndPromptlyWhenTheGrabberGoesWithFetchesPending) {
  Configure();
  Control("delay=30");
  m_grabber->RequestSlice(Slice({300, 200, 40}, 16, 16));
  ASSERT_TRUE(vxtest::PollUntil([&] { return LogHas("/32_32_32/288_192_32"); }));
  m_grabber->RequestSlice(Slice({300, 200, 80}, 16, 16));  // waits behind the running one
  const Clock::time_point start = Clock::now();
  m_grabber.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(LogHas("/32_32_32/288_192_64"));
}
