// The libcurl transport: one easy handle per request over a connection cache shared by
// every copy of a ManagedClient.
#include <curl/curl.h>
#include <malloc.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include "kyv_base/bytes.hpp"
#include "kyv_protocol/client.hpp"

namespace kyv_protocol {
namespace {

// The result starts as a failure and is written once, inside the call_once in
// install_tls_provider. Code that reads it must call that function first, which also makes the
// write visible to the reading thread.
std::once_flag g_init_once;
CURLcode g_init_result = CURLE_FAILED_INIT;

// libcurl's own memory: what it frees is wiped first, since it copies request headers (bearer
// tokens, signatures) and small bodies (passwords, client secrets) into buffers of its own.
void wiping_free(void* p) {
  if (!p) return;
  // libcurl passes no length here, so the allocator's own figure for the block is used. It can
  // exceed what was asked for, so the wipe covers the block to its end.
  kyv_base::cleanse(p, malloc_usable_size(p));
  std::free(p);
}
// std::realloc is not used because it may move the data and release the old block unwiped.
// Allocating, copying and then freeing through wiping_free keeps every step of the old block's end
// in this code.
void* wiping_realloc(void* p, std::size_t n) {
  if (!p) return std::malloc(n);
  // A request for zero bytes still gets a block, so a null result means only that memory ran out.
  void* q = std::malloc(n ? n : 1);
  // On failure the old block stays valid and untouched, as callers of a realloc expect.
  if (!q) return nullptr;
  // The smaller size wins: shrinking a 24-byte block to 10 copies 10 bytes, growing it to 100
  // copies 24.
  std::memcpy(q, p, std::min(n, malloc_usable_size(p)));
  wiping_free(p);
  return q;
}
char* plain_strdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* d = static_cast<char*>(std::malloc(n));
  if (d) std::memcpy(d, s, n);
  return d;
}
void* plain_malloc(std::size_t n) { return std::malloc(n); }
void* plain_calloc(std::size_t n, std::size_t size) { return std::calloc(n, size); }

}  // namespace

void install_tls_provider() {
  std::call_once(g_init_once, [] {
    OPENSSL_init_ssl(0, nullptr);
    // The memory hooks have to be in place before libcurl allocates anything, or a block from one
    // allocator could be released by another. The lambda returns normally even when this call
    // fails, so call_once counts it as done: a failure is kept in g_init_result and never retried.
    g_init_result = curl_global_init_mem(CURL_GLOBAL_DEFAULT, plain_malloc, wiping_free, wiping_realloc,
                                         plain_strdup, plain_calloc);
  });
}

std::int64_t unix_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives 0 rather than a negative time.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace kyv_protocol

namespace kyv_protocol::client {

// The share handle keeps a raw pointer to this object as its callback argument, so the object must
// stay at one address for as long as the handle lives. Copies of a client hold it through a
// shared_ptr and never move it.
struct ManagedClient::Transport {
  CURLSH* share = nullptr;
  TlsTrust trust;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Transport() {
    // The handle is null when new_ could not create it. The destructor body runs before the
    // members are destroyed, so the mutexes still exist if libcurl takes a lock during the
    // cleanup.
    if (share) curl_share_cleanup(share);
  }

