#include "tools/emulator/web_server.h"

#include <csignal>
#include <cstdio>
#include <future>
#include <libsoup/soup.h>
#include <pthread.h>

namespace emulator {

namespace {

std::string RemoteEndpoint(SoupServerMessage* message) {
  GSocketAddress* address = soup_server_message_get_remote_address(message);
  if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) return "";
  auto* inet = G_INET_SOCKET_ADDRESS(address);
  gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
  std::string text = std::string(host) + ":" + std::to_string(g_inet_socket_address_get_port(inet));
  g_free(host);
  return text;
}

}  // namespace

struct WebServer::ServeCall {
  Listener* listener;
  std::string address;
  uint16_t port;
  std::string serving;  // result
  std::string error;
  std::promise<void> done;
};

WebServer::WebServer(size_t devices, Handler handler, Logger logger)
    : handler_(std::move(handler)), logger_(std::move(logger)), listeners_(devices) {
  for (size_t k = 0; k < devices; ++k) {
    listeners_[k].owner = this;
    listeners_[k].device = k;
  }
}

WebServer::~WebServer() { Stop(); }

void WebServer::Start() {
  if (thread_.joinable()) return;
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Signals belong to the datagram loop, whose poll they must interrupt: the thread starts with
  // all of them blocked.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread_ = std::thread([this] {
    // Servers made here attach their sockets to this context.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    for (Listener& listener : listeners_) Close(&listener);
    // Let the closed connections finish their own clean-up before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void WebServer::Stop() {
  if (!thread_.joinable()) return;
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  loop_ = nullptr;
  context_ = nullptr;
}

std::string WebServer::Serve(size_t device, const uint8_t ip[4], uint16_t port, std::string* error) {
  if (device >= listeners_.size() || !thread_.joinable()) return "";
  char address[16];
  std::snprintf(address, sizeof address, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  ServeCall call{&listeners_[device], address, port, {}, {}, {}};
  std::future<void> done = call.done.get_future();
  // The call travels through our own locked queue, not through GLib's hand-off alone, so that
  // ThreadSanitizer sees it pass from thread to thread.
  {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    calls_.push_back(&call);
  }
  g_main_context_invoke(context_, reinterpret_cast<GSourceFunc>(&WebServer::OnCalls), this);
  done.wait();
  if (error != nullptr) *error = call.error;
  return call.serving;
}

int WebServer::OnCalls(void* data) {
  auto* self = static_cast<WebServer*>(data);
  for (;;) {
    ServeCall* call = nullptr;
    {
      std::lock_guard<std::mutex> lock(self->calls_mutex_);
      if (self->calls_.empty()) break;
      call = self->calls_.front();
      self->calls_.pop_front();
    }
    self->Rebind(call->listener, call->address, call->port);
    call->serving = call->listener->server != nullptr ? call->listener->endpoint : "";
    call->error = call->listener->error;
    call->done.set_value();
  }
  return G_SOURCE_REMOVE;
}

void WebServer::Close(Listener* listener) {
  if (listener->server == nullptr) return;
  soup_server_disconnect(listener->server);
  g_object_unref(listener->server);
  listener->server = nullptr;
}

void WebServer::Rebind(Listener* listener, const std::string& address, uint16_t port) {
  const std::string endpoint = address + ":" + std::to_string(port);
  // A failed endpoint is tried again: its address may exist by now.
  if (endpoint == listener->endpoint && listener->server != nullptr) return;
  Close(listener);
  listener->endpoint = endpoint;
  listener->error.clear();
  if (port == 0) {
    listener->error = "service port 0";
    return;
  }
  SoupServer* server = soup_server_new("server-header", "torvexa-device-emulator", nullptr);
  soup_server_add_handler(server, nullptr, &WebServer::OnRequest, listener, nullptr);
  GSocketAddress* socket_address = g_inet_socket_address_new_from_string(address.c_str(), port);
  GError* failure = nullptr;
  if (socket_address != nullptr && soup_server_listen(server, socket_address, SoupServerListenOptions(0), &failure)) {
    listener->server = server;
  } else {
    listener->error = failure != nullptr ? failure->message : "bad address";
    g_clear_error(&failure);
    g_object_unref(server);
  }
  if (socket_address != nullptr) g_object_unref(socket_address);
}

void WebServer::OnRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, void* data) {
  auto* listener = static_cast<Listener*>(data);
  WebServer* self = listener->owner;
  const std::string method = soup_server_message_get_method(message);
  const std::string request_path = path != nullptr ? path : "";
  WebReply reply = self->handler_(listener->device, method, request_path);
  soup_server_message_set_status(message, reply.status, nullptr);
  if (reply.status == SOUP_STATUS_METHOD_NOT_ALLOWED) {
    soup_message_headers_append(soup_server_message_get_response_headers(message), "Allow", "GET, HEAD");
  }
  if (!reply.content_type.empty()) {
    soup_server_message_set_response(message, reply.content_type.c_str(), SOUP_MEMORY_COPY,
                                     reply.body.data(), reply.body.size());
  }
  if (self->logger_) self->logger_(listener->device, method, request_path, RemoteEndpoint(message), reply);
}

}  // namespace emulator
