// Cards made from the session and saved with their picture.
#include "datalibraries/cardmanager.h"

#include <gtest/gtest.h>

#include "core/core.h"
#include "support/python.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"

namespace {

class CardManagerTest : public vxtest::SettingsHomeTest {};

TEST_F(CardManagerTest, ASavedCardKeepsItsPictureAndThumbnail) {
  Core core;
  CardManager& cards = *core.GetCardManager();
  const CardRecord card = cards.CreateCard();
  EXPECT_EQ(card.m_description, "No Description");
  EXPECT_TRUE(card.m_projectName.empty());  // no project open
  EXPECT_FALSE(card.m_title.empty());

  Raster picture = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(512, 256, 1));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) picture.GetScanLinePtr(y, 0)[x * 3 + 1] = 90;  // green in the capture's first (bottom) rows
  }
  cards.SaveCard(card, picture);
  cards.SaveCard(card, Raster());  // kept without a picture
  TaskManager::GetInstance()->WaitUntilIdle();
  EXPECT_TRUE(cards.GetSavedCards().empty());  // joins on the frame thread
  TaskManager::GetInstance()->Update();
  ASSERT_EQ(cards.GetSavedCards().size(), 2u);
  // The pictures are encoded on the pool: either may finish first.
  const bool first = !cards.GetSavedCards()[0].m_imageDataFull.empty();
  const CardRecord& saved = cards.GetSavedCards()[first ? 0 : 1];
  const vxtest::ProcessResult decoded = vxtest::RunPython(
      "import base64, io, sys\nfrom PIL import Image\n"
      "for text in sys.argv[1:]:\n"
      "    im = Image.open(io.BytesIO(base64.b64decode(text)))\n"
      "    print(im.size, im.getpixel((0, im.size[1] - 1)), im.getpixel((0, 0)))\n",
      {saved.m_imageDataFull, saved.m_imageDataThumbnail});
  ASSERT_ORACLE_OK(decoded);
  EXPECT_EQ(decoded.output, "(512, 256) (0, 90, 0) (0, 0, 0)\n(256, 128) (0, 90, 0) (0, 0, 0)\n");
  EXPECT_TRUE(cards.GetSavedCards()[first ? 1 : 0].m_imageDataFull.empty());
}

}  // namespace
