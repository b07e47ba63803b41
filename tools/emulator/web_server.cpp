// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/emulator/web_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/emulator/http_request.h"

namespace emulator {

namespace {

constexpr size_t MAX_CONNECTIONS_PER_DEVICE = 32;
constexpr std::chrono::seconds IDLE_LIMIT{30};
// After a refusal the client may still be sending: what it sends is read and dropped for this long,
// so that closing does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds LINGER_LIMIT{2};
constexpr size_t READ_CHUNK = 4096;

std::string PeerText(const sockaddr_in& address) {
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
  return std::string(dotted) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string ResponseText(const WebReply& reply, bool with_body, bool close) {
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) + "\r\n" +
                     "Server: torvexa-device-emulator\r\n";
  if (!reply.content_type.empty()) text += "Content-Type: " + reply.content_type + "\r\n";
  text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (reply.status == 405) text += "Allow: GET, HEAD\r\n";
  if (close) text += "Connection: close\r\n";
  text += "\r\n";
  if (with_body) text += reply.body;
  return text;
}

}  // namespace

struct WebServer::Connection {
  int fd = -1;
  size_t device = 0;
  std::string peer;
  std::string in;   // received, not yet answered
  std::string out;  // the answer not yet sent
  bool close_after_answer = false;
  bool lingering = false;  // our side is shut; what comes in is dropped until the client closes
  Clock::time_point deadline;  // idle limit, moved by every byte that comes or goes
  Clock::time_point head_deadline = Clock::time_point::max();  // the request head being read, fixed
  Clock::time_point Due() const { return std::min(deadline, head_deadline); }
};

struct WebServer::ServeCall {
  size_t device;
  std::string address;
  uint16_t port;
  std::string serving;  // result
  std::string error;
  std::promise<void> done;
};

WebServer::WebServer(size_t devices, Handler handler, Logger logger, std::chrono::milliseconds head_limit)
    : handler_(std::move(handler)), logger_(std::move(logger)), head_limit_(head_limit), listeners_(devices) {}

WebServer::~WebServer() { Stop(); }

void WebServer::Start() {
  if (thread_.joinable()) return;
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Signals belong to the datagram loop: the thread starts with all of them blocked.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread_ = std::thread([this] { Loop(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void WebServer::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  ssize_t written = write(wake_fd_, &one, sizeof one);
  (void)written;
  thread_.join();
  close(wake_fd_);
  wake_fd_ = -1;
}

std::string WebServer::Serve(size_t device, const uint8_t ip[4], uint16_t port, std::string* error) {
  if (device >= listeners_.size() || !thread_.joinable()) return "";
  char address[16];
  std::snprintf(address, sizeof address, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  ServeCall call{device, address, port, {}, {}, {}};
  std::future<void> done = call.done.get_future();
  {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    calls_.push_back(&call);
  }
  const uint64_t one = 1;
  ssize_t written = write(wake_fd_, &one, sizeof one);
  (void)written;
  done.wait();
  if (error != nullptr) *error = call.error;
  return call.serving;
}

void WebServer::Loop() {
  std::vector<pollfd> polled;
  std::vector<size_t> listening;  // device of each polled listener
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      if (stopping_) break;
    }
    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    listening.clear();
    for (size_t k = 0; k < listeners_.size(); ++k) {
      // A device at its limit takes no new connection; the kernel's queue holds them meanwhile.
      if (listeners_[k].fd < 0 || ConnectionsOf(k) >= MAX_CONNECTIONS_PER_DEVICE) continue;
      polled.push_back(pollfd{listeners_[k].fd, POLLIN, 0});
      listening.push_back(k);
    }
    Clock::time_point next_deadline = Clock::time_point::max();
    for (const auto& connection : connections_) {
      // An answer not yet taken stops reading: a client cannot make answers pile up.
      const short events = connection->out.empty() ? POLLIN : POLLOUT;
      polled.push_back(pollfd{connection->fd, events, 0});
      next_deadline = std::min(next_deadline, connection->Due());
    }
    int timeout = -1;
    if (next_deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, left + 1));
    }
    if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;

    if (polled[0].revents != 0) {
      uint64_t count;
      ssize_t n = read(wake_fd_, &count, sizeof count);
      (void)n;
      TakeCalls();
    }
    // The connections polled are the first ones of the list: Accept and TakeCalls only add at its end
    // or close.
    const size_t first_connection = 1 + listening.size();
    for (size_t i = first_connection; i < polled.size(); ++i) {
      Connection* connection = connections_[i - first_connection].get();
      if (connection->fd < 0 || polled[i].revents == 0) continue;
      if ((polled[i].revents & POLLOUT) != 0) {
        Flush(connection);
        Answer(connection);  // a request that came before the last answer was taken
      } else {
        Read(connection);
      }
    }
    for (size_t i = 1; i < first_connection; ++i) {
      if (polled[i].revents != 0) Accept(listening[i - 1]);
    }
    const Clock::time_point now = Clock::now();
    for (const auto& connection : connections_) {
      if (connection->fd >= 0 && connection->head_deadline <= now) AnswerTooSlow(connection.get());
      if (connection->fd >= 0 && connection->deadline <= now) Close(connection.get());
    }
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](const std::unique_ptr<Connection>& c) { return c->fd < 0; }),
                       connections_.end());
  }
  for (const auto& connection : connections_) Close(connection.get());
  connections_.clear();
  for (size_t k = 0; k < listeners_.size(); ++k) CloseListener(k);
}