  // Each kind of shared data has its own mutex, indexed by libcurl's enum, so a DNS lookup does
  // not wait for the connection cache. The access mode is ignored: readers take the mutex
  // exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Transport*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Transport*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

namespace {

constexpr std::string_view kBuilderError = "builder error";
constexpr std::string_view kSendError = "error sending request";
constexpr std::string_view kBodyError = "request or response body error";
// This counts over the whole exchange, informational answers included, because header_bytes is not
// reset when a new status line arrives.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

// What the two callbacks gather during one curl_easy_perform. headers_done marks the point after
// which a failure belongs to the body, so that execute can still hand over the status and headers.
struct Exchange {
  CURL* handle = nullptr;
  std::size_t limit = 0;
  bool over_limit = false;
  bool headers_done = false;
  std::size_t header_bytes = 0;
  long status = 0;
  std::vector<Header> headers;
  std::string body;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  // The subtraction cannot wrap, since the body never grows past the limit. With a limit of 10 and
  // 8 bytes held, a chunk of 2 is taken and a chunk of 3 is refused.
  if (len > x->limit - x->body.size()) {
    x->over_limit = true;
    return 0;  // aborts the transfer: the body is never held whole
  }
  // An announced length (never over the limit, which refuses it first) is room taken once:
  // growing by doubling copies a long answer several times and may hold it twice.
  if (x->body.empty()) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(x->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0)
      x->body.reserve(std::min(static_cast<std::size_t>(announced), x->limit));
  }
  x->body.append(data, len);
  return len;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl calls this once per header line, line ending included. Any return value other than the
// length it passed in aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // Headers are bounded too, so that a hostile peer cannot fill memory with them.
  x->header_bytes += line.size();
  // Before headers_done is set, this abort makes execute return a network error rather than an
  // answer.
  if (x->header_bytes > kMaxHeaderBytes) return 0;
  if (line.starts_with("HTTP/")) {
    // A new status line: an informational answer before it is forgotten.
    x->headers.clear();
    x->headers_done = false;
    // At most three digits after the first space are read: "HTTP/1.1 404 Not Found" has the space
    // at 8 and yields 4, 40, 404. With no space or no digit the status stays 0.
    std::size_t sp = line.find(' ');
    x->status = 0;
    if (sp != std::string_view::npos)
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        x->status = x->status * 10 + (line[i] - '0');
    return size * n;
  }
  std::string_view t = trim(line);
  if (t.empty()) {
    // The end of a final answer's headers; an informational answer is followed by another.
    if (x->status >= 200) x->headers_done = true;
    return size * n;
  }
  std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(t.substr(0, colon));
  // Names are stored in lower case so that they can be compared directly; values keep their case.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c | 0x20);
  x->headers.emplace_back(std::move(name), std::string(trim(t.substr(colon + 1))));
  return size * n;
}

// CR or LF in a value would start a new header line, and a zero byte would cut the C string handed
// to libcurl short.
bool header_text_ok(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// Accepts the token characters of HTTP and refuses an empty name. execute applies it to the method
// as well, so no space or line break can get into the request line.
bool header_name_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
      return false;
  return true;
}

void wipe(std::string& s) {
  // The bytes must be overwritten before clear(), which sets the size to 0 and would leave nothing
  // to cover.
  kyv_base::cleanse(s.data(), s.size());
  s.clear();
}

// On failure the list stays as it was (and is freed with the transfer).
bool append_header(curl_slist*& list, const char* line) {
  // Null means failure with the old list intact. Assigning it straight to list would lose the
  // head, and ~Easy could then neither wipe nor free the entries.
  curl_slist* longer = curl_slist_append(list, line);
  if (!longer) return false;
  list = longer;
  return true;
}

// Owns the transfer and its header list. libcurl only borrows the list, so it has to live until
// the transfer is over. A copied Easy would free both twice; execute keeps a single local one.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    for (auto* p = headers; p; p = p->next) kyv_base::cleanse(p->data, std::strlen(p->data));
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

// Outside development mode no TLS secret leaves the process: libcurl would otherwise log the
// session keys to the file that SSLKEYLOGFILE names.
CURLcode without_key_log(CURL*, void* ssl_ctx, void*) {
  // libcurl calls this with the context it has prepared, before the handshake. A null callback
  // switches key logging off, and CURLE_OK lets the connection go on.
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(ssl_ctx), nullptr);
  return CURLE_OK;
}

}  // namespace

