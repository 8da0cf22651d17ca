// ITransformation: where a project sits in the world. The volume's box in its
// own (local, voxel) coordinates, the placement (translation, rotation,
// uniform scale) that carries it into the world, a per-axis correction of
// anisotropic voxels applied after the placement, and the user frame (a
// centre offset and a rotation) that the frame-space conversions remove.
//
// The order of the operations is the order of the virtual slots; keep it.
// The interface holds no data. Matrices are column-major, for column vectors.
#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

class GeometryRenderer;

class ITransformation {
 public:
  struct Box {
    glm::vec3 min;
    glm::vec3 max;
  };
  struct Ray {
    glm::vec3 origin;
    glm::vec3 direction;
  };

  virtual ~ITransformation() = default;
  virtual Box GetBoundingBox() const = 0;
  virtual void SetBoundingBox(const Box& box) = 0;
  virtual void SetPosition(const glm::vec3& position) = 0;
  virtual void SetRotation(const glm::mat4& rotation) = 0;
  virtual void SetScale(float scale) = 0;
  virtual void SetCenterOffset(const glm::vec3& /*offset*/) {}
  virtual void SetFrameRotation(const glm::mat4& /*rotation*/) {}
  virtual void SetAxisCorrection(const glm::vec3& correction) = 0;
  virtual glm::vec3 GetAxisCorrection() const = 0;
  virtual glm::vec3 GetPosition() const = 0;
  virtual glm::mat4 GetRotation() const = 0;
  virtual float GetScale() const = 0;
  virtual glm::vec3 GetCenterOffset() const { return glm::vec3(0.0f); }
  virtual glm::mat4 GetFrameRotation() const { return glm::mat4(1.0f); }
  // Draws the box outline into renderer (nothing for an empty or huge box).
  virtual void DrawBoundingBox(GeometryRenderer& renderer, const glm::ivec4& color) = 0;
  // Local to world, without the axis correction.
  virtual glm::mat4 GetTransform() const = 0;
  // Local to world with the axis correction.
  virtual glm::mat4 GetCorrectedTransform() const = 0;
  virtual void SetTransform(const glm::mat4& transform) = 0;
  virtual void SetAnchorTransform(const glm::mat4& /*anchor*/) {}
  virtual void SetPlacementTransform(const glm::mat4& transform) = 0;
  virtual glm::mat4 GetInverseTransform() const = 0;
  virtual glm::mat4 GetInverseCorrectedTransform() const = 0;
  virtual glm::mat4 GetPlacementTransform() const = 0;
  // The default placement in front of the viewer.
  virtual void Reset() = 0;
  virtual Ray WorldToFrameRay(const glm::vec3& origin, const glm::vec3& direction) const = 0;
  virtual glm::vec3 WorldToLocal(const glm::vec3& world) const = 0;
  virtual glm::vec3 LocalToWorld(const glm::vec3& local) const = 0;
  virtual glm::vec3 WorldToFramePoint(const glm::vec3& world) const { return world; }
  virtual float WorldToLocalLength(float length) const = 0;
  // The scale that makes the box's longest side one world unit.
  virtual float GetFitScale() const = 0;
  virtual void ApplyRotation(const glm::mat4& rotation) = 0;
  // True when the mode changed (the placement was then reset).
  virtual bool SetMirrorMode(bool mirror) = 0;
};
