// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/secure_wipe.h"

#include <string.h>

void SecureWipe(void* bytes, std::size_t length) {
  // A plain memset of a dying local may be dropped by the optimiser.
  explicit_bzero(bytes, length);
}

void WipeString(std::string& text) {
  if (!text.empty()) SecureWipe(&text[0], text.size());
  text.clear();
}
