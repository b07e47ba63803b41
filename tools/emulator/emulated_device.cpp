#include "tools/emulator/emulated_device.h"

#include <algorithm>
#include <cstring>

#include "net/seal.h"

namespace emulator {

namespace {

constexpr uint16_t REPLY_ERROR_FLAGS = REPLY_FLAG | ERROR_FLAG;

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) { return std::memcmp(a, b, n) == 0; }

struct FieldName {
  ConfigField field;
  const char* name;
};
const FieldName FIELD_NAMES[] = {
    {ConfigField::ALIAS, "alias"},     {ConfigField::IP, "ip"},
    {ConfigField::PORT, "port"},       {ConfigField::MASK, "mask"},
    {ConfigField::GATEWAY, "gateway"}, {ConfigField::MODE, "mode"},
    {ConfigField::TARGET_IP, "target-ip"}, {ConfigField::TARGET_PORT, "target-port"},
};

// Bytes of the GB18030 character at text: one for ASCII, four when the second byte is a digit,
// else two.
size_t CharacterBytes(const uint8_t* text, size_t left) {
  if (text[0] < 0x80 || left < 2) return 1;
  if (text[1] >= '0' && text[1] <= '9') return left >= 4 ? 4 : left;
  return 2;
}

void BumpLe16(uint8_t* bytes) { StoreLe16(bytes, static_cast<uint16_t>(LoadLe16(bytes) + 1)); }

}  // namespace

bool ParseConfigField(const std::string& name, ConfigField* field) {
  for (const FieldName& entry : FIELD_NAMES) {
    if (name == entry.name) {
      *field = entry.field;
      return true;
    }
  }
  return false;
}

void AlterConfigField(ConfigField field, uint8_t config[NET_PAYLOAD_SIZE]) {
  switch (field) {
    case ConfigField::ALIAS: {
      const uint8_t* old = config + CONFIG_ALIAS_OFFSET;
      size_t length = 0;
      while (length < CONFIG_ALIAS_SIZE - 1 && old[length] != 0) ++length;
      uint8_t altered[CONFIG_ALIAS_SIZE] = {'~'};
      size_t used = 1;
      for (size_t at = 0; at < length;) {
        size_t n = CharacterBytes(old + at, length - at);
        if (used + n > CONFIG_ALIAS_SIZE - 1) break;
        std::memcpy(altered + used, old + at, n);
        used += n;
        at += n;
      }
      std::memcpy(config + CONFIG_ALIAS_OFFSET, altered, CONFIG_ALIAS_SIZE);
      break;
    }
    case ConfigField::IP: ++config[CONFIG_IP_OFFSET + 3]; break;
    case ConfigField::MASK: ++config[CONFIG_NETMASK_OFFSET + 3]; break;
    case ConfigField::GATEWAY: ++config[CONFIG_GATEWAY_OFFSET + 3]; break;
    case ConfigField::TARGET_IP: ++config[CONFIG_TARGET_IP_OFFSET + 3]; break;
    case ConfigField::MODE: ++config[CONFIG_MODE_OFFSET]; break;
    case ConfigField::PORT: BumpLe16(config + CONFIG_PORT_OFFSET); break;
    case ConfigField::TARGET_PORT: BumpLe16(config + CONFIG_TARGET_PORT_OFFSET); break;
  }
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::NOT_FOR_ME: return "not-for-me";
    case Outcome::WRONG_PRODUCT: return "wrong-product";
    case Outcome::SEARCH: return "search";
    case Outcome::BAD_TAG: return "bad-tag";
    case Outcome::REFUSED: return "refused";
    case Outcome::CONFIG_WRITTEN: return "config-written";
    case Outcome::CONFIG_READ: return "config-read";
    case Outcome::REBOOT: return "reboot";
    case Outcome::ERASE: return "erase";
    case Outcome::PASSWORD_SET: return "password-set";
    case Outcome::URI_WRITTEN: return "uri-written";
    case Outcome::BLOCK_WRITTEN: return "block-written";
  }
  return "unknown";
}

