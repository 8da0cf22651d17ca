// Text colour of the standard-output console. The attribute is the 16-bit
// console attribute hosts know: foreground in bits 0-3 and background in bits
// 4-7 (each blue 1, green 2, red 4, intensity 8), reverse video 0x4000 and
// underscore 0x8000 in the high byte.
#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// The ANSI escape sequence that shows the attribute.
std::string ConsoleColorSequence(uint16_t attribute);

// Writes the sequence to standard output when it is a terminal; else nothing.
void SetConsoleTextAttribute(uint16_t attribute);

}  // namespace Platform

namespace Platform {

// Gives the process a console for its standard streams when it has none (a
// host started without a terminal). Here a process keeps the standard streams
// it was started with, so there is nothing to open: false.
bool OpenProcessConsole();

}  // namespace Platform
