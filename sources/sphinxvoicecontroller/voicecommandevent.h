// A recognised voice command, sent through the session's QX::EventManager to
// projects, annotation managers and menu states.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VoiceCmd {

struct VoiceCommandEvent {
  // The id under which the matching pattern is stored.
  int32_t m_commandId = 0;
  // The whole match first, then each captured group in order.
  std::vector<std::string> m_groups;
};

}  // namespace VoiceCmd
