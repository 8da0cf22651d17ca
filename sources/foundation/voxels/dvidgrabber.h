// DVIDGrabber: shows one grey slice of a volume on a DVID server inside a
// project. The project metadata names the server, node and data
// ("<experiment>::dvid_server", "::dvid_uuid", "::dvid_datatypename"); slices
// are fetched by a DVIDClient on a private one-worker pool, applied in Update
// (texture and quad) and drawn in Draw. Between a request and its arrival the
// previous slice stays; a failed fetch keeps it too.
//
// Requests clear the pool's queue first, so at most one waits behind the
// running fetch and the slice shown converges on the newest request.
//
// Threads: everything here on the thread of the GL context (the main
// thread). The worker touches only its request, its buffer and the client;
// it never holds the grabber, so the grabber is always destroyed on the main
// thread, and destruction cancels a running fetch instead of waiting it out.
#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <memory>

#include "projectfileio/dbaccessor.h"
#include "taskmanager/taskmanager.h"

class BaseProject;
class DVIDClient;
namespace QX {
class Camera;
class Mesh;
class Shader;
class Texture;
}  // namespace QX

struct DVIDSliceRequest {
  glm::vec3 centre{0.0f};  // voxels of the DVID volume
  glm::vec3 normal{0.0f};  // one step of StepSlice
  int width = 0;           // pixels
  int height = 0;
  glm::vec3 firstDirection{0.0f};   // voxels from one pixel to the next along a row
  glm::vec3 secondDirection{0.0f};  // from one row to the next
};

class DVIDGrabber {
 public:
  static std::shared_ptr<DVIDGrabber> Create();

  // Builds the program, an empty quad, a black 4 x 4 texture and the pool.
  // Needs a current GL context.
  DVIDGrabber();
  ~DVIDGrabber();
  DVIDGrabber(const DVIDGrabber&) = delete;
  DVIDGrabber& operator=(const DVIDGrabber&) = delete;

  // Reads the three settings of the current experiment; when any is set the
  // grabber is configured with a new client (an unusable server address
  // leaves it unconfigured, with a log line).
  void InjectDB(ProjectIO::DBAccessor db);
  // Applies finished slices; once per frame.
  void Update();
  // Draws the current slice when visible, placed by the project's
  // transformation (identity without a project).
  void Draw(const QX::Camera& camera, BaseProject* project);
  void Draw(const QX::Camera& camera, const glm::mat4& model);

  // Ignored unconfigured and for width 0.
  void RequestSlice(const DVIDSliceRequest& request);
  // Requests the newest requested slice moved by n normals: steps that come
  // faster than the server answers add up instead of each starting again
  // from the slice still shown.
  void StepSlice(int n);

  bool IsVisible() const { return m_visible; }
  void SetVisible(bool visible) { m_visible = visible; }
  // Read and toggled by the slice tool; the grabber itself ignores it.
  bool IsActive() const { return m_active; }
  void SetActive(bool active) { m_active = active; }
  bool IsConfigured() const { return m_configured; }

  const DVIDSliceRequest& GetCurrentSlice() const { return m_current; }
  // The unit normal of the slice shown; zero before the first one arrived.
  glm::vec3 GetSliceNormal() const { return m_current.normal; }
  QX::Shader* GetProgram() const { return m_program; }
  QX::Mesh& GetQuad() const { return *m_quad; }
  const std::shared_ptr<QX::Texture>& GetTexture() const { return m_texture; }

 private:
  void Apply(const DVIDSliceRequest& request, const std::vector<uint8_t>& pixels);

  std::unique_ptr<QX::Mesh> m_quad;
  QX::Shader* m_program = nullptr;
  std::shared_ptr<QX::Texture> m_texture;
  DVIDSliceRequest m_current;
  DVIDSliceRequest m_newest;  // the last request handed to the pool
  ProjectIO::DBAccessor m_db;
  std::shared_ptr<DVIDClient> m_client;
  std::weak_ptr<DVIDGrabber> m_self;
  bool m_visible = false;
  bool m_active = false;
  bool m_configured = false;
  TaskManager m_pool{1u};
};
