#!/usr/bin/env python3
"""Fails when the files of a folder include each other in a circle.

    include_cycles.py ROOT FOLDER...

A file belongs to the class it is named after. A header is its own class, but for a class's
internal faces, which go with the class: X<Seam>.h, X<Private>.h and X<AppState>.h with X.h.
A source file goes with the header of its name, or, without one, with the header of its folder
whose name starts its own and is the longest (QVClientLifecycle.cpp with QVClient.h). Includes
between the classes of the folders named (paths from ROOT, written "folder/..." as the tree
writes them) make a graph; every circle in it is printed and the exit status is 1.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


INTERNAL_FACES = ("Seam", "Private", "AppState")


def owner(path, headers_by_folder):
    folder, name = os.path.split(path)
    stem, extension = os.path.splitext(name)
    headers = headers_by_folder.get(folder, ())
    for face in INTERNAL_FACES:
        if stem.endswith(face) and stem[: -len(face)] in headers:
            return os.path.join(folder, stem[: -len(face)])
    if extension == ".h" or stem in headers:
        return os.path.join(folder, stem)
    prefixes = [header for header in headers if stem.startswith(header)]
    return os.path.join(folder, max(prefixes, key=len) if prefixes else stem)


def main():
    root, folders = sys.argv[1], sys.argv[2:]
    files = []
    for top in folders:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith((".h", ".cpp")):
                    files.append(os.path.relpath(os.path.join(folder, name), root))
    headers = {}
    for path in files:
        if path.endswith(".h"):
            folder, name = os.path.split(path)
            headers.setdefault(folder, []).append(os.path.splitext(name)[0])
    known = set(files)
    edges = {}
    for path in files:
        source = owner(path, headers)
        edges.setdefault(source, set())
        with open(os.path.join(root, path), errors="replace") as text:
            for line in text:
                match = INCLUDE.match(line)
                if match and match.group(1) in known:
                    target = owner(match.group(1), headers)
                    if target != source:
                        edges[source].add(target)

    # Strongly connected components (iterative Tarjan): each with more than one class is a circle.
    index, low, stack, on_stack, circles = {}, {}, [], set(), []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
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
                    work.append((child, iter(sorted(edges.get(child, ())))))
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
                    circles.append(sorted(component))
    for circle in circles:
        print("include circle:", " <-> ".join(circle))
        for member in circle:
            inside = sorted(target for target in edges[member] if target in circle)
            print("   ", member, "includes", ", ".join(inside))
    print(f"{len(edges)} classes, {len(circles)} circles")
    return 1 if circles else 0


if __name__ == "__main__":
    sys.exit(main())
