#!/usr/bin/env python3
"""Compiles each library source file on its own, for its syntax only.

The test and side builds compile the libraries in batches of files (a unity
build): a file that misses an include passes there whenever an earlier file of
its batch has it, and fails in the run command's build, which compiles file by
file. This takes the batches' own commands from BUILD's compile_commands.json
and checks every file of each batch alone, with the batch's flags, and prints
the files that fail with the compiler's first errors. The batch's precompiled
headers stay (the check costs a third of the time with them): they hold only
standard and signal library headers, so a missing include of the project's
own headers or of any other library is found, one of those is not. With
KORVAN_INCLUDE_CHECK_PASSED naming a file, the files that passed are listed
there and skipped by the next check that is given the same file (the test
command's side builds start again once the tests are done).

    scripts/include-check.py BUILD [JOBS [PATH_PART]]   (PATH_PART: only files whose path has it)
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys


def batch_commands(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    for entry in entries:
        if not re.search(r"/Unity/unity_\d+_cxx\.cxx$", entry["file"]):
            continue
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        with open(entry["file"]) as f:
            sources = re.findall(r'^#include "([^"]+\.cpp)"$', f.read(), re.M)
        yield entry["directory"], args, sources


def alone(args, source):
    """The batch's command for one file, for its syntax only."""
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg != "-c" and not arg.endswith(".cxx"):
            out.append(arg)
    # Warnings are the batch build's business; this looks for errors only.
    return out + ["-fsyntax-only", "-w", source]


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    part = sys.argv[3] if len(sys.argv) > 3 else ""
    # The first file of a batch is compiled as if alone already.
    work = [(d, alone(args, s), s) for d, args, sources in batch_commands(build) for s in sources[1:] if part in s]
    if not work:
        print(f"no batches of files in {build}/compile_commands.json")
        return 2
    passed_list = os.environ.get("KORVAN_INCLUDE_CHECK_PASSED")
    passed = set()
    if passed_list and os.path.exists(passed_list):
        with open(passed_list) as f:
            passed = set(f.read().splitlines())
    total = len(work)
    work = [item for item in work if item[2] not in passed]

    def run(item):
        directory, command, source = item
        done = subprocess.run(command, cwd=directory, capture_output=True, text=True)
        return source, done.returncode, done.stderr

    failed = 0
    record = open(passed_list, "a") if passed_list else open(os.devnull, "w")
    with record, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for source, code, errors in pool.map(run, work):
            if code == 0:
                record.write(source + "\n")
                record.flush()
            if code != 0:
                failed += 1
                first = [line for line in errors.splitlines() if "error" in line][:3]
                print(f"{source} does not compile on its own:")
                for line in first:
                    print("    " + line)
    print(f"{total - failed} of {total} library files compile on their own")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
