#include "keyframemanager/keyframemanager.h"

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
