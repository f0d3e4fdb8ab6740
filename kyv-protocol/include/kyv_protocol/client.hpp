#pragma once
// The one HTTP client of the program: redirects never followed, every request bounded by
// 30 s from connecting until the whole answer is read, https only (plain http to a
// loopback host in development mode), TLS verification always on, answer bodies capped
// while they are read. Operations are blocking calls with that deadline; run them off the
// interface thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "kyv_base/json_record.hpp"
#include "kyv_base/try.hpp"
#include "kyv_protocol/error.hpp"

namespace kyv_protocol {

// Process-wide TLS and HTTP library set-up. Call once at start-up before any client exists;
// later calls change nothing. ManagedClient::new_ calls it too, so forgetting it is harmless.
void install_tls_provider();

// Whole seconds since 1970-01-01T00:00:00Z; 0 when the clock is before that instant.
std::int64_t unix_now();

}  // namespace kyv_protocol

namespace kyv_protocol::personal {
struct DeviceCredentials;
struct History;
}

namespace kyv_protocol::client {

inline constexpr std::size_t kDefaultBodyLimit = 8u << 20;    // every service answer
inline constexpr std::size_t kDiscoveryBodyLimit = 1u << 20;  // discovery documents and key sets
// An account's history lists every file it ever sent and received: 100,000 of each, or 30,000
// sent to 15 people each, fit with room to spare (about 66 MiB); a million files do not.
inline constexpr std::size_t kHistoryBodyLimit = 80u << 20;
inline constexpr std::chrono::seconds kRequestTimeout{30};
// An answer holding more JSON values than this is refused before its tree is built: far above
// any record the service sends (an audit page of 1,000 entries has about 15,000), and it keeps
// the tree of a hostile answer within a few times its text.
inline constexpr std::size_t kMaxAnswerValues = 262'144;

// A parsed http or https URL (WHATWG rules: scheme and host lower-cased, IP addresses
// normalised, default port dropped, dot segments removed).
struct Url {
  enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6 };

  std::string scheme;                 // "http" or "https"
  std::string username;               // percent-encoded, usually empty
  std::string password;
  std::string host;                   // lower-case domain, dotted IPv4, or IPv6 in brackets
  HostKind host_kind = HostKind::Domain;
  std::optional<std::uint16_t> port;  // none: the scheme's default port
  std::string path;                   // begins with "/"
  std::optional<std::string> query;   // without the "?"
  std::optional<std::string> fragment;

  // "localhost" exactly, 127.0.0.0/8, or [::1].
  bool is_loopback() const;
  // The serialised URL, e.g. "https://example.org/v1/me?x=1".
  std::string href() const;
};

// Parses an absolute http or https URL; any other scheme, or a text that is not a URL,
// gives a short reason.
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view text);

// The address rule of every network operation: https, or http to a loopback host when
// `allow_loopback_http` is set. A refusal carries the text unchanged.
[[nodiscard]] std::expected<Url, ProtocolError> check_url(std::string_view address, bool allow_loopback_http);

// The base with every trailing "/" removed, followed by the path (expected to begin with "/").
std::string join(std::string_view base, std::string_view path);

using Header = std::pair<std::string, std::string>;

// One request as the transport sends it.
struct HttpRequest {
  std::string method = "GET";
  std::string url;                  // absolute
  std::vector<Header> headers;      // sent in this order
  std::optional<std::string> body;  // none: no body at all
  std::size_t body_limit = kDefaultBodyLimit;
  std::chrono::milliseconds time_limit = kRequestTimeout;  // from connecting until the answer is in
};

// One answer whose headers arrived. When the body could not be read whole (cut off, over
// the limit, time limit reached), body_error describes why and body is empty.
struct HttpAnswer {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // names in lower case, in arrival order
  std::string body;
  std::optional<std::string> body_error;
  bool body_over_limit = false;  // why the body was not read: it passed the request's limit
  std::string url;  // the URL that was sent to

  std::optional<std::string_view> header(std::string_view lower_case_name) const;
};

