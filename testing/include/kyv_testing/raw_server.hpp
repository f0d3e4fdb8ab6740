#pragma once
// A server on 127.0.0.1 that answers every connection with fixed bytes, whatever was asked,
// and closes it: for answers no HTTP server would send. It reads requests into a buffer on
// its own stack and keeps nothing of them. Test code only.
#include <cstdint>
#include <string>
#include <thread>

namespace kyv_testing {

class RawServer {
 public:
  explicit RawServer(std::string reply);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string base_url() const;

 private:
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kyv_testing
