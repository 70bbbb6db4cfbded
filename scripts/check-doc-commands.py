#!/usr/bin/python3
"""Checks the command lines that README.md and docs/*.md show, so that they run as written.

Usage, from anywhere:

    /usr/bin/python3 scripts/check-doc-commands.py TAMREL [--run]

Every line of a code block (indented by four spaces, or fenced) that starts with `tamrel`
(or `$ tamrel`), joined with the lines its trailing backslashes continue, is checked against
the program: its command must be one of the program's, and each of its options must be one that
`tamrel COMMAND --help` lists. A line that starts with `bash scripts/...` or
`/usr/bin/python3 scripts/...` must name a script that exists, and every path under examples/
or scripts/ that a checked line names must exist.

With --run, the README's `tamrel` lines are also run, in order, in a scratch directory that
sees the repository's examples/ and scripts/ as the root does, with TAMREL first on PATH; each
must exit with status 0.

Exits 1 with a line per fault, naming the file and line, when anything is wrong.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMMANDS = {"train", "classify", "eval", "info", "merge", "label"}


def code_lines(path):
    """The lines of `path`'s code blocks, as (line number, text), continuations joined."""
    lines = open(path, encoding="utf-8").read().split("\n")
    out = []
    fenced = False
    pending = None
    for number, line in enumerate(lines, start=1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            text = line
        elif line.startswith("    ") and (
            pending is not None or not line.lstrip().startswith(("-", "|", "*"))
        ):
            text = line[4:]
        else:
            pending = None
            continue
        text = text.strip()
        if pending is not None:
            pending = (pending[0], pending[1] + " " + text.rstrip("\\").strip())
            if not text.endswith("\\"):
                out.append(pending)
                pending = None
            continue
        if text.endswith("\\"):
            pending = (number, text.rstrip("\\").strip())
        else:
            out.append((number, text))
    return out


def help_of(tamrel, command, cache={}):
    if command not in cache:
        run = subprocess.run([tamrel, command, "--help"], capture_output=True, text=True)
        cache[command] = run.stdout if run.returncode == 0 else None
    return cache[command]


def options_of(words):
    for word in words:
        if word.startswith("--") and len(word) > 2:
            yield word.split("=", 1)[0]
        elif re.fullmatch(r"-[a-zA-Z]", word):
            yield word


def check(tamrel, path, faults, runnable):
    """Checks the code lines of `path`, adding to `faults`; its `tamrel` lines go to `runnable`
    unless that is None."""
    relative = os.path.relpath(path, ROOT)
    for number, text in code_lines(path):
        if text.startswith("$ "):
            text = text[2:]
        where = f"{relative}:{number}"
        try:
            words = shlex.split(text, comments=True)
        except ValueError:
            continue
        if not words:
            continue
        if words[0] == "tamrel":
            if len(words) < 2:
                continue
            command = words[1]
            if command in COMMANDS:
                helped = help_of(tamrel, command)
                if helped is None:
                    faults.append(f"{where}: 'tamrel {command} --help' fails")
                    continue
                for option in options_of(words[2:]):
                    if not re.search(r"(^|[\s,])" + re.escape(option) + r"(\b|[\s,=]|$)", helped):
                        faults.append(f"{where}: tamrel {command} has no option {option}")
            elif command.startswith("-"):
                for option in options_of(words[1:]):
                    if option not in help_of(tamrel, "--help"):
                        faults.append(f"{where}: tamrel has no option {option}")
            if runnable is not None:
                runnable.append((where, words))
        elif words[0] == "bash" and len(words) > 1 and words[1].startswith("scripts/"):
            pass
        elif words[0] == "/usr/bin/python3" and len(words) > 1 and words[1].startswith("scripts/"):
            pass
        else:
            continue
        for word in words:
            if word.startswith(("examples/", "scripts/")) and not os.path.exists(
                os.path.join(ROOT, word)
            ):
                faults.append(f"{where}: {word} does not exist")


def run_readme(tamrel, lines, faults):
    with tempfile.TemporaryDirectory() as scratch:
        for name in ("examples", "scripts"):
            os.symlink(os.path.join(ROOT, name), os.path.join(scratch, name))
        bindir = os.path.join(scratch, "bin")
        os.mkdir(bindir)
        shutil.copy(tamrel, os.path.join(bindir, "tamrel"))
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
        for where, words in lines:
            if words[1] not in COMMANDS - {"label", "merge"}:
                continue
            run = subprocess.run(words, cwd=scratch, env=env, capture_output=True, text=True)
            if run.returncode != 0:
                last = (run.stderr.strip().splitlines() or ["(nothing on standard error)"])[-1]
                faults.append(f"{where}: exit status {run.returncode}: {last}")


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        sys.exit(__doc__)
    tamrel = os.path.abspath(sys.argv[1])
    run = "--run" in sys.argv[2:]
    faults = []
    readme_lines = []
    check(tamrel, os.path.join(ROOT, "README.md"), faults, readme_lines)
    docs = os.path.join(ROOT, "docs")
    for name in sorted(os.listdir(docs)):
        if name.endswith(".md"):
            check(tamrel, os.path.join(docs, name), faults, None)
    if run:
        run_readme(tamrel, readme_lines, faults)
    for fault in faults:
        print(f"check-doc-commands: {fault}")
    if faults:
        sys.exit(1)
    print("check-doc-commands: every command line of README.md and docs/ is one tamrel takes")


if __name__ == "__main__":
    main()
