#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own, or when
window-system or GL headers appear outside the one folder allowed to use them.

The layers, their targets and the files a target builds from another folder come from the
layer table of doc/ARCHITECTURE.md; the table is checked against the CMake files too, so the
document cannot drift from the build."""
import os
import re
import sys

DOC = os.path.join("doc", "ARCHITECTURE.md")
TABLE_MARK = "<!-- layer table -->"
# Folders above every layer: they may include anything.
FREE = ("tests", "tools", "bench")
SYSTEM_ONLY = {
    "platform": re.compile(r"^(X11/|GL/glx|epoxy/glx)"),
    "render": re.compile(r"^(GL/(?!glx)|epoxy/(?!glx))"),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
TICKED = re.compile(r"`([^`]+)`")
# A source a target takes from another folder.
BORROWED = re.compile(r"\$\{PROJECT_SOURCE_DIR\}/([\w/]+)\.cpp")


class TableError(Exception):
    pass


def read_layers(root):
    """(layers lowest first, {layer: [targets]}, {file stem: owning layer}) from the doc."""
    path = os.path.join(root, DOC)
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as error:
        raise TableError(f"{DOC}: {error.strerror}")
    try:
        start = lines.index(TABLE_MARK) + 1
    except ValueError:
        raise TableError(f"{DOC}: no line '{TABLE_MARK}' before the layer table")
    rows = []
    for text in lines[start:]:
        if not text.startswith("|"):
            if rows:
                break
            continue
        cells = [c.strip() for c in text.strip().strip("|").split("|")]
        if len(cells) != 3:
            raise TableError(f"{DOC}: layer table row without three cells: {text}")
        if set(cells[0]) <= set("-: "):
            continue
        rows.append(cells)
    # The first row is the heading.
    rows = rows[1:]
    if len(rows) < 2:
        raise TableError(f"{DOC}: the layer table lists fewer than two layers")
    layers, targets, overrides = [], {}, {}
    for folder, target_cell, also_cell in rows:
        folder_names = TICKED.findall(folder)
        target_names = TICKED.findall(target_cell)
        if len(folder_names) != 1 or not target_names:
            raise TableError(f"{DOC}: layer row needs one `folder/` and its `target`: {folder} | {target_cell}")
        layer = folder_names[0].rstrip("/")
        layers.append(layer)
        targets[layer] = target_names
        for built in TICKED.findall(also_cell):
            overrides[os.path.splitext(built)[0]] = layer
    return layers, targets, overrides


def check_table(root, layers, targets, overrides):
    """The table's folders, targets and borrowed files as the CMake files have them."""
    problems = []
    for layer in layers:
        cmake = os.path.join(root, layer, "CMakeLists.txt")
        try:
            with open(cmake, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            problems.append(f"{DOC}: layer {layer}/ has no CMakeLists.txt")
            continue
        for target in targets[layer]:
            if not re.search(r"add_(library|executable)\(\s*" + re.escape(target) + r"\s", text):
                problems.append(f"{DOC}: {layer}/CMakeLists.txt builds no target {target}")
        for stem, owner in overrides.items():
            if owner == layer and f"/{stem}.cpp" not in text:
                problems.append(f"{DOC}: {layer}/CMakeLists.txt does not build {stem}.cpp")
        for stem in BORROWED.findall(text):
            if overrides.get(stem) != layer:
                problems.append(f"{DOC}: {layer}/CMakeLists.txt builds {stem}.cpp, not in its row")
    for stem in overrides:
        if not os.path.isfile(os.path.join(root, stem + ".cpp")):
            problems.append(f"{DOC}: {stem}.cpp does not exist")
    return problems


def main(root):
    try:
        layers, targets, overrides = read_layers(root)
    except TableError as error:
        print(f"layering: {error}")
        return 2

    def layer_of(rel):
        stem = os.path.splitext(rel)[0]
        if stem in overrides:
            return overrides[stem]
        for layer in sorted(layers, key=len, reverse=True):
            if rel.startswith(layer + "/"):
                return layer
        return None

    problems = check_table(root, layers, targets, overrides)
    headers = {}
    sources = []
    for layer in layers:
        base = os.path.join(root, layer)
        for folder, _, files in os.walk(base):
            for name in files:
                rel = os.path.relpath(os.path.join(folder, name), root)
                if name.endswith((".h", ".hpp")):
                    headers.setdefault(name, layer_of(rel))
                if name.endswith((".h", ".hpp", ".cpp", ".cc")):
                    sources.append(rel)
    for rel in sources:
        own = layer_of(rel)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, text in enumerate(f, 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                target = m.group(1)
                for layer, pattern in SYSTEM_ONLY.items():
                    if pattern.match(target) and own != layer:
                        problems.append(f"{rel}:{number}: {target} belongs to {layer}/ only")
                name = os.path.basename(target)
                dep = headers.get(name)
                if dep and layers.index(dep) > layers.index(own):
                    problems.append(f"{rel}:{number}: {own} includes {target} from {dep}")
    for p in problems:
        print(p)
    print(f"layering: {len(layers)} layers from {DOC}, {len(sources)} files checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
