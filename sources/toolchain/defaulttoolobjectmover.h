// DefaultToolObjectMover: lets a hand grab the interactive objects of the
// session's ObjectScene (tablet, panels, handles). The tip hovering an
// object highlights the controller model and tells the object; the trigger
// grabs it, and it then follows the hand rigidly. When both hands hold the
// same box-like object, the right hand's mover scales and turns it about
// the hands' midpoint from the hands' distance and direction. Each mover
// also reports its hand to the podium and the image arc, starts image-arc
// grabs and keeps the wrist's flip menu out of the way while the other
// hand's trigger is held.
//
// The two hands' movers reach each other through the tool chain (the
// active tool of the other controller).
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "toolchain/toolcomponent.h"

class Core;
class InteractiveObject;
class ToolScene;

class DefaultToolObjectMover : public ToolComponent {
 public:
  // Below this initial hand distance a two-hand grab keeps its scale.
  static constexpr float kMinHandDistance = 1e-6f;

  explicit DefaultToolObjectMover(Tool* tool) : ToolComponent(tool) {}
  ~DefaultToolObjectMover() override;
  static std::size_t GetFamilyId();
  bool IsHidden() override { return false; }
  bool IsUnavailable() override { return false; }
  void Initialise(const pugi::xml_node&) override {}

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Update(float dt) override;

  // (own tip, other tip) in world space; the own tip twice without another
  // controller.
  std::pair<glm::vec3, glm::vec3> GetTipPositions() const;
  // Hand at grab = the controller's world matrix now.
  void StoreHandMatrix(const QX::VR::IControllerPtr& controller);
  // The hover and one-hand part of the update.
  void UpdateHover(const QX::VR::IControllerPtr& controller, Core* core, ToolScene* scene);

  bool IsGrabbing() const { return m_grabbing; }
  // Set by the tool's grabbing logic while its hand holds a volume.
  void SetHeld(bool held) { m_held = held; }
  bool IsHeld() const { return m_held; }
  std::shared_ptr<InteractiveObject> GetTarget() const { return m_target.lock(); }
  const glm::mat4& GetObjectAtGrab() const { return m_objectAtGrab; }
  const glm::mat4& GetNewTransform() const { return m_newTransform; }
  const glm::mat4& GetHandAtGrab() const { return m_handAtGrab; }

 private:
  // translate(world position) x world rotation of the controller.
  glm::mat4 HandMatrix(const QX::VR::IControllerPtr& controller) const;
  // The mover of the tool active on that controller, or null.
  DefaultToolObjectMover* OtherMover(const QX::VR::IControllerPtr& other) const;
  QX::VR::IControllerPtr OtherController() const;
  // "NoObjectMover" of the running tutorial step.
  static bool Suspended();
  void SetFlipMenuEnabled(bool enabled) const;

  glm::vec3 m_twoHandStartVector{0.0f};
  glm::vec3 m_twoHandStartMidpoint{0.0f};
  bool m_grabbing = false;
  bool m_held = false;
  std::weak_ptr<InteractiveObject> m_target;
  std::weak_ptr<InteractiveObject> m_lastReleased;
  glm::mat4 m_objectAtGrab{1.0f};
  glm::mat4 m_newTransform{1.0f};
  glm::mat4 m_handAtGrab{1.0f};
};
