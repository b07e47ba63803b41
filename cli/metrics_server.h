// SPDX-License-Identifier: GPL-3.0-or-later
// The watcher's metrics over HTTP, for Prometheus to scrape, with Debian's libmicrohttpd: GET and
// HEAD of /metrics only (404 for another path, 405 for another method, 413 for a request with a
// body), a limit on connections in all and per client address, and a time-out per connection. The
// server runs on a thread of the library's own and makes the text at each scrape, so a scrape sees
// the devices as they are, and nothing is made while nobody scrapes. Also the same text written to a
// file for node_exporter's textfile collector.
#pragma once

#include <functional>
#include <string>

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

  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  Source source_;  // set before the server's thread starts, never changed while it runs
};

// Replaces `path` with `text` at once: written to a temporary file in the same folder (so that a
// reader never sees half of it; its name does not end in .prom, so the textfile collector skips
// it), then renamed over it. The file can be read by everyone, like a page of metrics. False with
// *error.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error);
