// The command line's use of the device engine: searching on the chosen interfaces, and commands
// that end when their reply arrives or their time runs out. No fixed waits anywhere: every wait
// is for an engine event, with a deadline. Each device is talked to through a command session of its
// own, whose outcomes only it waits for.
//
// One thread (the program's) makes every call; the engine's receiver thread runs inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config_block.h"
#include "device/device_engine.h"
#include "cli/device_name.h"

// What became of one command.
enum class Reply {
  ACCEPTED,   // the device answered and its reply opened with our password
  REFUSED,    // the device refused: it could not verify our password
  BAD_REPLY,  // the device answered, but its reply did not open with our password
  NO_REPLY,   // nothing within the time allowed
  NOT_SENT,   // no socket to send it through
};

struct TransferReport {
  bool finished = false;  // every block acknowledged
  bool refused = false;   // the device refused a block (wrong password)
  int done = 0;
  int total = 0;
  double seconds = 0;  // from the start to the last acknowledgement or the give-up
};

class DeviceSession {
 public:
  DeviceSession();
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // Opens the interfaces and starts listening. `interface`: empty for every usable interface,
  // else a name (all its addresses) or one address. False with *error when it names none.
  bool Start(const std::string& interface, std::string* error);
  // Name of an interface item, for output ("any" for the item on the any address).
  std::string InterfaceName(int item) const;

  // The password that seals commands, in UTF-8.
  void SetPassword(const std::string& password);

  // Searches on every interface in use at once and then once a second, until `done` holds (asked
  // after every reply) or timeout_ms has passed. Returns whether `done` held.
  bool Search(int timeout_ms, const std::function<bool()>& done);
  // Devices that answered through the interfaces in use, as indexes of the engine's table.
  std::vector<int> Devices() const;
  const DeviceRecord& device(int index) const { return engine_->device(index); }
  // The devices that the name fits (one for a MAC; an address may be reported by several).
  std::vector<int> Matching(const DeviceName& name) const;
  int FindMac(const MacAddress& mac) const;
  // Searches until the device named has answered (for an address: until the search time is up,
  // so that every device reporting it is known). Returns the matches.
  std::vector<int> Locate(const DeviceName& name, int timeout_ms);

  Reply ReadConfig(int index, ConfigBlock* block, int timeout_ms);
  Reply WriteConfig(int index, const ConfigBlock& block, int timeout_ms);
  Reply Reboot(int index, int timeout_ms);
  Reply EraseFirmware(int index, int timeout_ms);
  Reply WriteUri(int index, const std::string& uri, int timeout_ms);
  // ACCEPTED when the device took the new password (its acknowledgement, sealed under the new
  // password, fails to open with the old one). The session's password is not changed.
  Reply WritePassword(int index, const std::string& password, int timeout_ms);
  // After an address change: searches until the device reports `ip`. False when it did not in time.
  bool Follow(int index, const Ipv4Address& ip, int timeout_ms);

  // The flash image to prepare before WriteFiles (a fresh one once the last went to a device).
  FlashImage& transfer();
  // Writes the prepared image. `progress` after every acknowledged block. Ends when every block
  // is acknowledged or the transfer gives up; with stop_on_refusal also at the first refusal
  // (the transfer then goes on in the background until the session ends).
  TransferReport WriteFiles(int index, const std::function<void(int done, int total)>& progress, bool stop_on_refusal);

 private:
  // Sends request to the device and waits for its outcome.
  Reply Command(int index, const DeviceRequest& request, int timeout_ms, ConfigBlock* block);
  // The device's session, pointed at its latest token, on the device's interface; null when there is
  // no such device or no socket for it.
  CommandSession* Select(int index);

  std::unique_ptr<DeviceEngine> engine_;
  std::vector<int> items_;  // interface items in use
  std::string password_;    // UTF-8, for every session
  std::map<std::string, std::shared_ptr<CommandSession>> sessions_;  // by MAC text; before engine_ goes
  std::shared_ptr<FlashImage> image_;
};
