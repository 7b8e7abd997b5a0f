#!/usr/bin/env python3
"""Plants single-point faults (mutants) in driver/*.cpp, driver/lab/*.cpp and tool/*.cpp, one at
a time, builds each in a scratch copy of the tree and runs the suites that
cover the mutated file.  See scripts/mutate.sh --help."""

import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EQUIVALENT_FILE = os.path.join(ROOT, "scripts", "mutate-equivalent.txt")
# Survivors that do change behaviour and that no test kills yet: each owes a
# test, and says what its fault is.  Counted apart; a run does not fail on them.
OWED_FILE = os.path.join(ROOT, "scripts", "mutate-owed.txt")

OPERATORS = [
    ("cmp", "comparisons: == and != swapped, < and > swapped"),
    ("bound", "boundaries: < and <=, > and >= swapped; + 1 and - 1 dropped"),
    ("check", "dropped checks: an if's condition made false"),
    ("swap", "swapped conditions: an if's condition negated, && and || swapped"),
    ("stmt", "dropped statements: a one-line call or assignment removed"),
    ("lock", "lock kinds: Exclusive and Shared swapped in an acquire"),
    ("flag", "flag bits: one RPF_ flag for another, & and | swapped, TRUE and FALSE swapped"),
    ("free", "frees: a call that frees a block, closes a handle or releases a lock removed"),
    ("flush", "flushes: a flush removed, or its status taken as success"),
]

# The suites (test binaries) that cover each part, in the order they run: the
# quick ones first, so that most mutants are killed early.
DRIVER_SUITES = ["gorvane_table_test", "gorvane_port_test", "gorvane_hostile_port_test",
                 "gorvane_durability_test", "gorvane_faults_test", "gorvane_sweep_test",
                 "gorvane_lifecycle_test", "gorvane_shared_creates_test", "gorvane_edges_test",
                 "gorvane_commit_path_test", "gorvane_commit_schedule_test",
                 "velfo_driver_test", "velfo_faults_test", "gorvane_index_test", "gorvane_stress_test"]
TOOL_SUITES = ["velfo_request_test", "velfo_listing_test", "velfo_faults_test", "velfo_driver_test"]
# Files whose routines only the machine calls (its diagnostic views) are
# covered by the machine's suites as well, after the driver's.
MACHINE_SUITES = ["machine_admin_test", "machine_lab_test", "machine_registry_test", "machine_e2e_test"]
EXTRA_SUITES = [(re.compile(r"diagnose"), MACHINE_SUITES)]


def suites_of(path):
    suites = list(DRIVER_SUITES if path.startswith("driver/") else TOOL_SUITES)
    for pattern, extra in EXTRA_SUITES:
        if pattern.search(path):
            suites += [s for s in extra if s not in suites]
    return [s for s in suites if s in existing_targets]
SUPPORT_TARGETS = ["Gorvane", "Velfo", "standin"]

FREE_CALLS = re.compile(r"^\s*(ExFreePoolWithTag|ExFreePool|ZwClose|RtlFreeUnicodeString|ReleaseTableLock|"
                        r"ExReleaseResourceLite|KeLeaveCriticalRegion|FltClose|FltReleaseContext|"
                        r"FltObjectDereference|FltCloseCommunicationPort|FltCloseClientPort|"
                        r"FltReleaseFileNameInformation|IndexRemove\w*|free|delete\b|CloseHandle|"
                        r"LocalFree|HeapFree)\s*[(\[ ]")
FLUSH_CALLS = re.compile(r"\b(ZwFlushKey|FlushParametersKey|fflush|FlushFileBuffers)\s*\(")
SKIP_LINE = re.compile(r"^\s*(#|static_assert|ASSERT|NT_ASSERT|DBG_ASSERT|GV_ASSERT|C_ASSERT|//)")
DECL_START = re.compile(r"^\s*(const\s+|static\s+|unsigned\s+|struct\s+)*"
                        r"(P?[A-Z][A-Za-z0-9_]*|int|char|bool|size_t|auto|DWORD|HRESULT|std::\w+)\s*\**\s+\**\w+\s*(=|;|\[)")
FLAGS = ["RPF_ALWAYS_REPARSE", "RPF_PERSISTENT", "RPF_PER_USER"]


