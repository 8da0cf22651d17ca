#include "vrscene/roommanager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RoomManager, LinesShowForTheFrameTheyWerePushedIn) {
  RoomManager room;
  room.PushTextline("<b>%s</b>", "Users:");
  room.PushTextline("%d:%d \t loss: %d%%", 7, 80, 3);
  EXPECT_TRUE(room.GetDisplayedLines().empty());
  room.Update(0.016f);
  EXPECT_EQ(room.GetDisplayedLines(), (std::vector<std::string>{"<b>Users:</b>", "7:80 \t loss: 3%"}));
  EXPECT_EQ(room.GetPendingLineCount(), 0u);
  room.Update(0.016f);
  EXPECT_TRUE(room.GetDisplayedLines().empty());
}

TEST(RoomManager, AnOverlongLineIsCutAtACharacterBoundary) {
  RoomManager room;
  // 1022 ASCII bytes, then a two-byte character that would straddle the limit.
  const std::string text = std::string(1022, 'a') + "\xC2\xB5" + "tail";
  room.PushTextline("%s", text.c_str());
  room.Update(0.0f);
  ASSERT_EQ(room.GetDisplayedLineCount(), 1u);
  EXPECT_EQ(room.GetDisplayedLine(0), std::string(1022, 'a'));
}

}  // namespace
