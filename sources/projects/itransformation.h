// ITransformation: where a project sits in the world. The volume's box in its
// own (local) coordinates, the matrices between local and world coordinates,
// and how many world units one local unit measures.
#pragma once

#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>
#include <glm/vec3.hpp>

class ITransformation {
 public:
  virtual ~ITransformation() = default;
  virtual glm::vec3 GetBoundingBoxMin() const = 0;
  virtual glm::vec3 GetBoundingBoxMax() const = 0;
  virtual glm::mat4 GetTransform() const = 0;         // local to world
  virtual glm::mat4 GetInverseTransform() const = 0;  // world to local
  virtual float GetDistanceScale() const = 0;
};

// A fixed placement: a box and one local-to-world matrix.
class FixedTransformation : public ITransformation {
 public:
  FixedTransformation() = default;
  FixedTransformation(const glm::vec3& boxMin, const glm::vec3& boxMax, const glm::mat4& localToWorld,
                      float distanceScale = 1.0f)
      : m_min(boxMin), m_max(boxMax), m_world(localToWorld), m_inverse(glm::inverse(localToWorld)),
        m_distanceScale(distanceScale) {}

  glm::vec3 GetBoundingBoxMin() const override { return m_min; }
  glm::vec3 GetBoundingBoxMax() const override { return m_max; }
  glm::mat4 GetTransform() const override { return m_world; }
  glm::mat4 GetInverseTransform() const override { return m_inverse; }
  float GetDistanceScale() const override { return m_distanceScale; }

 private:
  glm::vec3 m_min{-0.5f};
  glm::vec3 m_max{0.5f};
  glm::mat4 m_world{1.0f};
  glm::mat4 m_inverse{1.0f};
  float m_distanceScale = 1.0f;
};
