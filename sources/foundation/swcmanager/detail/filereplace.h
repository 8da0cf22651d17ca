// Whole-file writes for the trace's text files (SWC, CSV, HOC): a missing or
// regular file is replaced through a temporary file beside it (written,
// synced, renamed), so readers see the old or the new content and a failed
// write leaves the old file; anything else at the path (a link, a device, a
// pipe) is written in place. Any thread.
#pragma once

#include <string>

namespace SWCP::detail {

enum class WriteResult { Written, CannotOpen, CannotWrite };

WriteResult ReplaceFileContent(const std::string& path, const std::string& content);

}  // namespace SWCP::detail