def mask_line(line, in_comment):
    """The line with comments and string and character literals blanked
    (same length), and whether a block comment goes on after it."""
    out = []
    i, n = 0, len(line)
    while i < n:
        if in_comment:
            j = line.find("*/", i)
            if j < 0:
                out.append(" " * (n - i))
                return "".join(out), True
            out.append(" " * (j + 2 - i))
            i = j + 2
            in_comment = False
            continue
        c = line[i]
        if line.startswith("/*", i):
            in_comment = True
            continue
        if line.startswith("//", i):
            out.append(" " * (n - i))
            break
        if c in "\"'":
            j = i + 1
            while j < n and line[j] != c:
                j += 2 if line[j] == "\\" else 1
            out.append(c + "_" * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out), in_comment


def balanced_close(text, open_index):
    depth = 0
    for k in range(open_index, len(text)):
        if text[k] == "(":
            depth += 1
        elif text[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return -1


def line_mutants(line, masked):
    """(operator, mutated line) for one source line."""
    found = []

    def at(start, end, replacement, op):
        found.append((op, line[:start] + replacement + line[end:]))

    if SKIP_LINE.match(masked) or not masked.strip():
        return found
    # comparisons and boundaries
    for m in re.finditer(r"(?<![<>=!&|+\-*/%^])(==|!=|<=|>=|<|>)(?![<>=])", masked):
        tok = m.group(1)
        before = masked[:m.start()].rstrip()
        if tok in ("<", ">"):
            # not a template, a cast or an arrow; a comparison has spaces round it
            if not (masked[m.start() - 1:m.start()] == " " and masked[m.end():m.end() + 1] == " "):
                continue
            if before.endswith("-"):
                continue
        swap = {"==": "!=", "!=": "==", "<": ">", ">": "<", "<=": ">=", ">=": "<="}[tok]
        at(m.start(), m.end(), swap, "cmp")
        bound = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}.get(tok)
        if bound:
            at(m.start(), m.end(), bound, "bound")
    for m in re.finditer(r" ([+-]) 1\b(?![.\w])", masked):
        at(m.start(), m.end(), "", "bound")
    # conditions
    for m in re.finditer(r"\b(if|while)\s*\(", masked):
        open_index = m.end() - 1
        close = balanced_close(masked, open_index)
        if close < 0:
            continue
        cond = line[open_index + 1:close]
        if m.group(1) == "if":
            at(open_index + 1, close, "0 && (" + cond + ")", "check")
        at(open_index + 1, close, "!(" + cond + ")", "swap")
    for m in re.finditer(r"(&&|\|\|)", masked):
        at(m.start(), m.end(), "||" if m.group(1) == "&&" else "&&", "swap")
    # lock kinds
    for m in re.finditer(r"(?<=\s)(\w*Acquire\w*?)(Exclusive|Shared)(\w*)\s*\(", masked):
        other = "Shared" if m.group(2) == "Exclusive" else "Exclusive"
        at(m.start(2), m.end(2), other, "lock")
    # flag bits
    for m in re.finditer(r"\bRPF_(ALWAYS_REPARSE|PERSISTENT|PER_USER)\b", masked):
        name = m.group(0)
        for other in FLAGS:
            if other != name:
                at(m.start(), m.end(), other, "flag")
    for m in re.finditer(r"(?<![&|])([&|])(?![&|=])", masked):
        if masked[m.start() - 1:m.start()] != " " or masked[m.end():m.end() + 1] != " ":
            continue  # address-of, references
        at(m.start(), m.end(), "|" if m.group(1) == "&" else "&", "flag")
    for m in re.finditer(r"\b(TRUE|FALSE|true|false)\b", masked):
        at(m.start(), m.end(), {"TRUE": "FALSE", "FALSE": "TRUE", "true": "false", "false": "true"}[m.group(1)],
           "flag")
    # statements: frees, flushes, the rest
    stripped = masked.strip()
    indent = line[:len(line) - len(line.lstrip())]
    if stripped.endswith(";") and not stripped.startswith(("return", "break", "continue", "goto", "case",
                                                           "else", "}", "{")) \
            and stripped.count("(") == stripped.count(")") and not DECL_START.match(masked):
        if FLUSH_CALLS.search(masked):
            at(0, len(line), indent + ";", "flush")
            m = re.match(r"^(\s*\w+\s*=\s*)(ZwFlushKey|FlushParametersKey)\s*\(.*;\s*$", masked)
            if m:
                found.append(("flush", m.group(1) + "STATUS_SUCCESS;"))
        elif FREE_CALLS.match(masked):
            at(0, len(line), indent + ";", "free")
        elif re.match(r"^\s*[\w.>\-\[\]*]+\s*(\(|[+\-|&]?=[^=])", masked):
            at(0, len(line), indent + ";", "stmt")
    return found


