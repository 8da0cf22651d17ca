// The panorama lookup table against an independent numpy computation, for
// the whole sphere and the phone layout, with the figures a viewer checks.
#include "vxapplication/panoramaconverter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <utility>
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

// A capture of the same size again takes the table built last; another size
// or layout gets its own, equal to a table built afresh.
TEST_F(PanoramaTable, SharedTableIsReusedForTheSameSizeOnly) {
  const std::shared_ptr<const PanoramaConverter> first = PanoramaConverter::Shared(16, false);
  EXPECT_EQ(PanoramaConverter::Shared(16, false), first);
  for (const auto& [f, phone] : {std::pair{16, true}, std::pair{12, false}}) {
    const std::shared_ptr<const PanoramaConverter> other = PanoramaConverter::Shared(f, phone);
    EXPECT_NE(other, first);
    const PanoramaConverter fresh(f, phone);
    ASSERT_EQ(other->GetWidth(), fresh.GetWidth());
    ASSERT_EQ(other->GetHeight(), fresh.GetHeight());
    for (int x = 0; x < fresh.GetWidth(); ++x)
      for (int y = 0; y < fresh.GetHeight(); ++y) {
        ASSERT_EQ(other->At(x, y).face, fresh.At(x, y).face) << f << ' ' << x << ' ' << y;
        ASSERT_EQ(other->At(x, y).u, fresh.At(x, y).u) << f << ' ' << x << ' ' << y;
        ASSERT_EQ(other->At(x, y).v, fresh.At(x, y).v) << f << ' ' << x << ' ' << y;
      }
  }
  // The earlier table stays whole for whoever still holds it.
  EXPECT_EQ(first->GetWidth(), 64);
}

}  // namespace
