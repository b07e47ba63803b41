// torvexa-device-emulator: plays bridge devices on a UDP port for tests and for trying the tool
// inside a private network namespace.
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/emulator/device_web.h"
#include "tools/emulator/emulated_device.h"
#include "tools/emulator/namespace_check.h"
#include "tools/emulator/options.h"
#include "tools/emulator/web_server.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t dump_requested = 0;

void OnStopSignal(int) { stop_requested = 1; }
void OnDumpSignal(int) { dump_requested = 1; }

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 15];
  }
  return out;
}

std::string Mac(const uint8_t* mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

std::string Endpoint(const sockaddr_in& address) {
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
  return std::string(dotted) + ":" + std::to_string(ntohs(address.sin_port));
}

// Replaces a file as a whole, so a reader sees the old or the new content, never a mix.
bool WriteFileAtomically(const std::string& path, const void* bytes, size_t size, mode_t mode) {
  std::string temporary = path + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t left = size;
  while (left > 0) {
    ssize_t written = write(fd, p, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      close(fd);
      return false;
    }
    p += written;
    left -= static_cast<size_t>(written);
  }
  close(fd);
  return rename(temporary.c_str(), path.c_str()) == 0;
}

class StateWriter {
 public:
  explicit StateWriter(std::string root) : root_(std::move(root)) {}

  bool enabled() const { return !root_.empty(); }

  bool Prepare(size_t devices) {
    if (!enabled()) return true;
    mkdir(root_.c_str(), 0755);
    for (size_t k = 0; k < devices; ++k) {
      if (mkdir(DeviceDir(k).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
  }

  // serving: where the device's web page is served, "" when nowhere.
  void Write(size_t k, const emulator::EmulatedDevice& device, unsigned changes, int block,
             const std::string& serving) {
    if (!enabled()) return;
    const std::string dir = DeviceDir(k);
    if (changes & emulator::CHANGED_CONFIG) {
      WriteFileAtomically(dir + "/config.bin", device.config(), NET_PAYLOAD_SIZE, 0644);
    }
    if (changes & emulator::CHANGED_PASSWORD) {
      // The test device's own password, kept for the test that set it; readable by its owner only.
      WriteFileAtomically(dir + "/password.bin", device.password().data(), device.password().size(),
                          0600);
    }
    if (changes & emulator::CHANGED_URI) {
      WriteFileAtomically(dir + "/uri.bin", device.uri(), NET_PAYLOAD_SIZE, 0644);
    }
    if (changes & emulator::CHANGED_FLASH) {
      if (block < 0) {
        WriteFileAtomically(dir + "/flash.bin", device.flash().data(), device.flash().size(), 0644);
      } else {
        WriteBlock(dir + "/flash.bin", device, block);
      }
    }
    if (changes & emulator::CHANGED_STATUS) WriteStatus(dir, device, serving);
  }

  void WriteAll(size_t k, const emulator::EmulatedDevice& device, const std::string& serving) {
    Write(k, device,
          emulator::CHANGED_CONFIG | emulator::CHANGED_PASSWORD | emulator::CHANGED_URI |
              emulator::CHANGED_FLASH | emulator::CHANGED_STATUS,
          -1, serving);
  }

 private:
  std::string DeviceDir(size_t k) const { return root_ + "/device" + std::to_string(k); }

  static void WriteBlock(const std::string& path, const emulator::EmulatedDevice& device, int block) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const off_t offset = static_cast<off_t>(block) * static_cast<off_t>(emulator::FLASH_BLOCK_SIZE);
    ssize_t written = pwrite(fd, device.flash().data() + offset, emulator::FLASH_BLOCK_SIZE, offset);
    (void)written;
    close(fd);
  }

  static void WriteStatus(const std::string& dir, const emulator::EmulatedDevice& device,
                          const std::string& serving) {
    const emulator::DeviceIdentity& id = device.identity();
    char ip[INET_ADDRSTRLEN];
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", id.ip[0], id.ip[1], id.ip[2], id.ip[3]);
    std::string text = "mac=" + Mac(id.mac) + "\n" + "token=" + Hex(id.token, NET_TOKEN_SIZE) +
                       "\n" + "ip=" + ip + "\n" + "alias_hex=" + Hex(id.alias.data(), id.alias.size()) +
                       "\n" + "reboots=" + std::to_string(device.reboots()) + "\n" +
                       "erases=" + std::to_string(device.erases()) + "\n" +
                       "http=" + (serving.empty() ? std::string("-") : serving) + "\n";
    WriteFileAtomically(dir + "/status", text.data(), text.size(), 0644);
  }

  std::string root_;
};

// The JSON-lines log, written by the datagram loop and the web thread.
class EventLog {
 public:
  ~EventLog() {
    if (file_ != nullptr && file_ != stderr) std::fclose(file_);
  }

  // Empty path: no log; "-": standard error.
  bool Open(const std::string& path, std::string* error) {
    if (path.empty()) return true;
    file_ = path == "-" ? stderr : std::fopen(path.c_str(), "a");
    if (file_ == nullptr) {
      *error = "cannot open log " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  bool enabled() const { return file_ != nullptr; }
  // One number for every datagram and web request, in the order they arrive.
  unsigned long long NextSeq() { return ++sequence_; }

  void Write(const std::string& line) {
    if (file_ == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  FILE* file_ = nullptr;
  std::mutex mutex_;
  std::atomic<unsigned long long> sequence_{0};
};

struct PendingReply {
  Clock::time_point due;
  NetPacket packet;
  sockaddr_in destination;
  int ifindex;
};

class Emulator {
 public:
  explicit Emulator(const emulator::Options& options)
      : options_(options),
        serving_(options.devices.size()),
        state_(options.state_dir),
        random_(options.seed),
        web_(options.devices.size(),
             [this](size_t k, const std::string& method, const std::string& path) { return AnswerWeb(k, method, path); },
             [this](size_t k, const std::string& method, const std::string& path, const std::string& from,
                    const emulator::WebReply& reply) {
               log_.Write(emulator::WebLogLine(log_.NextSeq(), from, method, path, static_cast<long>(k), reply));
             }) {
    for (const emulator::DeviceSetup& setup : options_.devices) {
      devices_.emplace_back(setup.identity, setup.password, setup.behaviour, options_.product_id);
    }
  }

  ~Emulator() {
    web_.Stop();  // before the devices its handler reads
    if (fd_ >= 0) close(fd_);
  }

  int Open(std::string* error) {
    if (!log_.Open(options_.log_path, error)) return -1;
    if (!state_.Prepare(devices_.size())) {
      *error = "cannot create state directory " + options_.state_dir;
      return -1;
    }
    // Every device that can serve its page does so before READY.
    built_in_page_ = emulator::BuiltInPage();
    web_.Start();
    for (size_t k = 0; k < devices_.size(); ++k) FollowConfig(k);
    WriteAllState();

    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) {
      *error = std::string("socket: ") + std::strerror(errno);
      return -1;
    }
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    inet_pton(AF_INET, options_.bind_address.c_str(), &address.sin_addr);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      *error = "bind " + Endpoint(address) + ": " + std::strerror(errno);
      return -1;
    }
    return 0;
  }

  void Run() {
    std::printf("READY port=%u devices=%zu\n", options_.port, devices_.size());
    std::fflush(stdout);
    while (!stop_requested) {
      if (dump_requested) {
        dump_requested = 0;
        WriteAllState();
      }
      pollfd pfd{fd_, POLLIN, 0};
      int ready = poll(&pfd, 1, NextTimeoutMs());
      if (ready > 0 && (pfd.revents & POLLIN) != 0) ReceiveOne();
      SendDueReplies();
    }
    WriteAllState();
  }

 private:
  void WriteAllState() {
    for (size_t k = 0; k < devices_.size(); ++k) state_.WriteAll(k, devices_[k], serving_[k]);
  }

  // Web thread. The page is read from the flash as it is at the moment of the request.
  emulator::WebReply AnswerWeb(size_t k, const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    return emulator::AnswerWebRequest(method, path, devices_[k].flash(), built_in_page_,
                                      options_.devices[k].behaviour.read_card_error);
  }

  // The web server follows the address and service port of the device's configuration, as a
  // device does after a configuration write. Called without devices_mutex_: the web thread may
  // be waiting for it.
  void FollowConfig(size_t k) {
    const uint8_t* config = devices_[k].config();
    std::string why;
    std::string serving = web_.Serve(k, config + emulator::CONFIG_IP_OFFSET,
                                     LoadLe16(config + emulator::CONFIG_PORT_OFFSET), &why);
    // Said once a device stops serving; devices without an address here are expected at start.
    if (serving.empty() && !serving_[k].empty()) {
      std::fprintf(stderr, "torvexa-device-emulator: device %zu serves no page: %s\n", k, why.c_str());
    }
    serving_[k] = serving;
  }

  int NextTimeoutMs() const {
    if (pending_.empty()) return 200;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending_.front().due - Clock::now());
    return static_cast<int>(std::max<long long>(0, std::min<long long>(wait.count(), 200)));
  }

  bool Draw(double rate) {
    if (rate <= 0.0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < rate;
  }

  void ReceiveOne() {
    uint8_t buffer[2048];
    sockaddr_in source{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = recvmsg(fd_, &message, MSG_DONTWAIT);
    if (received < 0) return;
    int ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ifindex = info.ipi_ifindex;
      }
    }
    Handle(buffer, static_cast<size_t>(received), source, ifindex);
  }

  void Handle(const uint8_t* bytes, size_t length, const sockaddr_in& source, int ifindex) {
    const unsigned long long sequence = log_.NextSeq();
    const bool lost = Draw(options_.request_loss);
    int device = -1;
    int verified = -1;
    const char* outcome = length < NET_PACKET_SIZE ? "short" : "not-addressed";
    int replies = 0;
    if (!lost && length >= NET_PACKET_SIZE) {
      const uint16_t cmd = LoadLe16(bytes + 22);
      if (cmd & REPLY_FLAG) outcome = "reply-ignored";
      for (size_t k = 0; k < devices_.size(); ++k) {
        emulator::HandleResult result;
        {
          std::lock_guard<std::mutex> lock(devices_mutex_);
          result = devices_[k].Handle(bytes, length);
        }
        if (result.outcome == emulator::Outcome::NOT_FOR_ME && !result.addressed) continue;
        if (result.addressed && device < 0) {
          device = static_cast<int>(k);
          verified = result.verified;
        }
        outcome = emulator::OutcomeName(result.outcome);
        if (result.changes & emulator::CHANGED_CONFIG) FollowConfig(k);
        state_.Write(k, devices_[k], result.changes, result.block, serving_[k]);
        if (result.has_reply) replies += Schedule(result.reply, source, ifindex);
      }
    }
    if (lost) outcome = "lost";
    // The log line is written before the replies leave, like the state files: whoever sees a reply
    // can read what the device logged for its request.
    Log(sequence, bytes, length, source, device, verified, outcome, replies);
    SendDueReplies();
  }

  // Returns how many copies of the reply will go out.
  int Schedule(const NetPacket& reply, const sockaddr_in& source, int ifindex) {
    if (Draw(options_.reply_loss)) return 0;
    int copies = Draw(options_.duplicate) ? 2 : 1;
    int late_ms = options_.delay_ms;
    if (options_.spread_ms > 0) late_ms += std::uniform_int_distribution<int>(0, options_.spread_ms)(random_);
    PendingReply pending{Clock::now() + std::chrono::milliseconds(late_ms), reply, source, ifindex};
    if (options_.broadcast_replies) {
      pending.destination = sockaddr_in{};
      pending.destination.sin_family = AF_INET;
      pending.destination.sin_port = htons(options_.reply_port);
      pending.destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    }
    // Spread replies fall due out of arrival order; keep the queue sorted by due time.
    auto at = std::upper_bound(pending_.begin(), pending_.end(), pending.due,
                               [](Clock::time_point due, const PendingReply& p) { return due < p.due; });
    pending_.insert(at, static_cast<size_t>(copies), pending);
    return copies;
  }

  void SendDueReplies() {
    const Clock::time_point now = Clock::now();
    while (!pending_.empty() && pending_.front().due <= now) {
      Send(pending_.front());
      pending_.pop_front();
    }
  }

  // A broadcast leaves through the interface the request came in on, as a device with one
  // port would send it; no route to 255.255.255.255 is needed.
  void Send(const PendingReply& reply) {
    iovec iov{const_cast<NetPacket*>(&reply.packet), sizeof reply.packet};
    msghdr message{};
    sockaddr_in destination = reply.destination;
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (options_.broadcast_replies && reply.ifindex > 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_ifindex = reply.ifindex;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    if (sendmsg(fd_, &message, 0) < 0 && log_.enabled()) {
      log_.Write("{\"error\":\"send to " + Endpoint(destination) + ": " + std::strerror(errno) + "\"}");
    }
  }

  void Log(unsigned long long sequence, const uint8_t* bytes, size_t length, const sockaddr_in& source,
           int device, int verified, const char* outcome, int replies) {
    if (!log_.enabled()) return;
    std::string line = "{\"seq\":" + std::to_string(sequence) + ",\"from\":\"" + Endpoint(source) +
                       "\",\"length\":" + std::to_string(length);
    if (length >= NET_PACKET_SIZE) {
      line += ",\"cmd\":" + std::to_string(LoadLe16(bytes + 22)) +
              ",\"param\":" + std::to_string(LoadLe16(bytes + 24)) + ",\"mac\":\"" + Mac(bytes + 16) +
              "\",\"token\":\"" + Hex(bytes + 26, NET_TOKEN_SIZE) + "\"";
    }
    line += ",\"device\":" + std::to_string(device) + ",\"verified\":" +
            (verified < 0 ? std::string("null") : verified ? std::string("true") : std::string("false")) +
            ",\"outcome\":\"" + outcome + "\",\"replies\":" + std::to_string(replies) + "}";
    log_.Write(line);
  }

  const emulator::Options& options_;
  std::vector<emulator::EmulatedDevice> devices_;
  // Only this thread changes the devices; it holds the lock while it does, the web thread while
  // it reads a device's flash.
  std::mutex devices_mutex_;
  std::vector<std::string> serving_;  // per device: "A.B.C.D:PORT" of its web page, "" for none
  std::string built_in_page_;
  StateWriter state_;
  EventLog log_;
  std::mt19937_64 random_;
  std::deque<PendingReply> pending_;
  int fd_ = -1;
  emulator::WebServer web_;  // last: stopped before the rest goes
};

void InstallSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;  // no SA_RESTART: poll returns at once
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = OnDumpSignal;
  sigaction(SIGUSR1, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  emulator::Options options;
  std::string error;
  int parsed = emulator::ParseOptions(argc, argv, &options, &error);
  if (parsed == 1) {
    std::fputs(emulator::UsageText(), stdout);
    return 0;
  }
  if (parsed < 0) {
    std::fprintf(stderr, "torvexa-device-emulator: %s\n(see --help)\n", error.c_str());
    return 2;
  }
  // Before any socket exists: a refused start sends nothing.
  if (emulator::CheckNetworkNamespace(emulator::ReadNamespaceFacts(), options.lan, &error) != 0) {
    std::fprintf(stderr, "torvexa-device-emulator: %s\n", error.c_str());
    return 3;
  }
  InstallSignals();
  Emulator emulator_instance(options);
  if (emulator_instance.Open(&error) != 0) {
    std::fprintf(stderr, "torvexa-device-emulator: %s\n", error.c_str());
    return 1;
  }
  emulator_instance.Run();
  return 0;
}
