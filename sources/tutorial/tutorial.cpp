/*
 * Reads a list of steps from XML and plays them one at a time, drawing the current step's text in
 * front of the viewer. Load fills the list and Start sets it going; from then on two paths advance
 * the shared step index, OnEvent when a matching event arrives and Update when a time limit runs
 * out. Both clear the step time as they advance, so the next limit counts from zero. After a
 * timeout the index can stand one past the last step until the next Update, so code that indexes
 * the list checks HasCurrentStep first.
 */
#include "tutorial/tutorial.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <pugixml.hpp>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxvrworldtransform.h"

namespace {

constexpr const char* kTutorialFile = "Tutorial.xml";

// A frame's milliseconds, truncated; a non-finite or absurd dt must not make
// the conversion undefined.
int64_t FrameMilliseconds(float dt) {
  if (!std::isfinite(dt)) return 0;
  const double ms = std::trunc(static_cast<double>(dt) * 1000.0);
  if (ms >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (ms <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int64_t>(ms);
}

}  // namespace

Tutorial& Tutorial::GetInstance() {
  static Tutorial instance;
  return instance;
}

void Tutorial::Init(Core* core) {
  m_core = core;
  Load();
}

void Tutorial::Load() {
  const QX::FileHandle file = QX::FileSystem::OpenFile(kTutorialFile);
  if (!file.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Missing file: %s", kTutorialFile);
    return;
  }
  const std::string text = file.ReadAll();
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
  // The steps before a fault are kept, but the fault is not silent.
  if (!parsed)
    LOG_WITH_POSITION(LOG_ERROR, "%s: %s at offset %lld; the steps after it are not read.", kTutorialFile,
                      parsed.description(), static_cast<long long>(parsed.offset));

  m_steps.clear();
  // pugixml returns an empty node for a missing "tutorial" element, so the loop then runs zero
  // times and the list stays empty.
  for (pugi::xml_node element : document.child("tutorial").children("step")) {
    Step step;
    step.name = element.attribute("name").as_string();
    step.text = element.attribute("text").as_string();
    step.endevent = element.attribute("endevent").as_string();
    step.duration = element.attribute("duration").as_int(0);
    for (pugi::xml_node var : element.children("var"))
      step.variables[var.attribute("name").as_string()] = var.attribute("value").as_bool(false);
    m_steps.push_back(std::move(step));
  }
  // The old index may lie past the end of the new list. The step time is not reset here; Start
  // does that.
  m_currentStep = 0;
}

// The step time must be cleared because Update goes on counting while the tutorial is stopped.
// Starting with an empty list is allowed: the next Update finds no current step and stops.
void Tutorial::Start() {
  m_running = true;
  m_currentStep = 0;
  m_stepTime = 0;
}

void Tutorial::Stop() {
  m_running = false;
  m_currentStep = 0;
  m_stepTime = 0;
}

bool Tutorial::GetStepVariable(const std::string& name) const {
  if (!m_running || !HasCurrentStep()) return false;
  const std::map<std::string, bool>& variables = m_steps[m_currentStep].variables;
  const auto found = variables.find(name);
  return found != variables.end() && found->second;
}

void Tutorial::OnEvent(const std::string& name) {
  if (!m_running || !HasCurrentStep()) return;
  if (name == m_steps[m_currentStep].endevent) {
    m_stepTime = 0;
    ++m_currentStep;
  }
  // With 3 steps, the event that ends step 2 moves the index to 3, which equals the size, so the
  // tutorial stops within this call.
  if (m_currentStep == static_cast<int>(m_steps.size())) Stop();
}

void Tutorial::Update(float dt) {
  // Counted in every frame; it saturates instead of overflowing in a session
  // left stopped for weeks.
  const int64_t time = static_cast<int64_t>(m_stepTime) + FrameMilliseconds(dt);
  m_stepTime = static_cast<int>(time > INT_MAX ? INT_MAX : time < INT_MIN ? INT_MIN : time);
  if (!m_running) return;
  // Reached when the last step timed out in the previous frame, or when the list is empty.
  if (!HasCurrentStep()) {
    Stop();
    return;
  }
  const Step& step = m_steps[m_currentStep];
  if (!step.text.empty()) Draw(step.text);
  // Checked after drawing, so a step is still shown in the frame that ends it. The limit must be
  // exceeded, not just met: with a duration of 1000 and 16 ms frames, 62 frames give 992 and the
  // 63rd, at 1008, ends the step.
  if (step.duration != 0 && m_stepTime > step.duration) {
    ++m_currentStep;
    m_stepTime = 0;
  }
}

void Tutorial::Draw(const std::string& text) const {
  if (!m_core) return;
  GeometryRenderer* renderer = m_core->GetGeometryRenderer();
  LabelTextureFactory* labels = m_core->GetLabelTextureFactory();
  const QX::VRWorldTransform* world = m_core->GetVRWorldTransform();
  // If one of the three is unavailable the panel is skipped for this frame, while Update still
  // keeps the step's time.
  if (!renderer || !labels || !world) return;
  std::shared_ptr<QX::Texture> texture =
      labels->GetTexture(text, glm::vec4(255.0f), glm::vec4(0.4f, 0.4f, 0.4f, 0.1f), kFontStyle,
                         glm::ivec2(kTextureWidth, kTextureHeight), true);
  // One unit along the viewing direction: the pose looks down its -Z column.
  const glm::vec3 position = world->GetWorldTrackedPoint() - glm::vec3(world->GetWorldPoseMatrix()[2]);
  renderer->AddOpaqueVertex(position, kPanelSize, glm::ivec3(255));
  renderer->SetTexture(std::move(texture), glm::ivec2(kTextureWidth, kTextureHeight),
                       glm::ivec2(kTextureWidth / 2, kTextureHeight / 2));
  renderer->CommitBillboards();
}
