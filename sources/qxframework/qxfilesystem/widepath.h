// Wide (UTF-32) paths to the UTF-8 form the file system takes.
#pragma once

#include <string>

namespace QX {

// False when path holds something that is not a Unicode code point.
bool WidePathToUtf8(const std::wstring& path, std::string& utf8);

}  // namespace QX
