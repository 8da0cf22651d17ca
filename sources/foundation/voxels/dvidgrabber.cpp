/*
 * Shows a slice of a remote volume as a textured quad in the 3D scene. InjectDB builds the client
 * from the project settings, RequestSlice queues a fetch on m_pool, and the worker passes its
 * pixels on as a completion. Update runs that completion, and Apply then uploads quad and texture
 * for Draw. m_newest is the slice last asked for and m_current the one last received, so the two
 * differ while a fetch is under way. Construction, Update and Draw make GL calls and need the
 * context to be current.
 */
#include "foundation/voxels/dvidgrabber.h"

#include <epoxy/gl.h>

#include <cstring>
#include <exception>
#include <glm/gtc/type_ptr.hpp>
#include <string>
#include <vector>

#include "foundation/voxels/dvidclient.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxscene/qxmesh.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexture.h"

namespace {

// Rows of any width arrive packed; the default alignment of 4 would skew
// them and read past the buffer.
void UploadSlice(int width, int height, const void* pixels) {
  // Works on the texture currently bound. The alignment is state of the whole context, so the old
  // value is put back for other uploads. With an alignment of 4, a row of 5 pixels would be read
  // as 8 bytes.
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
}

// A damaged setting reads as an empty string, the same as an absent one, so InjectDB needs no
// error path of its own.
std::string ReadSetting(const ProjectIO::DBAccessor& db, const char* name) {
  try {
    return db.GetString(db.ExperimentKey(name), "");
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The project setting %s is damaged: %s", name, error.what());
    return std::string();
  }
}

}  // namespace

std::shared_ptr<DVIDGrabber> DVIDGrabber::Create() {
  auto grabber = std::make_shared<DVIDGrabber>();
  // Can only be set here, since the shared pointer does not exist yet while the constructor runs.
  grabber->m_self = grabber;
  return grabber;
}

DVIDGrabber::DVIDGrabber() : m_quad(std::make_unique<QX::Mesh>()) {
  m_program = QX::ShaderManager::GetInstance().GetShader("DvidSlice.fs", "DvidSlice.vs", "GeometryPlane.gs");
  m_texture = QX::Texture::Create();
  m_texture->Bind(0);
  // GL's default minifying filter expects mipmaps; with only level 0 uploaded, the texture would
  // be incomplete without this setting.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  const uint8_t black[16] = {};
  UploadSlice(4, 4, black);
  m_texture->Unbind();
}

DVIDGrabber::~DVIDGrabber() {
  // A running fetch is cut short rather than waited for; queued ones are dropped.
  if (m_client) m_client->Cancel();
  m_pool.Stop();
  m_quad.reset();
  m_client.reset();
  m_texture.reset();
}

void DVIDGrabber::InjectDB(ProjectIO::DBAccessor db) {
  m_db = db;
  const std::string server = ReadSetting(m_db, "dvid_server");
  const std::string uuid = ReadSetting(m_db, "dvid_uuid");
  const std::string dataName = ReadSetting(m_db, "dvid_datatypename");
  // A project without any of the three settings leaves an earlier client in place and working. If
  // only some are set, a client is still built, and an empty UUID or data name is then refused at
  // each fetch.
  if (server.empty() && uuid.empty() && dataName.empty()) return;

  // Slices of an earlier server must not arrive after the switch.
  if (m_client) m_client->Cancel();
  m_pool.ClearQueue();
  // A cancelled client stays cancelled, so new settings always need a new one.
  auto client = std::make_shared<DVIDClient>(server, uuid, dataName);
  if (!client->IsUsable()) {
    // The address comes with shared projects: only http(s) is ever contacted.
    m_client.reset();
    m_configured = false;
    return;
  }
  m_client = std::move(client);
  m_configured = true;
}

void DVIDGrabber::RequestSlice(const DVIDSliceRequest& request) {
  // A width of 0 is dropped without a word, while a negative width or a height of 0 or less gets
  // as far as the task and is logged there.
  if (request.width == 0 || !m_client) return;
  // Recorded when asked for, not when it arrives, so that StepSlice builds on steps still being
  // fetched.
  m_newest = request;
  m_pool.ClearQueue();
  // The work holds the client, never the grabber: the grabber's last owner
  // must not let go of it on the worker.
  std::shared_ptr<DVIDClient> client = m_client;
  auto* task = new TaskManager::Task([this, client, request](std::function<void()>& completion) {
    if (request.width <= 0 || request.height <= 0) {
      LOG_WITH_POSITION(LOG_WARNING, "DVID slice of %d x %d pixels ignored", request.width, request.height);
      return;
    }
    // Widened before multiplying, so the product is not formed in int. The buffer below is rounded
    // up to a multiple of 4: 5 x 3 pixels take 16 bytes instead of 15.
    const size_t pixels = static_cast<size_t>(request.width) * static_cast<size_t>(request.height);
    // Whole words, as the image service fills them.
    std::vector<uint8_t> buffer((pixels + 3) / 4 * 4, 0);
    const glm::ivec3 centre(request.centre);  // truncated toward zero
    if (!client->GetArbitraryImage(request.width, request.height, centre, glm::dvec3(request.firstDirection),
                                   glm::dvec3(request.secondDirection), buffer.data())) {
      // With completion left unset, Update has nothing to apply for this request.
      return;  // the previous slice stays
    }
    // Completions run only inside this grabber's Update, so it is alive then.
    completion = [this, request, buffer = std::move(buffer)] { Apply(request, buffer); };
  });
  task->failure = [](const std::string& what) {
    LOG_WITH_POSITION(LOG_WARNING, "DVID fetch failed: %s", what.c_str());
  };
  m_pool.AddTask(task);
}