void DefaultConfig(const DeviceIdentity& identity, uint8_t config[NET_PAYLOAD_SIZE]) {
  std::memset(config, 0, NET_PAYLOAD_SIZE);
  // The configured alias holds at most 20 bytes; byte 20 stays zero.
  size_t alias_bytes = std::min<size_t>(identity.alias.size(), CONFIG_ALIAS_SIZE - 1);
  std::copy_n(identity.alias.begin(), alias_bytes, config + CONFIG_ALIAS_OFFSET);
  config[CONFIG_MODE_OFFSET] = 0;
  std::memcpy(config + CONFIG_IP_OFFSET, identity.ip, 4);
  const uint8_t netmask[4] = {255, 255, 255, 0};
  std::memcpy(config + CONFIG_NETMASK_OFFSET, netmask, 4);
  const uint8_t gateway[4] = {identity.ip[0], identity.ip[1], identity.ip[2], 1};
  std::memcpy(config + CONFIG_GATEWAY_OFFSET, gateway, 4);
  StoreLe16(config + CONFIG_PORT_OFFSET, 80);
}

EmulatedDevice::EmulatedDevice(const DeviceIdentity& identity, std::vector<uint8_t> password,
                               const DeviceBehaviour& behaviour,
                               const uint8_t product_id[PRODUCT_ID_SIZE])
    : identity_(identity),
      password_(std::move(password)),
      behaviour_(behaviour),
      flash_(FLASH_SIZE, 0) {
  std::memcpy(product_id_, product_id, PRODUCT_ID_SIZE);
  DefaultConfig(identity_, config_);
}

void EmulatedDevice::BuildSearchReply(NetPacket* reply) const {
  std::memset(reply, 0, sizeof *reply);
  auto* bytes = reinterpret_cast<uint8_t*>(reply);
  std::memcpy(reply->dev_mac, identity_.mac, NET_MAC_SIZE);
  SetPacketCmd(reply, REPLY_SEARCH);
  std::memcpy(reply->dev_token, identity_.token, NET_TOKEN_SIZE);
  std::memcpy(bytes + SEARCH_UID_OFFSET, identity_.uid, SEARCH_UID_SIZE);
  std::memcpy(bytes + SEARCH_IP_OFFSET, identity_.ip, 4);
  size_t alias_bytes = std::min(identity_.alias.size(), SEARCH_ALIAS_SIZE);
  std::copy_n(identity_.alias.begin(), alias_bytes, bytes + SEARCH_ALIAS_OFFSET);
  bytes[SEARCH_VERSION_OFFSET] = identity_.version[0];
  bytes[SEARCH_VERSION_OFFSET + 1] = identity_.version[1];
}

void EmulatedDevice::StartReply(const NetPacket& request, NetPacket* reply) const {
  std::memset(reply, 0, sizeof *reply);
  std::memcpy(reply->dev_mac, identity_.mac, NET_MAC_SIZE);
  std::memcpy(reply->dev_token, identity_.token, NET_TOKEN_SIZE);
  SetPacketCmd(reply, static_cast<uint16_t>(PacketCmd(request) | REPLY_FLAG));
  SetPacketParam(reply, PacketParam(request));
}

// A refusal is plain: both flags, the header of the request, nothing else.
void EmulatedDevice::Refuse(const NetPacket& request, HandleResult* result) const {
  StartReply(request, &result->reply);
  SetPacketCmd(&result->reply, static_cast<uint16_t>(PacketCmd(request) | REPLY_ERROR_FLAGS));
  result->has_reply = true;
}

void EmulatedDevice::SealUnder(const std::vector<uint8_t>& password, NetPacket* reply) const {
  PasswordBuffer key;
  key.Store(password.data(), password.size());
  SealPacket(reply, &key);
}

// A real device takes over its new alias and address; the search reply shows them.
void EmulatedDevice::ApplyConfig() {
  const uint8_t* alias = config_ + CONFIG_ALIAS_OFFSET;
  size_t length = 0;
  while (length < CONFIG_ALIAS_SIZE - 1 && alias[length] != 0) ++length;
  identity_.alias.assign(alias, alias + length);
  std::memcpy(identity_.ip, config_ + CONFIG_IP_OFFSET, 4);
}

