// SPDX-License-Identifier: GPL-3.0-or-later
// The emulated devices' HTTP servers, on a thread of their own so page requests and datagrams never
// wait for each other. One listener per device, on the address and service port of its
// configuration; a device whose address cannot be bound serves nothing.
//
// A small HTTP/1.1 server of its own rather than a library's, so that every limit is its own: a
// request other than GET or HEAD, or one with a body, is refused as soon as its head is read
// (http_request.h), its connection closed without reading the body; a line or head past its limit
// is refused at once; a request head must be in whole by a deadline that the bytes arriving do not
// move (from the connection's start for its first request, from the first byte of each later one),
// else it is answered 408 and the connection closed, so that clients trickling bytes cannot hold a
// device's connections; a connection may hold at most one answer not yet taken by its client, sits
// idle for at most 30 s between requests, and each device keeps at most 32 of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/emulator/device_web.h"

namespace emulator {

class WebServer {
 public:
  // Both are called on the web thread.
  using Handler = std::function<WebReply(size_t device, const std::string& method, const std::string& path)>;
  using Logger = std::function<void(size_t device, const std::string& method, const std::string& path,
                                    const std::string& from, const WebReply& reply)>;

  // head_limit: how long a request head may take to arrive.
  WebServer(size_t devices, Handler handler, Logger logger,
            std::chrono::milliseconds head_limit = std::chrono::seconds(10));
  ~WebServer();  // Stop()
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  void Start();
  // From now on device k serves on ip:port; port 0 or an address that cannot be bound means it
  // serves nothing. An unchanged endpoint keeps its listener. Returns once the web thread has
  // done it: "A.B.C.D:PORT" while serving, "" otherwise (*error says why).
  std::string Serve(size_t device, const uint8_t ip[4], uint16_t port, std::string* error);
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Listener {
    int fd = -1;           // -1 when nothing is served
    std::string endpoint;  // wanted "A.B.C.D:PORT"
    std::string error;
  };
  struct Connection;
  struct ServeCall;

  // Web thread only, from here on.
  void Loop();
  void TakeCalls();
  void Rebind(size_t device, const std::string& address, uint16_t port);
  void CloseListener(size_t device);
  void Accept(size_t device);
  void Read(Connection* connection);
  void Answer(Connection* connection);
  void AnswerTooSlow(Connection* connection);
  void Flush(Connection* connection);
  void Close(Connection* connection);
  size_t ConnectionsOf(size_t device) const;

  Handler handler_;
  Logger logger_;
  std::chrono::milliseconds head_limit_;
  std::vector<Listener> listeners_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::mutex calls_mutex_;
  std::deque<ServeCall*> calls_;  // Serve's requests, waiting for the web thread
  bool stopping_ = false;         // under calls_mutex_
  int wake_fd_ = -1;              // eventfd: a call is waiting, or Stop
  std::thread thread_;
};

}  // namespace emulator
