// QX::Renderable: what a render proxy draws: an indexed mesh (QX::Mesh) or the
// unit quad (QX::QuadMesh). Everything is drawn with a program the caller has
// made current; per-instance matrices and colours go through the mesh's
// buffer textures. The quad ignores the instancing operations.
//
// OpenGL thread only.
#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace QX {

class CollisionMesh;
class Shader;

class Renderable {
 public:
  virtual ~Renderable() = default;

  virtual void Draw(const Shader& shader) = 0;
  // A hook without behaviour for any renderable so far.
  virtual void Refresh() {}
  // The pointers must stay valid until the matching upload.
  virtual void SetInstanceMatrices(const glm::mat4* matrices) = 0;
  virtual void SetInstanceColors(const glm::vec4* colors) = 0;
  virtual void SetInstanceCount(int count) = 0;
  // Creates the GL objects and loads the geometry; false when nothing was
  // uploaded. The second flag is accepted and unused.
  virtual bool Upload(bool releaseCpuData, bool flag) = 0;
  virtual void UploadInstanceMatrices() = 0;
  virtual void UploadInstanceColors() = 0;
  virtual CollisionMesh* GetCollisionMesh() = 0;
  // 1 for an indexed mesh, 0 for the unit quad.
  virtual int IsIndexedMesh() const = 0;
};

}  // namespace QX