def norm(text):
    return " ".join(text.split())


class Mutant:
    def __init__(self, path, lineno, op, original, mutated, nth, before=""):
        self.path, self.lineno, self.op = path, lineno, op
        self.before = norm(before)
        self.original, self.mutated = original, mutated
        key = "\0".join([path, op, norm(original), norm(mutated), str(nth)])
        self.id = hashlib.sha1(key.encode()).hexdigest()[:10]

    def key(self):
        return (self.op, norm(self.original), norm(self.mutated))

    def describe(self):
        return "%s:%d [%s] %s  =>  %s" % (self.path, self.lineno, self.op, self.original.strip(),
                                          self.mutated.strip())


def source_files(root):
    # driver/lab holds the reference walk and the diagnostic views, which
    # only the tests and the machine's lab build: mutated like the rest, as
    # a fault there hides faults of the code they judge.
    files = []
    for part in ("driver", "driver/lab", "tool"):
        d = os.path.join(root, part)
        files += sorted(os.path.join(part, f) for f in os.listdir(d) if f.endswith(".cpp"))
    return files


def enumerate_mutants(root, only=None):
    mutants = []
    for rel in source_files(root):
        if only and not any(re.search(o, rel) for o in only):
            continue
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            lines = f.read().split("\n")
        in_comment = False
        seen = {}
        before = ""
        for i, line in enumerate(lines):
            masked, in_comment_after = mask_line(line, in_comment)
            in_comment = in_comment_after
            for op, mutated in line_mutants(line, masked):
                if mutated == line:
                    continue
                k = (op, norm(line), norm(mutated))
                seen[k] = seen.get(k, 0) + 1
                mutants.append(Mutant(rel, i + 1, op, line, mutated, seen[k], before))
            if masked.strip() and masked.strip() not in ("{", "}", "};", "} else {", "else"):
                before = line
    return mutants


def load_equivalent(path):
    """Records separated by blank lines, each with op:, line:, mutant: and
    why:, and optionally before: (the text of the nearest code line before it
    that is more than a brace, for a line whose text recurs where its mutant
    does change behaviour)."""
    entries = {}
    if not os.path.exists(path):
        return entries
    record = {}
    with open(path, encoding="utf-8") as f:
        for raw in f.read().split("\n") + [""]:
            if raw.startswith("#"):
                continue
            if not raw.strip():
                if record:
                    if not all(k in record for k in ("op", "line", "mutant", "why")):
                        sys.exit("mutate: %s: a record without op, line, mutant and why: %r" % (path, record))
                    key = (record["op"], norm(record["line"]), norm(record["mutant"]))
                    entries.setdefault(key, []).append((norm(record.get("before", "")), record["why"]))
                record = {}
                continue
            field, _, value = raw.partition(":")
            if field.strip() not in ("op", "line", "mutant", "why", "before"):
                sys.exit("mutate: %s: unknown field %r" % (path, field))
            record[field.strip()] = value.strip()
    return entries


def is_equivalent(m, equivalent):
    return any(before in ("", m.before) for before, _ in equivalent.get(m.key(), []))


def run(cmd, cwd, timeout, log):
    with open(log, "ab") as out:
        try:
            return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return "timeout"


