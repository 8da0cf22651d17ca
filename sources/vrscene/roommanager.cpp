#include "vrscene/roommanager.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// The length of text[0, length) without a UTF-8 sequence cut off at its end.
size_t WholeCharacters(const char* text, size_t length) {
  if (length == 0) return 0;
  size_t lead = length - 1;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  const unsigned char byte = static_cast<unsigned char>(text[lead]);
  const size_t needed = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
  return lead + needed > length ? lead : length;
}

}  // namespace

void RoomManager::PushTextline(const char* format, ...) {
  char buffer[kMaxLineBytes + 1];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (written < 0) return;
  size_t length = std::min(static_cast<size_t>(written), kMaxLineBytes);
  // A cut inside a UTF-8 sequence would leave half a character: drop it.
  if (static_cast<size_t>(written) > kMaxLineBytes) length = WholeCharacters(buffer, length);
  if (m_pendingCount == m_pending.size()) m_pending.emplace_back();
  m_pending[m_pendingCount++].assign(buffer, length);
}

void RoomManager::Update(float /*dt*/) {
  m_pending.swap(m_displayed);
  m_displayedCount = m_pendingCount;
  m_pendingCount = 0;
}

std::vector<std::string> RoomManager::GetDisplayedLines() const {
  const auto end = m_displayed.begin() + static_cast<std::ptrdiff_t>(m_displayedCount);
  return std::vector<std::string>(m_displayed.begin(), end);
}
