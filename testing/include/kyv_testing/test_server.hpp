#pragma once
// An in-process HTTP(S) server on 127.0.0.1 with a port chosen by the system, for playing
// remote parties in tests. Register handlers, start, point a client at base_url(), stop
// (or let the destructor stop it). Handlers run on the server's worker threads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kyv_testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct ServerRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // target up to "?", not decoded
  std::string query;   // after "?", not decoded; empty when none
  HeaderList headers;  // names in lower case
  std::string body;

  // First value of a header (name in any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// What a handler answers. The helpers cover the failures tests need.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // not sent when empty
  HeaderList headers;
  std::size_t stream_bytes = 0;       // > 0: answer this many filler bytes, written piecewise
  bool stream_with_length = false;    // announce Content-Length for the stream (else chunked)
  std::chrono::milliseconds delay{0}; // wait before answering; stop() cuts it short

  static Reply json(std::string body, int status = 200);
  static Reply text(int status, std::string body, std::string content_type = "text/html");
  static Reply redirect(std::string location, int status = 302);
  static Reply streamed(std::size_t bytes, int status = 200, bool with_length = false);
  Reply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

using Handler = std::function<Reply(const ServerRequest&)>;

class TestServer {
 public:
  enum class Mode { Plain, Tls, TlsForAnotherHost };

  // Tls serves a certificate for 127.0.0.1 and localhost issued by the test CA (test_pki.hpp);
  // TlsForAnotherHost one from the same CA that names other.example alone.
  explicit TestServer(Mode mode = Mode::Plain);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Exact match on method and path (the target up to "?"). Unmatched requests get 404 with
  // an empty body. Handlers may be added before or after start.
  TestServer& on(std::string method, std::string path, Handler handler);
  // Every path that begins with `prefix` and has no exact handler; the longest prefix wins.
  TestServer& on_prefix(std::string method, std::string prefix, Handler handler);

  // Returns once the port accepts connections; aborts the test program on failure. A
  // preferred port is taken when it is free, else the system chooses one.
  void start(std::uint16_t preferred_port = 0);
  void stop();  // idempotent

  // Runs after each answered request, on the worker thread that answered it (for a
  // long-running double that keeps its state on disk).
  void after_each(std::function<void(const ServerRequest&)> hook);
  // Runs once a handler has made its reply and before it is sent, on the worker thread that
  // answers (for a test that keeps an answer back until it lets it go); empty: nothing.
  void before_answer(std::function<void(const ServerRequest&, const Reply&)> hook);
  // Whether requests() keeps what arrives (on by default; a long-running double turns it off).
  void keep_requests(bool keep);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  std::string base_url() const;

  // Every request received so far, in order.
  std::vector<ServerRequest> requests() const;
  // Filler bytes handed to the network by streamed replies, over all requests.
  std::size_t streamed_bytes() const { return streamed_->load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Mode mode_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> streamed_;
};

}  // namespace kyv_testing
