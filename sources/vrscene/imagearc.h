// ImageArc: the images of ImageRender's current group as a carousel of at
// most five slots on a circular arc in front of the podium. Grabbing an image
// and moving the hand around the arc's centre turns it; images leave at the
// upper end (150 degrees) and enter at the lower end (50), and the reverse.
// A grab that turns the arc by less than a few degrees stays a click. Core
// creates the one arc of a session.
//
// Threads: the frame thread; the tool chain reports the hands on it too.
#pragma once

#include <map>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

class Core;

class ImageArc {
 public:
  static constexpr int kMaxSlots = 5;

  explicit ImageArc(Core* core);
  ImageArc(const ImageArc&) = delete;
  ImageArc& operator=(const ImageArc&) = delete;

  void SetPosition(const glm::vec3& position) { m_position = position; }
  void SetTransform(const glm::mat4& transform) { m_transform = transform; }
  void SetRadius(float radius) { m_radius = radius; }
  // Clamped to 0..5: the arc has five slot angles.
  void SetCount(int count);
  int GetCount() const { return m_count; }
  void SetVisible(bool visible) { m_visible = visible; }
  bool GetVisible() const { return m_visible; }
  void ResetSlots();
  const std::vector<float>& GetSlotAngles() const { return m_slotAngles; }
  int GetStartIndex(int group) const;

  // A grab begins at that point; the turn so far is 0.
  void SetGrabStart(const glm::vec3& point);
  // 1 for the right hand, anything else for the left.
  void SetGrabHand(int hand) { m_grabHand = hand; }
  int GetGrabHand() const { return m_grabHand; }
  const glm::vec3& GetGrabStart() const { return m_grabStart; }
  void SetRightHandPosition(const glm::vec3& position) { m_rightHand = position; }
  void SetLeftHandPosition(const glm::vec3& position) { m_leftHand = position; }

  void Update(float dt);

 private:
  bool IsSlidePreview() const;
  glm::vec3 Centre() const;
  glm::mat4 Orientation(float degrees) const;

  Core* m_core;
  float m_radius = 0.6f;
  std::map<int, int> m_startIndexes{{0, 0}, {1, 0}};
  int m_count = kMaxSlots;
  bool m_visible = false;
  std::vector<float> m_slotAngles;
  glm::vec3 m_position{0.0f};
  glm::mat4 m_transform{1.0f};
  glm::vec3 m_grabStart{0.0f};
  glm::vec3 m_rightHand{0.0f};
  glm::vec3 m_leftHand{0.0f};
  int m_grabHand = 0;
  float m_accumulatedRotation = 0.0f;
};
