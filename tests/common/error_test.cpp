#include "common/error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace zt {

TEST(Error, WrapKeepsInnerTextAndKind) {
  Error inner = sys_error(ENOENT, "open /x/config.json");
  Error outer = wrap(inner, "reading config");
  EXPECT_EQ(outer.message(), "reading config: open /x/config.json: no such file or directory");
  EXPECT_TRUE(outer.is(ErrorKind::NotFound));
  EXPECT_EQ(outer.kind(), ErrorKind::NotFound);
  EXPECT_EQ(outer.sys_errno(), ENOENT);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
}

TEST(Error, PlainErrorHasNoCause) {
  Error e("bad thing", ErrorKind::Invalid);
  EXPECT_EQ(e.message(), "bad thing");
  EXPECT_TRUE(e.is(ErrorKind::Invalid));
  EXPECT_FALSE(e.is(ErrorKind::NotFound));
  EXPECT_EQ(e.sys_errno(), 0);
}

TEST(Error, QuoteEscapes) {
  struct Case { std::string in, out; };
  for (const auto& c : std::vector<Case>{{"api", "\"api\""}, {"a\"b", "\"a\\\"b\""}, {"a\\b", "\"a\\\\b\""},
                                         {"x\ny", "\"x\\ny\""}, {std::string("\x01", 1), "\"\\x01\""}, {"", "\"\""}})
    EXPECT_EQ(quote(c.in), c.out) << c.in;
}

}  // namespace zt
