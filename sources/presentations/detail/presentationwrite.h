// The replacing write behind WritePresentationFile, with the opening of its
// temporary file handed in so that tests can make the stream fail.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "qxframework/qxfilesystem/filehandle.h"

struct PresentationFile;

namespace presentations::detail {

// Opens the (already created, empty) temporary file at path for writing.
using TemporaryOpener = std::function<QX::FileHandle(const std::string& path)>;

// Writes the record to a fresh temporary file beside target, syncs it and
// renames it over target; on any failure removes the temporary file, keeps
// target as it was and throws the serialiser's error.
void ReplacePresentationFile(const std::filesystem::path& target, const PresentationFile& presentation,
                             const TemporaryOpener& open);

}  // namespace presentations::detail
