#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Stands in for torvexa-cli in the modules' tests: notes how it was called (its arguments, its
environment, and every file named in its arguments with the file's mode and its folder's) while
those files still exist, then answers as the test's script says.

FAKE_TORVEXA_LOG: a JSON-lines file, one line per call. FAKE_TORVEXA_SCRIPT: a JSON document
{"help": TEXT, "answers": [{"rc": N, "stdout": TEXT or a document, "stderr": TEXT}, ...]}; each call
but a `--help` takes the next answer.
"""
import json
import os
import stat
import sys


def noted_files(arguments):
    files = {}
    for argument in arguments:
        if os.path.isfile(argument):
            with open(argument, encoding="utf-8", newline="") as f:
                text = f.read()
            files[argument] = {
                "text": text,
                "mode": stat.S_IMODE(os.stat(argument).st_mode),
                "folder_mode": stat.S_IMODE(os.stat(os.path.dirname(argument)).st_mode),
            }
    return files


def main():
    arguments = sys.argv[1:]
    with open(os.environ["FAKE_TORVEXA_SCRIPT"], encoding="utf-8") as f:
        script = json.load(f)
    log_path = os.environ["FAKE_TORVEXA_LOG"]
    if "--help" in arguments:
        sys.stdout.write(script.get("help", ""))
        return 0
    calls = 0
    if os.path.exists(log_path):
        with open(log_path, encoding="utf-8") as f:
            calls = sum(1 for line in f if line.strip())
    with open(log_path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"argv": arguments, "environment": dict(os.environ),
                            "files": noted_files(arguments)}) + "\n")
    answer = script["answers"][calls]
    stdout = answer.get("stdout", "")
    sys.stdout.write(stdout if isinstance(stdout, str) else json.dumps(stdout, ensure_ascii=False))
    sys.stderr.write(answer.get("stderr", ""))
    return answer.get("rc", 0)


if __name__ == "__main__":
    sys.exit(main())
