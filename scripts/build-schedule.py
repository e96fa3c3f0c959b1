#!/usr/bin/env python3
"""What a build costs on fewer cores than it was measured on.

Reads the build graph from ninja and each step's time from the build folder's
.ninja_log, then prints the sum of the steps, the longest chain of steps that wait on
one another (the critical path: no number of cores builds faster), and the wall time
that ninja's own order would take on each number of cores asked for, simulated over
the same graph. Ninja 1.11 starts the steps that are ready in the order of the
manifest, which is what the simulation does; the other figure starts the step with the
longest chain behind it first, the best any order does.

Build with CCACHE_DISABLE=1 first (a cache hit costs nothing in the log), and on a
machine that is not busy otherwise, since the log holds wall times, not CPU times.

    scripts/build-schedule.py [build folder] [cores,...] [target]
        (default build/test, 2, all)
"""
import collections
import heapq
import re
import subprocess
import sys


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "build/test"
    cores = [int(c) for c in (sys.argv[2] if len(sys.argv) > 2 else "2").split(",")]
    target = sys.argv[3] if len(sys.argv) > 3 else "all"

    # A step rebuilt later appears again: its last line counts.
    seconds = {}
    with open(f"{folder}/.ninja_log") as log:
        for line in log:
            if line.startswith("#"):
                continue
            start, end, _, output, _ = line.rstrip("\n").split("\t")
            seconds[output] = (int(end) - int(start)) / 1000

    # The graph as ninja draws it: file nodes, and a node of its own for each step
    # with more than one input or output; a step of one input and one output is a
    # labelled arrow between the two files.
    dot = subprocess.run(["ninja", "-C", folder, "-t", "graph", target], capture_output=True, text=True,
                         check=True).stdout
    label, step_nodes = {}, set()
    inputs, outputs = collections.defaultdict(list), collections.defaultdict(list)
    for line in dot.splitlines():
        m = re.match(r'"(0x[0-9a-f]+)" \[label="([^"]*)"(, shape=ellipse)?\]', line)
        if m:
            label[m[1]] = m[2]
            if m[3]:
                step_nodes.add(m[1])
            continue
        m = re.match(r'"(0x[0-9a-f]+)" -> "(0x[0-9a-f]+)"(.*)', line)
        if not m:
            continue
        a, b, rest = m[1], m[2], m[3]
        if "arrowhead=none" in rest:
            inputs[b].append(a)
        elif a in step_nodes:
            outputs[a].append(b)
        else:
            key = (a, b)
            inputs[key].append(a)
            outputs[key].append(b)

    producer = {o: s for s, outs in outputs.items() for o in outs}
    steps = {}
    for s, outs in outputs.items():
        names = [label.get(o, o) for o in outs]
        cost = max([seconds.get(n, 0) for n in names] + [0])
        deps = {producer[i] for i in inputs.get(s, []) if i in producer}
        steps[s] = (cost, deps, names)

    chain = {}  # step -> (seconds of the longest chain ending with it, the step before it)

    def longest(s):
        todo = [s]
        while todo:
            top = todo[-1]
            if top in chain:
                todo.pop()
                continue
            pending = [d for d in steps[top][1] if d not in chain]
            if pending:
                todo.extend(pending)
                continue
            before = max(steps[top][1], key=lambda d: chain[d][0], default=None)
            chain[top] = (steps[top][0] + (chain[before][0] if before else 0), before)
            todo.pop()
        return chain[s][0]

    total = sum(s[0] for s in steps.values())
    last = max(steps, key=longest)
    print(f"{len(steps)} steps, {total:.0f} s in all; critical path {chain[last][0]:.0f} s:")
    path = []
    while last is not None:
        path.append(last)
        last = chain[last][1]
    for s in reversed(path):
        if steps[s][0] >= 1:
            print(f"  {steps[s][0]:8.1f} s  {steps[s][2][0]}")

    # Ninja 1.11 orders the ready steps by their place in the manifest.
    place = {}
    with open(f"{folder}/build.ninja") as manifest:
        for i, line in enumerate(manifest):
            if line.startswith("build "):
                for out in re.split(r"(?<!\$) ", line[6:].split(":")[0].replace("$:", ":")):
                    place.setdefault(out.replace("$ ", " "), i)
    order = {s: min(place.get(n, 1 << 30) for n in steps[s][2]) for s in steps}
    after = collections.defaultdict(list)
    for s, (_, deps, _) in steps.items():
        for d in deps:
            after[d].append(s)
    orders = {"ninja's order": lambda s: order[s], "longest chain first": lambda s: -longest(s)}
    for n in cores:
        for name, key in orders.items():
            waiting = {s: len(steps[s][1]) for s in steps}
            ready = [(key(s), i, s) for i, s in enumerate(s for s in steps if waiting[s] == 0)]
            heapq.heapify(ready)
            running, now, tick = [], 0.0, len(ready)
            while ready or running:
                while ready and len(running) < n:
                    _, _, s = heapq.heappop(ready)
                    heapq.heappush(running, (now + steps[s][0], tick, s))
                    tick += 1
                now, _, s = heapq.heappop(running)
                for t in after[s]:
                    waiting[t] -= 1
                    if waiting[t] == 0:
                        heapq.heappush(ready, (key(t), tick, t))
                        tick += 1
            print(f"{n} cores, {name}: {now:.0f} s  (sum / {n}: {total / n:.0f} s)")


if __name__ == "__main__":
    main()
