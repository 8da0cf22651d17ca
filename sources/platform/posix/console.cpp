/*
 * Turns a console attribute word into an ANSI escape sequence and writes it to stdout when that is
 * a terminal.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cstdio>

namespace Platform {

namespace {

// Console colour bits are blue 1, green 2, red 4; ANSI numbers red 1, green 2, blue 4.
int AnsiColorIndex(unsigned bits) {
  return ((bits & 4) ? 1 : 0) | ((bits & 2) ? 2 : 0) | ((bits & 1) ? 4 : 0);
}

}  // namespace

std::string ConsoleColorSequence(uint16_t attribute) {
  const unsigned foreground = attribute & 0xF;
  const unsigned background = (attribute >> 4) & 0xF;
  // The leading 0 clears underline or reverse left by an earlier sequence. Example: 0x001E has
  // foreground 14 (bright, red and green) and background 1 (blue), which gives ESC[0;93;44m.
  std::string sequence = "\x1b[0";
  if (attribute & 0x8000) sequence += ";4";
  if (attribute & 0x4000) sequence += ";7";
  sequence += ";" + std::to_string(((foreground & 8) ? 90 : 30) + AnsiColorIndex(foreground));
  sequence += ";" + std::to_string(((background & 8) ? 100 : 40) + AnsiColorIndex(background));
  sequence += "m";
  return sequence;
}

void SetConsoleTextAttribute(uint16_t attribute) {
  // Keeps escape bytes out of redirected output.
  if (!isatty(STDOUT_FILENO)) return;
  const std::string sequence = ConsoleColorSequence(attribute);
  std::fflush(stdout);
  std::fputs(sequence.c_str(), stdout);
  // Puts the colour in force before anything written past stdio.
  std::fflush(stdout);
}

}  // namespace Platform

namespace Platform {

bool OpenProcessConsole() { return false; }

}  // namespace Platform
