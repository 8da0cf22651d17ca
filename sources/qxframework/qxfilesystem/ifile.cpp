/*
 * Converts a wide path to UTF-8 for the stream's own Open; a failed conversion opens nothing.
 */
#include "qxframework/qxfilesystem/ifile.h"

#include "qxframework/qxcommon/stringencoding.h"

namespace QX {

bool IFile::Open(const std::wstring& path, MODE mode) {
  std::string utf8;
  if (!TryWStringToUTF8(path, utf8)) return false;
  return Open(utf8, mode);
}

}  // namespace QX
