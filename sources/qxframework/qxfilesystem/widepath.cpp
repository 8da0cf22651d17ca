/*
 * Turns a UTF-32 path into UTF-8 in a local string first, so utf8 keeps its old value when a bad
 * code point ends the conversion.
 */
#include "qxframework/qxfilesystem/widepath.h"

#include <utf8.h>

#include <iterator>

namespace QX {

bool WidePathToUtf8(const std::wstring& path, std::string& utf8) {
  static_assert(sizeof(wchar_t) == 4, "wide strings are UTF-32 here");
  std::string out;
  try {
    utf8::utf32to8(path.begin(), path.end(), std::back_inserter(out));
  } catch (const utf8::exception&) {
    return false;
  }
  utf8 = std::move(out);
  return true;
}

}  // namespace QX
