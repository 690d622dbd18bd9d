#!/usr/bin/env python3
"""Lists the circles between the project's units and exits 1 when there is one.

A unit is a source file with its header (agent/box/BoxSession.h and .cpp). Unit A depends on
unit B when a file of A includes a header of B, and when a file of B defines members of a class
that A's header, in the same folder, declares while A has code of its own (B then holds part of
A: A calls B and B calls A). A backend in another folder (platform/posix/X.cpp for platform/X.h) implements an interface and
is no such part. Headers that are not in the tree (system, generated) are left out.

usage: include-cycles.py [ROOT]   (ROOT: the source tree, by default this script's parent's)
"""
import os
import re
import sys

SOURCE_DIRS = ("agent", "bench", "common", "driver", "driver_register", "platform",
               "setting_tool", "tests", "tools")
EXTENSIONS = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# "Type Class::member(" at the start of a line: an out-of-class member definition.
MEMBER = re.compile(r'^[A-Za-z_][^;{}()]*?\b([A-Za-z_]\w*)::~?[A-Za-z_]\w*\s*\(', re.M)
CLASS = re.compile(r'^\s*(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)\b[^;]*$', re.M)


def unit_of(path):
    directory, name = os.path.split(path)
    return os.path.join(directory, name.split(".", 1)[0])


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return f.read()


def project_files(root):
    for top in SOURCE_DIRS:
        for directory, subdirs, names in os.walk(os.path.join(root, top)):
            subdirs[:] = sorted(d for d in subdirs if not d.startswith("."))
            for name in sorted(names):
                if name.endswith(EXTENSIONS):
                    yield os.path.relpath(os.path.join(directory, name), root)


def resolve(root, including, target):
    for candidate in (target, os.path.join(os.path.dirname(including), target)):
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def dependencies(root):
    files = list(project_files(root))
    texts = {path: read(root, path) for path in files}
    edges = {}

    def add(source, target, why):
        if source != target:
            edges.setdefault(source, {}).setdefault(target, why)

    units_with_code = {unit_of(path) for path in files if not path.endswith((".h", ".hpp"))}
    for path, text in texts.items():
        included = [resolve(root, path, target) for target in INCLUDE.findall(text)]
        included = [header for header in included if header is not None]
        for header in included:
            add(unit_of(path), unit_of(header), f"{path} includes {header}")
        if path.endswith((".h", ".hpp")):
            continue
        members = set(MEMBER.findall(text))
        for header in included:
            # A backend in another folder (platform/posix/X.cpp for platform/X.h) implements
            # an interface; a file beside the header that defines its members is part of it.
            if os.path.dirname(header) != os.path.dirname(path):
                continue
            # A header without code of its own is simply implemented by that file.
            if unit_of(header) not in units_with_code:
                continue
            for declared in set(CLASS.findall(texts.get(header, ""))) & members:
                add(unit_of(header), unit_of(path), f"{path} defines members of {declared}")
    return edges


def circles(edges):
    """The strongly connected components of more than one unit (Tarjan, iterative)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, {})))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def path_around(edges, component):
    """One circle through the component's first unit, as a list of (unit, why) steps."""
    members = set(component)
    start = component[0]
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for child, why in sorted(edges.get(node, {}).items()):
            if child not in members:
                continue
            if child == start:
                steps = [(node, why)]
                while previous[node] is not None:
                    parent, parent_why = previous[node]
                    steps.append((parent, parent_why))
                    node = parent
                return list(reversed(steps))
            if child not in previous:
                previous[child] = (node, why)
                queue.append(child)
    return []


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    edges = dependencies(root)
    found = circles(edges)
    for component in found:
        print("circle: " + " -> ".join(component + [component[0]]))
        for unit, why in path_around(edges, component):
            print(f"  {unit}: {why}")
    if found:
        return 1
    print(f"no circle between {len(edges)} units")
    return 0


if __name__ == "__main__":
    sys.exit(main())
