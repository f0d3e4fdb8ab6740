/*
 * Listens on a loopback port and answers each connection with the same fixed bytes, whatever the
 * request says. The constructor binds, listens, reads back the port and starts one thread, which
 * takes connections one at a time: it reads the request, sends the reply and closes. The
 * destructor shuts the listener down so that the waiting accept returns, then joins the thread.
 */
#include "kyv_testing/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kyv_testing {
namespace {

// Reads one request to the end of the body its Content-Length announces, through a buffer on
// the stack that is overwritten as it goes (the headers must fit in it).
void read_request(int c) {
  char buf[16384];
  std::size_t have = 0;
  std::size_t end = std::string_view::npos;
  while (end == std::string_view::npos && have < sizeof buf) {
    const ssize_t n = ::recv(c, buf + have, sizeof buf - have, 0);
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
    // Searched from the start each time, so a blank line split across two reads is still found.
    end = std::string_view(buf, have).find("\r\n\r\n");
  }
  if (end == std::string_view::npos) return;
  std::size_t length = 0;
  const std::string_view head(buf, end);
  for (std::string_view name : {"Content-Length: ", "content-length: "})
    if (auto at = head.find(name); at != std::string_view::npos) length = std::strtoul(buf + at + name.size(), nullptr, 10);
  // Body bytes that came in with the headers count: 300 bytes read with the blank line at 200
  // leave 96.
  std::size_t body = have - (end + 4);
  while (body < length) {
    const ssize_t n = ::recv(c, buf, std::min(sizeof buf, length - body), 0);
    if (n <= 0) return;
    body += static_cast<std::size_t>(n);
  }
}

}  // namespace

RawServer::RawServer(std::string reply) : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("raw server");
    std::abort();
  }
  // The port was bound as 0, so only getsockname knows the one the kernel picked.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      read_request(c);
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
}

RawServer::~RawServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

std::string RawServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace kyv_testing
