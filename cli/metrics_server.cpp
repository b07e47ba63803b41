// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/metrics_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/printable_text.h"
#include "cli/translation.h"
#include "fleet/metrics_text.h"

namespace {

// Serves a metrics text over HTTP from a libmicrohttpd thread, and can also write such a text to a
// file. ParseListenAddress turns the command-line text into a checked address, Start opens the
// socket itself and hands it to the library, and from then on the library's thread calls Answer
// for each request. Answer checks path, method and body in that order and only then calls source_
// to make the text. The file writer shares no state with the server.
constexpr const char LOCALHOST[] = "127.0.0.1";
// Enough for any request head a scraper sends; a longer one is refused by the library.
constexpr std::size_t CONNECTION_MEMORY = 16 * 1024;

bool ParsePort(const std::string& text, int* port) {
  // At most five digits keeps the number within an int before the range check. Port 0 is refused
  // here, though Start accepts it in a ListenAddress.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = std::atoi(text.c_str());
  return *port >= 1 && *port <= 65535;
}

MHD_Result Respond(MHD_Connection* connection, unsigned status, const std::string& body, const char* content_type,
                 bool close) {
  // The library copies the body, since the string may be gone before the answer has been sent.
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  // A refused request's body is never read: the connection cannot carry another request after it.
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Gives up only this function's reference; a queued response is kept by the library until it is
  // sent.
  MHD_destroy_response(response);
  return queued;
}

bool HasBody(MHD_Connection* connection) {
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  // A body shows by a Content-Length other than "0" or by a Transfer-Encoding of any kind; with
  // neither header the request has none.
  if (length != nullptr && std::strcmp(length, "0") != 0) return true;
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
}

// The server's thread takes no signal meant for the program: they wake its main thread.
class SignalsBlocked {
 public:
  // A new thread inherits the signal mask of the one that creates it, so blocking these around the
  // daemon's start is enough. The destructor then puts the caller's own mask back.
  SignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal_number : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&blocked, signal_number);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

}  // namespace

// Every answer is given as soon as the request's head is in, before any body is read.
// The library's thread runs these.
struct MetricsRequests {
  static MHD_Result Answer(void* self, MHD_Connection* connection, const char* url, const char* method,
                           const char* /*version*/, const char* /*upload_data*/, std::size_t* /*upload_size*/,
                           void** /*request*/) {
    static_cast<MetricsServer*>(self)->HeadIn(connection, false);
    // The answers to HTTP clients (a scraper, curl) stay English, as the metrics do: no person reads
    // them at the watcher's terminal.
    const char* text_type = "text/plain; charset=utf-8";
    if (std::strcmp(url, "/metrics") != 0) return Respond(connection, MHD_HTTP_NOT_FOUND, "not found: only /metrics is here\n", text_type, HasBody(connection));
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    if (!get && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
      return Respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", text_type, true);
    }
    if (HasBody(connection)) return Respond(connection, MHD_HTTP_CONTENT_TOO_LARGE, "no body, please\n", text_type, true);
    return Respond(connection, MHD_HTTP_OK, static_cast<MetricsServer*>(self)->source_(), METRICS_CONTENT_TYPE, false);
  }

  // A connection opened or closed: its head is awaited from now, or no longer.
  static void Connected(void* self, MHD_Connection* connection, void** /*context*/, MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<MetricsServer*>(self);
    const std::lock_guard<std::mutex> lock(server->connections_mutex_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      server->connections_[connection] = {info != nullptr ? info->connect_fd : -1, true, MetricsServer::Clock::now()};
    } else {
      // Before the library closes the socket: the watch never shuts down one that is gone.
      server->connections_.erase(connection);
    }
    server->connections_changed_.notify_all();
  }

  // An answer went out: the next head on the connection is awaited from now.
  static void Completed(void* self, MHD_Connection* connection, void** /*context*/, MHD_RequestTerminationCode) {
    static_cast<MetricsServer*>(self)->HeadIn(connection, true);
  }
};

void MetricsServer::HeadIn(MHD_Connection* connection, bool awaiting_next) {
  const std::lock_guard<std::mutex> lock(connections_mutex_);
  const auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  found->second.awaiting = awaiting_next;
  found->second.since = Clock::now();
  if (awaiting_next) connections_changed_.notify_all();
}

void MetricsServer::CutLateHeads() {
  std::unique_lock<std::mutex> lock(connections_mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto& [connection, awaited] : connections_) {
      if (!awaited.awaiting || awaited.fd < 0) continue;
      const Clock::time_point deadline = awaited.since + head_deadline_;
      if (deadline <= now) {
        // The library sees the end of its input and closes the connection, freeing its place.
        shutdown(awaited.fd, SHUT_RDWR);
        awaited.fd = -1;
      } else {
        next = std::min(next, deadline);
      }
    }
    if (next == Clock::time_point::max()) {
      connections_changed_.wait(lock);
    } else {
      connections_changed_.wait_until(lock, next);
    }
  }
}

