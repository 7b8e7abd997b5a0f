#!/usr/bin/env python3
"""The create path and the driver start counted in instructions, which do not
drift with the machine's load the way times do.

Each case runs the release create_bench (or save_bench) under callgrind with
a filter of one benchmark; the callbacks' inclusive instruction counts and
call counts are read from callgrind's output, so a figure is instructions per
create (PreCreateCallback, plus PostCreateCallback when the create was
deferred), whatever the number of iterations the benchmark chose.  The report
gives the ratios the targets are stated in, and the instructions of what the
callbacks call (name information, token, lock, lookup, the redirected name).

callgrind counts user-mode instructions only, so open(2)+close(2) cannot be
counted: the reference is timed instead (create_bench natively, in the same
run, BM_HostOpenClose beside the empty-table create), and the share of
open+close is the create's instructions at the empty create's measured time
per instruction.

Usage: scripts/create_instructions.py [--jobs N] [--no-start] [--out DIR] [BUILD]
  BUILD       a configured release build directory (default build/release;
              built here first)
  --jobs N    callgrind runs at once (default 6)
  --no-start  leave out the driver start (BM_Start, 5,000 and 50,000 entries)
  --out DIR   where the callgrind files and instructions.txt go
              (default BUILD/bench/instructions)
See docs/performance.md.
"""

import concurrent.futures
import json
import os
import re
import subprocess
import sys

SHAPES = {0: "servers", 1: "shares"}
SIZES = [0, 1, 100, 10000]
# Routines whose calls from the create path are broken out in the profile.
CALLERS = {"PreCreateCallback", "PostCreateCallback", "BuildReparseName"}


def usage(code):
    if code == 0:
        print(__doc__.strip())
    else:
        print("usage: scripts/create_instructions.py [--jobs N] [--no-start] [--out DIR] [BUILD]", file=sys.stderr)
    sys.exit(code)


def parse_callgrind(path):
    """Inclusive Ir and call counts of every call edge: {(caller, callee): [calls, ir]}."""
    names = {}
    edges = {}
    caller = callee = None
    pending_calls = None

    def name_of(text):
        match = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not match:
            return text
        if match.group(2) is not None:
            names[match.group(1)] = match.group(2)
        return names.get(match.group(1), text)

    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("fn="):
                caller = name_of(line[3:])
            elif line.startswith("cfn="):
                callee = name_of(line[4:])
            elif line.startswith("calls="):
                pending_calls = int(line[6:].split()[0])
            elif pending_calls is not None and line and (line[0].isdigit() or line[0] in "+-*"):
                fields = line.split()
                ir = int(fields[1]) if len(fields) > 1 else 0
                entry = edges.setdefault((caller, callee), [0, 0])
                entry[0] += pending_calls
                entry[1] += ir
                pending_calls = None
    return edges


def strip_args(name):
    """A routine's name without its arguments, its templates' arguments or a version."""
    while True:
        shorter = re.sub(r"<[^<>]*>", "", name)
        if shorter == name:
            break
        name = shorter
    return re.sub(r"@.*$", "", re.sub(r"\(.*$", "", name))


def callgrind(binary, bench_filter, out_file, min_time):
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, binary,
                    "--benchmark_filter=" + bench_filter, "--benchmark_min_time=" + min_time],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return parse_callgrind(out_file)


def create_case(build, out, shape, entries, match):
    name = "shape%d_entries%d_match%d" % (shape, entries, match)
    edges = callgrind(os.path.join(build, "bin", "create_bench"),
                      "^BM_Callbacks/shape:%d/entries:%d/match:%d/driver:1$" % (shape, entries, match),
                      os.path.join(out, name + ".callgrind"), "0.02")
    calls = ir = 0
    parts = {}
    # A routine that only the callbacks call has its own calls broken out too.
    into = {}
    for (caller, callee) in edges:
        into.setdefault(strip_args(callee), set()).add(strip_args(caller or ""))
    inner = {r for r, callers in into.items() if callers <= CALLERS and r not in CALLERS}
    for (caller, callee), (n, cost) in edges.items():
        if strip_args(caller or "") in inner:
            key = "  " + strip_args(caller) + " > " + strip_args(callee)
            parts[key] = parts.get(key, 0) + cost
    for (caller, callee), (n, cost) in edges.items():
        callee_name = strip_args(callee)
        caller_name = strip_args(caller or "")
        if callee_name == "PreCreateCallback" and caller_name not in CALLERS:
            calls += n
            ir += cost
        elif callee_name == "PostCreateCallback" and caller_name not in CALLERS:
            ir += cost
        if caller_name in CALLERS:
            parts[caller_name + " > " + callee_name] = parts.get(caller_name + " > " + callee_name, 0) + cost
    if calls == 0:
        raise RuntimeError("no create counted in " + name)
    return (shape, entries, match), {"calls": calls, "ir": ir / calls,
                                     "parts": {k: v / calls for k, v in parts.items()}}


def start_case(build, out, entries):
    edges = callgrind(os.path.join(build, "bin", "save_bench"), "^BM_Start/entries:%d/db:1$" % entries,
                      os.path.join(out, "start%d.callgrind" % entries), "0.01")
    calls = ir = 0
    for (caller, callee), (n, cost) in edges.items():
        if strip_args(callee) == "DriverEntry" and strip_args(caller or "") != "DriverEntry":
            calls += n
            ir += cost
    if calls == 0:
        raise RuntimeError("no start counted at %d entries" % entries)
    return entries, ir / calls


