/*
 * Pins which service addresses the client accepts, how it normalises them and how it appends paths
 * to them. The first two tests are tables walked row by row, so a new case is one more row: one
 * goes through check_url, which gives a value or a ProtocolError, the other through parse_url and
 * the href() of its result. The last compares the strings join returns. The tests share no state,
 * so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include "kyv_protocol/client.hpp"

using namespace kyv_protocol;
using namespace kyv_protocol::client;

namespace {

// No row is accepted in production but refused in dev: the flag only widens the rule.
struct UrlCase {
  const char* text;
  bool dev_ok;   // accepted with plain http to loopback allowed
  bool prod_ok;  // accepted without it
};

}  // namespace

TEST(CheckUrl, AddressRule) {
  const UrlCase cases[] = {
      {"https://service.example/v1", true, true},
      {"HTTPS://Service.Example/", true, true},  // the parser lower-cases
      {"https://127.0.0.1:8443", true, true},
      {"http://localhost:8080/x", true, false},
      {"http://LOCALHOST/", true, false},
      {"http://127.8.9.10/", true, false},
      {"http://127.1/", true, false},            // short IPv4 form of 127.0.0.1
      {"http://0x7f.0.0.1/", true, false},
      {"http://2130706433/", true, false},
      {"http://[::1]:9000/", true, false},
      {"http://[0:0:0:0:0:0:0:1]/", true, false},
      {"http://localhost./", false, false},      // another host
      {"http://localhost.example/", false, false},
      {"http://localhostx/", false, false},
      {"http://127.0.0.1.example/", false, false},
      {"http://[::ffff:127.0.0.1]/", false, false},
      {"http://0.0.0.0/", false, false},
      {"http://128.0.0.1/", false, false},
      {"http://service.example/", false, false},
      {"http://localhost@evil.example/", false, false},  // userinfo, not the host
      {"http://evil.example\\@localhost/", false, false},
      {"ftp://localhost/", false, false},
      {"file:///etc/passwd", false, false},
      {"localhost:8080", false, false},
      {"not a url", false, false},
      {"", false, false},
      {"https://", false, false},
      {"https://exa mple.org/", false, false},
      {"https://example.org:99999/", false, false},
      {"https://[::1/", false, false},
      {"http://256.0.0.1/", false, false},
  };
  for (const auto& c : cases) {
    for (bool dev : {true, false}) {
      auto r = check_url(c.text, dev);
      bool want = dev ? c.dev_ok : c.prod_ok;
      EXPECT_EQ(r.has_value(), want) << c.text << " dev=" << dev;
      if (!r) {
        // Text that doesn't parse at all gives this same kind, and the error carries the input
        // unchanged.
        EXPECT_EQ(r.error().kind(), ProtocolError::Kind::InsecureUrl);
        EXPECT_EQ(r.error().text(), c.text);
      }
    }
  }
  auto refused = check_url("http://localhost:8080/x", false);
  // Stops here on a success, since error() may only be read when there is no value.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "refusing insecure URL http://localhost:8080/x (https is required outside loopback dev mode)");
}

TEST(ParseUrl, NormalisedForm) {
  // In the first row 443 goes as the https default, "." vanishes and "b/.." cancels out, leaving
  // /a/c. An escape is decoded in the host (%41 becomes "a") but kept in the path (%7e).
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://Example.ORG:443/a/./b/../c?q=1 2#frag", "https://example.org/a/c?q=1%202#frag"},
      {"https://example.org", "https://example.org/"},
      {"http://127.1:80", "http://127.0.0.1/"},
      {"http://[0:0::1]:8080/x/", "http://[::1]:8080/x/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"https:\\\\example.org\\a\\b", "https://example.org/a/b"},
      {"https://ex%41mple.org/%7e/ /..", "https://example.org/%7e/"},
      {"  https://example.org/v1/me\n ", "https://example.org/v1/me"},
      {"https://u:p@example.org/", "https://u:p@example.org/"},
  };
  for (const auto& [in, out] : cases) {
    auto u = parse_url(in);
    ASSERT_TRUE(u) << in << ": " << u.error();
    EXPECT_EQ(u->href(), out) << in;
  }
}

TEST(Join, TrailingSlashesOnly) {
  EXPECT_EQ(join("https://s.example//", "/v1/service"), "https://s.example/v1/service");
  EXPECT_EQ(join("https://s.example/base", "/v1/me"), "https://s.example/base/v1/me");
  EXPECT_EQ(join("", "/v1/me"), "/v1/me");
  // A base of slashes alone strips down to nothing, so only the path remains.
  EXPECT_EQ(join("///", "/v1"), "/v1");
  EXPECT_EQ(join("https://s.example/", "/v1/directory?email=a%40b.example"),
            "https://s.example/v1/directory?email=a%40b.example");
}
