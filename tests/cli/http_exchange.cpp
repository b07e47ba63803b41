// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/cli/http_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace clitest {

namespace {

using Clock = std::chrono::steady_clock;

// Each poll gets what is left of one deadline, so the deadline bounds a whole loop however often
// data trickles in or a signal interrupts. Past it the result is 0, because a negative timeout
// would make poll wait without end.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Text without an HTTP/1.x status line, the empty text included, gives a default reply with status
// 0. When a header name repeats, the last value wins.
HttpReply Parse(const std::string& text) {
  HttpReply reply;
  const std::size_t head_end = text.find("\r\n\r\n");
  if (text.compare(0, 9, "HTTP/1.1 ") != 0 && text.compare(0, 9, "HTTP/1.0 ") != 0) return reply;
  // "HTTP/1.1 " is nine characters long, so the status digits start at offset 9.
  reply.status = std::atoi(text.c_str() + 9);
  const std::string head = text.substr(0, head_end);
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at < head.size()) {
    const std::size_t next = head.find("\r\n", at + 2);
    // Here `at` is the CRLF before the line. In "HTTP/1.1 200 OK\r\nAllow: GET" it is 15, so the
    // line starts at 17; with no further CRLF it runs to the end of the head.
    const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    at = next;
  }
  // The body is kept as received: Content-Length is not compared and chunks are not joined.
  if (head_end != std::string::npos) reply.body = text.substr(head_end + 4);
  return reply;
}

}  // namespace

int HttpConnect(int port, const char* source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  // The port stays 0, so the kernel picks one; the bind is there to set the address the server
  // sees as its client.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket call skips the bind and ends up here too. On success the caller owns the
  // descriptor.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool WaitForClose(int fd, std::chrono::milliseconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  for (;;) {
    pollfd watch{fd, POLLIN, 0};
    const int ready = poll(&watch, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Received bytes are dropped, as they only show that the peer is still there. The descriptor
    // stays open for the caller to close.
    if (n == 0 || (n < 0 && errno != EINTR)) return true;
  }
}

HttpReply HttpExchange(int port, const std::string& request, std::chrono::milliseconds patience) {
  const int fd = HttpConnect(port);
  if (fd < 0) return {};
  const Clock::time_point deadline = Clock::now() + patience;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may answer and close before all of a body is in
    sent += static_cast<std::size_t>(n);
  }
  std::string text;
  for (;;) {
    pollfd watch{fd, POLLIN, 0};
    const int ready = poll(&watch, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Running out of time ends the reading like a close does, and what has arrived by then is
    // still parsed.
    if (ready <= 0) break;
    char buffer[16384];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return Parse(text);
}

HttpReply HttpGet(int port, const std::string& path) {
  // Connection: close makes the server end the connection, which is what HttpExchange reads up to.
  return HttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

}  // namespace clitest