// Wipes a request body that will not be sent: bodies may carry passwords and secrets. The
// transport wipes every body it was given once the exchange is over.
void discard_body(std::optional<std::string>& body) noexcept;

// A request refused before it is sent, in the transport's words (Network, "builder error"):
// "builder error for url (URL): why" when the URL is known, else "builder error: why".
ProtocolError builder_error(std::string_view why, std::optional<std::string_view> url = std::nullopt);

// The body of a 2xx answer, or the error its status maps to: a failing status with an
// error body gives Denied or ServiceMessage, without one UnexpectedStatus; a 2xx body that
// could not be read whole gives InvalidResponse.
[[nodiscard]] std::expected<std::string_view, ProtocolError> answer_body(const HttpAnswer& answer);
// The InvalidResponse of a 2xx body that a record reader refused.
ProtocolError decoding_error(const HttpAnswer& answer, std::string_view reason);

// The reader's message for an answer body it refused, with the place of the fault.
std::string describe_json_error(const kyv_base::json::JsonError& e);

// How an answer record is read and a body record written: through the record layer
// (T::read_json / T::write_json and the layer's own types). A record family read some
// other way specialises these two templates.
template <class T>
struct RecordReader {
  [[nodiscard]] static std::expected<T, std::string> read(std::string_view text) {
    auto r = kyv_base::json::read_text<T>(text, kMaxAnswerValues);
    if (!r) return std::unexpected(describe_json_error(r.error()));
    return std::move(*r);
  }
};
template <class T>
struct RecordWriter {
  static constexpr std::string_view content_type = "application/json";
  static std::string write(const T& record) { return kyv_base::json::to_text(record); }
};

// An answer that must be JSON but is not looked at further (an empty body is refused).
struct AnyJson {
  std::string text;
};
template <>
struct RecordReader<AnyJson> {
  [[nodiscard]] static std::expected<AnyJson, std::string> read(std::string_view text);
};
// The history is read straight into its records: its tree would cost many times its text.
template <>
struct RecordReader<personal::History> {
  [[nodiscard]] static std::expected<personal::History, std::string> read(std::string_view text);
};
// A body that is already compact JSON text (the caller vouches for it).
struct JsonText {
  std::string text;
};
template <>
struct RecordWriter<JsonText> {
  static constexpr std::string_view content_type = "application/json";
  static std::string write(const JsonText& body) { return body.text; }
};
// The unit body: the four bytes "null".
struct NullBody {};
template <>
struct RecordWriter<NullBody> {
  static constexpr std::string_view content_type = "application/json";
  static std::string write(const NullBody&) { return "null"; }
};

// Reads the answer's body as the record T, whatever the status: for answers read on their
// own terms, once the caller has judged the status. A body not read whole, or refused by the
// reader, is InvalidResponse.
template <class T>
[[nodiscard]] std::expected<T, ProtocolError> read_body(const HttpAnswer& answer) {
  if (answer.body_error) return std::unexpected(ProtocolError::invalid_response(*answer.body_error));
  auto rec = RecordReader<T>::read(answer.body);
  if (!rec) return std::unexpected(decoding_error(answer, rec.error()));
  return std::move(*rec);
}

// Turns one answer into the record T or a ProtocolError by the status rules.
template <class T>
[[nodiscard]] std::expected<T, ProtocolError> decode(const HttpAnswer& answer) {
  KYV_TRY(answer_body(answer));
  return read_body<T>(answer);
}

// The certificate authorities a client trusts: the system's, unless a test program names
// its own throw-away authority in their place. Peer and host-name checks stay on either way.
struct TlsTrust {
  std::string ca_pem;  // PEM certificates trusted instead of the system's; empty: the system's
};

class ManagedClient {
 public:
  // Fails with Network when the transport cannot be set up.
  [[nodiscard]] static std::expected<ManagedClient, ProtocolError> new_(bool development, TlsTrust trust = {});

  bool development() const { return development_; }

  // Sends one request as given: its own headers and no others (Host and the body's length
  // aside; no default Accept or User-Agent). The transport refuses (Network, "builder error")
  // a URL that is not http(s), and plain http outside development mode or to a non-loopback
  // host. Failing to connect or to receive the answer headers is Network.
  [[nodiscard]] std::expected<HttpAnswer, ProtocolError> execute(HttpRequest request) const;

