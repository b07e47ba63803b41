// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/hostile_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "net/seal.h"

namespace faults {

namespace {

// The receiver reads at most this much of a datagram.
constexpr std::size_t kLargestGarbage = 2048;

}  // namespace

// Returns an unconnected UDP socket that lives in the named network namespace, or -1 when the
// namespace cannot be opened or entered or the socket cannot be made. The caller owns the
// descriptor. The join comes before the read of result, which the thread writes by reference.
int OpenUdpSocketIn(const std::string& netns) {
  int result = -1;
  // setns changes only the calling thread's namespace; the thread ends right after, the socket stays.
  std::thread maker([&] {
    const std::string path = "/run/netns/" + netns;
    const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    // A socket belongs to the namespace its thread is in when it is created, so setns has to
    // succeed first. Creating it after a failed setns would give a socket in the test's own
    // namespace.
    if (setns(ns, CLONE_NEWNET) == 0) result = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    close(ns);
  });
  maker.join();
  return result;
}

// A malformed address or a failed socket ends construction early without an exception, so the peer
// exists but cannot send. The address is parsed first, so a bad one opens no descriptor.
DeviceSidePeer::DeviceSidePeer(const std::string& netns, const std::string& tool_address) {
  in_addr address{};
  if (inet_pton(AF_INET, tool_address.c_str(), &address) != 1) return;
  address_ = address.s_addr;
  socket_ = OpenUdpSocketIn(netns);
  if (socket_ < 0) return;
  // Large datagrams of the garbage run and a deep send queue for the flood.
  const int size = 4 << 20;
  // The kernel caps the request of 4 MiB (4 << 20 = 4194304 bytes) at its own limit. The result is
  // ignored, since a smaller buffer still sends.
  setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

DeviceSidePeer::~DeviceSidePeer() {
  if (socket_ >= 0) close(socket_);
}

// True means that the kernel took the whole datagram, not that the tool received it.
bool DeviceSidePeer::Send(const void* bytes, std::size_t length) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(HOST_PORT);
  to.sin_addr.s_addr = address_;
  const ssize_t sent = sendto(socket_, bytes, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return sent == static_cast<ssize_t>(length);
}

// Sends count datagrams starting at first, wrapping round the end of batch: with 10 datagrams,
// first 8 and count 4 send 8, 9, 0 and 1. The batch must not be empty. Returns how many the kernel
// took, which may be fewer than count; an error counts as 0.
int DeviceSidePeer::SendBatch(const std::vector<std::vector<std::uint8_t>>& batch, std::size_t first,
                              std::size_t count) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(HOST_PORT);
  to.sin_addr.s_addr = address_;
  std::vector<mmsghdr> messages(count);
  // Sized before the loop because each message header keeps a pointer to its element; growing the
  // vector later would leave those pointers dangling.
  std::vector<iovec> vectors(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& datagram = batch[(first + i) % batch.size()];
    vectors[i].iov_base = const_cast<std::uint8_t*>(datagram.data());
    vectors[i].iov_len = datagram.size();
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &to;
    messages[i].msg_hdr.msg_namelen = sizeof to;
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int sent = sendmmsg(socket_, messages.data(), static_cast<unsigned>(count), 0);
  return sent < 0 ? 0 : sent;
}

// The packet starts zeroed, so a short alias is padded with zeros and a long one is cut at
// SEARCH_ALIAS_SIZE. The alias is copied as raw bytes without any encoding check, which lets a
// test send invalid text.
NetPacket SearchReply(const Mac& mac, const Token& token, const std::uint8_t ip[4], const std::string& alias_bytes,
                      std::uint8_t major, std::uint8_t minor, std::uint8_t uid_seed) {
  NetPacket packet{};
  SetPacketCmd(&packet, REPLY_SEARCH);
  std::memcpy(packet.dev_mac, mac.data(), NET_MAC_SIZE);
  std::memcpy(packet.dev_token, token.data(), NET_TOKEN_SIZE);
  auto* bytes = reinterpret_cast<std::uint8_t*>(&packet);
  for (std::size_t i = 0; i < SEARCH_UID_SIZE; ++i) bytes[SEARCH_UID_OFFSET + i] = static_cast<std::uint8_t>(uid_seed + i);
  std::memcpy(bytes + SEARCH_IP_OFFSET, ip, 4);
  std::memcpy(bytes + SEARCH_ALIAS_OFFSET, alias_bytes.data(), std::min(alias_bytes.size(), SEARCH_ALIAS_SIZE));
  bytes[SEARCH_VERSION_OFFSET] = major;
  bytes[SEARCH_VERSION_OFFSET + 1] = minor;
  return packet;
}

// The payload is a pattern that depends on the position and cmd, so replies to different commands
// differ in content. The password matters only when sealed is true.
NetPacket Reply(std::uint16_t cmd, std::uint16_t param, const Mac& mac, const Token& token, bool sealed,
                const std::string& password) {
  NetPacket packet{};
  SetPacketCmd(&packet, cmd);
  SetPacketParam(&packet, param);
  std::memcpy(packet.dev_mac, mac.data(), NET_MAC_SIZE);
  std::memcpy(packet.dev_token, token.data(), NET_TOKEN_SIZE);
  for (std::size_t i = 0; i < NET_PAYLOAD_SIZE; ++i) packet.data[i] = static_cast<std::uint8_t>(i * 13 + cmd);
  if (sealed) {
    PasswordBuffer key;
    key.Store(password.data(), password.size());
    // Sealing works in place, so it comes after the header and payload are filled in.
    SealPacket(&packet, &key);
  } else {
    // This tag is computed from its position and param alone, not from a password or the packet's
    // content. With param 0 it begins A5, B8 (0xA5 ^ 29).
    for (std::size_t i = 0; i < NET_TAG_SIZE; ++i) packet.tag[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 29) ^ param);
  }
  return packet;
}

std::string MacText(const Mac& mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

// Prepares the whole flood in advance, so that sending costs no generation time. The generator is
// seeded from the mix, so a failing run can be repeated with the same seed. mix.macs must be
// positive, as it is used as a divisor.
std::vector<std::vector<std::uint8_t>> BuildFloodDatagrams(const FloodMix& mix, std::size_t count) {
  std::mt19937 random(mix.seed);
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    // One draw from 0 to 99 picks the kind through cumulative limits. With 10% garbage, 20% bad
    // tags and 5% refusals, 0-9 is garbage, 10-29 a bad tag, 30-34 a refusal, and 35-99 a search
    // reply.
    const int kind = static_cast<int>(random() % 100);
    Mac mac{0x02, 0x66, 0, 0, 0, 0};
    const std::uint32_t device = random() % static_cast<std::uint32_t>(mix.macs);
    mac[3] = static_cast<std::uint8_t>(device >> 16);
    mac[4] = static_cast<std::uint8_t>(device >> 8);
    mac[5] = static_cast<std::uint8_t>(device);
    const Token token{0x70, 0x71, 0x72, 0x73, static_cast<std::uint8_t>(device >> 8), static_cast<std::uint8_t>(device)};
    NetPacket packet{};
    if (kind < mix.garbage_percent) {
      std::vector<std::uint8_t> bytes(random() % (kLargestGarbage + 1));
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      // Random bytes can happen to carry the search reply code. Flipping a bit in the high byte of
      // the little-endian code at offset 22 keeps garbage from counting as a search reply.
      if (bytes.size() >= NET_HEADER_SIZE && LoadLe16(bytes.data() + 22) == REPLY_SEARCH) bytes[23] ^= 0x01;
      out.push_back(std::move(bytes));
      continue;
    } else if (kind < mix.garbage_percent + mix.bad_tag_percent) {
      packet = Reply(static_cast<std::uint16_t>(REPLY_FLAG | (1 + random() % 5)), static_cast<std::uint16_t>(random()),
                     mac, token, false, "");
      // A search reply belongs to the last branch, so a draw that lands on that code here becomes
      // a read-config reply.
      if (PacketCmd(packet) == REPLY_SEARCH) SetPacketCmd(&packet, REPLY_READ_CONFIG);
    } else if (kind < mix.garbage_percent + mix.bad_tag_percent + mix.refusal_percent) {
      packet = Reply(static_cast<std::uint16_t>(REPLY_FLAG | ERROR_FLAG | (1 + random() % 5)), 0, mac, token, false,
                     "");
    } else {
      const std::uint8_t ip[4] = {10, 66, static_cast<std::uint8_t>(device >> 8), static_cast<std::uint8_t>(device)};
      const std::string alias = "flood-" + std::to_string(device);
      packet = SearchReply(mac, token, ip, alias, 1, static_cast<std::uint8_t>(device % 10));
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&packet);
    out.emplace_back(bytes, bytes + sizeof packet);
  }
  return out;
}

FloodSender::FloodSender(DeviceSidePeer& peer, const std::vector<std::vector<std::uint8_t>>& datagrams, int rate,
                         double seconds)
    : peer_(peer), datagrams_(datagrams), rate_(rate), seconds_(seconds) {}

FloodSender::~FloodSender() { Join(); }

void FloodSender::Start() { thread_ = std::thread([this] { Run(); }); }

void FloodSender::Join() {
  if (thread_.joinable()) thread_.join();
}

namespace {

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace

// Paces the flood by elapsed time instead of by a fixed number per tick. At 50000 a second, 1 ms
// makes 50 datagrams due; a wake-up at 3 ms makes 150 due, and the loop sends whatever is still
// missing. The datagram list must not be empty, since its size is a divisor.
void FloodSender::Run() {
  const std::int64_t start = NowNs();
  const std::int64_t end = start + static_cast<std::int64_t>(seconds_ * 1e9);
  std::uint64_t due_total = 0;
  std::size_t next = 0;
  for (std::int64_t tick = start;; tick += 1000000) {
    timespec at{static_cast<time_t>(tick / 1000000000), static_cast<long>(tick % 1000000000)};
    // The wake-up time is absolute, so repeating the call after a signal does not lengthen the
    // wait, and ticks do not drift with the time spent sending.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    const std::int64_t now = NowNs();
    if (now >= end) break;
    // Catch up on what is due by now, so a late wake-up does not lower the rate.
    const std::uint64_t due = static_cast<std::uint64_t>((now - start) * 1e-9 * rate_);
    while (due_total < due) {
      const std::size_t want = std::min<std::uint64_t>(due - due_total, 64);
      // Batches hold at most 64 datagrams. What the kernel refuses is counted as failed and not
      // retried: due_total and next advance by the full batch, so sent_ plus failed_ equals what
      // was attempted.
      const int sent = peer_.SendBatch(datagrams_, next, want);
      next = (next + want) % datagrams_.size();
      sent_ += static_cast<std::uint64_t>(sent);
      failed_ += want - static_cast<std::uint64_t>(sent);
      due_total += want;
    }
  }
  elapsed_ = (NowNs() - start) * 1e-9;
  done_ = true;
}

// The second field of statm is the resident size in pages: 5000 pages of 4096 bytes give 20000
// KiB. Returns -1 when it cannot be read.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  if (!(statm >> size >> resident)) return -1;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The file holds pairs of lines, names and then values, each starting with the protocol's label.
// Walking both lines in step keeps a name aligned with its number. The counters are cumulative, so
// a test compares readings from before and after. Returns -1 for an unknown name.
long UdpCounter(const std::string& name) {
  std::ifstream snmp("/proc/net/snmp");
  std::string header;
  std::string values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream names(header);
    std::istringstream numbers(values);
    for (std::string key, count; names >> key && numbers >> count;) {
      if (key == name) return std::stol(count);
    }
  }
  return -1;
}

long UdpReceiveBufferErrors() { return UdpCounter("RcvbufErrors"); }

GuiProbe::GuiProbe(unsigned interval_ms) : interval_ms_(interval_ms) {
  last_ = g_get_monotonic_time();
  peak_rss_ = ResidentKiB();
  source_ = g_timeout_add(interval_ms_, &GuiProbe::Tick, this);
}

GuiProbe::~GuiProbe() {
  // The timer holds a bare pointer to this object, so it must be gone before the object is.
  if (source_ != 0) g_source_remove(source_);
}

gboolean GuiProbe::Tick(gpointer data) {
  auto* self = static_cast<GuiProbe*>(data);
  const gint64 now = g_get_monotonic_time();
  // A GLib timeout is due interval after its last dispatch; anything beyond is the loop's delay.
  const double late = (now - self->last_) / 1000.0 - self->interval_ms_;
  self->delays_.push_back(late < 0 ? 0 : late);
  self->last_ = now;
  // Memory is sampled only on ticks, so a peak that rises and falls between two of them is missed.
  self->peak_rss_ = std::max(self->peak_rss_, ResidentKiB());
  return TRUE;
}

double GuiProbe::MaxDelayMs() const {
  return delays_.empty() ? 0 : *std::max_element(delays_.begin(), delays_.end());
}

// Takes the nearest sample by rank, without interpolation, from a sorted copy. For five samples,
// 50 gives index 2, the middle one, and 95 gives 0.95 * 4 + 0.5 = 4.3, so index 4, the largest. No
// samples give 0.
double GuiProbe::PercentileDelayMs(double percentile) const {
  if (delays_.empty()) return 0;
  std::vector<double> sorted = delays_;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t index = static_cast<std::size_t>(percentile / 100.0 * (sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

namespace {

// Guards the two variables below, because GLib may call the log writer from whichever thread logs.
std::mutex trap_mutex;
bool trap_active = false;
std::vector<std::string> trapped;

bool WatchedDomain(const char* domain) {
  if (domain == nullptr) return false;
  static const char* const kDomains[] = {"Gtk", "Gdk", "Pango", "GLib", "GLib-GObject", "GLib-GIO", "Atk"};
  for (const char* watched : kDomains) {
    if (std::strcmp(domain, watched) == 0) return true;
  }
  return false;
}

// Records warnings and criticals of the watched domains while a trap is active, as "Gtk: message".
// Every message still goes on to GLib's default writer, so trapping hides nothing from the test
// output.
GLogWriterOutput TrapWriter(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer data) {
  if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
    const char* domain = nullptr;
    const char* message = nullptr;
    for (gsize i = 0; i < n_fields; ++i) {
      if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = static_cast<const char*>(fields[i].value);
      if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = static_cast<const char*>(fields[i].value);
    }
    if (WatchedDomain(domain)) {
      std::lock_guard<std::mutex> lock(trap_mutex);
      if (trap_active) trapped.push_back(std::string(domain) + ": " + (message != nullptr ? message : "?"));
    }
  }
  return g_log_writer_default(level, fields, n_fields, data);
}

}  // namespace

ToolkitLogTrap::ToolkitLogTrap() {
  static std::once_flag installed;
  // GLib allows the writer function to be set only once per process. It therefore stays installed,
  // and each trap merely switches recording on and off.
  std::call_once(installed, [] { g_log_set_writer_func(&TrapWriter, nullptr, nullptr); });
  std::lock_guard<std::mutex> lock(trap_mutex);
  // The list is shared by all traps, so a new one discards what an earlier one recorded. Two traps
  // must not overlap: the first to be destroyed would stop recording for both.
  trapped.clear();
  trap_active = true;
}

ToolkitLogTrap::~ToolkitLogTrap() {
  std::lock_guard<std::mutex> lock(trap_mutex);
  trap_active = false;
}

std::vector<std::string> ToolkitLogTrap::Messages() const {
  std::lock_guard<std::mutex> lock(trap_mutex);
  return trapped;
}

}  // namespace faults
