/*
 * Checks Error and quote. wrap puts its context in front of the inner message, joined by ": ", and
 * keeps the inner error's kind and errno; cause() gives back the inner error. quote puts double
 * quotes around text, leaves printable UTF-8 as it is, and escapes everything else.
 */
#include "common/error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace zt {

TEST(Error, WrapKeepsInnerTextAndKind) {
  Error inner = sys_error(ENOENT, "open /x/config.json");
  Error outer = wrap(inner, "reading config");
  // The message is the wrapper's context, then the inner context, then the errno's description,
  // each joined by ": ".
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
  // An Error built directly reports errno 0.
  EXPECT_EQ(e.sys_errno(), 0);
}

TEST(Error, QuoteEscapes) {
  struct Case { std::string in, out; };
  // Quotes and backslashes get a backslash in front, a newline becomes \n, and other control bytes
  // become \x with two hex digits. The empty string gives two quote marks.
  for (const auto& c : std::vector<Case>{{"api", "\"api\""}, {"a\"b", "\"a\\\"b\""}, {"a\\b", "\"a\\\\b\""},
                                         {"x\ny", "\"x\\ny\""}, {std::string("\x01", 1), "\"\\x01\""}, {"", "\"\""}})
    EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Error, QuoteEscapesWhatCannotBePrinted) {
  struct Case { std::string in, out; };
  const std::vector<Case> cases = {
      // Printable characters of every script, marks and symbols stay as they are.
      {"caf\u00e9 \u65e5\u672c\u8a9e \u0627\u0644\u0639\u0631\u0628\u064a\u0629", "\"caf\u00e9 \u65e5\u672c\u8a9e \u0627\u0644\u0639\u0631\u0628\u064a\u0629\""},
      {"e\u0301 \U0001F600 \uFFFD", "\"e\u0301 \U0001F600 \uFFFD\""},
      // Spaces other than the ASCII one, separators, format characters, controls.
      {"a\u00a0b", "\"a\\u00a0b\""},
      {"zero\u200bwidth", "\"zero\\u200bwidth\""},
      {"line\u2028sep\u2029", "\"line\\u2028sep\\u2029\""},
      {"\u00ad\ufeff\u0085", "\"\\u00ad\\ufeff\\u0085\""},
      {"\U000E0001 \U0010FFFF \ue000", "\"\\U000e0001 \\U0010ffff \\ue000\""},
      {std::string("\0\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\a\b\f\n\r\t\v\\\"", "\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\""},
      // Bytes that are not UTF-8, one escape per byte: stray, truncated, overlong, surrogate, too high.
      {"\xff", "\"\\xff\""},
      {"a\xe6\x97z", "\"a\\xe6\\x97z\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"\xe6\x97\xa5\xff\xe6\x97\xa5", "\"\u65e5\\xff\u65e5\""},
  };
  // Invalid UTF-8 is escaped one byte at a time, and the valid characters around it are kept, as
  // the last case shows with one escaped byte between two printed characters.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

}  // namespace zt
