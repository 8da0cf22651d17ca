// vx_packdata: packs the program's run-time files into the data archive.
//
//   vx_packdata OUTPUT DATA_DIR [NAME=FILE ...]
//
// Every file below DATA_DIR goes into the archive under its relative path
// (hidden files left out), then each FILE under NAME. Folders get entries of
// their own, parents before children. Files are deflated, pictures that are
// compressed already are stored. The archive is written beside OUTPUT and
// renamed into place once complete.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/zipwriter.h"
#include "vxapplication/dataarchive.h"

namespace fs = std::filesystem;

namespace {

bool Hidden(const fs::path& relative) {
  for (const fs::path& part : relative) {
    if (!part.empty() && part.native()[0] == '.') return true;
  }
  return false;
}

int MethodFor(const std::string& name) {
  const std::string extension = fs::path(name).extension().string();
  return extension == ".png" || extension == ".jpg" ? QX::ZipWriter::STORED : QX::ZipWriter::DEFLATE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vx_packdata OUTPUT DATA_DIR [NAME=FILE ...]\n");
    return 2;
  }
  const fs::path output = argv[1];
  const fs::path dataDir = argv[2];

  // Archive name -> file on disk, sorted so that the archive does not depend
  // on the order the disk lists files in.
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dataDir, error), end; !error && it != end; it.increment(error)) {
    const fs::path relative = fs::relative(it->path(), dataDir);
    if (Hidden(relative)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.emplace_back(relative.generic_string(), it->path());
  }
  if (error) {
    std::fprintf(stderr, "vx_packdata: cannot list %s: %s\n", dataDir.c_str(), error.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  for (int i = 3; i < argc; ++i) {
    const std::string argument = argv[i];
    const size_t equals = argument.find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "vx_packdata: expected NAME=FILE, got %s\n", argv[i]);
      return 2;
    }
    files.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
  }

  std::set<std::string> folders;
  for (const auto& [name, path] : files) {
    for (fs::path folder = fs::path(name).parent_path(); !folder.empty(); folder = folder.parent_path()) {
      folders.insert(folder.generic_string() + "/");
    }
  }

  const fs::path temporary = output.string() + ".tmp";
  QX::FileHandle archive(new QX::StdioFile(temporary.string(), QX::IFile::FILE_WRITE), temporary.string());
  if (!archive.Valid()) {
    std::fprintf(stderr, "vx_packdata: cannot write %s\n", temporary.c_str());
    return 1;
  }
  bool ok = true;
  {
    QX::ZipWriter writer(archive, kDataArchiveKey);
    // A set sorts "a/" before "a/b/": parents come first.
    for (const std::string& folder : folders) ok = ok && writer.AddDirectory(folder.c_str());
    for (const auto& [name, path] : files) {
      const QX::FileHandle source(new QX::StdioFile(path.string(), QX::IFile::FILE_READ), path.string());
      if (!source.Valid()) {
        std::fprintf(stderr, "vx_packdata: cannot read %s\n", path.c_str());
        ok = false;
        break;
      }
      ok = ok && writer.AddFile(name, source, MethodFor(name));
    }
    ok = writer.Close() && ok;
  }
  archive = QX::FileHandle();
  if (!ok) {
    std::fprintf(stderr, "vx_packdata: writing %s failed\n", temporary.c_str());
    fs::remove(temporary, error);
    return 1;
  }
  fs::rename(temporary, output, error);
  if (error) {
    std::fprintf(stderr, "vx_packdata: cannot rename %s: %s\n", temporary.c_str(), error.message().c_str());
    return 1;
  }
  return 0;
}
