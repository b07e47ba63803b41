#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Page 1 of the sample acceptance report (ten readers of one site, one failed, one interrupted) as the
# picture the documentation shows, docs/report.png. Needs a build with the tests and poppler-utils:
#   tools/report_picture.sh build-rel
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: $0 BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tests/report/write_sample_report" site zh "$work/report.pdf"
pdftoppm -r 110 -png -singlefile -f 1 -l 1 "$work/report.pdf" "$work/page"
cp "$work/page.png" "$top/docs/report.png"
echo "$top/docs/report.png"
