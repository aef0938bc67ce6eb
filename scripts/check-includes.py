#!/usr/bin/env python3
"""Checks that the project's own includes keep the layers apart.

Usage: scripts/check-includes.py [ROOT]

A layer may include itself and the layers below it, never one above: the
model knows nothing of S3, the wire layer nothing of storages, and nothing
of the plug-in reaches into the host beyond the interface the host hands a
plug-in. And no chain of includes comes back to where it started: `#pragma
once` would hide such a cycle until a change in include order breaks the
build. Exits 1, naming each offending include, when either rule is broken.
"""

import re
import sys
from pathlib import Path

# The host's side of the plug-in boundary: what a plug-in may see of it.
HOST_INTERFACE = {"host/interface.hpp", "host/config.hpp", "host/private_lookup.hpp"}

# Layer of a file, from its path; each layer with what it may include.
LAYERS = [
    ("model", lambda p: p.startswith("model/"), {"model"}),
    ("log", lambda p: p.startswith("src/log/"), {"log"}),
    ("host interface", lambda p: p in HOST_INTERFACE, {"model", "host interface"}),
    ("wire", lambda p: p.startswith("src/s3/"), {"model", "log", "wire"}),
    ("backend", lambda p: p.startswith("src/backend/"),
     {"model", "log", "wire", "host interface", "backend"}),
    ("entry", lambda p: p.startswith("src/entry/"),
     {"model", "log", "wire", "host interface", "backend", "entry"}),
    ("host", lambda p: p.startswith("host/"), {"model", "host interface", "host"}),
]
SOURCE_DIRS = ["model", "src", "host"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(path):
    for name, matches, _ in LAYERS:
        if matches(path):
            return name
    return None


def allowed(layer):
    return next(may for name, _, may in LAYERS if name == layer)


def read_includes(root):
    graph = {}
    for top in SOURCE_DIRS:
        for file in sorted((root / top).rglob("*")):
            if file.suffix not in (".hpp", ".cpp", ".h", ".inc"):
                continue
            rel = file.relative_to(root).as_posix()
            text = file.read_text(encoding="utf-8", errors="replace")
            # Only the project's own files: generated or system headers are not layered.
            graph[rel] = [inc for inc in INCLUDE.findall(text) if (root / inc).is_file()]
    return graph


def layer_faults(graph):
    faults = []
    for file, includes in graph.items():
        layer = layer_of(file)
        if layer is None:
            faults.append(f"{file}: in no layer")
            continue
        for inc in includes:
            to = layer_of(inc)
            if to is None or to not in allowed(layer):
                faults.append(f"{file} ({layer}) includes {inc} ({to or 'no layer'})")
    return faults


def cycles(graph):
    """Each include cycle once, as the chain of files that closes it."""
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                found.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    graph = read_includes(root)
    faults = layer_faults(graph) + ["include cycle: " + " -> ".join(c) for c in cycles(graph)]
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{len(graph)} files: every include runs within its layer or down, and none closes a cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
