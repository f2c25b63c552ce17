#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it, or a sibling, in the order ARCHITECTURE.md
draws; when Qt is included outside the desktop shell; and when the files of one folder include each
other in a circle.

Usage: check_layers.py [REPO_ROOT] [--arrows [FOLDER ...]]
  --arrows  also prints the include arrows between the files inside each FOLDER (a name under src/
            or tools/, e.g. transport; default: the folders in ARROW_REPORT).

Inside a folder, a header and the sources named after it are one unit: quic_conn.hpp, quic_conn.cpp
and quic_conn_send.cpp are `quic_conn` (a source belongs to the longest header name it starts with).
So "quic_conn.cpp includes endpoint_core.hpp, which includes quic_conn.hpp" is a cycle."""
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
        "linkemu": {"common"}}
SOURCE_ROOTS = ["src", "tools"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h")
# Folders whose files still include each other in a circle: reported, not failed. Take a folder
# out once its cycle is gone (the check says so).
KNOWN_CYCLES = {}
# Folders whose inside arrows --arrows prints when no folder is named.
ARROW_REPORT = ["transport", "commands"]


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


def source_files(path):
    for directory, dirs, files in os.walk(path):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(directory, name)


def includes(file):
    with open(file, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1), match.group(2)


def check_layers(root):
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
            for file in source_files(path):
                for number, quote, target in includes(file):
                    where = "%s:%d" % (os.path.relpath(file, root), number)
                    if quote == "<" and re.match(r"Q[A-Za-z]", target) and folder != "app":
                        faults.append("%s: includes Qt (%s) outside the desktop shell" % (where, target))
                    top = target.split("/", 1)[0]
                    if quote == '"' and "/" in target and top in known and top not in allowed:
                        faults.append("%s: %s includes %s, which is not below it" % (where, folder, target))
    return faults


def folder_graph(root, source_root, folder):
    """Units of one folder and the arrows between them: {unit: {unit: [file:line, ...]}}."""
    path = os.path.join(root, source_root, folder)
    files = list(source_files(path))
    stems = {os.path.splitext(os.path.relpath(f, path))[0] for f in files}
    headers = {s for s in stems if any(os.path.exists(os.path.join(path, s + x)) for x in (".hpp", ".h"))}

    def unit_of(stem):
        if stem in headers:
            return stem
        owners = [h for h in headers if stem.startswith(h + "_")]
        return max(owners, key=len) if owners else stem

    units = {unit_of(s) for s in stems}
    arrows = {u: {} for u in units}
    for file in files:
        rel = os.path.relpath(file, path)
        unit = unit_of(os.path.splitext(rel)[0])
        for number, quote, target in includes(file):
            if quote != '"':
                continue
            if target.startswith(folder + "/"):
                target = target[len(folder) + 1:]
            elif "/" not in target:
                target = os.path.join(os.path.dirname(rel), target)
            else:
                continue
            if not os.path.exists(os.path.join(path, target)):
                continue
            to = unit_of(os.path.splitext(target)[0])
            if to != unit:
                arrows[unit].setdefault(to, []).append("%s:%d" % (rel, number))
    return arrows


def cycles(arrows):
    """Strongly connected groups of more than one unit (Tarjan), each as a sorted list."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(unit):
        index[unit] = low[unit] = len(index)
        stack.append(unit)
        on_stack.add(unit)
        for to in sorted(arrows.get(unit, {})):
            if to not in index:
                visit(to)
                low[unit] = min(low[unit], low[to])
            elif to in on_stack:
                low[unit] = min(low[unit], index[to])
        if low[unit] == index[unit]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == unit:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for unit in sorted(arrows):
        if unit not in index:
            visit(unit)
    return found


def describe_cycle(arrows, group):
    members = set(group)
    lines = []
    for unit in group:
        for to, where in sorted(arrows[unit].items()):
            if to in members:
                lines.append("    %s -> %s (%s)" % (unit, to, ", ".join(where)))
    return "\n".join(lines)


def report(arrows, name):
    count = sum(len(t) for t in arrows.values())
    print("%s: %d units, %d arrows" % (name, len(arrows), count))
    width = max((len(u) for u in arrows), default=0)
    for unit in sorted(arrows):
        print("  %-*s -> %s" % (width, unit, ", ".join(sorted(arrows[unit])) or "-"))
    found = cycles(arrows)
    for group in found:
        print("  cycle: %s\n%s" % (" <-> ".join(group), describe_cycle(arrows, group)))
    if not found:
        print("  no cycle")


def main():
    args = sys.argv[1:]
    arrow_folders = None
    if "--arrows" in args:
        at = args.index("--arrows")
        arrow_folders = args[at + 1:] or ARROW_REPORT
        args = args[:at]
    root = args[0] if args else os.path.join(os.path.dirname(__file__), "..")
    faults = check_layers(root)
    notes = []
    for source_root in SOURCE_ROOTS:
        base = os.path.join(root, source_root)
        for folder in sorted(os.listdir(base)):
            if not os.path.isdir(os.path.join(base, folder)) or folder == "ui":
                continue
            arrows = folder_graph(root, source_root, folder)
            found = cycles(arrows)
            if folder in KNOWN_CYCLES:
                if found:
                    notes.append("%s/%s: known cycle (%s): %s" % (source_root, folder, KNOWN_CYCLES[folder],
                                                                  "; ".join(" <-> ".join(g) for g in found)))
                else:
                    notes.append("%s/%s: no cycle any more; take it out of KNOWN_CYCLES" % (source_root, folder))
                continue
            for group in found:
                faults.append("%s/%s: files include each other in a circle: %s\n%s" % (
                    source_root, folder, " <-> ".join(group), describe_cycle(arrows, group)))
    if arrow_folders is not None:
        for folder in arrow_folders:
            source_root = next((r for r in SOURCE_ROOTS if os.path.isdir(os.path.join(root, r, folder))), None)
            if source_root is None:
                faults.append("%s: no such folder under %s" % (folder, " or ".join(SOURCE_ROOTS)))
                continue
            report(folder_graph(root, source_root, folder), "%s/%s" % (source_root, folder))
    for note in notes:
        print("note: " + note)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    print("layers: every include points down; no folder includes itself in a circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