namespace {

// A host name (localhost, the site host's own name) to the address it is listened on: its first
// IPv4 address, else its first IPv6 one, looked up once as the watcher starts.
bool ResolveHost(const std::string& text, ListenAddress* listen, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int failed = getaddrinfo(listen->address.c_str(), nullptr, &hints, &found);
  if (failed != 0) {
    // TRANSLATORS: what --metrics gave, the host in it, and the resolver's words for why it is unknown.
    *error = Formatted(_("--metrics %s: \"%s\" is neither an address nor a known host name (%s)"),
                       PrintableText(text).c_str(), PrintableText(listen->address).c_str(), gai_strerror(failed));
    return false;
  }
  const addrinfo* chosen = found;
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    if (each->ai_family == AF_INET) {
      chosen = each;
      break;
    }
  }
  char numeric[INET6_ADDRSTRLEN] = "";
  const bool v6 = chosen->ai_family == AF_INET6;
  const void* address = v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr);
  inet_ntop(v6 ? AF_INET6 : AF_INET, address, numeric, sizeof numeric);
  freeaddrinfo(found);
  listen->address = numeric;
  listen->ipv6 = v6;
  return true;
}

}  // namespace

namespace {

std::string Ipv6FormText(const std::string& text) {
  return Formatted(_("--metrics %s: an IPv6 address goes as [ADDRESS]:PORT"), text.c_str());
}

// "cannot write FILE: " and the system's words for errno.
std::string CannotWriteText(const std::string& path, int error_number) {
  return Formatted(_("cannot write %s: %s"), path.c_str(), std::strerror(error_number));
}

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress* listen, std::string* error) {
  ListenAddress parsed;
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    const std::size_t end = text.find("]:");
    if (end == std::string::npos) {
      *error = Ipv6FormText(text);
      return false;
    }
    parsed.address = text.substr(1, end - 1);
    parsed.ipv6 = true;
    port_text = text.substr(end + 2);
  } else if (text.find(':') == std::string::npos) {
    parsed.address = LOCALHOST;
    port_text = text;
  } else {
    const std::size_t colon = text.rfind(':');
    parsed.address = colon == 0 ? std::string(LOCALHOST) : text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (parsed.address.find(':') != std::string::npos) {
      *error = Ipv6FormText(text);
      return false;
    }
  }
  if (!ParsePort(port_text, &parsed.port)) {
    *error = Formatted(_("--metrics %s: the port must be a number from 1 to 65535"), text.c_str());
    return false;
  }
  unsigned char bytes[sizeof(in6_addr)];
  if (inet_pton(parsed.ipv6 ? AF_INET6 : AF_INET, parsed.address.c_str(), bytes) != 1 &&
      (parsed.ipv6 || !ResolveHost(text, &parsed, error))) {
    if (parsed.ipv6) {
      *error = Formatted(_("--metrics %s: \"%s\" is not an IPv6 address"), text.c_str(), parsed.address.c_str());
    }
    return false;
  }
  *listen = parsed;
  return true;
}

std::string ListenAddressText(const ListenAddress& listen) {
  return (listen.ipv6 ? "[" + listen.address + "]" : listen.address) + ":" + std::to_string(listen.port);
}

MetricsServer::MetricsServer() = default;

MetricsServer::~MetricsServer() {
  // The watch first: once the library stops, the sockets it knew of are closed and their numbers free.
  if (head_watch_.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(connections_mutex_);
      stopping_ = true;
    }
    connections_changed_.notify_all();
    head_watch_.join();
  }
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

bool MetricsServer::Start(const ListenAddress& listen, const MetricsServerLimits& limits, Source source,
                          std::string* error) {
  source_ = std::move(source);
  head_deadline_ = std::chrono::milliseconds(limits.head_ms);
  // The socket is ours to open, so that a failure says why (an address in use, one not on this host).
  sockaddr_storage address{};
  socklen_t length = 0;
  if (listen.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(listen.port));
    inet_pton(AF_INET6, listen.address.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(listen.port));
    inet_pton(AF_INET, listen.address.c_str(), &in4->sin_addr);
    length = sizeof *in4;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (listen.ipv6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0) {
    const int error_number = errno;
    // TRANSLATORS: an address and port, and the system's words for why it cannot be listened on.
    *error = Formatted(_("cannot listen on %s: %s"), ListenAddressText(listen).c_str(), std::strerror(error_number));
    if (fd >= 0) close(fd);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  port_ = ntohs(listen.ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
  if (listen.ipv6) flags |= MHD_USE_IPv6;
  {
    const SignalsBlocked blocked;
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &MetricsRequests::Answer, this, MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits.connections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(limits.per_client), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(limits.idle_seconds), MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
        MHD_OPTION_NOTIFY_CONNECTION, &MetricsRequests::Connected, this, MHD_OPTION_NOTIFY_COMPLETED,
        &MetricsRequests::Completed, this, MHD_OPTION_END);
    if (daemon_ != nullptr) head_watch_ = std::thread([this] { CutLateHeads(); });
  }
  if (daemon_ == nullptr) {
    close(fd);
    port_ = 0;
    *error = Formatted(_("cannot start the HTTP server on %s"), ListenAddressText(listen).c_str());
    return false;
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error, int* error_number) {
  auto failed = [&](int number) {
    *error = CannotWriteText(path, number);
    if (error_number != nullptr) *error_number = number;
    return false;
  };
  std::string temporary = path + ".tmp-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const int saved = errno;
  const bool complete = written == text.size() && fchmod(fd, 0644) == 0;
  if (close(fd) != 0 || !complete || rename(temporary.c_str(), path.c_str()) != 0) {
    const int number = complete ? errno : saved;
    unlink(temporary.c_str());
    return failed(number);
  }
  return true;
}
