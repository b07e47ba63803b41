// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/emulator/emulated_device.h"

#include <algorithm>
#include <cstring>

#include "tools/emulator/sealing.h"

namespace emulator {

namespace {

// Turns one received datagram into a HandleResult: what happened, which stored parts changed and
// the reply, if one is to leave. A search is answered in plain from the identity; a command must
// match MAC and token, pass the tag check, then change or read the stored state, and is answered
// last. The handlers share the result, and an outcome still at its default tells the answering
// step that nothing accepted the command. Nothing here sends, saves or waits: the caller does that
// from the result, and calls GoDown and ComeBack around a reboot.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) { return std::memcmp(a, b, n) == 0; }

}  // namespace

// No default label, so "unknown" is reached only by a value outside the enumerators.
const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::NOT_FOR_ME: return "not-for-me";
    case Outcome::WRONG_PRODUCT: return "wrong-product";
    case Outcome::SEARCH: return "search";
    case Outcome::DOWN: return "down";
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

EmulatedDevice::EmulatedDevice(const DeviceIdentity& identity, std::vector<uint8_t> password,
                               const DeviceBehaviour& behaviour, const uint8_t product_id[PRODUCT_ID_SIZE])
    : identity_(identity), password_(std::move(password)), behaviour_(behaviour) {
  std::memcpy(product_id_, product_id, PRODUCT_ID_SIZE);
  // Needs identity_ already initialised: the block starts out with the same address that search
  // replies show.
  DefaultConfig(identity_.alias, identity_.ip, config_);
}

HandleResult EmulatedDevice::Handle(const uint8_t* bytes, size_t length) {
  HandleResult result;
  // The untouched result says NOT_FOR_ME with no reply, which the caller takes as silence.
  if (length < DATAGRAM_SIZE) return result;
  Datagram request;
  // Works on a copy, because Admit opens the request in place and the caller's bytes are const.
  std::memcpy(request.bytes, bytes, DATAGRAM_SIZE);
  if ((request.cmd() & REPLY_BIT) != 0) return result;
  if (request.cmd() == COMMAND_SEARCH) {
    AnswerSearch(request, &result);
    return result;
  }
  if (!AddressedToMe(request)) return result;
  // Set before the down check, so a command that meets a rebooting device is still attributed to
  // it.
  result.addressed = true;
  if (down_) {
    result.outcome = Outcome::DOWN;
    return result;
  }
  if (Admit(&request, &result)) {
    Act(request, &result);
    Answer(request, &result);
  }
  // The opened payload may hold a new password or configuration, so it is cleared whether or not
  // the command was admitted.
  Wipe(request.payload(), PAYLOAD_SIZE);
  return result;
}

void EmulatedDevice::ComeBack() {
  down_ = false;
  // An address held back by address_at_reboot takes effect here.
  TakeOverConfig(true);
}

void EmulatedDevice::AnswerSearch(const Datagram& request, HandleResult* result) const {
  if (down_) return;
  // A search carries the product identifier in its leading bytes, so it is compared there and not
  // through the MAC and token.
  if (!SameBytes(request.bytes, product_id_, PRODUCT_ID_SIZE)) {
    result->outcome = Outcome::WRONG_PRODUCT;
    return;
  }
  result->outcome = Outcome::SEARCH;
  Datagram& reply = result->reply;
  reply = Datagram();
  std::memcpy(reply.mac(), identity_.mac, MAC_SIZE);
  reply.set_cmd(static_cast<uint16_t>(REPLY_BIT | COMMAND_SEARCH));
  std::memcpy(reply.token(), identity_.token, TOKEN_SIZE);
  std::memcpy(reply.bytes + SEARCH_UID_OFFSET, identity_.uid, SEARCH_UID_SIZE);
  std::memcpy(reply.bytes + SEARCH_IP_OFFSET, identity_.ip, 4);
  // Cut to the field's size so that a long alias cannot run into the bytes after it.
  size_t alias_bytes = std::min(identity_.alias.size(), SEARCH_ALIAS_SIZE);
  std::copy_n(identity_.alias.begin(), alias_bytes, reply.bytes + SEARCH_ALIAS_OFFSET);
  reply.bytes[SEARCH_VERSION_OFFSET] = identity_.version[0];
  reply.bytes[SEARCH_VERSION_OFFSET + 1] = identity_.version[1];
  result->has_reply = true;
}

bool EmulatedDevice::AddressedToMe(const Datagram& request) const {
  // Devices may share a MAC; the token then decides which one acts.
  return SameBytes(request.mac(), identity_.mac, MAC_SIZE) && SameBytes(request.token(), identity_.token, TOKEN_SIZE);
}

bool EmulatedDevice::Admit(Datagram* request, HandleResult* result) const {
  result->verified = Open(request, password_) ? 1 : 0;
  if (result->verified == 0) {
    result->outcome = Outcome::BAD_TAG;
    Refuse(*request, result);
    return false;
  }
  // Checked after the tag, so a bad tag is reported as BAD_TAG even for a command listed in
  // refuse, and a refusal from here keeps verified at 1.
  if (behaviour_.refuse.count(request->cmd()) != 0) {
    result->outcome = Outcome::REFUSED;
    Refuse(*request, result);
    return false;
  }
  return true;
}

void EmulatedDevice::Act(const Datagram& request, HandleResult* result) {
  switch (request.cmd()) {
    case COMMAND_WRITE_CONFIG: WriteConfig(request, result); break;
    case COMMAND_READ_CONFIG: ReadConfig(request, result); break;
    case COMMAND_CONTROL: Control(request, result); break;
    case COMMAND_WRITE_BLOCK: WriteBlock(request, result); break;
    default: break;
  }
}

// Sealed under the password the device holds now: a password change is acknowledged under the new one.
void EmulatedDevice::Answer(const Datagram& request, HandleResult* result) const {
  // Handlers return without setting an outcome when they do not know the parameter: a
  // configuration read with a param other than READ_CONFIG_PARAM arrives here still NOT_FOR_ME and
  // leaves as REFUSED.
  if (result->outcome == Outcome::NOT_FOR_ME) {  // unknown command or parameter
    result->outcome = Outcome::REFUSED;
    Refuse(request, result);
    return;
  }
  // The command has already taken effect; only has_reply stays false. Mute wins when a code is
  // also in forged_refusal.
  if (behaviour_.mute.count(request.cmd()) != 0) return;
  // The outcome and changes of the handled command are kept, so its new state is still saved
  // although the sender sees a refusal.
  if (behaviour_.forged_refusal.count(request.cmd()) != 0) {
    Refuse(request, result);
    return;
  }
  Seal(&result->reply, password_);
  result->has_reply = true;
}

void EmulatedDevice::WriteConfig(const Datagram& request, HandleResult* result) {
  std::memcpy(config_, request.payload(), PAYLOAD_SIZE);
  // Must precede TakeOverConfig, so that an altered alias or address also shows in the identity,
  // not only when the block is read back.
  for (ConfigField field : behaviour_.store_wrong) AlterConfigField(field, config_);
  TakeOverConfig(!behaviour_.address_at_reboot);
  result->outcome = Outcome::CONFIG_WRITTEN;
  result->changes = CHANGED_CONFIG | CHANGED_STATUS;
  StartReply(request, &result->reply);
}

void EmulatedDevice::ReadConfig(const Datagram& request, HandleResult* result) const {
  if (request.param() != READ_CONFIG_PARAM) return;
  result->outcome = Outcome::CONFIG_READ;
  StartReply(request, &result->reply);
  std::memcpy(result->reply.payload(), config_, PAYLOAD_SIZE);
}

void EmulatedDevice::Control(const Datagram& request, HandleResult* result) {
  if (request.param() == REBOOT_PARAM) {
    // Only counts: the caller takes the device down after scheduling this acknowledgement.
    ++reboots_;
    result->outcome = Outcome::REBOOT;
  } else if (request.param() == ERASE_PARAM) {
    ++erases_;
    result->outcome = Outcome::ERASE;
  } else {
    return;
  }
  result->changes = CHANGED_STATUS;
  StartReply(request, &result->reply);
}

void EmulatedDevice::WriteBlock(const Datagram& request, HandleResult* result) {
  const uint16_t block = request.param();
  if (block == PASSWORD_BLOCK) {
    const uint8_t* text = request.payload();
    // Stops at the first zero byte or at TEXT_MAX, so the text needs no terminator when it fills
    // the whole length.
    size_t n = 0;
    while (n < TEXT_MAX && text[n] != 0) ++n;
    password_.assign(text, text + n);
    result->outcome = Outcome::PASSWORD_SET;
    result->changes = CHANGED_PASSWORD;
    StartReply(request, &result->reply);
  } else if (block == URI_BLOCK) {
    std::memcpy(uri_, request.payload(), PAYLOAD_SIZE);
    result->outcome = Outcome::URI_WRITTEN;
    result->changes = CHANGED_URI;
    StartReply(request, &result->reply);
  } else if (block < FLASH_BLOCKS) {
    // The first write allocates the whole image, so blocks not yet written read as zeros.
    if (flash_.empty()) flash_.assign(FLASH_SIZE, 0);
    // The range check above keeps the copy inside the image.
    std::memcpy(flash_.data() + block * FLASH_BLOCK_SIZE, request.payload(), FLASH_BLOCK_SIZE);
    result->outcome = Outcome::BLOCK_WRITTEN;
    result->changes = CHANGED_FLASH;
    result->block = block;
    StartReply(request, &result->reply);
    std::memcpy(result->reply.payload(), request.payload(), PAYLOAD_SIZE);
    // Alters only the echo, after the flash was written: a first byte of 0x00 returns as 0x5A
    // while the stored one stays 0x00.
    if (behaviour_.bad_echo) result->reply.payload()[0] ^= 0x5A;
  }
}

void EmulatedDevice::StartReply(const Datagram& request, Datagram* reply) const {
  *reply = Datagram();
  std::memcpy(reply->mac(), identity_.mac, MAC_SIZE);
  std::memcpy(reply->token(), identity_.token, TOKEN_SIZE);
  reply->set_cmd(static_cast<uint16_t>(request.cmd() | REPLY_BIT));
  reply->set_param(request.param());
}

// A refusal is plain: both flags, the header of the request, nothing else.
void EmulatedDevice::Refuse(const Datagram& request, HandleResult* result) const {
  // Starts the reply afresh, dropping what a handler had put there, such as the configuration
  // copied by ReadConfig.
  StartReply(request, &result->reply);
  result->reply.set_cmd(static_cast<uint16_t>(request.cmd() | REPLY_BIT | REFUSAL_BIT));
  result->has_reply = true;
}

// A real device takes over its new alias and address; the search reply shows them.
void EmulatedDevice::TakeOverConfig(bool with_address) {
  identity_.alias = ConfigAlias(config_);
  // When skipped, the device keeps its old address while config_ already holds the new one.
  if (with_address) std::memcpy(identity_.ip, config_ + CONFIG_IP_OFFSET, 4);
}

}  // namespace emulator
