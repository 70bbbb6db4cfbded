#!/usr/bin/python3
"""Checks that every include between tamrel's folders runs down the architecture of
docs/architecture.md, and draws the includes.

Usage, from anywhere:

    /usr/bin/python3 scripts/check-layers.py           check; exit 1 listing every include
                                                      that runs against the order
    /usr/bin/python3 scripts/check-layers.py --graph   print the folders, what each includes
                                                      and how many times, as the document
                                                      shows them

A folder may include its own headers and those of the folders listed for it below, which lie
under it. Two files are named exceptions: driver/main.cpp is `main`, above the commands, the
labeller and the two-image run alike, and forest/RandomizedForestFile.cpp is the one seam where the forest's own
save and load reach the forest file's reader and writer. The tests, benchmarks, fuzzers and
tools may use everything but main.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Each folder with the folders it may include, lowest first.
ALLOWED = {
    "histogram": set(),
    "parallel": set(),
    "io": set(),
    "labels": set(),
    "features": {"parallel"},
    "forest": {"histogram", "features", "parallel"},
    "forestfile": {"forest", "histogram", "features", "io"},
    "images": {"io"},
    "model": {"forest", "forestfile", "features", "histogram", "io", "labels"},
    "driver": {"forest", "forestfile", "features", "histogram", "images", "io", "labels"},
    "commands": {"model", "forest", "forestfile", "features", "histogram", "images", "io",
                 "labels", "parallel"},
    "labeller": {"commands", "model", "forest", "forestfile", "features", "histogram", "images",
                 "io", "labels", "parallel"},
}
ORDER = ["histogram", "parallel", "io", "labels", "features", "forest", "forestfile", "images",
         "model", "driver", "commands", "labeller"]
MAIN = "driver/main.cpp"
MAIN_ALLOWED = {"commands", "driver", "histogram", "images", "io", "labeller"}
SEAMS = {"forest/RandomizedForestFile.cpp": {"forestfile"}}
# Folders that sit beside the architecture and may use all of it but main.
USERS = ["tests", "bench", "fuzz", "tools", "python"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)


def sources():
    for folder in ORDER + USERS:
        top = os.path.join(ROOT, folder)
        for directory, _, names in os.walk(top):
            for name in sorted(names):
                if name.endswith((".h", ".cpp")):
                    path = os.path.join(directory, name)
                    yield os.path.relpath(path, ROOT).replace(os.sep, "/")


def includes(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as source:
        return INCLUDE.findall(source.read())


def node(path):
    return "main" if path == MAIN else path.split("/")[0]


def main():
    graph = "--graph" in sys.argv[1:]
    edges = {}
    wrong = []
    for path in sources():
        here = node(path)
        for folder in includes(path):
            if folder == here or folder not in ALLOWED and folder != "tools":
                continue
            edges[(here, folder)] = edges.get((here, folder), 0) + 1
            if here in USERS:
                continue
            if here == "main":
                allowed = MAIN_ALLOWED
            else:
                allowed = ALLOWED[here] | SEAMS.get(path, set())
            if folder not in allowed:
                wrong.append(f"{path}: includes {folder}/, which {here}/ may not use")
    if graph:
        for here in ["main"] + ORDER[::-1]:
            used = sorted((folder for (source, folder) in edges if source == here),
                          key=lambda folder: ORDER.index(folder) if folder in ORDER else -1)
            text = ", ".join(f"{folder} ({edges[(here, folder)]})" for folder in used)
            print(f"{here:11} -> {text or 'nothing'}")
    for line in wrong:
        print(line, file=sys.stderr)
    if wrong:
        print(f"check-layers: {len(wrong)} includes run against the architecture",
              file=sys.stderr)
        return 1
    if not graph:
        print("check-layers: every include runs down the architecture")
    return 0


if __name__ == "__main__":
    sys.exit(main())
