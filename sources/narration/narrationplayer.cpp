#include "narration/narrationplayer.h"

#include <ctime>

#include "core/core.h"
#include "datalibraries/narrationlibrary.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "vxapplication/vxapplication.h"

void NarrationPlayer::Play(const std::string& name) {
  if (m_state == Recording || m_state == Recorded || name.empty()) return;
  m_playingName = name;
  m_state = Playing;
}

void NarrationPlayer::PausePlaying() {
  if (m_state == Playing) m_state = Paused;
}

void NarrationPlayer::ResumePlaying() {
  if (m_state == Paused) m_state = Playing;
}

void NarrationPlayer::RecordWithCountdown(const std::string& name) {
  if (IsCountingDown() || m_state != Idle) return;
  m_pendingName = name;
  m_countdown = kCountdownSeconds;
  m_requiredSupplementalFiles.clear();
}

void NarrationPlayer::RequireSupplementalFile(const std::string& name) {
  if (m_state != Recording || name.empty()) return;
  for (const std::string& known : m_requiredSupplementalFiles) {
    if (known == name) return;
  }
  m_requiredSupplementalFiles.push_back(name);
}

void NarrationPlayer::StopRecording() {
  if (m_state == Recording) m_state = Recorded;
}

bool NarrationPlayer::SaveRecording() {
  if (m_state != Recorded) return false;
  NarrationLibrary* library = m_core ? m_core->GetNarrationLibrary() : nullptr;
  // A name with nothing usable in it is saved under the time instead.
  if (NarrationLibrary::SafeName(m_recordingName).empty()) m_recordingName = GetTimeStampFilename();
  // The recording stream comes with the recorder; until then it is empty.
  const std::string path =
      library ? library->CreateNarrationFile(GetBuildNumber(), m_recordingName, QX::FileHandle(new MemoryFileAppenable()),
                                             0, {}, {}, QX::FileHandle(new MemoryFileAppenable()))
              : std::string();
  if (path.empty()) return false;
  m_savedPath = path;
  m_state = Idle;
  return true;
}

void NarrationPlayer::DiscardRecording() {
  if (m_state != Recorded && m_state != Recording) return;
  m_state = Idle;
}

void NarrationPlayer::Update(float dt) {
  if (!IsCountingDown()) return;
  m_countdown -= dt;
  if (m_countdown > 0.0f) return;
  m_countdown = 0.0f;
  if (m_state != Idle) return;
  m_recordingName = m_pendingName;
  m_state = Recording;
}

std::string NarrationPlayer::GetTimeStampFilename() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d_%H-%M-%S", &local);
  return text;
}
