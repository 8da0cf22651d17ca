/*
 * Pins the exact text UrlPathJoin builds from std::string and character-string pieces mixed in one
 * call. A table holds finished joins beside the text they must equal, from no pieces at all to
 * pieces that are empty or hold slashes, and two further tests cover a long argument list and
 * pieces with a zero byte inside.
 */
#include "online/urlpathjoin.h"

#include <gtest/gtest.h>

#include <string>

TEST(UrlPathJoin, JoinsEveryPieceFollowedByOneSlash) {
  const std::string base = "https://host:8443/v1";
  const std::string empty;
  struct Case {
    std::string joined;
    std::string expected;
  };
  const Case cases[] = {
      {UrlPathJoin(), ""},
      {UrlPathJoin(std::string("base")), "base/"},
      {UrlPathJoin("base"), "base/"},
      {UrlPathJoin(base, "collection", std::string("c1")), "https://host:8443/v1/collection/c1/"},
      {UrlPathJoin("base", std::string("explore"), std::string("item"), std::string("view")),
       "base/explore/item/view/"},
      {UrlPathJoin(std::string("base"), "serverApp", std::string("reportUsage")), "base/serverApp/reportUsage/"},
      // Empty pieces and slashes inside pieces stay as they are.
      {UrlPathJoin(std::string("base"), empty, std::string("view")), "base//view/"},
      {UrlPathJoin(empty, std::string("x")), "/x/"},
      {UrlPathJoin(std::string("base/"), std::string("view")), "base//view/"},
      {UrlPathJoin(std::string("a/b"), "c"), "a/b/c/"},
      {UrlPathJoin(std::string("role/name")), "role/name/"},
      // Nothing is escaped.
      {UrlPathJoin("base", std::string("a b?c#%&=\xC3\xA9")), "base/a b?c#%&=\xC3\xA9/"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.joined, c.expected);
}

TEST(UrlPathJoin, TwelvePiecesAndMixedKinds) {
  const std::string joined = UrlPathJoin(std::string("b"), "serverApp", std::string("schedule"), "1", std::string("2"),
                                         "3", std::string("4"), "5", std::string("6"), "7", std::string("8"), "9");
  EXPECT_EQ(joined, "b/serverApp/schedule/1/2/3/4/5/6/7/8/9/");
  // A character string and a string with the same characters join alike.
  EXPECT_EQ(UrlPathJoin("cutout", "x"), UrlPathJoin(std::string("cutout"), std::string("x")));
}

TEST(UrlPathJoin, StringPiecesCountByLengthCharacterStringsByTerminator) {
  // The length 3 is needed here: built from the literal alone, the string would end at the zero
  // and hold just one byte.
  const std::string withZero("a\0b", 3);
  const std::string joined = UrlPathJoin(withZero, "c\0d");
  // The string gives its 3 bytes and the literal stops at its zero, giving only c; with two
  // slashes that makes 3 + 1 + 1 + 1 = 6 bytes.
  EXPECT_EQ(joined, std::string("a\0b/c/", 6));
  // Length is the sum of the pieces plus one slash each.
  EXPECT_EQ(joined.size(), withZero.size() + 1 + 1 + 1);
  EXPECT_EQ(joined.back(), '/');
}
