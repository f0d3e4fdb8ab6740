/*
 * Plays the user's browser in a login: each opened address is fetched on a thread of its own, and
 * a redirect to the loopback callback is then fetched by hand. The opener returns at once, while
 * visits() joins the threads and hands back what they recorded. One mutex guards both the thread
 * list and the results.
 */
#include "kyv_testing/browser_double.hpp"

#include <httplib.h>

namespace kyv_testing {
namespace {

struct Address {
  std::string origin;  // "http://host:port"
  std::string target;  // path and query
};

// Only plain http: the doubles serve their pages without TLS here.
std::optional<Address> split(const std::string& url) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  const auto slash = url.find('/', scheme.size());
  if (slash == std::string::npos) return Address{url, "/"};
  return Address{url.substr(0, slash), url.substr(slash)};
}

// Status and body of one GET, redirects not followed; status 0 when nothing came back.
std::pair<int, httplib::Result> get(const Address& a) {
  httplib::Client client(a.origin);
  client.set_follow_location(false);
  client.set_url_encode(false);  // the addresses arrive encoded already
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  auto res = client.Get(a.target);
  const int status = res ? res->status : 0;
  return {status, std::move(res)};
}

}  // namespace

// Joins what is still running, since destroying a joinable std::thread ends the process and the
// threads write to this object.
BrowserDouble::~BrowserDouble() { (void)visits(); }

BrowserDouble::Opener BrowserDouble::opener() {
  return [this](const std::string& url) -> std::optional<std::string> {
    std::lock_guard lock(mu_);
    // The thread takes its own copy of url, because it can outlive the caller's string. Visits are
    // stored in the order they finish, not the order they were opened.
    threads_.emplace_back([this, url] {
      Visit v = visit(url);
      std::lock_guard inner(mu_);
      visits_.push_back(std::move(v));
    });
    return std::nullopt;
  };
}

BrowserDouble::Visit BrowserDouble::visit(const std::string& url) {
  Visit v;
  v.authorize_url = url;
  auto address = split(url);
  if (!address) return v;
  auto [status, res] = get(*address);
  v.authorize_status = status;
  if (!res || status < 300 || status > 399 || !res->has_header("Location")) return v;
  const std::string location = res->get_header_value("Location");
  // Nothing but a loopback address is fetched, and this prefix also ensures that split() succeeds
  // below.
  if (location.rfind("http://127.0.0.1:", 0) != 0) return v;
  v.callback_url = location;
  auto callback = split(location);
  auto [cb_status, cb] = get(*callback);
  v.callback_status = cb_status;
  if (cb) v.callback_body = cb->body;
  return v;
}

std::vector<BrowserDouble::Visit> BrowserDouble::visits() {
  std::vector<std::thread> running;
  {
    std::lock_guard lock(mu_);
    running.swap(threads_);
  }
  // Joined without the lock: each thread takes mu_ to store its visit, so holding it here would
  // deadlock.
  for (auto& t : running) t.join();
  std::lock_guard lock(mu_);
  return visits_;
}

}  // namespace kyv_testing
