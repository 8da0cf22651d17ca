// UserCoordinateFrameTransformation: the placement of a project. The model
// matrix is [mirror ? T(centre offset) : I] * T(translation) * rotation *
// S(scale); the frame rotation takes no part in it, only in what the
// rotation getter reports and what the frame-space conversions remove.
// Copyable member by member.
#pragma once

#include "projects/itransformation.h"

class UserCoordinateFrameTransformation : public ITransformation {
 public:
  Box GetBoundingBox() const override { return {m_boxMin, m_boxMax}; }
  void SetBoundingBox(const Box& box) override {
    m_boxMin = box.min;
    m_boxMax = box.max;
  }
  void SetPosition(const glm::vec3& position) override;
  void SetRotation(const glm::mat4& rotation) override;
  void SetScale(float scale) override { m_scale = glm::vec3(scale); }
  void SetCenterOffset(const glm::vec3& offset) override { m_centerOffset = offset; }
  void SetFrameRotation(const glm::mat4& rotation) override { m_frameRotation = rotation; }
  void SetAxisCorrection(const glm::vec3& correction) override { m_axisCorrection = correction; }
  glm::vec3 GetAxisCorrection() const override { return m_axisCorrection; }
  glm::vec3 GetPosition() const override { return m_translation + m_centerOffset; }
  glm::mat4 GetRotation() const override { return m_frameRotation * m_rotation; }
  float GetScale() const override { return m_scale.x; }
  glm::vec3 GetCenterOffset() const override { return m_centerOffset; }
  glm::mat4 GetFrameRotation() const override { return m_frameRotation; }
  void DrawBoundingBox(GeometryRenderer& renderer, const glm::ivec4& color) override;
  glm::mat4 GetTransform() const override;
  glm::mat4 GetCorrectedTransform() const override;
  void SetTransform(const glm::mat4& transform) override;
  void SetPlacementTransform(const glm::mat4& transform) override;
  glm::mat4 GetInverseTransform() const override;
  glm::mat4 GetInverseCorrectedTransform() const override;
  glm::mat4 GetPlacementTransform() const override;
  void Reset() override;
  Ray WorldToFrameRay(const glm::vec3& origin, const glm::vec3& direction) const override;
  glm::vec3 WorldToLocal(const glm::vec3& world) const override;
  glm::vec3 LocalToWorld(const glm::vec3& local) const override;
  glm::vec3 WorldToFramePoint(const glm::vec3& world) const override;
  float WorldToLocalLength(float length) const override;
  float GetFitScale() const override;
  void ApplyRotation(const glm::mat4& rotation) override;
  bool SetMirrorMode(bool mirror) override;
  bool GetMirrorMode() const { return m_mirrorMode; }
  // Not finite, or its 3 x 3 part singular: no placement can be made of it.
  static bool IsDegenerate(const glm::mat4& transform);

 private:
  // False, with a log line, for a degenerate placement.
  static bool Accept(const glm::mat4& local);
  // Translation, rotation and uniform scale of a matrix.
  void Decompose(const glm::mat4& transform);
  // World to frame space: inverse(T(centre offset) * frame rotation).
  glm::mat4 FrameInverse() const;

  glm::vec3 m_boxMin{-1.0f};
  glm::vec3 m_boxMax{1.0f};
  glm::vec3 m_axisCorrection{1.0f};
  glm::vec3 m_translation{0.0f};
  glm::mat4 m_rotation{1.0f};
  glm::vec3 m_scale{1.0f};
  glm::vec3 m_centerOffset{0.0f};
  glm::mat4 m_frameRotation{1.0f};
  bool m_mirrorMode = false;
};
