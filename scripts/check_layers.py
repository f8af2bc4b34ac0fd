#!/usr/bin/env python3
"""Keeps the module graph under src/ free of loops and the agent's layers in order.

A module is a header and its .cpp (src/agent/network/replies.{h,cpp}, plus
a replies_internal.h that exposes steps to tests); an
arrow is an #include "..." of another module's header. Fails (status 1) on
  - any loop among modules, and
  - an agent include that points up the layer order below.
Run from anywhere: scripts/check_layers.py [--graph] prints the arrows too.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# The agent's layers, bottom first: a module may include its own layer and
# the layers below it, never one above. Keys are paths under src/agent/.
AGENT_LAYERS = [
    ("support", ["support/"]),
    ("state", ["settings", "run_state"]),
    ("inventory and ledger", ["inventory/", "ledger/"]),
    ("snapshot", ["snapshot/"]),
    ("tracking", ["tracking/"]),
    ("network", ["network/"]),
    ("reading", ["reading/"]),
    ("top", ["transfer", "manifest", "commands", "entry", "main"]),
]


def module_of(path):
    """foo/bar.cpp, foo/bar.h and foo/bar_internal.h are all module foo/bar."""
    mod = path.rsplit(".", 1)[0]
    return mod[: -len("_internal")] if mod.endswith("_internal") else mod


def modules():
    """module name -> list of included module names (only those under src/)."""
    graph = {}
    for folder, _, files in os.walk(ROOT):
        for f in files:
            if not f.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, f)
            mod = module_of(os.path.relpath(path, ROOT))
            with open(path, encoding="utf-8") as fh:
                text = fh.read()
            deps = graph.setdefault(mod, set())
            for inc in INCLUDE.findall(text):
                target = module_of(inc)
                if target != mod and os.path.exists(os.path.join(ROOT, inc)):
                    deps.add(target)
    return graph


def loops(graph):
    """Strongly connected components of more than one module (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                found.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def agent_layer(mod):
    if not mod.startswith("agent/"):
        return None
    rest = mod[len("agent/"):]
    for rank, (_, prefixes) in enumerate(AGENT_LAYERS):
        for p in prefixes:
            if (p.endswith("/") and rest.startswith(p)) or rest == p:
                return rank
    return -1


def upward_includes(graph):
    bad = []
    for mod, deps in sorted(graph.items()):
        mine = agent_layer(mod)
        if mine is None:
            continue
        if mine < 0:
            bad.append(f"{mod}: not in any agent layer (add it to AGENT_LAYERS)")
            continue
        for dep in sorted(deps):
            theirs = agent_layer(dep)
            if theirs is not None and theirs > mine:
                bad.append(f"{mod} ({AGENT_LAYERS[mine][0]}) includes {dep} "
                           f"({AGENT_LAYERS[theirs][0]}), a layer above it")
    return bad


def main():
    graph = modules()
    if "--graph" in sys.argv:
        for mod, deps in sorted(graph.items()):
            for dep in sorted(deps):
                print(f"{mod} -> {dep}")
    problems = [f"loop: {' -> '.join(c)}" for c in loops(graph)] + upward_includes(graph)
    for p in problems:
        print(f"check_layers: {p}", file=sys.stderr)
    if problems:
        return 1
    print(f"check_layers: {len(graph)} modules, no loops, agent layers in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
