#!/usr/bin/env python3
"""Checks the include lines of the layers of tool/ against what each layer links.

Usage: toollayers_check.py SOURCE_DIR TABLE

TABLE has one line per layer, "name|links|sources|headers", the lists comma-separated, the
paths relative to tool/. A header belongs to the layer of the source beside it (same name),
else to the layer whose sources fill its folder, else to the layer that names it. Every
"tool/..." include of a layer's files must name a header of the layer or of a layer it links,
directly or through others. Ends 1 and names each wrong line when one is found.
"""
import os
import re
import sys

source_dir, table_file = sys.argv[1], sys.argv[2]
tool = os.path.join(source_dir, "tool")

links, sources, named = {}, {}, {}
order = []
with open(table_file) as table:
    for line in table:
        line = line.rstrip("\n")
        if not line:
            continue
        name, deps, srcs, hdrs = line.split("|")
        order.append(name)
        links[name] = [d for d in deps.split(",") if d]
        sources[name] = [s for s in srcs.split(",") if s]
        named[name] = [h for h in hdrs.split(",") if h]

owner = {}  # path below tool/ -> layer
folder_layers = {}
for layer in order:
    for src in sources[layer]:
        owner[src] = layer
        stem = os.path.splitext(src)[0]
        for ext in (".hpp", ".h"):
            if os.path.exists(os.path.join(tool, stem + ext)):
                owner.setdefault(stem + ext, layer)
        folder_layers.setdefault(os.path.dirname(src), set()).add(layer)
    for header in named[layer]:
        owner[header] = layer

files = []
for folder, _, names in os.walk(tool):
    for n in names:
        if n.endswith((".hpp", ".h", ".cpp", ".c", ".inc")):
            files.append(os.path.relpath(os.path.join(folder, n), tool))
unowned = []
for f in files:
    if f in owner:
        continue
    layers = folder_layers.get(os.path.dirname(f), set())
    if os.path.dirname(f) and len(layers) == 1:
        owner[f] = next(iter(layers))
    else:
        unowned.append(f)


def reach(layer, seen=None):
    seen = set() if seen is None else seen
    for dep in links[layer]:
        if dep not in seen:
            seen.add(dep)
            reach(dep, seen)
    return seen


include = re.compile(r'^\s*#\s*include\s*"tool/([^"]+)"')
wrong = []
for f in sorted(files):
    layer = owner.get(f)
    if layer is None:
        continue
    allowed = reach(layer) | {layer}
    with open(os.path.join(tool, f), errors="replace") as text:
        for number, line in enumerate(text, 1):
            m = include.match(line)
            if not m:
                continue
            target = m.group(1)
            target_layer = owner.get(target)
            if target_layer is None:
                wrong.append("tool/%s:%d: includes tool/%s, which no layer holds" % (f, number, target))
            elif target_layer not in allowed:
                wrong.append("tool/%s:%d: %s includes tool/%s of %s, which it does not link"
                             % (f, number, layer, target, target_layer))
for f in unowned:
    wrong.append("tool/%s: in no layer (add it to one in tool/CMakeLists.txt)" % f)
for w in wrong:
    print(w, file=sys.stderr)
sys.exit(1 if wrong else 0)
