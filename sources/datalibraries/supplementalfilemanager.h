// SupplementalFileManager: the supplemental files (images, documents) of the
// session. So far only the name of the supplemental image shown on the
// meeting room's screen, which the tablet reads: while one is shown, the
// tablet's tabs leave the room screen alone. Core creates the one manager of
// a session.
//
// Threads: the frame thread.
#pragma once

#include <string>

class Core;

class SupplementalFileManager {
 public:
  explicit SupplementalFileManager(Core* core) : m_core(core) {}
  SupplementalFileManager(const SupplementalFileManager&) = delete;
  SupplementalFileManager& operator=(const SupplementalFileManager&) = delete;

  void Update(float /*dt*/) {}
  // Empty when no supplemental image is shown.
  std::string GetDisplayImageName() const { return m_displayImageName; }
  void SetDisplayImageName(const std::string& name) { m_displayImageName = name; }

 private:
  Core* m_core;
  std::string m_displayImageName;
};
