#!/usr/bin/env python3
"""Fails when a file includes against the layering of the tree.

Folders of internal/ form a one-way order: a folder may include its own
headers and those of folders in lower layers, never of its own layer or a
higher one. cmd/, tools/, fuzz/, bench/ and tests/ sit on top; internal/
never includes them. Only internal/desktop and cmd/loomcrest-gui use Qt.

Usage: scripts/check_layers.py
"""
import os
import re
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))

# Lowest first; the README's "Layout" shows the same order.
LAYERS = [
    ["core"],
    ["api", "texts"],
    ["download", "observe", "runtime"],
    ["worker", "config"],
    ["app", "view", "instance"],
    ["desktop", "webui"],
]
LAYER = {pkg: i for i, layer in enumerate(LAYERS) for pkg in layer}
TOP = ("cmd/", "tools/", "fuzz/", "bench/", "tests/")
QT_ALLOWED = ("internal/desktop/", "cmd/loomcrest-gui/", "tests/desktop/", "tests/e2e/", "bench/gui/")

INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]([^>"]+)[>"]', re.M)


def problems_of(rel, text):
    out = []
    own = rel.split("/")[1] if rel.startswith("internal/") else None
    for target in INCLUDE.findall(text):
        if re.match(r"Q[A-Za-z]", target) and not rel.startswith(QT_ALLOWED):
            out.append(f"{rel}: Qt header {target} outside the desktop")
        if own is None:
            continue
        if target.startswith(TOP):
            out.append(f"{rel}: includes {target} from above internal/")
        elif target.startswith("internal/"):
            pkg = target.split("/")[1]
            if pkg == own:
                continue
            if pkg not in LAYER or own not in LAYER:
                out.append(f"{rel}: {own} or {pkg} has no layer (add it to scripts/check_layers.py)")
            elif LAYER[pkg] >= LAYER[own]:
                out.append(f"{rel}: {own} (layer {LAYER[own]}) includes {target} (layer {LAYER[pkg]})")
    return out


def main():
    problems, count = [], 0
    for top in ("internal", "cmd", "tools", "fuzz", "bench"):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, ROOT)
                with open(path, encoding="utf-8") as f:
                    problems += problems_of(rel, f.read())
                count += 1
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} includes against the layering", file=sys.stderr)
        return 1
    print(f"check_layers: {count} files follow the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