def timed_reference(build):
    """open(2)+close(2) and the empty-table create, natively, in one run (ns)."""
    result = subprocess.run([os.path.join(build, "bin", "create_bench"),
                             "--benchmark_filter=^BM_HostOpenClose$|^BM_Callbacks/shape:0/entries:0/match:0/driver:1$",
                             "--benchmark_repetitions=5", "--benchmark_min_time=0.2",
                             "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                            check=True, capture_output=True, text=True)
    figures = {}
    for bench in json.loads(result.stdout)["benchmarks"]:
        if bench.get("aggregate_name") == "median":
            figures[bench["run_name"]] = bench["real_time"]
    return figures["BM_HostOpenClose"], figures["BM_Callbacks/shape:0/entries:0/match:0/driver:1"]


def main():
    args = sys.argv[1:]
    build = "build/release"
    jobs = 6
    start = True
    out = None
    while args:
        arg = args.pop(0)
        if arg in ("-h", "--help"):
            usage(0)
        elif arg == "--jobs" and args:
            jobs = int(args.pop(0))
        elif arg == "--no-start":
            start = False
        elif arg == "--out" and args:
            out = args.pop(0)
        elif arg.startswith("-"):
            usage(2)
        else:
            build = arg
    out = out or os.path.join(build, "bench", "instructions")
    os.makedirs(out, exist_ok=True)
    subprocess.run(["cmake", "--build", build, "-j", str(jobs), "--target", "create_bench", "save_bench"],
                   check=True, stdout=subprocess.DEVNULL)

    cases = [(s, n, m) for s in SHAPES for n in SIZES for m in (0, 1) if not (m == 1 and n == 0)]
    creates = {}
    starts = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(create_case, build, out, *case) for case in cases]
        if start:
            futures += [pool.submit(start_case, build, out, n) for n in (5000, 50000)]
        for future in futures:
            key, value = future.result()
            if isinstance(key, tuple):
                creates[key] = value
            else:
                starts[key] = value
    open_close_ns, empty_ns = timed_reference(build)

    lines = []
    emit = lines.append
    empty = {s: creates[(s, 0, 0)]["ir"] for s in SHAPES}
    ns_per_ir = empty_ns / empty[0]
    emit("Instructions per create (PreCreateCallback + PostCreateCallback), callgrind")
    emit("%-8s %8s %6s %12s %10s %10s %12s" % ("shape", "entries", "match", "instr", "x empty", "x 1 entry",
                                                 "% open+close"))
    for (s, n, m), value in sorted(creates.items()):
        one = creates.get((s, 1, m))
        share = 100.0 * value["ir"] * ns_per_ir / open_close_ns
        emit("%-8s %8d %6d %12.0f %10.2f %10s %11.1f%%" % (SHAPES[s], n, m, value["ir"], value["ir"] / empty[s],
                                                          "%.2f" % (value["ir"] / one["ir"]) if one else "-", share))
    emit("")
    emit("open(2)+close(2) %.0f ns, the empty create %.1f ns (timed, medians of 5, same run): %.3f ns an instruction;"
         % (open_close_ns, empty_ns, ns_per_ir))
    emit("12%% of open+close is %.0f instructions of the create path at that rate" % (0.12 * open_close_ns / ns_per_ir))
    emit("")
    emit("Targets:")
    for s in SHAPES:
        for m in (0, 1):
            ratio = creates[(s, 10000, m)]["ir"] / empty[s]
            emit("  10,000 entries, %s, %s: %.2fx empty (<= 1.3x: %s)" % (SHAPES[s], "match" if m else "miss", ratio,
                                                                       "met" if ratio <= 1.3 else "missed"))
    for s in SHAPES:
        for m in (0, 1):
            share = 100.0 * creates[(s, 100, m)]["ir"] * ns_per_ir / open_close_ns
            emit("  100 entries, %s, %s: %.1f%% of open+close (<= 12%%: %s)" % (SHAPES[s], "match" if m else "miss",
                                                                           share, "met" if share <= 12 else "missed"))
    if starts:
        ratio = starts[50000] / starts[5000]
        emit("  driver start (DriverEntry), 5,000 / 50,000 stored entries: %.0f / %.0f instructions, %.1fx "
             "(<= 20x: %s)" % (starts[5000], starts[50000], ratio, "met" if ratio <= 20 else "missed"))
    emit("")
    emit("Where a create's instructions go (calls made by the callbacks and BuildReparseName, per create):")
    for key in [(0, 0, 0), (0, 10000, 0), (1, 10000, 0), (0, 10000, 1), (1, 10000, 1)]:
        value = creates[key]
        emit("  %s, %d entries, %s: %.0f" % (SHAPES[key[0]], key[1], "match" if key[2] else "miss", value["ir"]))
        top = sorted((p for p in value["parts"].items() if not p[0].startswith(" ")), key=lambda item: -item[1])
        for part, cost in top:
            if cost < 1:
                continue
            emit("    %8.0f  %s" % (cost, part))
            callee = part.split(" > ", 1)[1]
            below = [p for p in value["parts"].items() if p[0].startswith("  " + callee + " > ")]
            for sub, sub_cost in sorted(below, key=lambda item: -item[1]):
                if sub_cost >= 5:
                    emit("    %8.0f      %s" % (sub_cost, sub.strip()))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(out, "instructions.txt"), "w") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