  // check_url on the base (its error unchanged), then execute on join(base, path).
  [[nodiscard]] std::expected<HttpAnswer, ProtocolError> send(std::string_view method, std::string_view base,
                                                std::string_view path, std::vector<Header> headers,
                                                std::optional<std::string> body,
                                                std::size_t body_limit = kDefaultBodyLimit) const;

  template <class T>
  [[nodiscard]] std::expected<T, ProtocolError> get_json(std::string_view base, std::string_view path) const {
    return finish<T>(send("GET", base, path, {}, std::nullopt));
  }
  template <class T>
  [[nodiscard]] std::expected<T, ProtocolError> get_auth(std::string_view base, std::string_view path,
                                           std::string_view bearer) const {
    return finish<T>(send("GET", base, path, auth(bearer), std::nullopt));
  }
  template <class T, class B>
  [[nodiscard]] std::expected<T, ProtocolError> post_json(std::string_view base, std::string_view path, const B& body,
                                            std::optional<std::string_view> bearer = std::nullopt) const {
    return finish<T>(send("POST", base, path, json_headers(bearer), RecordWriter<B>::write(body)));
  }
  template <class T, class B>
  [[nodiscard]] std::expected<T, ProtocolError> put_json(std::string_view base, std::string_view path, const B& body,
                                           std::string_view bearer) const {
    return finish<T>(send("PUT", base, path, json_headers(bearer), RecordWriter<B>::write(body)));
  }
  template <class T, class B>
  [[nodiscard]] std::expected<T, ProtocolError> patch_json(std::string_view base, std::string_view path, const B& body,
                                             std::string_view bearer) const {
    return finish<T>(send("PATCH", base, path, json_headers(bearer), RecordWriter<B>::write(body)));
  }
  template <class T>
  [[nodiscard]] std::expected<T, ProtocolError> delete_auth(std::string_view base, std::string_view path,
                                              std::string_view bearer) const {
    return finish<T>(send("DELETE", base, path, auth(bearer), std::nullopt));
  }

  // A personal request signed with the device key (the five "kyv-" headers), with
  // Content-Type "application/json" only when there is a body. The path, query included,
  // is signed exactly as passed; so are the body bytes (none without a body).
  template <class T>
  [[nodiscard]] std::expected<T, ProtocolError> signed_(const personal::DeviceCredentials& device, std::string_view method,
                                          std::string_view base, std::string_view path) const {
    return finish<T>(send_signed(device, method, base, path, std::nullopt));
  }
  template <class T, class B>
  [[nodiscard]] std::expected<T, ProtocolError> signed_(const personal::DeviceCredentials& device, std::string_view method,
                                          std::string_view base, std::string_view path, const B& body) const {
    return finish<T>(send_signed(device, method, base, path, RecordWriter<B>::write(body)));
  }
  // The same with the answer undecoded, within `time_limit` (the usual 30 s unless given) and
  // its body within `body_limit`.
  [[nodiscard]] std::expected<HttpAnswer, ProtocolError> send_signed(
      const personal::DeviceCredentials& device, std::string_view method, std::string_view base, std::string_view path,
      std::optional<std::string> body, std::chrono::milliseconds time_limit = kRequestTimeout,
      std::size_t body_limit = kDefaultBodyLimit) const;

 private:
  struct Transport;
  ManagedClient(std::shared_ptr<Transport> t, bool development)
      : transport_(std::move(t)), development_(development) {}

  static std::vector<Header> auth(std::string_view bearer);
  static std::vector<Header> json_headers(std::optional<std::string_view> bearer);
  template <class T>
  [[nodiscard]] static std::expected<T, ProtocolError> finish(std::expected<HttpAnswer, ProtocolError> answer) {
    KYV_TRY(answer);
    return decode<T>(*answer);
  }

  std::shared_ptr<Transport> transport_;  // copies share one connection cache
  bool development_ = false;
};

}  // namespace kyv_protocol::client
