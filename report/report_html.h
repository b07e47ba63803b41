// SPDX-License-Identifier: GPL-3.0-or-later
// The report as one self-contained HTML file: the style inline (with a print style: A4 landscape,
// the table's header on every printed page, rows never split, the hash and the page number in every
// page's margin), no script, nothing fetched from anywhere (a content security policy of
// default-src 'none' says so to the browser too), every text escaped.
#pragma once

#include <string>

#include "report/report.h"
#include "report/report_words.h"

std::string ReportHtml(const Report& report, const ReportWords& words);
