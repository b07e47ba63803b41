// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/emulator/emulator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace emulator {

Emulator::Emulator(const Options& options, volatile sig_atomic_t* stop, volatile sig_atomic_t* dump,
                   volatile sig_atomic_t* reset)
    : options_(options),
      stop_(stop),
      dump_(dump),
      reset_(reset),
      serving_(options.devices.size()),
      state_(options.state_dir, [this](const std::string& failure) { ReportStateFailure(failure); }),
      random_(options.seed),
      web_(
          options.devices.size(),
          [this](size_t k, const std::string& method, const std::string& path) { return AnswerWeb(k, method, path); },
          [this](size_t k, const std::string& method, const std::string& path, const std::string& from,
                 const WebReply& reply) {
            log_.Write(WebLogLine(log_.NextSeq(), from, method, path, static_cast<long>(k), reply));
          },
          std::chrono::milliseconds(options.http_head_ms)) {
  MakeDevices();
}

void Emulator::MakeDevices() {
  devices_.clear();
  devices_by_mac_.clear();
  devices_.reserve(options_.devices.size());
  for (const DeviceSetup& setup : options_.devices) {
    std::array<uint8_t, MAC_SIZE> mac;
    std::memcpy(mac.data(), setup.identity.mac, MAC_SIZE);
    devices_by_mac_[mac].push_back(devices_.size());
    devices_.emplace_back(setup.identity, setup.password, setup.behaviour, options_.product_id);
  }
  down_since_.assign(devices_.size(), Clock::time_point{});
  back_at_.assign(devices_.size(), Clock::time_point::max());
  next_back_ = Clock::time_point::max();
  gone_down_.clear();
  random_.seed(options_.seed);
}

void Emulator::Reset() {
  std::string text;
  std::string error;
  Options fresh;
  std::ifstream file(options_.reset_from);
  if (options_.reset_from.empty() || !file) {
    error = "reset: cannot read " + (options_.reset_from.empty() ? std::string("(no --reset-from)") : options_.reset_from);
  } else {
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (ParseResetOptions(text, options_, &fresh, &error)) {
      error.clear();
    } else {
      error = "reset: " + error;
    }
  }
  if (!error.empty()) {
    std::fprintf(stderr, "torvexa-device-emulator: %s\n", error.c_str());
    log_.Write(ErrorLogLine(error));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    options_ = std::move(fresh);
    MakeDevices();
  }
  replies_.Clear();
  for (size_t k = 0; k < devices_.size(); ++k) FollowConfig(k);
  WriteAllState();
  log_.Write(ResetLine(log_.NextSeq(), devices_.size()));
}

int Emulator::RebootMs(size_t k) const {
  const int own = options_.devices[k].behaviour.reboot_ms;
  return own >= 0 ? own : options_.reboot_ms;
}

Emulator::~Emulator() {
  web_.Stop();  // before the devices its handler reads
  if (fd_ >= 0) close(fd_);
}

int Emulator::Open(std::string* error) {
  if (!log_.Open(options_.log_path, error)) return -1;
  if (!state_.Prepare(devices_.size(), error)) return -1;
  // Every device that can serve its page does so before READY.
  built_in_page_ = BuiltInPage();
  web_.Start();
  for (size_t k = 0; k < devices_.size(); ++k) FollowConfig(k);
  WriteAllState();
  if (state_.failures() > 0) {
    *error = "cannot write the state files in " + options_.state_dir;
    return -1;
  }

  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  // One socket takes what a few hundred devices would each take in their own: room for a command to
  // every device at once. Beyond the system's cap only with the right to pass it.
  const int receive_bytes = RECEIVE_BUFFER_BYTES;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receive_bytes, sizeof receive_bytes) != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  inet_pton(AF_INET, options_.bind_address.c_str(), &address.sin_addr);
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = "bind " + EndpointText(address) + ": " + std::strerror(errno);
    return -1;
  }
  return 0;
}

void Emulator::Run(const sigset_t* wait_mask) {
  std::printf("READY port=%u devices=%zu\n", options_.port, devices_.size());
  std::fflush(stdout);
  while (!*stop_) {
    if (*dump_) {
      *dump_ = 0;
      WriteAllState();
    }
    if (reset_ != nullptr && *reset_) {
      *reset_ = 0;
      Reset();
    }
    timespec wait{};
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ppoll(&pfd, 1, NextWait(&wait), wait_mask);
    BringBackDue(Clock::now());
    if (ready > 0 && (pfd.revents & POLLIN) != 0) ReceiveWaiting();
    SendDueReplies();
  }
  WriteAllState();
}

void Emulator::WriteAllState() {
  for (size_t k = 0; k < devices_.size(); ++k) state_.WriteAll(k, devices_[k], serving_[k]);
}

void Emulator::ReportStateFailure(const std::string& failure) {
  std::fprintf(stderr, "torvexa-device-emulator: %s\n", failure.c_str());
  log_.Write(ErrorLogLine(failure));
}

WebReply Emulator::AnswerWeb(size_t k, const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lock(devices_mutex_);
  return AnswerWebRequest(method, path, devices_[k].flash(), built_in_page_,
                          options_.devices[k].behaviour.read_card_error);
}

