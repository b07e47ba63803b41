// SPDX-License-Identifier: GPL-3.0-or-later
// A hostile or broken peer on the devices' side of the private test network, for the fault tests and
// the flood benchmark: a UDP socket that lives in the devices' namespace and sends whatever it is given
// to the tool's port, builders of the datagrams a device (or an impostor) would send, a paced flood
// sender, and the probes that watch the tool meanwhile (the GUI thread's lateness, the process's
// resident memory, the toolkit's warnings). No test framework in here, so the benchmark can use it.
#pragma once

#include <glib.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net/packet.h"

namespace faults {

using Mac = std::array<std::uint8_t, NET_MAC_SIZE>;
using Token = std::array<std::uint8_t, NET_TOKEN_SIZE>;

// A socket of the named network namespace (under /run/netns), made by a short-lived thread that
// enters it: the socket stays in that namespace whichever thread uses it. -1 on failure.
int OpenUdpSocketIn(const std::string& netns);

// Sends datagrams from the devices' namespace to address:HOST_PORT (the tool's interface address).
class DeviceSidePeer {
 public:
  DeviceSidePeer(const std::string& netns, const std::string& tool_address);
  ~DeviceSidePeer();
  DeviceSidePeer(const DeviceSidePeer&) = delete;
  DeviceSidePeer& operator=(const DeviceSidePeer&) = delete;

  bool ok() const { return socket_ >= 0; }
  // True when the whole datagram left.
  bool Send(const void* bytes, std::size_t length);
  bool Send(const NetPacket& packet) { return Send(&packet, sizeof packet); }
  // Sends up to count datagrams of the batch at once; returns how many left.
  int SendBatch(const std::vector<std::vector<std::uint8_t>>& batch, std::size_t first, std::size_t count);

 private:
  int socket_ = -1;
  std::uint32_t address_ = 0;  // network order
};

// A plain search reply: mac, token, uid (bytes from uid_seed), address, alias (device bytes, at most
// 22, not necessarily terminated) and the two version bytes.
NetPacket SearchReply(const Mac& mac, const Token& token, const std::uint8_t ip[4], const std::string& alias_bytes,
                      std::uint8_t major = 1, std::uint8_t minor = 3, std::uint8_t uid_seed = 0);
// A reply with cmd/param from mac/token. Sealed under password (device bytes) when sealed, else
// the payload is filled with a pattern and the tag with junk, as an impostor without the key would.
NetPacket Reply(std::uint16_t cmd, std::uint16_t param, const Mac& mac, const Token& token, bool sealed,
                const std::string& password);
std::string MacText(const Mac& mac);

// What a flood sends, one datagram per entry of a fixed, seeded mix: random garbage of any length up to
// 2048 bytes (never a search reply), replies with bad tags, refusals, and valid search replies from
// `macs` distinct devices.
struct FloodMix {
  unsigned seed = 7;
  int macs = 4096;
  int garbage_percent = 40;
  int bad_tag_percent = 20;
  int refusal_percent = 10;  // the rest are search replies
};
std::vector<std::vector<std::uint8_t>> BuildFloodDatagrams(const FloodMix& mix, std::size_t count);

// Sends datagrams round-robin at `rate` per second for `seconds` on its own thread, paced in 1 ms
// batches against the monotonic clock.
class FloodSender {
 public:
  FloodSender(DeviceSidePeer& peer, const std::vector<std::vector<std::uint8_t>>& datagrams, int rate,
              double seconds);
  ~FloodSender();  // joins
  void Start();
  bool done() const { return done_.load(); }
  void Join();
  std::uint64_t sent() const { return sent_.load(); }
  std::uint64_t failed() const { return failed_.load(); }
  double elapsed_seconds() const { return elapsed_.load(); }

 private:
  void Run();
  DeviceSidePeer& peer_;
  const std::vector<std::vector<std::uint8_t>>& datagrams_;
  int rate_;
  double seconds_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<double> elapsed_{0};
};

// Resident set of this process in KiB (from /proc/self/statm), -1 when unreadable.
long ResidentKiB();
// A counter of the Udp line of /proc/net/snmp (InDatagrams, RcvbufErrors, ...) for this network
// namespace; -1 when it cannot be read.
long UdpCounter(const std::string& name);
// Datagrams the kernel of this network namespace dropped for full receive buffers.
long UdpReceiveBufferErrors();

// A GLib timeout on the default main context that records, on every tick, how late it ran (the GUI
// thread's delay in ms) and samples the resident set. Lives on the GUI thread.
class GuiProbe {
 public:
  explicit GuiProbe(unsigned interval_ms = 10);
  ~GuiProbe();
  GuiProbe(const GuiProbe&) = delete;
  GuiProbe& operator=(const GuiProbe&) = delete;

  const std::vector<double>& delays_ms() const { return delays_; }
  double MaxDelayMs() const;
  double PercentileDelayMs(double percentile) const;  // 0..100
  long peak_rss_kib() const { return peak_rss_; }

 private:
  static gboolean Tick(gpointer data);
  unsigned interval_ms_;
  guint source_ = 0;
  gint64 last_ = 0;
  std::vector<double> delays_;
  long peak_rss_ = 0;
};

// Records every warning and critical logged by the toolkit (Gtk, Gdk, Pango, GLib, GLib-GObject,
// Atk) while it lives, and passes every message on to the default writer. Installs the process's
// log writer on first use (GLib allows only one); GUI thread.
class ToolkitLogTrap {
 public:
  ToolkitLogTrap();
  ~ToolkitLogTrap();
  std::vector<std::string> Messages() const;
};

}  // namespace faults
