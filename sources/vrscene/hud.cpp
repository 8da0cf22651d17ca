#include "vrscene/hud.h"

#include <glm/vec4.hpp>

#include "core/core.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"

namespace {

const glm::vec4 kMessagePlate(0.2f, 0.4f, 0.5f, 0.2f);
constexpr int kTextMargin = 20;

int64_t ClockMs(std::clock_t clock) { return int64_t(clock) * 1000 / CLOCKS_PER_SEC; }

}  // namespace

HUD::HUD(Core* core) : m_core(core), m_messageStart(std::clock()) {}

void HUD::ShowMessageAt(const std::string& text, int durationMs, float scale, const glm::vec3& offset) {
  TextEngine& engine = TextEngine::GetInstance();
  const int style = engine.GetStyleIndex("Large");
  m_messageSize = engine.MeasureText(text, glm::ivec4(60, 0, 0, 100), style) + glm::ivec2(kTextMargin);
  LabelTextureFactory* factory = m_core ? m_core->GetLabelTextureFactory() : nullptr;
  m_messageTexture =
      factory ? factory->GetTexture(text, glm::vec4(255.0f), kMessagePlate, style, m_messageSize, true) : nullptr;
  m_messageText = text;
  m_messageStart = std::clock();
  m_messageDuration = durationMs;
  m_messageScale = scale;
  m_messageOffset = offset;
}

bool HUD::IsMessageShown() const {
  return !m_messageText.empty() && ClockMs(std::clock()) - ClockMs(m_messageStart) < m_messageDuration;
}