// The web server follows the address and service port of the device's configuration, as a device
// does after a configuration write. Called without devices_mutex_: the web thread may be waiting for it.
void Emulator::FollowConfig(size_t k) {
  const uint8_t* config = devices_[k].config();
  std::string why;
  std::string serving = web_.Serve(k, config + CONFIG_IP_OFFSET, LoadLe16(config + CONFIG_PORT_OFFSET), &why);
  // Said once a device stops serving; devices without an address here are expected at start.
  if (serving.empty() && !serving_[k].empty()) {
    std::fprintf(stderr, "torvexa-device-emulator: device %zu serves no page: %s\n", k, why.c_str());
  }
  serving_[k] = serving;
}

const timespec* Emulator::NextWait(timespec* wait) const {
  Clock::time_point wake = next_back_;
  if (!replies_.empty()) wake = std::min(wake, replies_.next_due());
  if (wake == Clock::time_point::max()) return nullptr;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now());
  const long long ns = std::max<long long>(0, left.count());
  wait->tv_sec = static_cast<time_t>(ns / 1000000000);
  wait->tv_nsec = static_cast<long>(ns % 1000000000);
  return wait;
}

bool Emulator::Draw(double rate) {
  if (rate <= 0.0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < rate;
}

// A burst is taken in one go, but not without end: replies that fall due in it still leave.
void Emulator::ReceiveWaiting() {
  constexpr int BURSTS = 4;
  for (int i = 0; i < BURSTS && ReceiveSome() == RECEIVE_BATCH; ++i) {
  }
}

// Up to RECEIVE_BATCH datagrams in one call, each handled in the order it came.
int Emulator::ReceiveSome() {
  struct Slot {
    uint8_t bytes[2048];
    sockaddr_in source;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov;
  };
  static thread_local Slot slots[RECEIVE_BATCH];
  mmsghdr messages[RECEIVE_BATCH] = {};
  for (int i = 0; i < RECEIVE_BATCH; ++i) {
    Slot& slot = slots[i];
    slot.iov = iovec{slot.bytes, sizeof slot.bytes};
    msghdr& message = messages[i].msg_hdr;
    message.msg_name = &slot.source;
    message.msg_namelen = sizeof slot.source;
    message.msg_iov = &slot.iov;
    message.msg_iovlen = 1;
    message.msg_control = slot.control;
    message.msg_controllen = sizeof slot.control;
  }
  const int received = recvmmsg(fd_, messages, RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
  for (int i = 0; i < received; ++i) {
    msghdr& message = messages[i].msg_hdr;
    int ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ifindex = info.ipi_ifindex;
      }
    }
    Handle(slots[i].bytes, messages[i].msg_len, slots[i].source, ifindex);
  }
  return received > 0 ? received : 0;
}

void Emulator::Handle(const uint8_t* bytes, size_t length, const sockaddr_in& source, int ifindex) {
  BringBackDue(Clock::now());  // a device due back answers what arrives from then on
  DatagramRecord record;
  record.seq = log_.NextSeq();
  record.from = source;
  record.bytes = bytes;
  record.length = length;
  // Drawn for every datagram, short ones too, so a seed gives the same losses whatever arrives.
  if (Draw(options_.request_loss)) {
    record.outcome = "lost";
  } else if (length < DATAGRAM_SIZE) {
    record.outcome = "short";
  } else {
    OfferToDevices(bytes, length, source, ifindex, &record);
  }
  // The log line is written before the replies leave, like the state files: whoever sees a reply
  // can read what the device logged for its request.
  if (log_.enabled()) log_.Write(DatagramLogLine(record));
  for (size_t k : gone_down_) {
    // Where it will answer once back: the address of its configuration block.
    log_.Write(DeviceDownLine(log_.NextSeq(), k, devices_[k].identity().mac, devices_[k].config() + CONFIG_IP_OFFSET,
                              RebootMs(k)));
  }
  gone_down_.clear();
  SendDueReplies();
}

// Every device answers a search, in device order; a command goes to the devices of its MAC, and the
// one whose token it carries acts on it. No device acts on a reply.
void Emulator::OfferToDevices(const uint8_t* bytes, size_t length, const sockaddr_in& source, int ifindex,
                              DatagramRecord* record) {
  const uint16_t cmd = LoadLe16(bytes + CMD_OFFSET);
  if ((cmd & REPLY_BIT) != 0) {
    record->outcome = "reply-ignored";
    return;
  }
  if (cmd == COMMAND_SEARCH) {
    for (size_t k = 0; k < devices_.size(); ++k) OfferTo(k, bytes, length, source, ifindex, record);
    return;
  }
  std::array<uint8_t, MAC_SIZE> mac;
  std::memcpy(mac.data(), bytes + MAC_OFFSET, MAC_SIZE);
  const auto found = devices_by_mac_.find(mac);
  if (found == devices_by_mac_.end()) return;
  for (size_t k : found->second) OfferTo(k, bytes, length, source, ifindex, record);
}

