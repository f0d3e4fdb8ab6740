// Address parsing for http and https under the WHATWG URL rules, the loopback test and
// the address rule. The transport sends the serialised form of what was parsed here, so
// the host that was checked is the host that is contacted.
#include <algorithm>
#include <array>
#include <fmt/format.h>
#include "kyv_protocol/client.hpp"
#include "kyv_protocol/text.hpp"
#include "kyv_base/try.hpp"

namespace kyv_protocol::client {
namespace {

using Fail = std::unexpected<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters that is_hex accepts. Setting bit 0x20 folds the case: 'F' becomes 'f',
// giving 5 + 10 = 15.
int hex_val(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c; }

// The parts of an address, each with its own set of characters that must be escaped.
enum class Set { Fragment, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  // Controls, DEL and bytes of 0x80 and above are escaped in every part; the lists below add
  // printable characters. None of them holds '%', so an existing "%20" passes through and is not
  // escaped twice.
  if (c < 0x20 || c > 0x7e) return true;
  auto any = [c](std::string_view s) { return s.find(char(c)) != std::string_view::npos; };
  switch (set) {
    case Set::Fragment: return any(" \"<>`");
    case Set::SpecialQuery: return any(" \"#<>'");
    case Set::Path: return any(" \"#<>?^`{}");
    case Set::Userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

std::string percent_encode(std::string_view s, Set set) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Made unsigned so that bytes from 0x80 up format as two hex digits: the UTF-8 bytes C3 A9
    // become "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) out += fmt::format("%{:02X}", c);
    else out += ch;
  }
  return out;
}

// WHATWG IPv6 parser; the input is the text between the brackets.
[[nodiscard]] std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  // The index of the piece after "::", or -1 while none has been seen.
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives -1, so the checks that look ahead need no bounds test of their own.
  auto c = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  const Fail bad("invalid IPv6 address");
  if (c(p) == ':') {
    if (c(p + 1) != ':') return bad;
    p += 2;
    // The "::" uses up one piece itself, so it stands for at least one group of zeros.
    compress = ++piece;
  }
  while (c(p) != -1) {
    if (piece == 8) return bad;
    if (c(p) == ':') {
      // A second "::" would leave the length of both gaps open.
      if (compress != -1) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && c(p) != -1 && is_hex(char(c(p)))) {
      value = value * 16 + unsigned(hex_val(char(c(p))));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return bad;
      // The digits just read as hex belong to a dotted IPv4 tail, so the position goes back and
      // they are read again as decimal. The tail fills two pieces, which is why it may start at
      // piece 6 at the latest.
      p -= std::size_t(length);
      if (piece > 6) return bad;
      int seen = 0;
      while (c(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (c(p) == '.' && seen < 4) ++p;
          else return bad;
        }
        if (c(p) == -1 || !is_digit(char(c(p)))) return bad;
        while (c(p) != -1 && is_digit(char(c(p)))) {
          int n = c(p) - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return bad;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return bad;
          ++p;
        }
        a[std::size_t(piece)] = std::uint16_t(a[std::size_t(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad;
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single colon at the end is an error. In "1::" the next character is the second colon, so
      // that form goes on.
      if (c(p) == -1) return bad;
    } else if (c(p) != -1) {
      return bad;
    }
    a[std::size_t(piece)] = std::uint16_t(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, last one first. For "1::2", compress is 2 and piece
    // is 3, so one swap takes a[2] to a[7] and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[std::size_t(piece)], a[std::size_t(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be written out.
    return bad;
  }
  return a;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Starting at 1 means that a lone zero group is not shortened, and the strict comparison below
  // keeps the first of two equal runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[std::size_t(i)] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[std::size_t(j)] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[std::size_t(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before has already added its colon, so one more completes "::"; at the start
      // both are needed. 1:0:0:2:0:0:0:3 gives "[1:0:0:2::3]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[std::size_t(i)]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One IPv4 part: decimal, 0x-hex or 0-octal. nullopt when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" leaves no digits and counts as 0. "0177" is octal 127, and "08" is not a number
  // because 8 is no octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch)) d = hex_val(ch);
    else if (is_digit(ch) && ch - '0' < radix) d = ch - '0';
    else return std::nullopt;
    // v is at most 0x100000000 before this step, so even times 16 it fits in 64 bits.
    v = v * std::uint64_t(radix) + std::uint64_t(d);
    if (v > 0xffffffffull) v = 0x100000000ull;  // saturate: too large either way
  }
  return v;
}

// Returns at least one part, even for empty input, so callers may use back() unchecked. The views
// point into the argument.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address. If so, a failure in parse_ipv4 refuses the host;
// it is not retried as a name. One trailing dot is ignored.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

[[nodiscard]] std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  const Fail bad("invalid IPv4 address");
  if (parts.size() > 4) return bad;
  std::vector<std::uint64_t> nums;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return bad;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return bad;
  // The last number fills the bytes that the others leave. "127.1" has two parts, so the last may
  // go up to 2^24 - 1, and the result is 127.0.0.1. A single part may use all 32 bits.
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return bad;
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::uint32_t(v);
}

struct Host {
  std::string text;
  Url::HostKind kind;
};

[[nodiscard]] std::expected<Host, std::string> parse_host(std::string_view in) {
  if (in.empty()) return Fail("empty host");
  if (in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return Fail("invalid IPv6 address");
    KYV_TRY_LET(a, parse_ipv6(in.substr(1, in.size() - 2)));
    return Host{serialise_ipv6(a), Url::HostKind::Ipv6};
  }
  // Decoding comes before the checks, so an escaped "%2F" is refused like a plain '/', and
  // "%6Cocalhost" is seen as "localhost".
  std::string domain = text::percent_decode(in);
  for (char& ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    // International names are taken in their ASCII ("xn--") form only.
    if (c >= 0x80) return Fail("host is not ASCII");
    if (c < 0x20 || c == 0x7f || std::string_view(" #%/:<>?@[\\]^|").find(ch) != std::string_view::npos)
      return Fail("forbidden character in host");
    ch = lower(ch);
  }
  if (domain.empty()) return Fail("empty host");
  if (ends_in_number(domain)) {
    KYV_TRY_LET(v, parse_ipv4(domain));
    return Host{fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255), Url::HostKind::Ipv4};
  }
  return Host{std::move(domain), Url::HostKind::Domain};
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Compared in lower case because the escaped dot may be written %2e or %2E.
bool is_double_dot(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // The views below point into this cleaned copy; the Url returned owns its strings and does not
  // depend on it.
  std::string s;
  s.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  Url u;
  std::size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(s[0])) return Fail("not an absolute URL");
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return Fail("not an absolute URL");
    u.scheme += lower(c);
  }
  if (u.scheme != "http" && u.scheme != "https") return Fail(fmt::format("unsupported scheme {}", u.scheme));

  std::string_view rest = std::string_view(s).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // A backslash ends the authority just as '/' does, so what follows it cannot be taken for part
  // of the host.
  std::size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);

