#include "keyframemanager/keyframemanager.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "core/core.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxvrworldtransform.h"
#include "vrscene/dronecamera.h"
#include "vrscene/vrselector.h"

void KeyFrameManager::SetTime(int32_t time, bool /*apply*/) {
  if (time < 0) return;
  m_lastTime = m_time;
  m_time = time;
}

void KeyFrameManager::SetPlayIntroSequence(bool play) {
  m_playIntroSequence = play;
  if (!play) m_time = 0;
}

void KeyFrameManager::SetPlayKeyFrameSequence(bool play) {
  m_playKeyFrameSequence = play;
  if (!play) m_time -= m_time % 100;
}

void KeyFrameManager::ResetCameraTransformation() {
  SetPlayIntroSequence(false);
  if (!m_core) return;
  QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
  QX::Camera* camera = m_core->GetCamera();
  const VRSelector* selector = m_core->GetVRSelector();
  const MultiplayerClient* client = m_core->GetMultiplayerClient();
  if (!world || !camera || !selector) return;
  const bool connected = client && client->GetState() == MultiplayerClient::Connected;
  if (!selector->ShouldUseVirtualDisplay() && !connected) {
    world->SetRotation(0.0f);
    camera->SetDirection(glm::vec3(0.0f, 1.0f, 0.0f));
    world->SetPosition(glm::vec3(0.0f, -1.5f, 1.5f));
    return;
  }
  const DroneCamera* drone = m_core->GetDroneCamera();
  if (m_isCapturing || connected || (drone && drone->GetIsDroneEnabled())) return;

  float b = 0.0f;
  if (VoxelProject* project = m_core->GetCurrentProject()) {
    if (ITransformation* placement = project->GetTransformation()) {
      placement->Reset();
      b = placement->LocalToWorld(placement->GetBoundingBox().max).y;
    }
  }
  const float h = selector->GetCurrentState() == VRSelector::Oculus ? world->GetPosition().z : 0.0f;
  const glm::vec3 d = camera->GetDirection();
  glm::vec2 horizontal(d.x, d.y);
  // Looking straight up or down gives no heading to turn from.
  if (glm::length(horizontal) > 0.0f) horizontal = glm::normalize(horizontal);
  const float x = horizontal.x;
  const float y = horizontal.y;
  float angle = std::acos(std::clamp(y, -1.0f, 1.0f));
  const bool turnsOntoY = std::fabs(y * std::sin(angle) - x * std::cos(angle)) < 0.0001f &&
                          std::fabs(1.0f - (x * std::sin(angle) + y * std::cos(angle))) < 0.0001f;
  if (!turnsOntoY) angle = -angle;
  world->SetRotation(world->GetRotation() + angle);
  world->SetPosition(glm::vec3(0.0f, 0.0f, h));
  const glm::vec3 p = world->GetWorldTrackedPoint();
  world->SetPosition(glm::vec3(-p.x, -p.y - (b + 0.5f), h));
}