class Worker:
    """A scratch copy of the tree with its own debug build."""

    def __init__(self, base, index, build_jobs):
        self.dir = os.path.join(base, "w%d" % index)
        self.build_jobs = build_jobs
        self.log = os.path.join(base, "w%d.log" % index)
        files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=ROOT,
                               check=True, stdout=subprocess.PIPE).stdout.split(b"\0")
        for rel in files:
            rel = rel.decode()
            if not rel or not os.path.isfile(os.path.join(ROOT, rel)):
                continue
            dest = os.path.join(self.dir, rel)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, rel), dest)
        self.bin = os.path.join(self.dir, "build", "debug", "bin")

    def build(self, targets, timeout=900, preset="debug"):
        if not os.path.exists(os.path.join(self.dir, "build", preset, "build.ninja")):
            rc = run(["cmake", "--preset", preset], self.dir, timeout, self.log)
            if rc != 0:
                return rc
        return run(["cmake", "--build", os.path.join(self.dir, "build", preset), "-j", str(self.build_jobs),
                    "--target"] + targets, self.dir, timeout, self.log)


existing_targets = set()


def run_suite(cmd, cwd, env, out, timeout):
    """Runs one suite in a process group of its own; a suite that runs out
    of time is killed with everything it started (machines included, which
    a mutant may leave running), and its exit status is "timeout"."""
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        rc = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        rc = "timeout"
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    proc.wait()
    # Machines that left the group: the ones whose binary is this copy's.
    if rc != 0:
        kill_strays(cwd)
    return rc


def kill_strays(tree):
    prefix = os.path.join(tree, "build") + os.sep
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
        except OSError:
            continue
        if exe.startswith(prefix):
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass


def test_mutant(worker, mutant, suite_timeout, sanitized=None):
    """Builds the mutant and runs its suites in the debug build; one that
    survives them and for which sanitized(mutant) is true runs them again in
    the asan build (ASan+UBSan), which sees reads and writes past a stack
    buffer or a block that the debug build cannot."""
    path = os.path.join(worker.dir, mutant.path)
    with open(path, encoding="utf-8") as f:
        original = f.read()
    lines = original.split("\n")
    assert lines[mutant.lineno - 1] == mutant.original
    lines[mutant.lineno - 1] = mutant.mutated
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    try:
        suites = suites_of(mutant.path)
        # The suites' scratch files go under the copy, and go with the
        # mutant: a suite killed by its timeout leaves its own behind.
        tmp = os.path.join(worker.dir, "tmp")
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
        env = dict(os.environ, GORVANE_BIN=worker.bin, GORVANE_SOURCE=worker.dir, TMPDIR=tmp)
        # Each suite is built just before it runs, so a mutant that the first
        # suites kill costs no link of the others.
        stages = [("debug", suite_timeout)]
        if sanitized is not None and sanitized(mutant):
            stages.append(("asan", 4 * suite_timeout))   # ASan's checks slow a suite down about threefold
        for preset, timeout in stages:
            bin_dir = os.path.join(worker.dir, "build", preset, "bin")
            env["GORVANE_BIN"] = bin_dir
            for index, suite in enumerate(suites):
                rc = worker.build([suite] + (SUPPORT_TARGETS if index == 0 else []),
                                  timeout=600 if preset == "debug" else 1800, preset=preset)
                if rc != 0:
                    return ("did not compile", "") if preset == "debug" else ("survived", "the asan build failed")
                log = os.path.join(worker.dir, "suite.log")
                with open(log, "wb") as out:
                    rc = run_suite([os.path.join(bin_dir, suite)], worker.dir, env, out, timeout)
                if rc != 0:
                    return "killed", "%s%s (%s)" % (suite, " under asan" if preset == "asan" else "",
                                                    "timed out" if rc == "timeout" else "exit %s" % rc)
        return "survived", ""
    finally:
        with open(path, "w", encoding="utf-8") as f:
            f.write(original)
        shutil.rmtree(os.path.join(worker.dir, "tmp"), ignore_errors=True)


