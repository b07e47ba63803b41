// One emulated bridge device: its identity, what it stores, and how it answers one datagram.
// No sockets here; the emulator's loop feeds datagrams in and sends the replies out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/packet.h"

namespace emulator {

constexpr int FLASH_BLOCKS = 1408;
constexpr size_t FLASH_BLOCK_SIZE = 256;
constexpr size_t FLASH_SIZE = FLASH_BLOCKS * FLASH_BLOCK_SIZE;

// Fields of the 256-byte configuration payload (16-bit values little-endian).
constexpr size_t CONFIG_ALIAS_OFFSET = 0;
constexpr size_t CONFIG_ALIAS_SIZE = 21;  // zero-terminated: at most 20 text bytes
constexpr size_t CONFIG_MODE_OFFSET = 21;
constexpr size_t CONFIG_IP_OFFSET = 22;
constexpr size_t CONFIG_NETMASK_OFFSET = 26;
constexpr size_t CONFIG_GATEWAY_OFFSET = 30;
constexpr size_t CONFIG_PORT_OFFSET = 34;
constexpr size_t CONFIG_TARGET_IP_OFFSET = 36;
constexpr size_t CONFIG_TARGET_PORT_OFFSET = 40;

enum class ConfigField { ALIAS, IP, PORT, MASK, GATEWAY, MODE, TARGET_IP, TARGET_PORT };
// Option names: alias, ip, port, mask, gateway, mode, target-ip, target-port.
bool ParseConfigField(const std::string& name, ConfigField* field);

// Changes one field of a configuration block so that it reads back different: an address's last
// octet, a port or the work mode goes up by one (wrapping), the alias gets "~" in front (whole
// GB18030 characters kept within its 20 bytes).
void AlterConfigField(ConfigField field, uint8_t config[NET_PAYLOAD_SIZE]);

struct DeviceIdentity {
  uint8_t mac[NET_MAC_SIZE] = {};
  uint8_t token[NET_TOKEN_SIZE] = {};
  uint8_t uid[SEARCH_UID_SIZE] = {};
  uint8_t ip[4] = {};
  std::vector<uint8_t> alias;  // GB18030 bytes as sent, at most 22
  uint8_t version[2] = {};
};

// Faults a test can ask a device to show.
struct DeviceBehaviour {
  std::set<uint16_t> refuse;  // command codes refused even with a valid tag
  std::set<uint16_t> mute;    // command codes handled but never answered
  bool bad_echo = false;      // image-block acknowledgements carry one altered byte
  std::set<ConfigField> store_wrong;  // a configuration write is stored with these fields altered
  std::optional<std::string> read_card_error;  // the web page's card reading fails with this text
};

// What one datagram did to a device.
enum class Outcome {
  NOT_FOR_ME,      // a reply, another device's command, or too short
  WRONG_PRODUCT,   // a search with another product identifier: no answer
  SEARCH,          // answered with the plain 0x84 reply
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
};

struct HandleResult {
  Outcome outcome = Outcome::NOT_FOR_ME;
  bool addressed = false;    // a command with this device's MAC and token
  int verified = -1;         // 1/0 when a tag was checked, -1 when none was
  bool has_reply = false;
  NetPacket reply{};
  unsigned changes = CHANGED_NONE;
  int block = -1;            // flash block written, for BLOCK_WRITTEN
};

class EmulatedDevice {
 public:
  EmulatedDevice(const DeviceIdentity& identity, std::vector<uint8_t> password,
                 const DeviceBehaviour& behaviour, const uint8_t product_id[PRODUCT_ID_SIZE]);

  // Handles one received datagram (any length; bytes past 288 are ignored).
  HandleResult Handle(const uint8_t* bytes, size_t length);

  const DeviceIdentity& identity() const { return identity_; }
  const std::vector<uint8_t>& password() const { return password_; }
  const uint8_t* config() const { return config_; }
  const uint8_t* uri() const { return uri_; }
  const std::vector<uint8_t>& flash() const { return flash_; }
  int reboots() const { return reboots_; }
  int erases() const { return erases_; }

 private:
  void BuildSearchReply(NetPacket* reply) const;
  void StartReply(const NetPacket& request, NetPacket* reply) const;
  void Refuse(const NetPacket& request, HandleResult* result) const;
  void SealUnder(const std::vector<uint8_t>& password, NetPacket* reply) const;
  void ApplyConfig();

  DeviceIdentity identity_;
  std::vector<uint8_t> password_;
  DeviceBehaviour behaviour_;
  uint8_t product_id_[PRODUCT_ID_SIZE];
  uint8_t config_[NET_PAYLOAD_SIZE] = {};
  uint8_t uri_[NET_PAYLOAD_SIZE] = {};
  std::vector<uint8_t> flash_;
  int reboots_ = 0;
  int erases_ = 0;
};

// Default configuration block of a device with the given identity: its alias and address,
// mask 255.255.255.0, gateway .1 of its subnet, work mode 0, service port 80.
void DefaultConfig(const DeviceIdentity& identity, uint8_t config[NET_PAYLOAD_SIZE]);

}  // namespace emulator
