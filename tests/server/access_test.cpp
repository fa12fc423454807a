// The pure parts of the access chain and request decoding, as tables.
#include <gtest/gtest.h>

#include "server/access.h"
#include "server/router.h"

namespace zt::server {
namespace {

// Per this table, a port is split off only from an IPv4 host with a single colon or from a
// bracketed IPv6 host followed by ":port". Every other text comes back unchanged, and that
// includes the empty string.
TEST(ExtractIP, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:5775", "127.0.0.1"},
      {"[::1]:5775", "::1"},
      {"[fe80::1%lo]:80", "fe80::1%lo"},
      {"10.0.0.1", "10.0.0.1"},      // no port: the whole text
      {"::1", "::1"},                // too many colons to split
      {"[::1]", "[::1]"},            // brackets without a port
      {"", ""},
  };
  // The rows have no names, so "<< in" labels a failure with its input text.
  for (const auto& [in, want] : cases) EXPECT_EQ(extract_ip(in), want) << in;
}

// Per these rows, exact entries compare text with case ignored, with no name lookup and no
// rewriting of IPv6 spellings. CIDR entries need a full address and a prefix length that fits
// their family. IPv4 clients match IPv6 entries only through the ::ffff: mapped range.
TEST(IpAllowed, Table) {
  struct T {
    std::vector<std::string> entries;
    std::string client;
    bool allowed;
  };
  const T cases[] = {
      {{"127.0.0.1", "::1"}, "127.0.0.1", true},
      {{"127.0.0.1", "::1"}, "::1", true},
      {{"127.0.0.1", "::1"}, "192.168.1.7", false},
      {{"192.168.1.0/24"}, "192.168.1.7", true},
      {{"192.168.1.0/24"}, "192.168.2.7", false},
      {{"192.168.1.99/24"}, "192.168.1.7", true},  // host bits in the entry do not matter
      {{"192.168.1.0/33"}, "192.168.1.7", false},
      {{"192.168.1.0/-1"}, "192.168.1.7", false},
      {{"192.168.1.0/"}, "192.168.1.7", false},
      {{"192.168.1/24"}, "192.168.1.7", false},
      {{"0.0.0.0/0"}, "8.8.8.8", true},
      {{"0.0.0.0/0"}, "::1", false},
      {{"10.0.0.0/8"}, "10.255.1.2", true},
      {{"10.1.2.3/32"}, "10.1.2.3", true},
      {{"10.1.2.3/32"}, "10.1.2.4", false},
      {{"fd00::/8"}, "fd12::5", true},
      {{"fd00::/8"}, "fe12::5", false},
      {{"::/0"}, "127.0.0.1", false},  // IPv4 clients are not in IPv6 ranges
      {{"::ffff:10.0.0.0/104"}, "10.1.1.1", true},
      {{"::1/128"}, "::1", true},
      {{"::1/129"}, "::1", false},
      {{"10.0.0.0/8"}, "localhost", false},
      {{"LOCALHOST"}, "127.0.0.1", false},
      {{"FE80::1"}, "fe80::1", true},  // exact text ignores case
      {{"0:0:0:0:0:0:0:1"}, "::1", false},
      {{"bad/8", "127.0.0.1"}, "127.0.0.1", true},  // a broken entry does not stop the search
      {{}, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    // Prints the entry list and the client, so a failure names its row.
    SCOPED_TRACE(::testing::PrintToString(c.entries) + " " + c.client);
    EXPECT_EQ(ip_allowed(c.entries, c.client), c.allowed);
  }
}

// Per these rows, the path is percent-decoded and the query kept raw. An absolute-form target
// loses its scheme and authority, and "*" passes as it is. A bad escape, a control byte, a target
// without a leading "/" or an empty target gives nullopt.
TEST(SplitTarget, Table) {
  struct T {
    std::string target;
    bool ok;
    std::string path, query;
  };
  const T cases[] = {
      {"/health", true, "/health", ""},
      {"/file?path=%2Fa&b", true, "/file", "path=%2Fa&b"},
      {"/h%65alth", true, "/health", ""},
      {"/a+b", true, "/a+b", ""},  // "+" is a space only in queries
      {"/a%2", false, "", ""},
      {"/a%zz", false, "", ""},
      {"http://host:1/notify?x=1", true, "/notify", "x=1"},
      {"http://host", true, "", ""},
      {"*", true, "*", ""},
      {"health", false, "", ""},
      {"/a\x01", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = split_target(c.target);
    // ASSERT rather than EXPECT: a row that wrongly fails to parse ends the test here instead of
    // reaching r->first on an empty optional.
    ASSERT_EQ(r.has_value(), c.ok);
    // Rows expected to fail have nothing more to compare.
    if (!r) continue;
    EXPECT_EQ(r->first, c.path);
    EXPECT_EQ(r->second, c.query);
  }
}

// Per these rows, the first pair whose decoded key matches wins. Pairs that do not decode, or that
// hold a semicolon, are skipped. A key without "=" gives "", and only the first "=" splits key
// from value.
TEST(QueryValue, Table) {
  struct T {
    std::string query, key;
    std::optional<std::string> want;
  };
  // Example: "%7E" decodes to "~", "%2F" to "/" and "+" to a space, giving "~/a b.txt".
  const T cases[] = {
      {"path=%7E%2Fa+b.txt", "path", "~/a b.txt"},
      {"path=a&path=b", "path", "a"},
      {"path=%zz&path=b", "path", "b"},  // an undecodable pair is skipped
      {"path=a;b&path=c", "path", "c"},  // so is one with a semicolon
      {"p%61th=x", "path", "x"},
      {"path", "path", ""},
      {"path=", "path", ""},
      {"other=1", "path", std::nullopt},
      {"", "path", std::nullopt},
      {"&&path=x&", "path", "x"},
      {"a=b=c", "a", "b=c"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_value(c.query, c.key), c.want) << c.query;
}

// The lengths and every byte must agree, case included.
TEST(TokensEqual, ComparesEveryByte) {
  EXPECT_TRUE(tokens_equal("", ""));
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  EXPECT_FALSE(tokens_equal("xbc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "ABC"));
  EXPECT_FALSE(tokens_equal("abc", "abcd"));
  // Both strings are built with an explicit length of 3, so the NUL is inside them; the differing
  // byte after it must still count.
  EXPECT_FALSE(tokens_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace zt::server