def tally(reports):
    equivalent = load_equivalent(EQUIVALENT_FILE)
    owed = load_equivalent(OWED_FILE)
    by_text = {m.describe(): m for m in enumerate_mutants(ROOT)}
    outcome = {}
    for report in reports:
        with open(report) as f:
            for line in f:
                if len(line) < 27:
                    continue
                kind = line[:16].strip()
                text = line[27:].rstrip("\n").rsplit("  by ", 1)[0]
                outcome[text] = "survived" if kind in ("equivalent", "owed") else kind
    counts = {"killed": 0, "survived": 0, "equivalent": 0, "owed": 0, "did not compile": 0, "gone": 0}
    for text, kind in sorted(outcome.items()):
        m = by_text.get(text)
        if m is None:
            counts["gone"] += 1      # the line has changed since that run
            continue
        if kind == "survived" and is_equivalent(m, equivalent):
            kind = "equivalent"
        elif kind == "survived" and is_equivalent(m, owed):
            kind = "owed"
        counts[kind] += 1
        if kind == "survived":
            print("survived        %s %s" % (m.id, text))
    print("mutate: %d of %d mutants reported: %d killed, %d survived, %d equivalent (listed), %d owed a test "
          "(listed), %d did not compile; %d no longer in the tree"
          % (sum(counts.values()) - counts["gone"], len(by_text), counts["killed"], counts["survived"],
             counts["equivalent"], counts["owed"], counts["did not compile"], counts["gone"]))
    return 1 if counts["survived"] else 0


