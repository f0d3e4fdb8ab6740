#include "kyv_testing/test_server.hpp"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "double_util.hpp"
#include "kyv_testing/test_pki.hpp"

namespace kyv_testing {
namespace {

using double_util::lower;

[[noreturn]] void server_abort(const char* what) {
  std::fprintf(stderr, "test server: %s\n", what);
  std::abort();
}

// The BIOs only point into the PEM strings, and the context takes its own references to
// certificate and key, so the local ones are dropped here on success and failure alike. The free
// functions accept null, which lets a failed parse share the same cleanup.
bool use_test_identity(SSL_CTX& ctx, const std::string& cert_pem, const std::string& key_pem) {
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  // The certificate goes in first, so that SSL_CTX_use_PrivateKey also checks that the key belongs
  // to it.
  bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
            SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return ok;
}

}  // namespace

// Only the argument is lowered, because dispatch stores names already in lower case. A repeated
// header yields the first stored value; header_count() reveals the repetition.
std::optional<std::string> ServerRequest::header(std::string_view name) const {
  std::string l = lower(name);
  for (const auto& [k, v] : headers)
    if (k == l) return v;
  return std::nullopt;
}

std::size_t ServerRequest::header_count(std::string_view name) const {
  std::string l = lower(name);
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == l; }));
}

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  // With type and body both empty, dispatch skips set_content, so the redirect goes out without
  // content.
  r.content_type.clear();
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// A size of 0 does not stream: dispatch then takes the ordinary body branch.
Reply Reply::streamed(std::size_t bytes, int status, bool with_length) {
  Reply r;
  r.status = status;
  r.stream_bytes = bytes;
  r.stream_with_length = with_length;
  return r;
}

struct TestServer::Impl {
  std::unique_ptr<httplib::Server> server;
  // Joinable means started and not yet stopped; start() and stop() both test this.
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::map<std::pair<std::string, std::string>, Handler> prefix_handlers;
  std::vector<ServerRequest> log;
  bool keep_log = true;
  std::function<void(const ServerRequest&)> after;
  std::function<void(const ServerRequest&, const Reply&)> before_answer;
};

