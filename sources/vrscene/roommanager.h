// RoomManager: the meeting room of the VR scene. So far whether the room is
// shown, and the room's text display: every frame the application pushes the
// status lines it wants shown, and Update puts them onto the display and
// starts a new collection, so a line shows exactly as long as it is pushed
// anew in every frame.
//
// The line storage is kept between frames: once the lines of a frame have
// been seen, later frames with the same lines allocate nothing.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class Core;

class RoomManager {
 public:
  // A line longer than this many bytes is cut (at a character boundary).
  static constexpr size_t kMaxLineBytes = 1023;

  RoomManager() = default;
  // Gives the room its session.
  void Init(Core* core) { m_core = core; }

  // 1: the room is shown, 0: hidden.
  void SetRoomVisibleState(int state) { m_roomVisibleState = state; }
  int GetRoomVisibleState() const { return m_roomVisibleState; }

  // Appends one printf-style line to the display's text of this frame.
  void PushTextline(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Shows the lines pushed since the last update and clears the collection.
  void Update(float dt);

  // The lines shown by the last update, in push order.
  std::vector<std::string> GetDisplayedLines() const;
  size_t GetDisplayedLineCount() const { return m_displayedCount; }
  const std::string& GetDisplayedLine(size_t i) const { return m_displayed[i]; }
  size_t GetPendingLineCount() const { return m_pendingCount; }

 private:
  Core* m_core = nullptr;
  int m_roomVisibleState = 1;
  // Slots [0, count) are in use; the rest keep their capacity for later frames.
  std::vector<std::string> m_pending;
  size_t m_pendingCount = 0;
  std::vector<std::string> m_displayed;
  size_t m_displayedCount = 0;
};
