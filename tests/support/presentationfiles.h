// Small presentation files for tests that need one to play: narrations whose
// streams hold no records (each ends at its first update, or with seconds > 0
// after one empty chunk at that time), written whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "presentations/presentationfile.h"
#include "qxframework/qxfilesystem/memoryfile.h"

namespace vxtest {

inline void WritePlayablePresentation(const std::filesystem::path& path, int narrations = 1,
                                      const std::string& title = "talk", double seconds = 0.0) {
  PresentationFile presentation;
  presentation.header.title = title;
  for (int i = 0; i < narrations; ++i) {
    PresentationFile::Narration narration;
    narration.narrationName = title + std::to_string(i);
    if (seconds > 0.0) {
      const uint32_t length = 0;
      narration.narrationRecording.Write(reinterpret_cast<const char*>(&seconds), sizeof(seconds));
      narration.narrationRecording.Write(reinterpret_cast<const char*>(&length), sizeof(length));
      narration.narrationRecording.Seek(0);
    }
    presentation.narrations.push_back(narration);
    presentation.presentationOrder.push_back(0);
  }
  QX::FileHandle out(new MemoryFileAppenable());
  SavePresentationFile(out, presentation);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(out.GetPointerConst(), static_cast<std::streamsize>(out.GetSize()));
}

}  // namespace vxtest