TestServer::TestServer(Mode mode)
    : impl_(std::make_unique<Impl>()), mode_(mode), streamed_(std::make_shared<std::atomic<std::size_t>>(0)) {
  if (mode == Mode::Tls)
    impl_->server = std::make_unique<httplib::SSLServer>([](SSL_CTX& ctx) {
      return use_test_identity(ctx, test_pki().server_cert_pem, test_pki().server_key_pem);
    });
  else if (mode == Mode::TlsForAnotherHost)
    impl_->server = std::make_unique<httplib::SSLServer>([](SSL_CTX& ctx) {
      return use_test_identity(ctx, test_pki().other_host_cert_pem, test_pki().other_host_key_pem);
    });
  else
    impl_->server = std::make_unique<httplib::Server>();
  if (!impl_->server->is_valid()) server_abort("cannot set up the server");
  // One request per connection: an idle kept-alive connection would hold stop() for the
  // keep-alive timeout when a client outlives the server.
  impl_->server->set_keep_alive_max_count(1);
  // Address reuse only: a restarted double gets its port back past TIME_WAIT, yet a port
  // another process listens on stays taken (the library's default shares it).
  impl_->server->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  // The raw pointer stays valid because the destructor joins the server thread before impl_ is
  // released. The byte counter is shared instead, since the content providers below keep their own
  // copy.
  Impl* impl = impl_.get();
  auto streamed = streamed_;
  auto dispatch = [impl, streamed](const httplib::Request& in, httplib::Response& out) {
    ServerRequest req;
    req.method = in.method;
    req.target = in.target;
    // "/a?b=1" gives path "/a" and query "b=1". Without a '?', find returns npos, so substr takes
    // the whole target and the query stays empty.
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    // The server library files the peer's and its own address among the headers; the log
    // keeps only what the client sent.
    for (const auto& [k, v] : in.headers) {
      std::string name = lower(k);
      if (name == "remote_addr" || name == "remote_port" || name == "local_addr" || name == "local_port") continue;
      req.headers.emplace_back(std::move(name), v);
    }
    req.body = in.body;

    // Copied under the lock but called after it is released, so a handler may itself call on() or
    // requests() without deadlocking.
    Handler h;
    {
      std::lock_guard lock(impl->mu);
      // Logging comes before the lookup, so requests that end in 404 are recorded too.
      if (impl->keep_log) impl->log.push_back(req);
      auto it = impl->handlers.find({req.method, req.path});
      if (it != impl->handlers.end()) h = it->second;
      // The longest matching prefix wins: for "/a/b/c", "/a/b" (4) beats "/a" (2). The >= lets an
      // empty prefix, of length 0, serve as a catch-all for its method.
      if (!h) {
        std::size_t best = 0;
        for (const auto& [key, handler] : impl->prefix_handlers)
          if (key.first == req.method && req.path.starts_with(key.second) && key.second.size() >= best) {
            best = key.second.size();
            h = handler;
          }
      }
    }
    // An unmatched request returns here, so neither hook sees it.
    if (!h) {
      out.status = 404;
      return;
    }
    Reply r = h(req);
    std::function<void(const ServerRequest&, const Reply&)> before_answer;
    {
      std::lock_guard lock(impl->mu);
      before_answer = impl->before_answer;
    }
    if (before_answer) before_answer(req, r);
    if (r.delay.count() > 0) {
      std::unique_lock lock(impl->mu);
      // Waiting on the condition variable rather than sleeping lets stop() cut the delay short,
      // and releases the mutex so other requests proceed. The reply is still built afterwards.
      impl->stopping_cv.wait_for(lock, r.delay, [impl] { return impl->stopping; });
    }
    out.status = r.status;
    for (auto& [k, v] : r.headers) out.set_header(k, v);
    if (r.stream_bytes > 0) {
      const std::size_t total = r.stream_bytes;
      const std::string type = r.content_type.empty() ? "application/octet-stream" : r.content_type;
      // The library calls the providers after dispatch has returned, so the buffer needs shared
      // ownership.
      auto piece = std::make_shared<std::string>(64 * 1024, 'x');
      if (r.stream_with_length) {
        out.set_content_provider(total, type, [piece, streamed](std::size_t, std::size_t length, httplib::DataSink& sink) {
          // The length passed in is what remains, so 150000 bytes go out as 65536, 65536 and
          // 18928. The counter grows only after a successful write, and returning false ends the
          // transfer.
          std::size_t n = std::min(length, piece->size());
          if (!sink.write(piece->data(), n)) return false;
          *streamed += n;
          return true;
        });
      } else {
        out.set_chunked_content_provider(type, [piece, streamed, total](std::size_t offset, httplib::DataSink& sink) {
          std::size_t n = std::min(total - offset, piece->size());
          if (!sink.write(piece->data(), n)) return false;
          *streamed += n;
          // A chunked body has no announced length; without done() the library would keep asking
          // for more.
          if (offset + n >= total) sink.done();
          return true;
        });
      }
    } else if (!r.content_type.empty() || !r.body.empty()) {
      out.set_content(r.body, r.content_type);
    }
    // This hook runs once the response is filled in but before the library sends it, so a streamed
    // body has not been counted yet.
    std::function<void(const ServerRequest&)> after;
    {
      std::lock_guard lock(impl->mu);
      after = impl->after;
    }
    if (after) after(req);
  };
  // The library also routes HEAD requests here; they keep the method "HEAD" and so need a handler
  // registered under that name.
  impl_->server->Get(".*", dispatch);
  impl_->server->Post(".*", dispatch);
  impl_->server->Put(".*", dispatch);
  impl_->server->Patch(".*", dispatch);
  impl_->server->Delete(".*", dispatch);
  impl_->server->Options(".*", dispatch);
}

TestServer::~TestServer() { stop(); }

// Registering the same method and path again replaces the handler. The path is compared without
// its query.
TestServer& TestServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
  return *this;
}

TestServer& TestServer::on_prefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->prefix_handlers[{std::move(method), std::move(prefix)}] = std::move(handler);
  return *this;
}

// A preferred port that cannot be bound falls back to one the system picks, so callers should take
// the address from base_url(). Calling this while running does nothing.
void TestServer::start(std::uint16_t preferred_port) {
  if (impl_->thread.joinable()) return;
  int port = preferred_port != 0 && impl_->server->bind_to_port("127.0.0.1", preferred_port) ? preferred_port : 0;
  if (port == 0) port = impl_->server->bind_to_any_port("127.0.0.1");
  if (port <= 0) server_abort("cannot bind 127.0.0.1");
  port_ = static_cast<std::uint16_t>(port);
  // The socket already listens; the thread only accepts.
  impl_->thread = std::thread([s = impl_->server.get()] { s->listen_after_bind(); });
  // stop() only reaches a server that has begun accepting.
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    // Changing the flag under the mutex keeps a delayed reply from testing it and then missing the
    // notification.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

std::string TestServer::base_url() const {
  return std::string(mode_ == Mode::Plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

void TestServer::after_each(std::function<void(const ServerRequest&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->after = std::move(hook);
}

void TestServer::before_answer(std::function<void(const ServerRequest&, const Reply&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->before_answer = std::move(hook);
}

// Turning logging off also discards what was logged so far.
void TestServer::keep_requests(bool keep) {
  std::lock_guard lock(impl_->mu);
  impl_->keep_log = keep;
  if (!keep) impl_->log.clear();
}

std::vector<ServerRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

}  // namespace kyv_testing
