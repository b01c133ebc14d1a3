#!/usr/bin/python3
"""Runs the shell examples of a Markdown file and compares their output.

Usage: readme-runner.py README SOURCE_DIR BUILD_DIR

Every fenced block with a line that starts with "$ " is an example: each
"$ command" line runs in bash, and the lines under it up to the next command
or the end of the block are its expected output (standard output and standard
error together). Blocks without such a line are left alone.

All commands run in order in one temporary folder, as one user at one
terminal would run them: files written by one are there for the next. The
folder holds a link to every entry of SOURCE_DIR (so examples/... works) and
build/release as a link to BUILD_DIR, whatever its build type.
"""

import difflib
import os
import subprocess
import sys
import tempfile


def examples(lines):
    """Yields (line number, command, expected output lines) in file order."""
    in_block = False
    block = []
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            if in_block:
                yield from commands(block)
                block = []
            in_block = not in_block
        elif in_block:
            block.append((number, line))


def commands(block):
    current = None
    for number, line in block:
        if line.startswith("$ "):
            if current:
                yield current
            current = (number, line[2:], [])
        elif current:
            current[2].append(line)
    if current:
        yield current


def prepare(folder, source, build):
    for entry in os.listdir(source):
        if entry != "build" and not entry.startswith("."):
            os.symlink(os.path.join(source, entry), os.path.join(folder, entry))
    os.mkdir(os.path.join(folder, "build"))
    os.symlink(build, os.path.join(folder, "build", "release"))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[2])
    readme, source, build = (os.path.abspath(a) for a in sys.argv[1:])
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    failures = 0
    count = 0
    with tempfile.TemporaryDirectory(prefix="tulvex-readme-") as folder:
        prepare(folder, source, build)
        for number, command, expected in examples(lines):
            count += 1
            run = subprocess.run(["bash", "-c", command], cwd=folder, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            actual = run.stdout.decode("utf-8", "replace").splitlines()
            # Trailing blanks are invisible in a README and editors drop them.
            if [l.rstrip() for l in actual] == [l.rstrip() for l in expected]:
                continue
            failures += 1
            print(f"{readme}:{number}: $ {command}  (exit status {run.returncode})")
            sys.stdout.writelines(
                difflib.unified_diff([l + "\n" for l in expected], [l + "\n" for l in actual],
                                     "README", "output", lineterm="\n"))
    if count == 0:
        sys.exit(f"{readme}: no $ command blocks found")
    print(f"{count - failures} of {count} README commands gave the output shown")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
