// SPDX-License-Identifier: GPL-3.0-or-later
// What the batch window takes from the window that opens it, and nothing more: the engine (whose
// device table it lists, whose events it hears and which its runner borrows), the device selected
// there, the password typed there, the page image its file write would send, and the store its
// batches are journaled in.
//
// Threads: the GUI thread.
#pragma once

#include <memory>
#include <string>

#include "config/page_file.h"
#include "device/device_engine.h"
#include "store/store_worker.h"

class BatchOwner {
 public:
  virtual ~BatchOwner() = default;

  virtual DeviceEngine& Engine() = 0;
  // The device selected in the owner's table; false when none is.
  virtual bool SelectedMac(MacAddress* mac) = 0;
  // The password typed in the owner (UTF-8); the caller wipes it.
  virtual std::string PasswordText() = 0;
  // The page and the message table in a fresh image, as the owner's file write places them; null,
  // with *result saying why, when they cannot be.
  virtual std::shared_ptr<const FlashImage> PageImage(PageImageResult* result) = 0;
  // The page that image would hold is there but empty: a device's page would be blank.
  virtual bool PageIsEmpty() = 0;
  // The page of that image, as loaded (for the journal: its size and SHA-256).
  virtual std::string PageText() { return std::string(); }
  // The store's thread; null when nothing is kept.
  virtual StoreWorker* Store() { return nullptr; }
  // Why the store cannot be used, in the window's words; empty when it can (or is still opening).
  virtual std::string StoreTrouble() { return std::string(); }
};
