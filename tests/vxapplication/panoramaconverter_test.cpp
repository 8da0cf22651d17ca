// The panorama lookup table against an independent numpy computation, for
// the whole sphere and the phone layout, with the figures a viewer checks.
#include "vxapplication/panoramaconverter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/python.h"
#include "support/temphome.h"

namespace {

using PanoramaTable = vxtest::TempHomeTest;

TEST_F(PanoramaTable, MatchesNumpyForBothLayouts) {
  for (bool phone : {false, true}) {
    SCOPED_TRACE(phone ? "phone" : "sphere");
    const int f = 16;
    PanoramaConverter converter(f, phone);
    ASSERT_EQ(converter.GetWidth(), phone ? 2 * f : 4 * f);
    ASSERT_EQ(converter.GetHeight(), 2 * f);
    const std::string file = Home() + "/table.txt";
    {
      std::ofstream out(file);
      for (int x = 0; x < converter.GetWidth(); ++x)
        for (int y = 0; y < converter.GetHeight(); ++y) {
          const PanoramaConverter::Entry& e = converter.At(x, y);
          out << e.face << ' ' << e.u << ' ' << e.v << '\n';
        }
    }
    EXPECT_ORACLE_OK(vxtest::RunOracle("panorama.py", {std::to_string(f), phone ? "1" : "0", file}));

    // Straight ahead on the horizon: the middle of the front face.
    const PanoramaConverter::Entry& ahead = converter.At(converter.GetWidth() / 2, converter.GetHeight() / 2);
    EXPECT_EQ(ahead.face, 2);
    EXPECT_FLOAT_EQ(ahead.u, f / 2.0f);
    EXPECT_FLOAT_EQ(ahead.v, f / 2.0f);
  }
  // Every coordinate lands inside its face, edges included.
  PanoramaConverter big(64, false);
  for (int x = 0; x < big.GetWidth(); ++x)
    for (int y = 0; y < big.GetHeight(); ++y) {
      const PanoramaConverter::Entry& e = big.At(x, y);
      ASSERT_TRUE(e.u >= 0.0f && e.u <= 63.0f && e.v >= 0.0f && e.v <= 63.0f) << x << ' ' << y;
    }
  EXPECT_TRUE(PanoramaConverter(0, false).Empty());
}

}  // namespace