HandleResult EmulatedDevice::Handle(const uint8_t* bytes, size_t length) {
  HandleResult result;
  if (length < NET_PACKET_SIZE) return result;
  NetPacket request;
  std::memcpy(&request, bytes, sizeof request);
  const uint16_t cmd = PacketCmd(request);
  const uint16_t param = PacketParam(request);
  if ((cmd & REPLY_FLAG) != 0) return result;

  if (cmd == CMD_SEARCH) {
    if (!SameBytes(bytes, product_id_, PRODUCT_ID_SIZE)) {
      result.outcome = Outcome::WRONG_PRODUCT;
      return result;
    }
    result.outcome = Outcome::SEARCH;
    BuildSearchReply(&result.reply);
    result.has_reply = true;
    return result;
  }

  if (!SameBytes(request.dev_mac, identity_.mac, NET_MAC_SIZE) ||
      !SameBytes(request.dev_token, identity_.token, NET_TOKEN_SIZE)) {
    return result;
  }
  result.addressed = true;

  PasswordBuffer key;
  key.Store(password_.data(), password_.size());
  result.verified = OpenPacket(&request, &key) == 0 ? 1 : 0;
  if (result.verified == 0) {
    result.outcome = Outcome::BAD_TAG;
    Refuse(request, &result);
    return result;
  }
  if (behaviour_.refuse.count(cmd) != 0) {
    result.outcome = Outcome::REFUSED;
    Refuse(request, &result);
    return result;
  }

  NetPacket& reply = result.reply;
  std::vector<uint8_t> reply_password = password_;
  switch (cmd) {
    case CMD_WRITE_CONFIG:
      std::memcpy(config_, request.data, NET_PAYLOAD_SIZE);
      for (ConfigField field : behaviour_.store_wrong) AlterConfigField(field, config_);
      ApplyConfig();
      result.outcome = Outcome::CONFIG_WRITTEN;
      result.changes = CHANGED_CONFIG | CHANGED_STATUS;
      StartReply(request, &reply);
      break;
    case CMD_READ_CONFIG:
      if (param != PARAM_READ_CONFIG) break;
      result.outcome = Outcome::CONFIG_READ;
      StartReply(request, &reply);
      std::memcpy(reply.data, config_, NET_PAYLOAD_SIZE);
      break;
    case CMD_CONTROL:
      if (param == PARAM_REBOOT) {
        ++reboots_;
        result.outcome = Outcome::REBOOT;
      } else if (param == PARAM_ERASE_FIRMWARE) {
        ++erases_;
        result.outcome = Outcome::ERASE;
      } else {
        break;
      }
      result.changes = CHANGED_STATUS;
      StartReply(request, &reply);
      break;
    case CMD_WRITE_BLOCK:
      if (param == BLOCK_PASSWORD) {
        const uint8_t* text = request.data;
        size_t n = 0;
        while (n < NET_TEXT_MAX && text[n] != 0) ++n;
        password_.assign(text, text + n);
        reply_password = password_;  // the acknowledgement is sealed under the new password
        result.outcome = Outcome::PASSWORD_SET;
        result.changes = CHANGED_PASSWORD;
        StartReply(request, &reply);
      } else if (param == BLOCK_URI) {
        std::memcpy(uri_, request.data, NET_PAYLOAD_SIZE);
        result.outcome = Outcome::URI_WRITTEN;
        result.changes = CHANGED_URI;
        StartReply(request, &reply);
      } else if (param < FLASH_BLOCKS) {
        std::memcpy(flash_.data() + param * FLASH_BLOCK_SIZE, request.data, FLASH_BLOCK_SIZE);
        result.outcome = Outcome::BLOCK_WRITTEN;
        result.changes = CHANGED_FLASH;
        result.block = param;
        StartReply(request, &reply);
        std::memcpy(reply.data, request.data, NET_PAYLOAD_SIZE);
        if (behaviour_.bad_echo) reply.data[0] ^= 0x5A;
      }
      break;
    default:
      break;
  }
  SecureWipe(request.data, sizeof request.data);

  if (result.outcome == Outcome::NOT_FOR_ME) {  // unknown command or parameter
    result.outcome = Outcome::REFUSED;
    Refuse(request, &result);
    return result;
  }
  if (behaviour_.mute.count(cmd) != 0) return result;
  SealUnder(reply_password, &reply);
  result.has_reply = true;
  return result;
}

}  // namespace emulator