void Emulator::OfferTo(size_t k, const uint8_t* bytes, size_t length, const sockaddr_in& source, int ifindex,
                       DatagramRecord* record) {
  HandleResult result;
  {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    result = devices_[k].Handle(bytes, length);
  }
  if (result.outcome == Outcome::NOT_FOR_ME && !result.addressed) return;
  if (result.addressed && record->device < 0) {
    record->device = static_cast<int>(k);
    record->verified = result.verified;
  }
  record->outcome = OutcomeName(result.outcome);
  AfterDeviceActed(k, result);
  if (result.has_reply) record->replies += Schedule(result.reply, source, ifindex);
}

void Emulator::AfterDeviceActed(size_t k, const HandleResult& result) {
  if (result.changes & CHANGED_CONFIG) FollowConfig(k);
  state_.Write(k, devices_[k], result.changes, result.block, serving_[k]);
  if (result.outcome == Outcome::REBOOT && RebootMs(k) > 0) TakeDown(k);
}

// Its acknowledgement is already scheduled and still leaves: the device answers, then reboots.
void Emulator::TakeDown(size_t k) {
  {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    devices_[k].GoDown();
  }
  down_since_[k] = Clock::now();
  back_at_[k] = down_since_[k] + std::chrono::milliseconds(RebootMs(k));
  next_back_ = std::min(next_back_, back_at_[k]);
  gone_down_.push_back(k);
}

// It comes back with the alias and address of its configuration block, and says so before it
// answers anything.
void Emulator::BringBackDue(Clock::time_point now) {
  if (next_back_ > now) return;
  next_back_ = Clock::time_point::max();
  for (size_t k = 0; k < devices_.size(); ++k) {
    if (back_at_[k] <= now) {
      {
        std::lock_guard<std::mutex> lock(devices_mutex_);
        devices_[k].ComeBack();
      }
      back_at_[k] = Clock::time_point::max();
      const long down_ms =
          static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - down_since_[k]).count());
      state_.Write(k, devices_[k], CHANGED_STATUS, -1, serving_[k]);
      log_.Write(DeviceUpLine(log_.NextSeq(), k, devices_[k].identity().mac, devices_[k].identity().ip, down_ms));
    }
    next_back_ = std::min(next_back_, back_at_[k]);
  }
}

// Returns how many copies of the reply will go out.
int Emulator::Schedule(const Datagram& reply, const sockaddr_in& source, int ifindex) {
  if (Draw(options_.reply_loss)) return 0;
  int copies = Draw(options_.duplicate) ? 2 : 1;
  int late_ms = options_.delay_ms;
  if (options_.spread_ms > 0) late_ms += std::uniform_int_distribution<int>(0, options_.spread_ms)(random_);
  PendingReply pending{reply, source, ifindex};
  if (options_.broadcast_replies) {
    pending.destination = sockaddr_in{};
    pending.destination.sin_family = AF_INET;
    pending.destination.sin_port = htons(options_.reply_port);
    pending.destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  }
  const Clock::time_point due = Clock::now() + std::chrono::milliseconds(late_ms);
  for (int i = 0; i < copies; ++i) replies_.Add(due, pending);
  return copies;
}

void Emulator::SendDueReplies() {
  if (replies_.empty() || replies_.next_due() > Clock::now()) return;
  due_.clear();
  replies_.TakeDue(Clock::now(), &due_);
  for (size_t first = 0; first < due_.size(); first += SEND_BATCH) Send(first, std::min(due_.size(), first + SEND_BATCH));
}

// Replies first..end-1 of due_, in one call where the socket takes them. A broadcast leaves through
// the interface the request came in on, as a device with one port would send it; no route to
// 255.255.255.255 is needed.
void Emulator::Send(size_t first, size_t end) {
  struct Slot {
    sockaddr_in destination;
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  };
  Slot slots[SEND_BATCH];
  mmsghdr messages[SEND_BATCH] = {};
  const size_t count = end - first;
  for (size_t i = 0; i < count; ++i) {
    const PendingReply& reply = due_[first + i];
    Slot& slot = slots[i];
    slot.destination = reply.destination;
    slot.iov = iovec{const_cast<uint8_t*>(reply.datagram.bytes), DATAGRAM_SIZE};
    msghdr& message = messages[i].msg_hdr;
    message.msg_name = &slot.destination;
    message.msg_namelen = sizeof slot.destination;
    message.msg_iov = &slot.iov;
    message.msg_iovlen = 1;
    if (options_.broadcast_replies && reply.ifindex > 0) {
      std::memset(slot.control, 0, sizeof slot.control);
      message.msg_control = slot.control;
      message.msg_controllen = sizeof slot.control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_ifindex = reply.ifindex;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
  }
  for (size_t sent = 0; sent < count;) {
    const int n = sendmmsg(fd_, messages + sent, static_cast<unsigned>(count - sent), 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // The reply that failed is said and skipped; the rest still go.
    if (log_.enabled()) {
      log_.Write(ErrorLogLine("send to " + EndpointText(slots[sent].destination) + ": " + std::strerror(errno)));
    }
    ++sent;
  }
}

}  // namespace emulator