std::expected<ManagedClient, ProtocolError> ManagedClient::new_(bool development, TlsTrust trust) {
  install_tls_provider();
  if (g_init_result != CURLE_OK)
    return std::unexpected(builder_error(curl_easy_strerror(g_init_result)));
  auto t = std::make_shared<Transport>();
  t->trust = std::move(trust);
  t->share = curl_share_init();
  if (!t->share) return std::unexpected(builder_error("cannot set up the connection cache"));
  // The chain stops at the first option that fails. Because connections are shared, a later
  // request with its own easy handle can reuse one that is already open.
  bool ok = curl_share_setopt(t->share, CURLSHOPT_USERDATA, t.get()) == CURLSHE_OK &&
            curl_share_setopt(t->share, CURLSHOPT_LOCKFUNC, &Transport::lock) == CURLSHE_OK &&
            curl_share_setopt(t->share, CURLSHOPT_UNLOCKFUNC, &Transport::unlock) == CURLSHE_OK &&
            curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
            curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
  // Returning here drops the only reference to the Transport, whose destructor releases the share
  // handle.
  if (!ok) return std::unexpected(builder_error("cannot set up the connection cache"));
  return ManagedClient(std::move(t), development);
}

std::expected<HttpAnswer, ProtocolError> ManagedClient::execute(HttpRequest req) const {
  // Header values carry bearer tokens and signatures, bodies passwords and client secrets:
  // both are wiped once the exchange is over, whatever its outcome.
  struct WipeRequest {
    // A reference to the by-value parameter. The guard is declared before the transfer and
    // therefore destroyed after it, so the body is wiped only once libcurl no longer points at it.
    HttpRequest& r;
    ~WipeRequest() {
      for (auto& [k, v] : r.headers) wipe(v);
      if (r.body) wipe(*r.body);
    }
  } wipe_request{req};

  auto builder = [&](std::string_view why) { return std::unexpected(builder_error(why, req.url)); };
  auto url = parse_url(req.url);
  if (!url) return builder(url.error());
  // parse_url lets through only http and https. Plain http needs both conditions, so a loopback
  // host outside development mode is refused too.
  if (url->scheme == "http" && !(development_ && url->is_loopback()))
    return builder("plain http is only allowed to a loopback host in development mode");
  // A fragment is not part of what a server receives, so it is left out of the target and of the
  // messages built from it.
  url->fragment.reset();
  const std::string target = url->href();
  if (!header_name_ok(req.method)) return builder("invalid method");

  Easy e;
  if (!e.h) return builder("cannot create a transfer");
  bool has_content_type = false;
  bool has_accept = false;
  for (const auto& [name, value] : req.headers) {
    if (!header_name_ok(name) || !header_text_ok(value)) return builder("invalid header");
    // In libcurl's syntax "Name;" sends a header with an empty value, whereas "Name:" would remove
    // the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    const bool appended = append_header(e.headers, line.c_str());
    // curl_slist_append has made its own copy by now. Wiping before the check below covers the
    // failure path as well.
    wipe(line);
    if (!appended) return builder("out of memory");
    std::string lname = name;
    for (char& c : lname) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lname == "content-type") has_content_type = true;
    if (lname == "accept") has_accept = true;
  }
  // A request carries its own headers only: no implicit form content type, no default
  // "Accept: */*", and no 100-continue round trip.
  for (const char* drop : {has_content_type ? nullptr : "Content-Type:", has_accept ? nullptr : "Accept:", "Expect:"}) {
    // A bare "Name:" tells libcurl to leave out its own header. With the headers from
    // json_headers, "Content-Type:" is not added, while "Accept:" and "Expect:" are.
    if (drop && !append_header(e.headers, drop)) return builder("out of memory");
  }

  Exchange x;
  x.limit = req.body_limit;
  // It starts empty so that describe can tell whether libcurl wrote a message, and it must outlive
  // the perform call.
  char errbuf[CURL_ERROR_SIZE] = {0};
  const bool dev = development_;
  CURL* h = e.h;
  x.handle = h;
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, dev ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect is not followed; the caller receives the 3xx answer with its status and headers.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.time_limit.count()));
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host contacted. This and the peer check hold
  // in development mode too.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty PEM leaves libcurl's default roots in force. With CURL_BLOB_COPY the data is
  // duplicated, so the blob may be a local.
  if (const std::string& pem = transport_->trust.ca_pem; !pem.empty()) {
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!dev) curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &without_key_log);
  curl_easy_setopt(h, CURLOPT_SHARE, transport_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  // Refuses a too large announced length before the body arrives. Where no length is announced,
  // on_body does the counting; it also enforces a limit of 0, which libcurl reads as no limit.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.body_limit));

  static const char kEmpty[] = "";
  if (req.body) {
    // libcurl keeps this pointer without copying, so req.body must not change until the transfer
    // ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, kEmpty);
    // A size of zero makes these methods send an empty body instead of having libcurl read one
    // from elsewhere.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // POSTFIELDS implies POST and HTTPGET implies GET, so other methods have only their name
  // replaced: a DELETE without a body is set up as a GET and renamed here.
  if (req.method != "GET" && !(req.method == "POST" && req.body))
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());

  CURLcode rc = curl_easy_perform(h);
  auto describe = [&](CURLcode c) -> std::string {
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(c));
  };

  // An announced length over the limit is refused while the headers are read.
  // The scheme guard was applied above, so every failure here belongs to the exchange, a
  // malformed answer (a bad status line, or none) included.
  if (rc != CURLE_OK && !x.headers_done && !(rc == CURLE_FILESIZE_EXCEEDED && x.status >= 200)) {
    // Reached only when no final answer's headers were completed. An oversized announced length is
    // exempt: libcurl stops at that header line, before headers_done is set, though the status is
    // already known.
    return std::unexpected(ProtocolError::network(fmt::format("{} for url ({}): {}", kSendError, target, describe(rc))));
  }
  HttpAnswer a;
  a.status = static_cast<std::uint16_t>(std::clamp(x.status, 0L, 999L));
  a.headers = std::move(x.headers);
  a.url = target;
  // A body cut short is not handed over. The answer then carries its status and headers, with
  // body_error telling why the body is absent.
  if (rc == CURLE_OK) {
    a.body = std::move(x.body);
  } else {
    // The limit can trip in two places: on_body sets over_limit and the transfer ends with a write
    // error, or libcurl itself refuses the announced length.
    a.body_over_limit = x.over_limit || rc == CURLE_FILESIZE_EXCEEDED;
    std::string why = a.body_over_limit ? fmt::format("answer body larger than {} bytes", req.body_limit) : describe(rc);
    a.body_error = fmt::format("{} for url ({}): {}", kBodyError, target, why);
  }
  return a;
}

