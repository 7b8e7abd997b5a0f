#!/usr/bin/env python3
"""Reads create_bench's and save_bench's JSON output (Google Benchmark's
--benchmark_out), prints each figure against its target, and plots the cost
of a create against the table size for both shapes, with the host
references, as a PNG (gnuplot).

Usage: scripts/bench_report.py CREATE_JSON SAVE_JSON OUT_DIR
Writes OUT_DIR/report.txt, OUT_DIR/create_cost.png (and the data behind it).
"""
import json
import os
import re
import subprocess
import sys


def load(path):
    """name -> run: the median aggregate where repetitions ran, else the run."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                runs[name] = b
        elif name not in runs or runs[name].get("run_type") != "aggregate":
            runs[name] = b
    return data.get("context", {}), runs


def ns(run):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
    return run["real_time"] * scale


def callbacks(runs, shape, entries, match, threads=None):
    name = "BM_Callbacks/shape:%d/entries:%d/match:%d/driver:1" % (shape, entries, match)
    if threads is not None:
        name += "/real_time/threads:%d" % threads
    return runs.get(name)


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    context, runs = load(sys.argv[1])
    _, saves = load(sys.argv[2])
    out = sys.argv[3]
    os.makedirs(out, exist_ok=True)

    refs = [ns(runs[n]) for n in ("BM_HostOpenClose", "BM_HostOpenClose/again") if n in runs]
    stats = [ns(runs[n]) for n in ("BM_HostStat", "BM_HostStat/again") if n in runs]
    ref = sum(refs) / len(refs)
    stat = sum(stats) / len(stats)
    lines = []
    say = lines.append
    say("machine: %s processors at %s MHz, load %s" % (
        context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"),
        " ".join("%.2f" % x for x in context.get("load_avg", []))))
    say("reference open(2)+close(2): %.0f ns (%s), stat(2): %.0f ns" % (
        ref, " / ".join("%.0f" % r for r in refs), stat))
    shapes = {0: "servers", 1: "shares"}
    for bench, what in (("BM_CpuReference", "one chain"), ("BM_CpuWideReference", "four chains")):
        cpu = [runs.get("%s/real_time/threads:%d" % (bench, t)) for t in (1, 2, 4, 8)]
        if all(cpu):
            say("reference work sharing nothing (%s): 1/2/4/8 threads %s items/s; 8 threads %.2fx one" % (
                what, "/".join("%.0fk" % (c["items_per_second"] / 1e3) for c in cpu),
                cpu[3]["items_per_second"] / cpu[0]["items_per_second"]))

    def verdict(ok):
        return "met" if ok else "MISSED"

    fixed = [callbacks(runs, 0, 0, 0, t) for t in (1, 2, 4, 8)]
    if all(fixed):
        say("empty table (the fixed part of a create): 1/2/4/8 threads %s creates/s; 8 threads %.2fx one" % (
            "/".join("%.0fk" % (f["items_per_second"] / 1e3) for f in fixed),
            fixed[3]["items_per_second"] / fixed[0]["items_per_second"]))
    for shape, label in shapes.items():
        empty = callbacks(runs, shape, 0, 0)
        if empty:
            share = ns(empty) / ref
            say("%-8s empty table: %.0f ns = %.1f%% of open+close (target <= 10%%: %s)" % (
                label, ns(empty), 100 * share, verdict(share <= 0.10)))
        for match in (0, 1):
            run = callbacks(runs, shape, 100, match)
            if run:
                share = ns(run) / ref
                say("%-8s 100 entries, %s: %.0f ns = %.1f%% (target <= 12%%: %s)" % (
                    label, "match" if match else "miss", ns(run), 100 * share, verdict(share <= 0.12)))
        for match in (0, 1):
            big, one = callbacks(runs, shape, 10000, match), callbacks(runs, shape, 1, match)
            if big and empty:
                ratio = ns(big) / ns(empty)
                say("%-8s 10,000 entries, %s: %.0f ns = %.2fx the empty table (target <= 1.3x: %s)%s" % (
                    label, "match" if match else "miss", ns(big), ratio, verdict(ratio <= 1.3),
                    "; %.2fx the same create at 1 entry" % (ns(big) / ns(one)) if one else ""))
        run = callbacks(runs, shape, 10000, 0)
        if run and "index_B_per_entry" in run:
            per = run["index_B_per_entry"]
            say("%-8s index bytes per entry at 100 / 1,000 / 10,000 entries: %s (target <= 48 at 64 bits: %s)" % (
                label, " / ".join("%.1f" % callbacks(runs, shape, n, 0)["index_B_per_entry"]
                                  for n in (100, 1000, 10000) if callbacks(runs, shape, n, 0)),
                verdict(max(callbacks(runs, shape, n, 0)["index_B_per_entry"]
                            for n in (100, 1000, 10000) if callbacks(runs, shape, n, 0)) <= 48)))
        for entries in (100, 1000):
            for match in (0, 1):
                one = callbacks(runs, shape, entries, match, 1)
                eight = callbacks(runs, shape, entries, match, 8)
                if one and eight:
                    speedup = eight["items_per_second"] / one["items_per_second"]
                    steps = [callbacks(runs, shape, entries, match, t) for t in (1, 2, 4, 8)]
                    say("%-8s %5d entries, %s: 1/2/4/8 threads %s creates/s; 8 threads %.2fx one (target >= 6x: %s)" % (
                        label, entries, "match" if match else "miss",
                        "/".join("%.0fk" % (s["items_per_second"] / 1e3) for s in steps if s),
                        speedup, verdict(speedup >= 6)))
        run = callbacks(runs, shape, 100, 1)
        miss = callbacks(runs, shape, 100, 0)
        if run and miss:
            say("%-8s allocations per create by the driver: miss %.2f, match %.2f; by the platform too: miss %.2f, match %.2f" % (
                label, miss["drv_allocs"], run["drv_allocs"], miss["all_allocs"], run["all_allocs"]))
            say("%-8s node bytes per entry from the pool: %.1f; fixed fields + names + SID: %.1f (%s)" % (
                label, run["pool_B_per_entry"], run["node_B_per_entry"],
                verdict(abs(run["pool_B_per_entry"] - run["node_B_per_entry"]) < 1e-9)))
    for shape, label in shapes.items():
        for entries in (100, 10000):
            for match in (0, 1):
                index = runs.get("BM_Select/shape:%d/entries:%d/match:%d/select:1" % (shape, entries, match))
                walk = runs.get("BM_Select/shape:%d/entries:%d/match:%d/select:2" % (shape, entries, match))
                if index and walk:
                    say("%-8s the lookup alone, %5d entries, %s: index %.1f ns, walk %.0f ns (%.0fx)" % (
                        label, entries, "match" if match else "miss", ns(index), ns(walk), ns(walk) / ns(index)))
    # The lookup alone does not grow with the table: 100,000 entries against 100.
    for shape, label in shapes.items():
        for match in (0, 1):
            small = runs.get("BM_Select/shape:%d/entries:100/match:%d/select:1" % (shape, match))
            large = runs.get("BM_Select/shape:%d/entries:100000/match:%d/select:1" % (shape, match))
            if small and large:
                say("%-8s the lookup alone, 100,000 entries, %s: %.1f ns = %.2fx 100 entries (target <= 1.2x: %s)" % (
                    label, "match" if match else "miss", ns(large), ns(large) / ns(small),
                    verdict(ns(large) / ns(small) <= 1.2)))
    worst = {0: "servers", 2: "one name, many SIDs", 3: "nested names", 4: "colliding names",
             5: "colliding SIDs", 6: "long names"}
    kinds = {0: "miss", 1: "match", 2: "crafted"}
    for name, run in sorted(runs.items(), key=lambda kv: [int(x) if x.isdigit() else x for x in re.split(r"(\d+)", kv[0])]):
        m = re.match(r"BM_Callbacks/shape:([2-6])/entries:(\d+)/match:(\d)/driver:1$", name)
        if m:
            say("worst case, %-20s %6s entries, %-7s: %.0f ns" % (
                worst[int(m.group(1))] + ",", m.group(2), kinds[int(m.group(3))], ns(run)))
    # Each constructed case against the ordinary table of its size, in this run.
    sizes = sorted({int(m.group(1)) for m in (re.match(r"BM_Callbacks/shape:3/entries:(\d+)/", n) for n in runs) if m})
    for n in sizes:
        pairs = [
            ("nested names, crafted path against the plain path", (3, 2), (3, 1)),
            ("colliding names against long names, miss", (4, 0), (6, 0)),
            ("colliding names against long names, match", (4, 1), (6, 1)),
            ("colliding SIDs against ordinary SIDs, miss", (5, 0), (2, 0)),
            ("colliding SIDs against ordinary SIDs, match", (5, 1), (2, 1)),
        ]
        for what, (ws, wm), (rs, rm) in pairs:
            a, b = callbacks(runs, ws, n, wm), callbacks(runs, rs, n, rm)
            if a and b:
                say("%6d entries, per create, %s: %.0f / %.0f ns = %.2fx (target <= 10x: %s)" % (
                    n, what, ns(a), ns(b), ns(a) / ns(b), verdict(ns(a) / ns(b) <= 10)))
        build = {shape: runs.get("BM_Build/shape:%d/entries:%d/match:0/driver:1" % (shape, n)) for shape in worst}
        for what, w, r in (("colliding names against long names", 4, 6), ("colliding SIDs against ordinary SIDs", 5, 2),
                           ("nested names against servers", 3, 0), ("long names against servers", 6, 0)):
            if build.get(w) and build.get(r):
                per = lambda run: 1e9 / run["items_per_second"]
                target = " (target <= 10x: %s)" % verdict(per(build[w]) / per(build[r]) <= 10) if w in (4, 5) else ""
                say("%6d entries, per add, building the table, %s: %.0f / %.0f ns = %.2fx%s" % (
                    n, what, per(build[w]), per(build[r]), per(build[w]) / per(build[r]), target))
    bare = runs.get("BM_WholeCreate/shape:0/entries:0/match:0/driver:0")
    if bare:
        say("whole create through the I/O manager, no filter: %.0f ns (%.1fx open+close)" % (ns(bare), ns(bare) / ref))
        for name, run in sorted(runs.items()):
            m = re.match(r"BM_WholeCreate/shape:(\d)/entries:(\d+)/match:(\d)/driver:1$", name)
            if m:
                say("  filter attached, %s, %5s entries, %s: %.0f ns (%+.0f ns)" % (
                    shapes[int(m.group(1))], m.group(2), "match" if m.group(3) == "1" else "miss",
                    ns(run), ns(run) - ns(bare)))
    for name, run in sorted(saves.items(), key=lambda kv: [int(x) if x.isdigit() else x for x in re.split(r"(\d+)", kv[0])]):
        say("%-32s %10.1f us%s" % (name, ns(run) / 1e3,
                                   ("  value %d bytes" % run["value_bytes"]) if "value_bytes" in run else ""))
    small, large = saves.get("BM_Start/entries:5000/db:1"), saves.get("BM_Start/entries:50000/db:1")
    if small and large:
        say("driver start with 50,000 stored entries: %.1f ms (target <= 2 s: %s), %.1fx the start with 5,000 (target <= 20x: %s)" % (
            ns(large) / 1e6, verdict(ns(large) <= 2e9), ns(large) / ns(small), verdict(ns(large) / ns(small) <= 20)))

    text = "\n".join(lines) + "\n"
    with open(os.path.join(out, "report.txt"), "w") as f:
        f.write(text)
    sys.stdout.write(text)

    # The plot: one line per shape and path, the references as lines.
    data = os.path.join(out, "create_cost.dat")
    with open(data, "w") as f:
        f.write("# entries servers_miss servers_match shares_miss shares_match open_close stat\n")
        for entries in (1, 10, 100, 1000, 10000):
            cells = [str(entries)]
            for shape in (0, 1):
                for match in (0, 1):
                    run = callbacks(runs, shape, entries, match)
                    cells.append("%.1f" % ns(run) if run else "NaN")
            cells += ["%.1f" % ref, "%.1f" % stat]
            f.write(" ".join(cells) + "\n")
    empty = [callbacks(runs, s, 0, 0) for s in (0, 1)]
    png = os.path.join(out, "create_cost.png")
    script = """