void WebServer::TakeCalls() {
  for (;;) {
    ServeCall* call = nullptr;
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      if (calls_.empty()) break;
      call = calls_.front();
      calls_.pop_front();
    }
    Rebind(call->device, call->address, call->port);
    const Listener& listener = listeners_[call->device];
    call->serving = listener.fd >= 0 ? listener.endpoint : "";
    call->error = listener.error;
    call->done.set_value();
  }
}

// Moving a device's page closes its old listener and the connections that came through it.
void WebServer::Rebind(size_t device, const std::string& address, uint16_t port) {
  Listener& listener = listeners_[device];
  const std::string endpoint = address + ":" + std::to_string(port);
  // A failed endpoint is tried again: its address may exist by now.
  if (endpoint == listener.endpoint && listener.fd >= 0) return;
  CloseListener(device);
  for (const auto& connection : connections_) {
    if (connection->device == device) Close(connection.get());
  }
  listener.endpoint = endpoint;
  listener.error.clear();
  if (port == 0) {
    listener.error = "service port 0";
    return;
  }
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) {
    listener.error = "bad address " + address;
    return;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 || listen(fd, 16) != 0) {
    listener.error = "cannot listen on " + endpoint + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return;
  }
  listener.fd = fd;
}

void WebServer::CloseListener(size_t device) {
  Listener& listener = listeners_[device];
  if (listener.fd >= 0) close(listener.fd);
  listener.fd = -1;
}

size_t WebServer::ConnectionsOf(size_t device) const {
  return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(), [device](const auto& c) {
    return c->fd >= 0 && c->device == device;
  }));
}

void WebServer::Accept(size_t device) {
  while (ConnectionsOf(device) < MAX_CONNECTIONS_PER_DEVICE) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listeners_[device].fd, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->device = device;
    connection->peer = PeerText(peer);
    connection->deadline = Clock::now() + IDLE_LIMIT;
    connection->head_deadline = Clock::now() + head_limit_;
    connections_.push_back(std::move(connection));
  }
}

void WebServer::Read(Connection* connection) {
  char chunk[READ_CHUNK];
  ssize_t n;
  do {
    n = recv(connection->fd, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {  // the client closed, or the connection broke
    Close(connection);
    return;
  }
  if (connection->lingering) return;
  // The first byte of a request starts its head's clock, unless the connection's start already did.
  if (connection->in.empty() && connection->head_deadline == Clock::time_point::max()) {
    connection->head_deadline = Clock::now() + head_limit_;
  }
  // One chunk at a time: the head is read against its limits before any more is taken.
  connection->in.append(chunk, static_cast<size_t>(n));
  connection->deadline = Clock::now() + IDLE_LIMIT;
  Answer(connection);
}

// Answers the requests whose heads are complete, one at a time: the next only once the answer to
// the last one has been taken.
void WebServer::Answer(Connection* connection) {
  while (connection->fd >= 0 && connection->out.empty() && !connection->close_after_answer) {
    const HeadReading reading = ReadRequestHead(connection->in);
    if (reading.status == HeadStatus::INCOMPLETE) return;
    WebReply reply;
    bool with_body = true;
    if (reading.status == HeadStatus::REFUSED) {
      reply.status = reading.refusal;
      reply.outcome = reading.outcome;
      connection->close_after_answer = true;
      connection->in.clear();
    } else {
      connection->in.erase(0, reading.consumed);
      reply = handler_(connection->device, reading.head.method, reading.head.path);
      with_body = reading.head.method != "HEAD";
      connection->close_after_answer = !reading.head.keep_alive;
    }
    // Between requests the idle limit applies; the bytes of a next request already here start its clock.
    connection->head_deadline =
        connection->in.empty() || connection->close_after_answer ? Clock::time_point::max() : Clock::now() + head_limit_;
    connection->out = ResponseText(reply, with_body, connection->close_after_answer);
    if (logger_) logger_(connection->device, reading.head.method, reading.head.path, connection->peer, reply);
    Flush(connection);
  }
}

// A head not in by its deadline is answered 408 and its connection closed, however slowly its bytes
// still come.
void WebServer::AnswerTooSlow(Connection* connection) {
  connection->head_deadline = Clock::time_point::max();
  if (connection->lingering || connection->close_after_answer) return;  // on its way out already
  if (!connection->out.empty()) {  // it takes no answer and finishes no head: nothing to tell it
    Close(connection);
    return;
  }
  const HeadReading reading = ReadRequestHead(connection->in);  // for the log: the request line, if in
  WebReply reply;
  reply.status = 408;
  reply.outcome = "too-slow";
  connection->close_after_answer = true;
  connection->in.clear();
  connection->out = ResponseText(reply, true, true);
  if (logger_) logger_(connection->device, reading.head.method, reading.head.path, connection->peer, reply);
  Flush(connection);
}

// Sends what the client takes now. Once the last answer of a connection that closes has gone, our
// side is shut and the connection lingers.
void WebServer::Flush(Connection* connection) {
  while (!connection->out.empty()) {
    ssize_t n = send(connection->fd, connection->out.data(), connection->out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      Close(connection);
      return;
    }
    connection->out.erase(0, static_cast<size_t>(n));
    connection->deadline = Clock::now() + IDLE_LIMIT;
  }
  if (connection->close_after_answer && !connection->lingering) {
    shutdown(connection->fd, SHUT_WR);
    connection->lingering = true;
    connection->deadline = Clock::now() + LINGER_LIMIT;
  }
}

void WebServer::Close(Connection* connection) {
  if (connection->fd >= 0) close(connection->fd);
  connection->fd = -1;
}

}  // namespace emulator
