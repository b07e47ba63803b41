// SPDX-License-Identifier: GPL-3.0-or-later
// One emulated bridge device: its identity, what it stores, and how it answers one datagram.
// No sockets and no clock here; the emulator's loop feeds datagrams in, sends the replies out and
// decides when a rebooting device comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/emulator/config_block.h"
#include "tools/emulator/wire.h"

namespace emulator {

struct DeviceIdentity {
  uint8_t mac[MAC_SIZE] = {};
  uint8_t token[TOKEN_SIZE] = {};
  uint8_t uid[SEARCH_UID_SIZE] = {};
  uint8_t ip[4] = {};
  std::vector<uint8_t> alias;  // GB18030 bytes as sent, at most 22
  uint8_t version[2] = {};
};

// Faults a test can ask a device to show.
struct DeviceBehaviour {
  std::set<uint16_t> refuse;  // command codes refused even with a valid tag
  std::set<uint16_t> mute;    // command codes handled but never answered
  // Command codes handled, then answered with a plain refusal: what the tool sees when a host on the
  // LAN forges a refusal before the device's acknowledgement arrives.
  std::set<uint16_t> forged_refusal;
  bool bad_echo = false;      // image-block acknowledgements carry one altered byte
  std::set<ConfigField> store_wrong;  // a configuration write is stored with these fields altered
  std::optional<std::string> read_card_error;  // the web page's card reading fails with this text
  // A configuration write's address is taken over only at the next reboot (the alias at once), as
  // devices do that apply a new address when they start: until then it answers at the old one.
  bool address_at_reboot = false;
  int reboot_ms = -1;  // how long a reboot takes this device; -1: the emulator's --reboot-ms
};

// What one datagram did to a device.
enum class Outcome {
  NOT_FOR_ME,      // a reply, another device's command, or too short
  WRONG_PRODUCT,   // a search with another product identifier: no answer
  SEARCH,          // answered with the plain 0x84 reply
  DOWN,            // a command for this device while it reboots: no answer
  BAD_TAG,         // tag does not verify under the device password: refused
  REFUSED,         // refused by behaviour, unknown command or parameter
  CONFIG_WRITTEN,
  CONFIG_READ,
  REBOOT,
  ERASE,
  PASSWORD_SET,
  URI_WRITTEN,
  BLOCK_WRITTEN,
};
const char* OutcomeName(Outcome outcome);

// Which stored parts changed, so the emulator rewrites only those.
enum StateChange : unsigned {
  CHANGED_NONE = 0,
  CHANGED_CONFIG = 1u << 0,
  CHANGED_PASSWORD = 1u << 1,
  CHANGED_URI = 1u << 2,
  CHANGED_FLASH = 1u << 3,
  CHANGED_STATUS = 1u << 4,  // counters, alias, address
  CHANGED_ALL = CHANGED_CONFIG | CHANGED_PASSWORD | CHANGED_URI | CHANGED_FLASH | CHANGED_STATUS,
};

struct HandleResult {
  Outcome outcome = Outcome::NOT_FOR_ME;
  bool addressed = false;    // a command with this device's MAC and token
  int verified = -1;         // 1/0 when a tag was checked, -1 when none was
  bool has_reply = false;
  Datagram reply;
  unsigned changes = CHANGED_NONE;
  int block = -1;            // flash block written, for BLOCK_WRITTEN
};

class EmulatedDevice {
 public:
  EmulatedDevice(const DeviceIdentity& identity, std::vector<uint8_t> password,
                 const DeviceBehaviour& behaviour, const uint8_t product_id[PRODUCT_ID_SIZE]);

  // Handles one received datagram (any length; bytes past 288 are ignored).
  HandleResult Handle(const uint8_t* bytes, size_t length);

  // A rebooting device answers nothing, searches included, until it comes back with the alias and
  // address of its stored configuration block.
  void GoDown() { down_ = true; }
  void ComeBack();
  bool down() const { return down_; }

  const DeviceIdentity& identity() const { return identity_; }
  const std::vector<uint8_t>& password() const { return password_; }
  const uint8_t* config() const { return config_; }
  const uint8_t* uri() const { return uri_; }
  // Empty until a block is first written: a flash never written reads as zeros, and a thousand
  // devices that are only searched for cost no 352 KiB each.
  const std::vector<uint8_t>& flash() const { return flash_; }
  int reboots() const { return reboots_; }
  int erases() const { return erases_; }

 private:
  // The steps of Handle, in order.
  void AnswerSearch(const Datagram& request, HandleResult* result) const;
  bool AddressedToMe(const Datagram& request) const;
  // Opens the request under the device password; false when it is refused for its tag or by behaviour.
  bool Admit(Datagram* request, HandleResult* result) const;
  void Act(const Datagram& request, HandleResult* result);
  void Answer(const Datagram& request, HandleResult* result) const;

  // One per command.
  void WriteConfig(const Datagram& request, HandleResult* result);
  void ReadConfig(const Datagram& request, HandleResult* result) const;
  void Control(const Datagram& request, HandleResult* result);
  void WriteBlock(const Datagram& request, HandleResult* result);

  void StartReply(const Datagram& request, Datagram* reply) const;
  void Refuse(const Datagram& request, HandleResult* result) const;
  // with_address: the address too, not only the alias.
  void TakeOverConfig(bool with_address);

  DeviceIdentity identity_;
  std::vector<uint8_t> password_;
  DeviceBehaviour behaviour_;
  uint8_t product_id_[PRODUCT_ID_SIZE];
  uint8_t config_[PAYLOAD_SIZE] = {};
  uint8_t uri_[PAYLOAD_SIZE] = {};
  std::vector<uint8_t> flash_;  // FLASH_SIZE bytes once written, empty before
  int reboots_ = 0;
  int erases_ = 0;
  bool down_ = false;
};

}  // namespace emulator
