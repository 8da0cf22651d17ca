/*
 * Lays out a window of up to five images on an arc and turns it with the hand. The setters only
 * store what the next Update reads; Update scrolls the window by at most one image, adds the
 * hand's movement since the last frame to the slot angles and places the images. SetGrabStart has
 * to open each grab, or the click test goes on counting from the previous one.
 */
#include "vrscene/imagearc.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "core/core.h"
#include "interactiveobject/interactiveobject.h"
#include "presentations/preview.h"
#include "vrscene/imagerender.h"

namespace {

constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kUpperEnd = 150.0f;
constexpr float kScrollBack = 130.0f;
constexpr float kLowerEnd = 30.0f;
constexpr float kEntering = 50.0f;
// A grab that turned the arc by less stays a click.
constexpr float kClickDegrees = 5.0f;

}  // namespace

ImageArc::ImageArc(Core* core) : m_core(core) { ResetSlots(); }

void ImageArc::SetCount(int count) { m_count = std::clamp(count, 0, kMaxSlots); }

void ImageArc::ResetSlots() { m_slotAngles = {130.0f, 110.0f, 90.0f, 70.0f, 50.0f}; }

int ImageArc::GetStartIndex(int group) const {
  const auto found = m_startIndexes.find(group);
  return found == m_startIndexes.end() ? 0 : found->second;
}

void ImageArc::SetGrabStart(const glm::vec3& point) {
  m_grabStart = point;
  m_accumulatedRotation = 0.0f;
}

bool ImageArc::IsSlidePreview() const {
  const Preview* preview = m_core ? m_core->GetPreview() : nullptr;
  return preview && preview->IsSlidePreview();
}

glm::vec3 ImageArc::Centre() const {
  const float k = IsSlidePreview() ? 0.1f : 0.3f;
  // The centre lies 0.6 below the anchor along Y, so with a radius of 0.6 and unit axes the slot
  // at 90 degrees sits at the anchor itself, shifted by k along Z.
  return m_position + glm::vec3(m_transform[3]) - 0.6f * glm::vec3(m_transform[1]) + k * glm::vec3(m_transform[2]);
}

glm::mat4 ImageArc::Orientation(float degrees) const {
  glm::mat4 base = m_transform;
  if (IsSlidePreview()) base[2] = -base[2];
  return glm::rotate(base, glm::radians(degrees - 90.0f), glm::vec3(0.0f, 0.0f, 1.0f));
}

void ImageArc::Update(float /*dt*/) {
  ImageRender* render = m_core ? m_core->GetImageRender() : nullptr;
  if (!render) return;
  const std::vector<ImageRender::Entry> images = render->GetShownImages(false);
  const int c = static_cast<int>(images.size());
  if (!m_visible || c == 0 || m_count == 0) {
    render->SetGroupShown(ImageRenderItem::AllButMirror, false);
    // The start indexes are kept, so the arc reopens at the same image, with fresh angles.
    ResetSlots();
    return;
  }
  const int group = render->GetCurrentGroup();
  int s = GetStartIndex(group);
  // This lowers the stored count itself, which stays low until SetCount raises it.
  if (c < m_count) m_count = c;
  const int n = m_count;
  for (int i = 0; i < c; ++i)
    if (i < s || i > s + n - 1) images[i].second->SetVisible(false);

  // Scrolling, on the first slot's angle; only an image inside the list is
  // shown or hidden.
  auto setVisible = [&](int index, bool visible) {
    if (index >= 0 && index < c) images[index].second->SetVisible(visible);
  };
  const float a0 = m_slotAngles.front();
  // With images 0 to 4 of 8 at 151, 131, 111, 91 and 71 degrees, image 0 is hidden, image 5 enters
  // at 50 and the first angle is now 131. That is above kScrollBack, so the next Update does not
  // undo the step.
  if (a0 > kUpperEnd && s + n < c) {
    setVisible(s, false);
    ++s;
    setVisible(s + n - 1, true);
    m_slotAngles.erase(m_slotAngles.begin());
    m_slotAngles.push_back(kEntering);
  } else if (a0 < kScrollBack && s > 0) {
    --s;
    setVisible(s + n, false);
    setVisible(s, true);
    m_slotAngles.pop_back();
    m_slotAngles.insert(m_slotAngles.begin(), kUpperEnd);
  } else if (a0 > kUpperEnd) {
    m_slotAngles.front() = kUpperEnd;
  } else if (m_slotAngles[static_cast<size_t>(n - 1)] < kLowerEnd) {
    // At the start of the list the slots are set 20 degrees apart with the last one at 30: 110,
    // 90, 70, 50, 30 for n = 5, and 70, 50, 30 for n = 3.
    for (int i = 0; i < n; ++i) m_slotAngles[static_cast<size_t>(i)] = 20.0f * (n - 5) + 110.0f - 20.0f * i;
  }

  const glm::vec3 axisX(m_transform[0]);
  const glm::vec3 axisZ(m_transform[2]);
  for (int i = s; i < std::min(s + n, c); ++i) {
    const size_t j = static_cast<size_t>(i - s);
    ImageRenderItem& item = *images[static_cast<size_t>(i)].second;
    const glm::vec3 centre = Centre();
    const std::shared_ptr<InteractiveBox>& box = item.GetGrabBox();
    const bool grabbed = box && box->grabbed;
    const glm::vec3 hand = m_grabHand == 1 ? m_rightHand : m_leftHand;
    if (grabbed) {
      glm::vec3 u = m_grabStart - centre;
      glm::vec3 v = hand - centre;
      u.z = 0.0f;
      v.z = 0.0f;
      // A hand or start point right at the centre gives a zero vector, whose normalisation yields
      // NaN; the isnan test below then skips the turn, so the slot angles stay usable.
      u = glm::normalize(u);
      v = glm::normalize(v);
      // For unit vectors flattened to X and Y, the cross product is the sine of the turn, positive
      // when counterclockwise.
      const float sine = std::clamp(u.x * v.y - u.y * v.x, -1.0f, 1.0f);
      const float delta = std::asin(sine) * kDegreesPerRadian;
      // The turn is added once per slot: the click threshold is reached
      // after about 5 / n degrees of hand movement, and the loop may stop
      // early at either end.
      if (!std::isnan(delta)) {
        for (int k = 0; k < n; ++k) {
          m_slotAngles[static_cast<size_t>(k)] += delta;
          m_accumulatedRotation += delta;
          item.SetIsClick(std::fabs(m_accumulatedRotation) < kClickDegrees);
          if (m_slotAngles.front() > kUpperEnd || m_slotAngles[static_cast<size_t>(n - 1)] < kLowerEnd) break;
        }
      }
    }
    const float alpha = m_slotAngles[j];
    const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), glm::radians(alpha), axisZ);
    const glm::vec3 place = centre + m_radius * glm::vec3(turn * glm::vec4(axisX, 0.0f));
    const glm::mat4 orientation = Orientation(alpha);
    item.SetPosition(place);
    item.SetTransform(orientation);
    if (grabbed) {
      glm::mat4 rotation = orientation;
      rotation[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
      box->SetPositionAndRotation(place, rotation);
      m_grabStart = hand;
    }
  }
  m_startIndexes[group] = s;
}
