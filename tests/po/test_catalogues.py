# SPDX-License-Identifier: GPL-3.0-or-later
"""The translations as they are committed: the command line's template (po/torvexa-cli.pot) is what
xgettext extracts from the sources now, every language's manual-page catalogue holds the paragraphs
of the English page as it is now, and every language of po/LINGUAS translates all of both, none of
it fuzzy, in catalogues msgfmt --check takes.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["TORVEXA_SOURCE_DIR"]
PO = os.path.join(SOURCE, "po")
TEMPLATE = os.path.join(PO, "torvexa-cli.pot")
ENGLISH_PAGE = os.path.join("docs", "man", "torvexa-cli.1")
UPDATE = "cmake --build <build> --target torvexa_update_po"


def languages():
    with open(os.path.join(PO, "LINGUAS"), encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def without_date(text):
    return re.sub(r'"POT-Creation-Date: [^"]*"', "", text)


def statistics(catalogue):
    """msgfmt --check's verdict and its count of translated, fuzzy and untranslated messages."""
    done = subprocess.run(["msgfmt", "--check", "--statistics", "--output-file=/dev/null", catalogue],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          env=dict(os.environ, LC_ALL="C.UTF-8", LANGUAGE=""))
    counts = {kind: int(n) for n, kind in re.findall(r"(\d+) (translated|fuzzy|untranslated)", done.stdout)}
    return done.returncode, done.stdout, counts


class Catalogues(unittest.TestCase):
    def test_the_committed_template_is_what_the_sources_say(self):
        with tempfile.TemporaryDirectory() as scratch:
            fresh = os.path.join(scratch, "torvexa-cli.pot")
            subprocess.run([os.environ["TORVEXA_CMAKE"], "-DXGETTEXT=" + os.environ["TORVEXA_XGETTEXT"],
                            "-DSOURCE_DIR=" + SOURCE, "-DVERSION=" + os.environ["TORVEXA_VERSION"],
                            "-DOUTPUT=" + fresh, "-P", os.path.join(PO, "extract.cmake")], check=True)
            with open(fresh, encoding="utf-8") as f:
                extracted = f.read()
        with open(TEMPLATE, encoding="utf-8") as f:
            committed = f.read()
        self.assertEqual(without_date(committed), without_date(extracted),
                         "po/torvexa-cli.pot is not what the sources say: run %s and translate" % UPDATE)

    def test_every_language_translates_all_of_the_template(self):
        for language in languages():
            with self.subTest(language):
                catalogue = os.path.join(PO, language + ".po")
                status, said, counts = statistics(catalogue)
                self.assertEqual(status, 0, said)
                self.assertGreater(counts.get("translated", 0), 0, said)
                self.assertEqual((counts.get("fuzzy", 0), counts.get("untranslated", 0)), (0, 0), said)
                # Every message of the template is there (msgcmp counts an untranslated or fuzzy one as
                # missing); a catalogue merged with an older template would lack the new ones.
                compared = subprocess.run(["msgcmp", catalogue, TEMPLATE], stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, text=True)
                self.assertEqual(compared.returncode, 0, "%s\nrun %s and translate" % (compared.stdout, UPDATE))

    def test_every_manual_pages_catalogue_holds_the_english_page_as_it_is(self):
        # The catalogue merged with the page anew, as torvexa_update_po merges it: a paragraph
        # changed or added since shows as fuzzy or untranslated, one gone as obsolete.
        for language in languages():
            with self.subTest(language), tempfile.TemporaryDirectory() as scratch:
                merged = os.path.join(scratch, language + ".po")
                shutil.copyfile(os.path.join(PO, "man", language + ".po"), merged)
                done = subprocess.run([os.environ["TORVEXA_PO4A_UPDATEPO"], "--format", "man", "--master-charset", "UTF-8",
                                       "--master", ENGLISH_PAGE, "--po", merged, "--porefs", "file"],
                                      cwd=SOURCE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                      env=dict(os.environ, LC_ALL="C.UTF-8", LANGUAGE=""))
                self.assertEqual(done.returncode, 0, done.stdout)
                status, said, counts = statistics(merged)
                self.assertEqual(status, 0, said)
                with open(merged, encoding="utf-8") as f:
                    obsolete = sum(1 for line in f if line.startswith("#~ msgid"))
                self.assertEqual((counts.get("fuzzy", 0), counts.get("untranslated", 0), obsolete), (0, 0, 0),
                                 "po/man/%s.po lags behind %s: %s; run %s and translate"
                                 % (language, ENGLISH_PAGE, said.strip(), UPDATE))

    def test_every_language_translates_all_of_the_manual_pages_catalogue(self):
        for language in languages():
            with self.subTest(language):
                status, said, counts = statistics(os.path.join(PO, "man", language + ".po"))
                self.assertEqual(status, 0, said)
                self.assertGreater(counts.get("translated", 0), 0, said)
                self.assertEqual((counts.get("fuzzy", 0), counts.get("untranslated", 0)), (0, 0), said)


if __name__ == "__main__":
    unittest.main(verbosity=2)
