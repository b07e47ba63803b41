// SPDX-License-Identifier: GPL-3.0-or-later
// The watcher's metrics over HTTP, for Prometheus to scrape, with Debian's libmicrohttpd: GET and
// HEAD of /metrics only (404 for another path, 405 for another method, 413 for a request with a
// body), a limit on connections in all and per client address, a time-out per idle connection and
// a deadline for a whole request head (a thread of its own, since the library has none). The
// server runs on a thread of the library's own and makes the text at each scrape, so a scrape sees
// the devices as they are, and nothing is made while nobody scrapes. Also the same text written to a
// file for node_exporter's textfile collector.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct MHD_Connection;
struct MHD_Daemon;

// Where to listen: "ADDRESS:PORT", "HOST:PORT" (a name such as localhost, looked up: its first IPv4
// address, else its first IPv6 one), "[IPV6]:PORT", or ":PORT" and "PORT" for 127.0.0.1.
struct ListenAddress {
  std::string address;  // numeric, IPv4 or IPv6
  int port = 0;         // 0: any free port (tests)
  bool ipv6 = false;
};
// False with *error when the text is none of those forms, or names a host that is not known.
bool ParseListenAddress(const std::string& text, ListenAddress* listen, std::string* error);
// "127.0.0.1:9840", "[::1]:9840".
std::string ListenAddressText(const ListenAddress& listen);

// The port a site host's Prometheus scrapes by default.
constexpr int DEFAULT_METRICS_PORT = 9840;

struct MetricsServerLimits {
  int connections = 32;     // at once, in all
  int per_client = 8;       // at once from one address: one client cannot take every connection
  int idle_seconds = 10;    // a connection that sends nothing this long is closed
  // A request head not in whole this long after the connection opened (or after the last answer on
  // it) has its connection closed, however its bytes trickle in: clients that send a byte now and
  // then cannot hold every connection from a scraper.
  int head_ms = 10000;
};

class MetricsServer {
 public:
  MetricsServer();
  // Stops the server: its thread has ended when this returns.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Makes the text of one scrape. Called on the server's thread: it takes whatever lock guards what
  // it reads.
  using Source = std::function<std::string()>;

  // Starts listening; each scrape gets what `source` makes. False with *error (the address is in
  // use, say).
  bool Start(const ListenAddress& listen, const MetricsServerLimits& limits, Source source, std::string* error);
  // The port it listens on (the one chosen when 0 was asked for); 0 before Start.
  int port() const { return port_; }


 private:
  // The server's thread answers requests with what source_ makes.
  friend struct MetricsRequests;
  using Clock = std::chrono::steady_clock;
  // The library's thread: a head came in (awaiting_next false) or an answer went out (true).
  void HeadIn(MHD_Connection* connection, bool awaiting_next);
  // A connection whose request head is awaited, and since when.
  struct Awaited {
    int fd = -1;
    bool awaiting = true;
    Clock::time_point since;
  };
  // The watch's own thread: shuts down the socket of every connection whose head is late, so that
  // the library closes it; it wakes when the earliest deadline comes or the server stops.
  void CutLateHeads();

  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  Source source_;  // set before the server's thread starts, never changed while it runs
  Clock::duration head_deadline_{};
  std::mutex connections_mutex_;  // guards connections_ and stopping_; the library's thread and the watch take it
  std::condition_variable connections_changed_;
  std::map<MHD_Connection*, Awaited> connections_;
  bool stopping_ = false;
  std::thread head_watch_;
};

// Replaces `path` with `text` at once: written to a temporary file in the same folder (so that a
// reader never sees half of it; its name does not end in .prom, so the textfile collector skips
// it), then renamed over it. The file can be read by everyone, like a page of metrics. False with
// *error (and the system's error number in *error_number, when given).
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error,
                         int* error_number = nullptr);
