// Things in the 3-D scene that a hand controller or the desktop pointer can
// hover, press and drag: boxes (image items, the tablet), points (measurement
// and key-frame handles) and fixed points (buttons). Owners create them,
// keep them through InteractiveObjectPtr and register them in the session's
// ObjectScene; the tools find the nearest one, set its hover and grab flags
// and call its callbacks.
//
// Threads: the fields are not locked; the tools change them on the main
// thread. HitTest runs under the object scene's lock and must not call back
// into the scene.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

class InteractiveObject {
 public:
  virtual ~InteractiveObject() = default;

  virtual glm::mat4 GetTransform() const = 0;
  virtual void SetTransform(const glm::mat4& m) = 0;
  // True when the sphere (p, r) reaches the object.
  virtual bool HitTest(const glm::vec3& p, float r) const = 0;
  virtual bool AllowsTwoHandedGrab() const = 0;
  virtual bool IsGrabbable() const = 0;

  virtual void SetOnGrab(std::function<void()> callback) { onGrab = std::move(callback); }
  virtual void SetOnHoverBegin(std::function<void(bool)> callback) { onHoverBegin = std::move(callback); }
  virtual void SetOnHoverEnd(std::function<void(bool)> callback) { onHoverEnd = std::move(callback); }
  virtual void SetOnRelease(std::function<void()> callback) { onRelease = std::move(callback); }
  virtual void SetOnDeselect(std::function<void()> callback) { onDeselect = std::move(callback); }

  // Stores both as given, then checks that the rotation's last column ends in 1.
  void SetPositionAndRotation(const glm::vec3& newPosition, const glm::mat4& rotation) {
    position = newPosition;
    m_rotation = rotation;
    CheckRotation();
  }

  // Orientation; column 3 must be (0, 0, 0, 1).
  glm::mat4 m_rotation{1.0f};
  // World position, also the point distances are ranked by.
  glm::vec3 position{0.0f};
  bool enabled = true;        // disabled objects are never found
  bool grabbed = false;       // set by the tools while pressed or held
  bool hoveredFirst = false;  // hovered by the controller whose hand flag is true
  bool hoveredSecond = false; // hovered by the controller whose hand flag is false
  bool hapticOnHover = true;  // the tools pulse the controller when hovering starts
  int32_t priority = 0;       // ranking among hit objects (ObjectScene::FindClosestObject)
  std::function<void()> onGrab;
  std::function<void()> onRelease;
  std::function<void()> onDeselect;  // the last pressed object, when a press lands elsewhere
  std::function<void(bool hand)> onHoverBegin;
  std::function<void(bool hand)> onHoverEnd;

 protected:
  // Reports an assertion failure when m_rotation[3][3] is not 1; the values stay.
  void CheckRotation() const;
};

using InteractiveObjectPtr = std::shared_ptr<InteractiveObject>;

// A sphere handle of `radius` around the position.
class InteractivePoint : public InteractiveObject {
 public:
  // translate(position) x m_rotation
  glm::mat4 GetTransform() const override;
  // Columns 0-2 of m (scale included) become the rotation, column 3 the position.
  void SetTransform(const glm::mat4& m) override;
  // Enabled and nearer than r + radius (equal distance misses).
  bool HitTest(const glm::vec3& p, float r) const override;
  bool AllowsTwoHandedGrab() const override { return false; }
  bool IsGrabbable() const override { return true; }

  void SetRadius(float newRadius) { radius = newRadius; }

  float radius = 0.1f;
};

using InteractivePointPtr = std::shared_ptr<InteractivePoint>;

// A point that cannot be grabbed: buttons.
class FixedInteractivePoint : public InteractivePoint {
 public:
  bool IsGrabbable() const override { return false; }
};

// An oriented box with its corner at the position, extending by size along
// its own axes, uniformly scaled.
class InteractiveBox : public InteractiveObject {
 public:
  // translate(position) x m_rotation x scale(scale)
  glm::mat4 GetTransform() const override;
  // scale = mean length of m's first three columns; the rotation is those
  // columns divided by it; position = column 3.
  void SetTransform(const glm::mat4& m) override;
  // r reaches the box's surface within 0.05 box units (points inside always
  // hit); `enabled` is left to the caller.
  bool HitTest(const glm::vec3& p, float r) const override;
  bool AllowsTwoHandedGrab() const override { return true; }
  bool IsGrabbable() const override { return true; }

  void SetSize(const glm::vec3& newSize) { size = newSize; }
  float GetScale() const { return scale; }

  glm::vec3 size{0.0f};
  float scale = 1.0f;
};