def default_seed():
    # The sample follows the code it mutates: the seed comes from the
    # commit's driver/ and tool/ trees, so a new commit of that code draws a
    # new sample, while a commit that only judges survivors (the lists, the
    # docs) keeps the sample it judged.
    try:
        trees = subprocess.run(["git", "rev-parse", "HEAD:driver", "HEAD:tool"], cwd=ROOT, check=True,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode().split()
        return int(trees[0][:4] + trees[1][:4], 16)
    except (subprocess.CalledProcessError, OSError, IndexError, ValueError):
        return 1


def main():
    p = argparse.ArgumentParser(
        prog="mutate.sh",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Plants one single-point fault at a time in driver/*.cpp, driver/lab/*.cpp and tool/*.cpp, builds each mutant "
                    "in a scratch copy of the tree (its own debug build), runs the suites that cover the mutated "
                    "file, and reports each mutant as killed, survived or did not compile. A survivor listed in "
                    "scripts/mutate-equivalent.txt (by operator, line text and mutated text) is counted as "
                    "equivalent, one listed in scripts/mutate-owed.txt as owed a test. Exit status: 0 when no "
                    "mutant outside those lists survived, 1 otherwise, 2 on a usage or setup error.",
        epilog="operators:\n" + "\n".join("  %-6s %s" % o for o in OPERATORS))
    p.add_argument("--list", action="store_true", help="print the mutants and their count, build nothing")
    p.add_argument("--sample", type=int, metavar="N", help="test N mutants drawn at random (default: all)")
    p.add_argument("--seed", type=int, metavar="S",
                   help="seed of the sample (default: derived from the commit's driver/ and tool/, and printed)")
    p.add_argument("--op", action="append", metavar="OP", help="only this operator (repeatable)")
    p.add_argument("--file", action="append", metavar="REGEX", help="only files whose path matches (repeatable)")
    p.add_argument("--id", action="append", metavar="ID", help="only the mutant with this id (repeatable)")
    p.add_argument("-j", "--jobs", type=int, default=1, help="mutants built and tested at once (default 1)")
    p.add_argument("--build-jobs", type=int, default=2, help="compile jobs of each build (default 2)")
    p.add_argument("--timeout", type=int, default=30,
                   help="seconds one suite may run; a mutant that makes it run longer is killed by the timeout (default 30, about ten times the slowest suite)")
    p.add_argument("--no-asan", action="store_true",
                   help="do not run a survivor's suites again in the asan build (by default every survivor "
                        "that the equivalent list does not name is, the first one building that copy's asan tree)")
    p.add_argument("--keep", action="store_true", help="keep the scratch copies")
    p.add_argument("--report", metavar="FILE", help="also write one line per mutant to FILE")
    p.add_argument("--skip", metavar="FILE", help="leave out the mutants that a report FILE names")
    p.add_argument("--tally", metavar="FILE", nargs="+",
                   help="build nothing: count the outcomes of report FILEs (the last one of each mutant counts), "
                        "survivors matched against the equivalent list as it is now, and print the survivors "
                        "outside it")
    args = p.parse_args()

    if args.tally:
        return tally(args.tally)
    ops = {o for o, _ in OPERATORS}
    for op in args.op or []:
        if op not in ops:
            p.error("unknown operator: %s (one of %s)" % (op, ", ".join(sorted(ops))))
    mutants = enumerate_mutants(ROOT, args.file)
    if args.op:
        mutants = [m for m in mutants if m.op in args.op]
    if args.id:
        mutants = [m for m in mutants if m.id in args.id]
    if args.skip:
        with open(args.skip) as f:
            done = {line[27:].rstrip("\n").rsplit("  by ", 1)[0] for line in f if len(line) > 27}
        mutants = [m for m in mutants if m.describe() not in done]
    equivalent = load_equivalent(EQUIVALENT_FILE)
    owed = load_equivalent(OWED_FILE)
    if args.sample is not None:
        seed = args.seed if args.seed is not None else default_seed()
        print("mutate: sample of %d of %d mutants, seed %d" % (min(args.sample, len(mutants)), len(mutants), seed))
        mutants = random.Random(seed).sample(mutants, min(args.sample, len(mutants)))
    if args.list:
        for m in mutants:
            print("%s %s%s" % (m.id, m.describe(), "  (listed equivalent)" if is_equivalent(m, equivalent) else
                               "  (listed, owed a test)" if is_equivalent(m, owed) else ""))
        print("mutate: %d mutants" % len(mutants))
        return 0
    if not mutants:
        print("mutate: no mutant selected")
        return 0

    start = time.time()
    base = tempfile.mkdtemp(prefix="gorvane-mutate.")
    counts = {"killed": 0, "survived": 0, "equivalent": 0, "owed": 0, "did not compile": 0}
    lock = threading.Lock()
    report = open(args.report, "w") if args.report else None
    try:
        jobs = max(1, min(args.jobs, len(mutants)))
        workers = [Worker(base, i, args.build_jobs) for i in range(jobs)]
        needed = sorted(set(DRIVER_SUITES + TOOL_SUITES + MACHINE_SUITES))
        text = ""
        for part in ("driver", "tool", "machine"):
            with open(os.path.join(ROOT, "tests", part, "CMakeLists.txt")) as f:
                text += f.read()
        existing_targets.update(t for t in needed if re.search(r"gorvane_add_test\(%s\b" % t, text))

        wanted = set()
        for m in mutants:
            wanted.update(suites_of(m.path))

        def prepare(w):
            return w.build(sorted(wanted) + SUPPORT_TARGETS, timeout=1800)

        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for w, rc in zip(workers, pool.map(prepare, workers)):
                if rc != 0:
                    print("mutate: the unmutated tree does not build (see %s)" % w.log, file=sys.stderr)
                    args.keep = True
                    return 2
        print("mutate: %d scratch copies built in %.0f s" % (jobs, time.time() - start), flush=True)

        free = list(workers)
        cond = threading.Condition()

        def one(m):
            with cond:
                while not free:
                    cond.wait()
                w = free.pop()
            try:
                outcome, why = test_mutant(w, m, args.timeout,
                                           None if args.no_asan else (lambda m: not is_equivalent(m, equivalent)))
            finally:
                with cond:
                    free.append(w)
                    cond.notify()
            if outcome == "survived" and is_equivalent(m, equivalent):
                outcome = "equivalent"
            elif outcome == "survived" and is_equivalent(m, owed):
                outcome = "owed"
            with lock:
                counts[outcome] += 1
                line = "%-15s %s %s%s" % (outcome, m.id, m.describe(), ("  by " + why) if why else "")
                if outcome in ("survived", "owed", "did not compile") or report is None:
                    print(line, flush=True)
                if report:
                    report.write(line + "\n")
                    report.flush()

        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            list(pool.map(one, mutants))
    finally:
        if report:
            report.close()
        for w in workers if "workers" in locals() else []:
            kill_strays(w.dir)
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
        else:
            print("mutate: scratch copies kept in %s" % base)
    total = sum(counts.values())
    print("mutate: %d mutants in %.0f s: %d killed, %d survived, %d equivalent (listed), %d owed a test (listed), "
          "%d did not compile" % (total, time.time() - start, counts["killed"], counts["survived"],
                                  counts["equivalent"], counts["owed"], counts["did not compile"]))
    return 1 if counts["survived"] else 0


if __name__ == "__main__":
    sys.exit(main())