set terminal pngcairo size 1000,650 font ",11"
set output '%s'
set title "Gorvane: PreCreateCallback (+ PostCreateCallback) per create, one thread"
set xlabel "entries in the table"
set ylabel "ns per create"
set logscale xy
set grid
set key top left
set xrange [0.8:13000]
plot '%s' using 1:2 with linespoints lw 2 title "many servers, missing path", \\
     '' using 1:3 with linespoints lw 2 title "many servers, last entry matches", \\
     '' using 1:4 with linespoints lw 2 title "one server, many shares, missing path", \\
     '' using 1:5 with linespoints lw 2 title "one server, many shares, last entry matches", \\
     '' using 1:6 with lines lw 2 dt 2 lc rgb "black" title "host open(2)+close(2)", \\
     '' using 1:($6 * 0.12) with lines lw 1 dt 5 lc rgb "red" title "12%% of open(2)+close(2)", \\
     '' using 1:($6 * 0.10) with lines lw 1 dt 5 lc rgb "orange" title "10%% of open(2)+close(2)", \\
     '' using 1:7 with lines lw 1 dt 3 lc rgb "black" title "host stat(2)", \\
     %s with lines lw 1 dt 4 lc rgb "gray40" title "empty table (%.0f ns)"
""" % (png, data, "%.1f" % (sum(ns(e) for e in empty if e) / max(1, len([e for e in empty if e]))),
       sum(ns(e) for e in empty if e) / max(1, len([e for e in empty if e])))
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    print("plot: %s" % png)
    return 0


if __name__ == "__main__":
    sys.exit(main())
