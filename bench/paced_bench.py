#!/usr/bin/env python3
"""Paced benchmark of the relay at the rates a radio link carries: rcpd
with its defaults, socat and a direct link take turns, and paced_load
plays both ends, each writing one frame per period in both directions at
once. Per turn it takes the relay's CPU time (schedstat), its voluntary
wake-ups and memory, every frame's one-way time and the machine's steal
time; in separate turns the relay's system calls are counted (perf
tracepoints, else strace), so that counting distorts no other figure.

Usually started by bench/run.sh, which builds what it needs first:

    bench/paced_bench.py --build BUILD_DIR --out DIR [--reps N] [--seconds S]
                         [--cells SIZE:RATE,...] [--quick] [--doc FILE]

With --against OTHER_BUILD it pairs this build's rcpd with the rcpd of
another build instead, in alternating turns, to judge a change to the
daemon by the paired medians (report only, no document).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ next to the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import paced_doc  # noqa: E402
from e2e_procs import (parse_fields, parse_strace, relay_argv, run_directory,  # noqa: E402
                       start_traced, wait_end, wait_output, write_pid)

CELLS = [(64, 1000), (64, 5000), (1280, 1000), (1280, 5000)]
# rcpd2 is rcpd once more: its pairs with rcpd show how far two turns of
# the same program differ on this machine.
PATHS = ("rcpd", "socat", "direct", "rcpd2")
RELAYS = ("rcpd", "socat")
SECONDS = 3.0
REPS = 5
IDLE_S = 10
SETTLE_MS = 500
TURN_TIMEOUT_S = 120
PERF_STOP_S = 20
# The calls whose counts the report names; the rest count in the total
# only. perf takes a moment per event to close, so not every tracepoint.
PERF_CALLS = ("read", "write", "readv", "writev", "pread64", "pwrite64", "recvfrom", "sendto",
              "recvmsg", "sendmsg", "select", "pselect6", "poll", "ppoll", "epoll_wait",
              "epoll_pwait", "ioctl", "fcntl", "rt_sigprocmask", "clock_gettime", "gettimeofday",
              "getpid", "nanosleep", "clock_nanosleep")
TRACEFS = "/sys/kernel/tracing/events/syscalls"


class Bench:
    """Paths of the programs and the plan of the run."""

    def __init__(self, args):
        b = os.path.abspath(args.build)
        self.build = b
        self.rcpd = os.path.join(b, "rcpd")
        self.load = os.path.join(b, "bench", "paced_load")
        self.socat = shutil.which("socat")
        self.strace = shutil.which("strace")
        self.perf = shutil.which("perf")
        self.keep = args.keep
        self.base = os.path.join(os.path.abspath(args.against), "rcpd") if args.against else None
        for p in (self.rcpd, self.load, self.socat) + ((self.base,) if self.base else ()):
            if p is None or not os.path.exists(p):
                sys.exit("paced_bench: missing %s (build the benchmark targets first)" % p)


def log(msg):
    print("paced_bench: " + msg, file=sys.stderr, flush=True)


# ---- Counting system calls ----

def perf_works(perf):
    """Whether perf counts the system-call tracepoints here (it needs
    tracefs and the right to open tracepoint events) and takes --control
    (perf 5.10 on)."""
    if perf is None:
        return False
    r = subprocess.run([perf, "stat", "-x,", "-e", "raw_syscalls:sys_enter", "--", "true"],
                       capture_output=True, text=True)
    counts = parse_perf(r.stderr)
    h = subprocess.run([perf, "stat", "-h"], capture_output=True, text=True)
    return r.returncode == 0 and counts.get("raw_syscalls:sys_enter", 0) > 0 and \
        "--control" in h.stdout + h.stderr


def parse_perf(text):
    """{event: count} from perf stat -x, output; uncounted events left out."""
    out = {}
    for line in text.splitlines():
        parts = line.split(",")
        if len(parts) >= 3 and parts[0].strip().isdigit():
            out[parts[2]] = int(parts[0])
    return out


def perf_fifos(run_dir):
    """The control FIFO that paced_load writes to perf and the one perf
    answers on."""
    return os.path.join(run_dir, "perf.ctl"), os.path.join(run_dir, "perf.ack")


def start_perf(g, bench, pid, run_dir):
    """perf stat attached to the relay, counting only while paced_load
    enables it through the control FIFOs."""
    ctl, ack = perf_fifos(run_dir)
    os.mkfifo(ctl, 0o600)
    os.mkfifo(ack, 0o600)
    argv = [bench.perf, "stat", "-x,", "-o", os.path.join(run_dir, "perf.txt"), "-p", str(pid),
            "-D", "-1", "--control", "fifo:%s,%s" % (ctl, ack), "-e", "raw_syscalls:sys_enter"]
    for call in PERF_CALLS:
        if os.path.isdir(os.path.join(TRACEFS, "sys_enter_" + call)):
            argv += ["-e", "syscalls:sys_enter_" + call]
    return g.start("perf", argv, run_dir)


def stop_perf(proc, run_dir):
    """perf writes its counts when interrupted."""
    if proc.alive():
        proc.popen.send_signal(signal.SIGINT)
        try:
            proc.popen.wait(PERF_STOP_S)
        except subprocess.TimeoutExpired:
            pass
    proc.stop()
    try:
        with open(os.path.join(run_dir, "perf.txt")) as f:
            counts = parse_perf(f.read())
    except OSError:
        return {}
    total = counts.pop("raw_syscalls:sys_enter", None)
    calls = {k.split("sys_enter_", 1)[1]: v for k, v in counts.items() if v and "sys_enter_" in k}
    return {"total": total, "calls": calls}


# ---- One turn: load generator, relay, optionally a counter on the relay ----

def start_relay(g, bench, path, run_dir, radio, tty, count):
    """The relay, started with its pid in the file paced_load waits for;
    under strace when count is "strace"."""
    argv = relay_argv(bench, "rcpd" if path in ("base", "rcpd2") else path, radio, tty, [])
    if path == "base":
        argv[0] = bench.base
    return start_traced(g, path, argv, run_dir, bench.strace if count == "strace" else None)


def run_turn(bench, path, phases, count=None):
    """One run of paced_load through path ("direct" or a relay); count is
    None, "perf" or "strace". Returns {"phases": [...]}, with "error" when
    it did not run to its end. A turn that never started (a relay that
    could not create its terminal, say while another rcpd on the machine
    held the pty lock) is tried once more."""
    res = try_turn(bench, path, phases, count)
    if res.get("error") and not res["phases"]:
        log("%s turn tried again" % path)
        res = try_turn(bench, path, phases, count)
    return res


def try_turn(bench, path, phases, count):
    res = {"phases": []}
    with run_directory("rcpd-paced-", bench.keep, log) as (run_dir, g):
        radio = os.path.join(run_dir, "radio")
        tty = os.path.join(run_dir, "stack1")
        pid_file = os.path.join(run_dir, "relay.pid")
        try:
            argv = [bench.load, "--radio", radio, "--settle", str(SETTLE_MS)]
            argv += ["--tty", radio] if path == "direct" else ["--tty", tty, "--pid-file", pid_file]
            if count == "perf":
                ctl, ack = perf_fifos(run_dir)
                argv += ["--perf-ctl", ctl, "--perf-ack", ack]
            load = g.start("paced_load", argv + phases, run_dir)
            wait_output(load, "ready", 10)
            relay, perf = None, None
            if path != "direct":
                relay, pid = start_relay(g, bench, path, run_dir, radio, tty, count)
                if count == "perf":
                    perf = start_perf(g, bench, pid, run_dir)
                write_pid(pid_file, pid)
            status = wait_end(load, TURN_TIMEOUT_S)
            if perf is not None:
                res["syscalls"] = stop_perf(perf, run_dir)
            if count == "strace" and relay is not None:
                relay.stop(pid)  # the relay ends; strace then writes its summary
                res["syscalls"] = strace_counts(os.path.join(run_dir, "strace.txt"))
            res["phases"] = [parse_fields(line) for line in load.output().splitlines()
                             if line.startswith("phase ")]
            if status != 0 or not res["phases"]:
                res["error"] = "paced_load exit %s: %s" % (status, load.output()[-600:])
                if relay is not None:
                    res["error"] += "\n%s: %s" % (path, relay.output()[-300:])
                log("%s turn: %s" % (path, res["error"]))
        except RuntimeError as e:
            log("%s turn failed: %s" % (path, e))
            res["error"] = str(e)
    return res


def strace_counts(path):
    calls = parse_strace(path)
    return {"total": sum(calls.values()), "calls": calls}


# ---- The plan ----

def paced_phase(cell, seconds):
    return "paced:%d:%d:%g" % (cell[0], cell[1], seconds)


def turn_order(rep, cell_index, paths):
    """The paths in a rotating order, so that none always goes first."""
    k = (rep + cell_index) % len(paths)
    return list(paths[k:] + paths[:k])


def run_cells(bench, cells, reps, seconds, paths):
    """Per repetition and cell one turn of each path, back to back."""
    out = {paced_doc.cell_key(c): {p: [] for p in paths} for c in cells}
    for rep in range(reps):
        for i, cell in enumerate(cells):
            for path in turn_order(rep, i, paths):
                log("%d B at %d/s, %s, repetition %d of %d" % (cell[0], cell[1], path, rep + 1,
                                                               reps))
                res = run_turn(bench, path, [paced_phase(cell, seconds)])
                res["load"] = os.getloadavg()
                out[paced_doc.cell_key(cell)][path].append(res)
    return out


def run_syscalls(bench, cells, seconds, counter, relays):
    """Per cell one counted turn of each relay."""
    out = {}
    for i, cell in enumerate(cells):
        key = paced_doc.cell_key(cell)
        out[key] = {}
        order = relays if i % 2 == 0 else tuple(reversed(relays))
        for relay in order:
            log("system calls (%s), %d B at %d/s, %s" % (counter, cell[0], cell[1], relay))
            phases = [paced_phase(cell, seconds)]
            res = run_turn(bench, relay, phases, counter)
            if counter == "strace":
                # What start-up, connection and settling cost, taken off.
                base = run_turn(bench, relay, ["idle:0.05"], counter)
                res["base"] = base.get("syscalls", {})
            out[key][relay] = res
    return out


def run_idle(bench, seconds):
    out = {}
    for relay in RELAYS:
        log("idle, %s, %g s" % (relay, seconds))
        out[relay] = run_turn(bench, relay, ["idle:%g" % seconds])
    return out


def parse_cells(text):
    cells = []
    for item in text.split(","):
        size, _, rate = item.partition(":")
        cells.append((int(size), int(rate)))
    return cells


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="build directory with rcpd and paced_load")
    ap.add_argument("--out", required=True, help="directory for the report and the figures")
    ap.add_argument("--reps", type=int, default=REPS, help="repetitions (%d)" % REPS)
    ap.add_argument("--seconds", type=float, default=SECONDS,
                    help="seconds of traffic per turn (%g)" % SECONDS)
    ap.add_argument("--cells", help="frame sizes and rates each way, e.g. 64:1000,1280:5000")
    ap.add_argument("--quick", action="store_true", help="2 repetitions of 1 s, to try it out")
    ap.add_argument("--doc", help="markdown file whose paced section is rewritten")
    ap.add_argument("--against", metavar="OTHER_BUILD",
                    help="pair this build's rcpd with OTHER_BUILD's instead of socat")
    ap.add_argument("--keep", action="store_true", help="keep the turns' directories")
    ap.add_argument("--command", default="bench/run.sh", help="command line shown in the report")
    ap.add_argument("--render", metavar="JSON", help="only render the figures of an earlier run")
    args = ap.parse_args()
    if args.against and args.doc:
        sys.exit("paced_bench: --against compares two builds; it writes no document")
    # Made before the turns, so that a run of many minutes is never lost
    # for want of its report's directory.
    os.makedirs(args.out, exist_ok=True)
    if args.render:
        with open(args.render) as f:
            results = json.load(f)
    else:
        results = measure(args)
    if results["plan"].get("against"):
        text = paced_doc.render_against(results)
    else:
        text = paced_doc.render(results, args.command)
    report = os.path.join(args.out, "paced.md")
    with open(report, "w") as f:
        f.write(text)
    if args.doc:
        paced_doc.update_doc(args.doc, text)
        log("updated " + args.doc)
    log("report in " + report)


def measure(args):
    import e2e  # noqa: E402

    bench = Bench(args)
    cells = parse_cells(args.cells) if args.cells else CELLS
    reps = 2 if args.quick else args.reps
    seconds = 1.0 if args.quick else args.seconds
    idle_s = 2 if args.quick else IDLE_S
    counter = "perf" if perf_works(bench.perf) else ("strace" if bench.strace else None)
    t0 = time.monotonic()
    paths = ("rcpd", "base") if args.against else PATHS
    relays = paths if args.against else RELAYS
    results = {"machine": e2e.machine_info(args.build), "reps": reps, "quick": args.quick,
               "plan": {"cells": cells, "seconds": seconds, "idle_s": idle_s,
                        "settle_ms": SETTLE_MS, "clk_tck": os.sysconf("SC_CLK_TCK"),
                        "counter": counter, "against": args.against},
               "load_before": os.getloadavg(), "started": time.strftime("%Y-%m-%d %H:%M")}
    if counter is None:
        log("neither perf nor strace works here: no system-call counts")
    results["cells"] = run_cells(bench, cells, reps, seconds, paths)
    results["syscalls"] = run_syscalls(bench, cells, seconds, counter, relays) if counter else {}
    results["idle"] = {} if args.against else run_idle(bench, idle_s)
    results["load_after"] = os.getloadavg()
    results["minutes"] = (time.monotonic() - t0) / 60
    with open(os.path.join(args.out, "paced.json"), "w") as f:
        json.dump(results, f, indent=1)
    return results


if __name__ == "__main__":
    main()
