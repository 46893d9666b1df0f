#!/usr/bin/env python3
"""The layering rules of src/, checked on the real tree.

The layers, from the bottom: platform (the runtime core and the desktop adapters), media (the
image and movie engine), photos (the photo library), the subsystems (every other folder), and at
the top app and tool. Code may use its own layer and the layers below it, never one above.

  check_layers.py includes SRC
      Every file under a folder of SRC includes only files of its own layer or below, and system
      headers: an include that resolves to a file of a higher layer is an error.

  check_layers.py libraries SOURCE_DIR WORK_DIR [CMAKE [GENERATOR [C_COMPILER CXX_COMPILER]]]
      Configures SOURCE_DIR afresh in WORK_DIR with --graphviz and reads the link graph of the
      lumo_* libraries (PUBLIC, PRIVATE and INTERFACE edges alike): no two libraries may reach each
      other, and no library links one defined in a higher layer than its own.

Prints every violation and exits 1 when there is one, 0 otherwise.
"""

import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")

# The first folder below src/ decides the layer; a folder not named here is a subsystem.
LAYERS = {"platform": 0, "media": 1, "photos": 2, "app": 4, "tool": 4}
SUBSYSTEM = 3
LAYER_NAMES = {0: "platform", 1: "media", 2: "photos", 3: "subsystem", 4: "application"}


def layer_of(relative):
    """The layer of a path relative to src/."""
    return LAYERS.get(relative.split(os.sep, 1)[0], SUBSYSTEM)


def under(path, folder):
    return os.path.commonpath([path, folder]) == folder


def include_violations(src):
    src = os.path.realpath(src)
    found = []
    for folder, _, names in sorted(os.walk(src)):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            own = layer_of(os.path.relpath(path, src))
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    quoted, target = m.group(1) == '"', m.group(2)
                    candidates = [os.path.join(folder, target)] if quoted else []
                    candidates.append(os.path.join(src, target))
                    for candidate in candidates:
                        if os.path.isfile(candidate):
                            resolved = os.path.realpath(candidate)
                            if under(resolved, src) and \
                                    layer_of(os.path.relpath(resolved, src)) > own:
                                found.append("%s:%d: includes %s (%s)" % (
                                    os.path.relpath(path, src), number, target,
                                    os.path.relpath(resolved, src)))
                            break
    return found


def library_layers(src):
    """{library: layer} for the libraries that CMakeLists.txt files under src define."""
    layers = {}
    for folder, _, files in os.walk(src):
        if "CMakeLists.txt" in files:
            layer = layer_of(os.path.relpath(folder, src)) if folder != src else SUBSYSTEM
            with open(os.path.join(folder, "CMakeLists.txt")) as f:
                for name in re.findall(r"add_library\(\s*([A-Za-z0-9_.+-]+)", f.read()):
                    layers[name] = layer
    return layers


def read_graph(dot_path):
    """The edges between lumo_* targets of a CMake graphviz file, as {library: {dependency}}."""
    labels = {}
    edges = []
    with open(dot_path) as f:
        for line in f:
            node = re.match(r'\s*"([^"]+)"\s*\[\s*label\s*=\s*"([^"]+)"', line)
            if node:
                labels[node.group(1)] = node.group(2)
                continue
            edge = re.match(r'\s*"([^"]+)"\s*->\s*"([^"]+)"', line)
            if edge:
                edges.append(edge.groups())
    graph = {}
    for a, b in edges:
        a, b = labels.get(a, a), labels.get(b, b)
        if a.startswith("lumo_") and b.startswith("lumo_"):
            graph.setdefault(a, set()).add(b)
            graph.setdefault(b, set())
    for label in labels.values():
        if label.startswith("lumo_"):
            graph.setdefault(label, set())
    return graph


def cycles(graph):
    """Every strongly connected group of more than one library (or a library linking itself)."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    groups = []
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
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1 or v in graph.get(v, ()):
                groups.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return groups


def library_violations(graph, layers):
    found = ["libraries form a cycle: " + " <-> ".join(group) for group in cycles(graph)]
    for lib in sorted(set(layers) & set(graph)):
        for dep in sorted(graph[lib]):
            if layers.get(dep, SUBSYSTEM) > layers[lib]:
                found.append("%s library %s links %s, a library of the %s layer above it" % (
                    LAYER_NAMES[layers[lib]], lib, dep, LAYER_NAMES[layers.get(dep, SUBSYSTEM)]))
    return found


def configure_graph(source, work, cmake="cmake", generator="Ninja", compilers=()):
    os.makedirs(work, exist_ok=True)
    dot = os.path.join(work, "targets.dot")
    command = [cmake, "-S", source, "-B", os.path.join(work, "tree"), "-G", generator,
               "-DLUMO_TESTS=OFF", "-DLUMO_BENCH=OFF", "--graphviz=" + dot]
    if compilers:
        command += ["-DCMAKE_C_COMPILER=" + compilers[0], "-DCMAKE_CXX_COMPILER=" + compilers[1]]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        sys.exit("configuring for the link graph failed:\n" + run.stdout)
    return dot


def report(found):
    for line in found:
        print(line)
    print("%d violation(s)" % len(found) if found else "ok")
    return 1 if found else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "includes":
        return report(include_violations(argv[1]))
    if len(argv) >= 3 and argv[0] == "libraries":
        source, work = argv[1], argv[2]
        cmake = argv[3] if len(argv) > 3 else "cmake"
        generator = argv[4] if len(argv) > 4 else "Ninja"
        compilers = tuple(argv[5:7]) if len(argv) > 6 else ()
        graph = read_graph(configure_graph(source, work, cmake, generator, compilers))
        src = os.path.join(source, "src")
        return report(library_violations(graph, library_layers(src)))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