// Moves n normals from the newest request, backwards for negative n. Three single steps made
// before the first slice arrives still end three normals away. Without a client RequestSlice
// returns before storing the request, so the step is lost.
void DVIDGrabber::StepSlice(int n) {
  DVIDSliceRequest request = m_newest;
  request.centre += static_cast<float>(n) * request.normal;
  RequestSlice(request);
}

// Has to be called regularly, since fetched slices reach the screen only through the completions
// run here.
void DVIDGrabber::Update() {
  m_pool.Update();
}

void DVIDGrabber::Apply(const DVIDSliceRequest& request, const std::vector<uint8_t>& pixels) {
  m_current = request;
  const float w = static_cast<float>(request.width);
  const float h = static_cast<float>(request.height);
  const glm::vec3& c = request.centre;
  const glm::vec3& d1 = request.firstDirection;
  const glm::vec3& d2 = request.secondDirection;
  // Three corners fix the parallelogram; the fourth is the second plus the third minus the first.
  // With centre 0, unit directions along x and y, and 4 x 2 pixels they are (-2, -1, 0), (2, -1,
  // 0) and (-2, 1, 0).
  const glm::vec3 corners[3] = {c - (w / 2) * d1 - (h / 2) * d2, c + (w / 2) * d1 - (h / 2) * d2,
                                c - (w / 2) * d1 + (h / 2) * d2};

  QX::Mesh& quad = *m_quad;
  quad.m_vertices = std::make_unique<uint8_t[]>(sizeof(corners));
  std::memcpy(quad.m_vertices.get(), corners, sizeof(corners));
  quad.m_rawShortIndices = std::make_unique<uint16_t[]>(3);
  for (uint16_t i = 0; i < 3; ++i) quad.m_rawShortIndices[i] = i;
  quad.m_verticesCount = 3;
  quad.m_indexCount = 3;
  // The stride is the size of one glm::vec3, three packed floats, matching the bytes copied above.
  quad.m_vertexStride = 12;
  quad.m_positionOffset = 0;
  quad.Upload(true, false);

  m_texture->Bind(0);
  UploadSlice(request.width, request.height, pixels.data());
  m_texture->Unbind();
}

void DVIDGrabber::Draw(const QX::Camera& camera, BaseProject* project) {
  // Without a project or a transformation the slice is drawn untransformed, in its own
  // coordinates.
  const ITransformation* placement = project ? project->GetTransformation() : nullptr;
  Draw(camera, placement ? placement->GetCorrectedTransform() : glm::mat4(1.0f));
}

void DVIDGrabber::Draw(const QX::Camera& camera, const glm::mat4& model) {
  if (!m_visible) return;
  // Culling is off so that the slice can be seen from both sides. Neither state is restored, so
  // code drawing afterwards must set what it needs.
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  if (!m_program || m_current.width <= 0) return;  // no quad before the first slice
  QX::Shader& program = *m_program;
  program.Use();
  const GLint wv = program.GetSlot(QX::Shader::U_WV).location;
  const GLint p = program.GetSlot(QX::Shader::U_P).location;
  const GLint texture = program.GetSlot(QX::Shader::U_TEXTURE).location;
  const GLint transform = program.GetSlot(QX::Shader::U_TEXTURE_TRANSFORM).location;
  // A location of -1 means the program has no such active uniform, and the upload is skipped. The
  // model matrix is applied first, then the view.
  if (wv != -1) glUniformMatrix4fv(wv, 1, GL_FALSE, glm::value_ptr(camera.GetViewMatrix() * model));
  if (p != -1) glUniformMatrix4fv(p, 1, GL_FALSE, glm::value_ptr(camera.GetProjectionMatrix()));
  // Texture unit 0 must agree with the Bind(0) before the draw call.
  if (texture != -1) glUniform1i(texture, 0);
  if (transform != -1) {
    glUniform4f(transform, static_cast<float>(m_current.width), static_cast<float>(m_current.height),
                static_cast<float>(m_current.width / 2), static_cast<float>(m_current.height / 2));
  }
  m_texture->Bind(0);
  m_quad->Draw(program);
  m_texture->Unbind();
}
