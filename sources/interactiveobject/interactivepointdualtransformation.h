// InteractivePointDualTransformation: a grabbable point that carries a second
// placement beside its own. Its own position lives in scene coordinates,
// where hands find it; the second one is where its owner keeps the same
// point in its own space (a measurement label in project coordinates), so
// the owner can move the handle when its space moves and learn where the
// handle went when a hand moves it.
//
// Threads: like InteractiveObject, the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "interactiveobject/interactiveobject.h"

class InteractivePointDualTransformation : public InteractivePoint {
 public:
  explicit InteractivePointDualTransformation(int32_t labelNumber) : m_labelNumber(labelNumber) {}

  // InteractivePoint's behaviour, then the on-transform callback.
  void SetTransform(const glm::mat4& m) override;

  // Stores both; a rotation whose [3][3] is not 1 is reported, and stored.
  void SetSecondTransform(const glm::vec3& position, const glm::mat4& rotation);
  void SetOnTransformChanged(std::function<void()> callback) { m_onTransformChanged = std::move(callback); }

  glm::vec3 GetSecondPosition() const { return m_secondPosition; }
  glm::mat4 GetSecondRotation() const { return m_secondRotation; }
  // The owner's number of the thing the handle belongs to, counted from 1.
  int32_t GetLabelNumber() const { return m_labelNumber; }
  void SetLabelNumber(int32_t number) { m_labelNumber = number; }

 private:
  std::function<void()> m_onTransformChanged;
  glm::mat4 m_secondRotation{1.0f};
  glm::vec3 m_secondPosition{0.0f};
  int32_t m_labelNumber = 0;
};

using InteractivePointDualTransformationPtr = std::shared_ptr<InteractivePointDualTransformation>;
