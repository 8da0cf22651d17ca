#include "platform/console.h"

#include <gtest/gtest.h>

TEST(ConsoleColor, AttributesMapToAnsiSequences) {
  struct Case {
    uint16_t attribute;
    const char* sequence;
  };
  const Case cases[] = {
      {0x0007, "\x1b[0;37;40m"},        // grey on black
      {0x000F, "\x1b[0;97;40m"},        // bright white
      {0x000C, "\x1b[0;91;40m"},        // bright red: red bit 4 is ANSI 1
      {0x0001, "\x1b[0;34;40m"},        // blue bit 1 is ANSI 4
      {0x001E, "\x1b[0;93;44m"},        // bright yellow on blue
      {0x00A0, "\x1b[0;30;102m"},       // black on bright green
      {0xC0F0, "\x1b[0;4;7;30;107m"},   // underscore and reverse in the high byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Platform::ConsoleColorSequence(c.attribute), c.sequence) << std::hex << c.attribute;
  }
}