void discard_body(std::optional<std::string>& body) noexcept {
  if (body) wipe(*body);
  body.reset();
}

ProtocolError builder_error(std::string_view why, std::optional<std::string_view> url) {
  if (url) return ProtocolError::network(fmt::format("{} for url ({}): {}", kBuilderError, *url, why));
  return ProtocolError::network(fmt::format("{}: {}", kBuilderError, why));
}

std::expected<HttpAnswer, ProtocolError> ManagedClient::send(std::string_view method, std::string_view base,
                                                             std::string_view path, std::vector<Header> headers,
                                                             std::optional<std::string> body,
                                                             std::size_t body_limit) const {
  // Only the base is checked here; execute parses the joined address again and applies the scheme
  // rule to that. On refusal the body never reaches execute, so it is wiped here.
  if (auto ok = check_url(base, development_); !ok) {
    discard_body(body);
    return std::unexpected(std::move(ok.error()));
  }
  // time_limit is not set, so the default of HttpRequest applies.
  HttpRequest r;
  r.method = std::string(method);
  r.url = join(base, path);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.body_limit = body_limit;
  // Moving the request hands its secrets to execute, which wipes them on every return.
  return execute(std::move(r));
}

std::vector<Header> ManagedClient::auth(std::string_view bearer) {
  std::vector<Header> h;
  h.emplace_back("Authorization", fmt::format("Bearer {}", bearer));
  return h;
}

std::vector<Header> ManagedClient::json_headers(std::optional<std::string_view> bearer) {
  std::vector<Header> h;
  if (bearer) h = auth(*bearer);
  h.emplace_back("Content-Type", "application/json");
  return h;
}

}  // namespace kyv_protocol::client
