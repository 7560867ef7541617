#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own, or when
window-system or GL headers appear outside the one folder allowed to use them."""
import os
import re
import sys

# Lowest first; a folder may include its own headers and those of folders before it.
LAYERS = ["platform", "Common", "framework", "render", "3DEngine/Src", "viewer"]
# Files compiled into a lower target than their folder.
OWNER_OVERRIDES = {"3DEngine/Src/XMLHandler": "Common", "3DEngine/Src/MImage": "render",
                   "3DEngine/Src/EntryTable": "render"}
# Folders above every layer: they may include anything.
FREE = ("tests", "tools", "bench")
SYSTEM_ONLY = {
    "platform": re.compile(r"^(X11/|GL/glx|epoxy/glx)"),
    "render": re.compile(r"^(GL/(?!glx)|epoxy/(?!glx))"),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def layer_of(rel):
    stem = os.path.splitext(rel)[0]
    if stem in OWNER_OVERRIDES:
        return OWNER_OVERRIDES[stem]
    for layer in sorted(LAYERS, key=len, reverse=True):
        if rel.startswith(layer + "/"):
            return layer
    return None


def main(root):
    headers = {}
    sources = []
    for layer in LAYERS:
        base = os.path.join(root, layer)
        for folder, _, files in os.walk(base):
            for name in files:
                rel = os.path.relpath(os.path.join(folder, name), root)
                if name.endswith((".h", ".hpp")):
                    headers.setdefault(name, layer_of(rel))
                if name.endswith((".h", ".hpp", ".cpp", ".cc")):
                    sources.append(rel)
    problems = []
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
                if dep and LAYERS.index(dep) > LAYERS.index(own):
                    problems.append(f"{rel}:{number}: {own} includes {target} from {dep}")
    for p in problems:
        print(p)
    print(f"layering: {len(sources)} files checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
