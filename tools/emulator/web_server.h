// The emulated devices' HTTP servers: libsoup on a thread of its own with its own GMainContext,
// so page requests and datagrams never wait for each other. One listener per device, on the
// address and service port of its configuration; a device whose address cannot be bound serves
// nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/emulator/device_web.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _GHashTable GHashTable;

namespace emulator {

class WebServer {
 public:
  // Both are called on the web thread.
  using Handler = std::function<WebReply(size_t device, const std::string& method, const std::string& path)>;
  using Logger = std::function<void(size_t device, const std::string& method, const std::string& path,
                                    const std::string& from, const WebReply& reply)>;

  WebServer(size_t devices, Handler handler, Logger logger);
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
  struct Listener {
    WebServer* owner = nullptr;
    size_t device = 0;
    std::string endpoint;  // wanted "A.B.C.D:PORT"
    SoupServer* server = nullptr;  // null when nothing is served
    std::string error;
  };
  struct ServeCall;

  // Web thread only.
  void Rebind(Listener* listener, const std::string& address, uint16_t port);
  static void Close(Listener* listener);
  static int OnCalls(void* self);
  static void OnRequest(SoupServer* server, SoupServerMessage* message, const char* path,
                        GHashTable* query, void* data);

  Handler handler_;
  Logger logger_;
  std::vector<Listener> listeners_;  // web thread only
  std::mutex calls_mutex_;
  std::deque<ServeCall*> calls_;  // Serve's requests, waiting for the web thread
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace emulator
