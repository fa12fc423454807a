/*
 * Tests zt::json in two directions. Writing checks number formatting, string escaping, insertion
 * order and indentation of Ordered values. Reading checks that ObjectReader matches keys with and
 * without case, checks types and ranges into typed fields, and treats null in a set way. Parse
 * failures are also checked to carry ErrorKind::Invalid with a message.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace zt::json {

TEST(JsonWrite, Rules) {
  struct Case { Ordered in; std::string out; };
  std::vector<Case> cases = {
      {Ordered(1.0), "1"},
      {Ordered(0.5), "0.5"},
      {Ordered(0.1), "0.1"},
      {Ordered(1e21), "1e+21"},
      {Ordered(1e-7), "1e-7"},
      {Ordered(123456789.0), "123456789"},
      {Ordered(uint16_t{5775}), "5775"},
      {Ordered(-3), "-3"},
      {Ordered("<a & b>"), "\"\\u003ca \\u0026 b\\u003e\""},
      {Ordered("tab\there\x01"), "\"tab\\there\\u0001\""},
      {Ordered("q\"\\"), "\"q\\\"\\\\\""},
      {Ordered("bad\xff" "byte"), "\"bad\xEF\xBF\xBD" "byte\""},
      {Ordered("\xE2\x80\xA8"), "\"\xE2\x80\xA8\""},  // kept unless asked for
      {Ordered::array(), "[]"},
      {Ordered::object(), "{}"},
      {Ordered(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.in), c.out) << c.in.dump();
}

TEST(JsonWrite, KeepsInsertionOrderAndIndents) {
  Ordered o = Ordered::object();
  o["zeta"] = 1;
  o["alpha"] = Ordered::array({true, "x"});
  o["mid"] = Ordered::object();
  EXPECT_EQ(write(o), R"({"zeta":1,"alpha":[true,"x"],"mid":{}})");
  // With an indent, each member goes on its own line, but an empty object still prints inline as
  // "{}".
  EXPECT_EQ(write(o, {.indent = 2}), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    \"x\"\n  ],\n  \"mid\": {}\n}");
}

TEST(JsonWrite, LineSeparatorsEscapedOnRequest) {
  EXPECT_EQ(write(Ordered("a\xE2\x80\xA8" "b\xE2\x80\xA9"), {.escape_line_separators = true}), "\"a\\u2028b\\u2029\"");
}

// "port" matches all three spellings, and the exact-case key wins with 3. "debug" has no exact
// match, so it takes "Debug" regardless of case.
TEST(JsonRead, KeysIgnoreCaseExactWins) {
  auto v = *parse(R"({"PORT": 1, "Port": 2, "port": 3, "Debug": true})");
  ObjectReader r(v, "T");
  uint16_t port = 0;
  ASSERT_TRUE(r.get("port", port));
  EXPECT_EQ(port, 3);
  bool debug = false;
  ASSERT_TRUE(r.get("debug", debug));
  EXPECT_TRUE(debug);
  EXPECT_EQ(r.find("missing"), nullptr);
}

// 5775.0 is accepted because it is whole. Null or a missing key leaves the preset 9. Values out of
// the uint16_t range, fractions, strings and booleans fail as Invalid.
TEST(JsonRead, TypesAndRanges) {
  struct Case { const char* json; bool ok; uint16_t want; };
  std::vector<Case> cases = {
      {R"({"port": 5775})", true, 5775},   {R"({"port": 5775.0})", true, 5775},
      {R"({"port": null})", true, 9},      {R"({})", true, 9},
      {R"({"port": 65536})", false, 0},    {R"({"port": -1})", false, 0},
      {R"({"port": 1.5})", false, 0},      {R"({"port": "5775"})", false, 0},
      {R"({"port": true})", false, 0},
  };
  for (const auto& c : cases) {
    auto v = *parse(c.json);
    uint16_t port = 9;
    auto st = ObjectReader(v, "T").get("port", port);
    EXPECT_EQ(st.has_value(), c.ok) << c.json;
    if (c.ok) EXPECT_EQ(port, c.want) << c.json;
    else EXPECT_TRUE(st.error().is(ErrorKind::Invalid)) << c.json;
  }
}

// Null keeps the string's and the list's earlier values but empties the optional. A number array
// read into a list of strings fails.
TEST(JsonRead, NullLeavesFieldsAndListsEmpty) {
  auto v = *parse(R"({"name": null, "opt": null, "list": null, "bad": [1]})");
  ObjectReader r(v, "T");
  std::string name = "keep";
  ASSERT_TRUE(r.get("name", name));
  EXPECT_EQ(name, "keep");
  std::optional<std::string> opt = "x";
  ASSERT_TRUE(r.get("opt", opt));
  EXPECT_FALSE(opt);
  std::vector<std::string> list{"a"};
  ASSERT_TRUE(r.get("list", list));
  EXPECT_EQ(list, std::vector<std::string>{"a"});
  EXPECT_FALSE(r.get("bad", list));
}

TEST(JsonRead, ParseErrorsAreInvalid) {
  // Empty input, an unclosed object, a trailing comma, a missing value and a cut-off literal must
  // all fail.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":}", "nul"}) {
    auto r = parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrorKind::Invalid));
    EXPECT_FALSE(r.error().message().empty());
  }
}

}  // namespace zt::json
