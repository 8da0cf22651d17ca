// ScreenSaver: exhibit mode for an unattended stand. While the headset lies
// still in a headset display mode, the saver shows the library volumes
// chosen by the keywords of "exhibitModeKeywords" one after another, each
// with the intro sequence; a visitor who moves the headset gets the volume
// shown at that moment.
//
// Core owns the one saver of a session; the application calls Update once
// per frame while exhibit mode is on.
//
// Threads: the frame thread.
#pragma once

#include <glm/vec3.hpp>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "datalibraries/volumelibrary.h"

class Core;
class Toolchain;

class ScreenSaver {
 public:
  // Seconds of stillness before the show starts.
  static constexpr float kIdleStart = 15.0f;
  // Head movement below this counts as still while idle.
  static constexpr float kStillThreshold = 0.005f;
  // Head movement above this ends the show.
  static constexpr float kWakeThreshold = 0.05f;
  // Seconds each volume is shown.
  static constexpr float kShowTime = 38.0f;

  explicit ScreenSaver(Core* core) : m_core(core) {}
  ScreenSaver(const ScreenSaver&) = delete;
  ScreenSaver& operator=(const ScreenSaver&) = delete;

  void SetToolchain(std::shared_ptr<Toolchain> toolchain) { m_toolchain = std::move(toolchain); }
  // Turning it on puts both hands back to their default tools (with a tool
  // chain) and hides the tool bar and the tool menu (views 1 and 2 of the
  // first virtual display).
  void SetIsExhibitMode(bool on);
  bool GetIsExhibitMode() const { return m_isExhibitMode; }
  // Whether the tool bar and tool menu views may be shown in this session
  // (not in exhibit mode): what shows them again after a drag asks this.
  static bool ToolViewsAllowed(const Core* core);
  // The show is running.
  bool GetIsScreenSaverOn() const { return m_isShowing; }

  void Update(float dt);

  // The names of the entries whose notes hold one of the comma-separated
  // keywords: all entries of the first keyword, then those of the second
  // not chosen yet, and so on. The test is case-sensitive; an empty keyword
  // is in every text.
  static std::vector<std::string> SelectEntries(const std::vector<VolumeLibrary::LibraryEntry>& entries,
                                                const std::string& keywords);
  // The entry to show after the open one (empty openName: none open): the
  // next selected entry, circularly, whose path is a project file; empty
  // when the walk comes back to the open entry or ends a full pass without
  // a choice.
  static std::string ChooseNextEntry(const std::vector<VolumeLibrary::LibraryEntry>& entries,
                                     const std::vector<std::string>& selection, const std::string& openName);

 private:
  void Wake(const glm::vec3& head);
  void Start(const glm::vec3& head);
  // True when an entry was handed over to be opened.
  bool ShowNextVolume();
  void SetMainProjectFoveated(bool on);

  Core* m_core;
  glm::vec3 m_headPosition{0.0f};
  float m_showTimer = 0.0f;
  float m_idleTimer = 0.0f;
  std::shared_ptr<Toolchain> m_toolchain;
  bool m_isShowing = false;
  bool m_isExhibitMode = false;
  bool m_wasHeadsetWorn = false;
  // Entries handed over since the show timer last ran out: with none open
  // (one failed to open) each is tried at most once per show period.
  std::unordered_set<std::string> m_triedThisPeriod;
};
