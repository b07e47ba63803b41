// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/page_source.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/file_reading.h"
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
        // TRANSLATORS: the page's file, and the system's words for why it cannot be read.
        Complain(context, Formatted(_("cannot read the page %s: %s"), page_path.c_str(), std::strerror(error_number)));
        return EXIT_USAGE;
      case FileRead::TOO_LARGE:
        Complain(context, Formatted(_("the page %s is larger than the device's whole flash (%s): at most %u bytes fit "
                                      "beside the message table"),
                                    page_path.c_str(), ByteCountWords(PAGE_READ_LIMIT).c_str(),
                                    static_cast<unsigned>(LongestPageThatFits())));
        return EXIT_USAGE;
    }
    if (page->empty() && !force) {
      Complain(context, Formatted(_("the page %s is empty: the devices' web page would be blank; give --force to "
                                    "write it anyway"),
                                  page_path.c_str()));
      return EXIT_USAGE;
    }
  } else {
    std::uint32_t size = 0;
    std::unique_ptr<std::uint8_t, decltype(&std::free)> data(LoadPageData("", size), &std::free);
    if (!data) {
      Complain(context, _("the built-in page is missing"));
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
    Complain(context, Formatted(_("the page (%zu bytes) and the message table do not fit into the device's flash "
                                  "image: at most %u bytes of page fit (--force cannot help)"),
                                page.size(), static_cast<unsigned>(LongestPageThatFits())));
    return EXIT_USAGE;
  }
  if (result != PAGE_IMAGE_READY) {
    Complain(context, _("no page to write"));
    return EXIT_USAGE;
  }
  return EXIT_DONE;
}