  // The last '@' counts: in "a@b@host" the host is "host" and the user name becomes "a%40b".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto c = info.find(':');
    u.username = percent_encode(info.substr(0, c), Set::Userinfo);
    if (c != std::string_view::npos) u.password = percent_encode(info.substr(c + 1), Set::Userinfo);
    if (authority.empty()) return Fail("empty host");
  }

  // The port starts at the first ':' outside brackets.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) { port_colon = i; break; }
  }
  KYV_TRY_LET(host, parse_host(authority.substr(0, port_colon)));
  u.host = std::move(host.text);
  u.host_kind = host.kind;
  if (port_colon != std::string_view::npos) {
    std::string_view digits = authority.substr(port_colon + 1);
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) return Fail("invalid port");
    // "host:" with nothing after the colon is accepted and means the default port.
    if (!digits.empty()) {
      std::uint32_t port = 0;
      for (char c : digits) {
        port = port * 10 + std::uint32_t(c - '0');
        // Tested after each digit, so a long run of digits stops before the value could overflow.
        if (port > 65535) return Fail("invalid port");
      }
      std::uint32_t def = u.scheme == "https" ? 443 : 80;
      if (port != def) u.port = static_cast<std::uint16_t>(port);
    }
  }

  // The fragment is cut off before the query is looked for, because a '?' after '#' belongs to the
  // fragment.
  std::size_t frag = rest.find('#');
  if (frag != std::string_view::npos) {
    u.fragment = percent_encode(rest.substr(frag + 1), Set::Fragment);
    rest = rest.substr(0, frag);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = percent_encode(rest.substr(q + 1), Set::SpecialQuery);
    rest = rest.substr(0, q);
  }

  std::vector<std::string> segments;
  if (!rest.empty()) {
    rest.remove_prefix(1);  // the '/' or '\' that ended the authority
    std::size_t start = 0;
    for (;;) {
      std::size_t end = rest.find_first_of("/\\", start);
      bool last = end == std::string_view::npos;
      std::string_view seg = rest.substr(start, last ? std::string_view::npos : end - start);
      if (is_double_dot(seg)) {
        // At the root there is nothing to remove, so extra ".." segments cannot climb above it.
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves a trailing slash: "/a/b/.." drops "b", adds an empty
        // segment and becomes "/a/".
        if (last) segments.emplace_back();
      } else if (is_single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(percent_encode(seg, Set::Path));
      }
      if (last) break;
      start = end + 1;
    }
  }
  u.path = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) u.path += '/';
    u.path += segments[i];
  }
  return u;
}

// Plain comparisons suffice because parse_host has lowered names and rewritten addresses. The host
// kind matters: a name such as "127.example.org" is a Domain and does not match the IPv4 prefix.
bool Url::is_loopback() const {
  switch (host_kind) {
    case HostKind::Domain: return host == "localhost";
    case HostKind::Ipv4: return host.starts_with("127.");
    case HostKind::Ipv6: return host == "[::1]";
  }
  return false;
}

std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += '@';
  }
  out += host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  // The test is for presence, not content, so an empty query keeps its '?'.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// An address that does not parse gives the same error as one with a refused scheme or host.
[[nodiscard]] std::expected<Url, ProtocolError> check_url(std::string_view address, bool allow_loopback_http) {
  auto u = parse_url(address);
  if (u) {
    if (u->scheme == "https") return std::move(*u);
    if (u->scheme == "http" && allow_loopback_http && u->is_loopback()) return std::move(*u);
  }
  return std::unexpected(ProtocolError::insecure_url(std::string(address)));
}

std::string join(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

}  // namespace kyv_protocol::client
