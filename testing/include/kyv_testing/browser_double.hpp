#pragma once
// Plays the user's browser in a sign-in: the opener it hands out visits the authorization
// address on a thread of its own (an opener must not block), follows the provider's redirect
// when it leads to 127.0.0.1, and keeps what each page answered. Test code only.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kyv_testing {

class BrowserDouble {
 public:
  struct Visit {
    std::string authorize_url;
    int authorize_status = 0;  // 0: no answer
    std::optional<std::string> callback_url;  // the redirect followed, when there was one
    int callback_status = 0;
    std::string callback_body;
  };
  // The opener's answer: nothing (success), or this error text.
  using Opener = std::function<std::optional<std::string>(const std::string& url)>;

  BrowserDouble() = default;
  ~BrowserDouble();
  BrowserDouble(const BrowserDouble&) = delete;
  BrowserDouble& operator=(const BrowserDouble&) = delete;

  // Answers success and starts a visit; the double must outlive the sign-in.
  Opener opener();
  // Visits the address now, on the calling thread (a user who opens it by hand).
  Visit visit(const std::string& url);
  // Every visit, once all have ended.
  std::vector<Visit> visits();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<Visit> visits_;
};

}  // namespace kyv_testing
