// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/page_source.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/file_reading.h"
#include "base/string_format.h"
#include "cli/command_steps.h"
#include "cli/translation.h"
#include "config/page_file.h"
#include "fleet/page_image.h"

int LoadPage(const CommandContext& context, const std::string& page_path, bool force, std::string* page) {
  if (!page_path.empty()) {
    // A page named on the command line must be that page: no fallback, no copy written anywhere.
    int error_number = 0;
    switch (ReadFileAtMost(page_path, PAGE_READ_LIMIT, page, &error_number)) {
      case FileRead::READ:
        break;
      case FileRead::CANNOT_READ:
        Complain(context, "cannot read the page " + page_path + ": " + std::strerror(error_number));
        return EXIT_USAGE;
      case FileRead::TOO_LARGE:
        Complain(context, "the page " + page_path + " is larger than the device's whole flash (" +
                              ByteCountText(PAGE_READ_LIMIT) + "): at most " + std::to_string(LongestPageThatFits()) +
                              " bytes fit beside the message table");
        return EXIT_USAGE;
    }
    if (page->empty() && !force) {
      std::string text;
      StringFormat(text, _("the page %s is empty: the devices' web page would be blank; give --force to write it anyway"),
                   page_path.c_str());
      Complain(context, text);
      return EXIT_USAGE;
    }
  } else {
    std::uint32_t size = 0;
    std::unique_ptr<std::uint8_t, decltype(&std::free)> data(LoadPageData("", size), &std::free);
    if (!data) {
      Complain(context, "the built-in page is missing");
      return EXIT_USAGE;
    }
    page->assign(reinterpret_cast<const char*>(data.get()), size);
  }
  return EXIT_DONE;
}

int PlacePage(const CommandContext& context, const std::string& page, std::shared_ptr<const FlashImage>* image) {
  PageImageResult result = PAGE_IMAGE_READY;
  *image = BuildPageImage(reinterpret_cast<const std::uint8_t*>(page.data()), static_cast<std::uint32_t>(page.size()),
                          &result);
  if (result == PAGE_IMAGE_TOO_LARGE) {
    Complain(context, "the page (" + std::to_string(page.size()) +
                          " bytes) and the message table do not fit into the device's flash image: at most " +
                          std::to_string(LongestPageThatFits()) + " bytes of page fit (--force cannot help)");
    return EXIT_USAGE;
  }
  if (result != PAGE_IMAGE_READY) {
    Complain(context, "no page to write");
    return EXIT_USAGE;
  }
  return EXIT_DONE;
}
