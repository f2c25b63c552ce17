#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it, or a sibling, in the order ARCHITECTURE.md
draws; and when Qt is included outside the desktop shell. Usage: check_layers.py [REPO_ROOT]"""
import os
import re
import sys

# Top to bottom; a folder may include its own folder and anything in a lower row.
LAYERS = [["app", "cli"], ["commands"], ["diagnostics"], ["session", "downloads"], ["tunnel"], ["transport"]]
# Used from any layer; among themselves only as listed.
SHARED = {"common": set(), "platform": {"common"}, "log": {"common", "platform"},
          "persistence": {"common", "platform"}}
# Narrower than their row allows: the transport and the tools built on it stand on common alone.
ONLY = {"transport": {"common"}, "host": {"common", "transport"}, "relay": {"common", "transport"},
        "netem": {"common"}}
SOURCE_ROOTS = ["src", "tools"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def allowed_for(folder):
    if folder in ONLY:
        return ONLY[folder] | {folder}
    if folder in SHARED:
        return SHARED[folder] | {folder}
    for row, names in enumerate(LAYERS):
        if folder in names:
            below = {name for lower in LAYERS[row + 1:] for name in lower}
            return below | set(SHARED) | {folder}
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    known = {name for row in LAYERS for name in row} | set(SHARED) | set(ONLY)
    faults = []
    for source_root in SOURCE_ROOTS:
        base = os.path.join(root, source_root)
        for folder in sorted(os.listdir(base)):
            path = os.path.join(base, folder)
            if not os.path.isdir(path) or folder == "ui":
                continue
            allowed = allowed_for(folder)
            if allowed is None:
                faults.append("%s/%s: a folder with no place in the layer table" % (source_root, folder))
                continue
            for directory, _, files in os.walk(path):
                for name in sorted(files):
                    if not name.endswith((".hpp", ".cpp", ".h")):
                        continue
                    file = os.path.join(directory, name)
                    with open(file, encoding="utf-8") as text:
                        for number, line in enumerate(text, 1):
                            match = INCLUDE.match(line)
                            if not match:
                                continue
                            quote, target = match.groups()
                            where = "%s:%d" % (os.path.relpath(file, root), number)
                            if quote == "<" and re.match(r"Q[A-Za-z]", target) and folder != "app":
                                faults.append("%s: includes Qt (%s) outside the desktop shell" % (where, target))
                            top = target.split("/", 1)[0]
                            if quote == '"' and "/" in target and top in known and top not in allowed:
                                faults.append("%s: %s includes %s, which is not below it" % (where, folder, target))
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
