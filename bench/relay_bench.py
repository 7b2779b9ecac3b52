#!/usr/bin/env python3
"""End-to-end benchmark of the relay: rcpd against socat and a direct link,
all three driven by relay_load, which plays the radio on a pseudo-terminal
UART and a stack on the relay's pseudo-terminal and is built never to be
the slowest process of the chain. Every streamed phase records the CPU
share of the relay and of each end, so that a figure is only claimed for a
relay where the relay is the busiest process. Over SPI the radio side is
the radio emulator behind the device emulation layer (bench/e2e.py): there
only the bus figures are claimed.

Usually started by bench/run.sh, which builds what it needs first:

    bench/relay_bench.py --build BUILD_DIR [--reps N] [--quick] [--doc FILE] [--no-spi]
"""

import argparse
import json
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ next to the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import relay_doc  # noqa: E402
from e2e_procs import (parse_fields, parse_strace, relay_argv, run_directory,  # noqa: E402
                       start_traced, wait_end, wait_output, write_pid)

STREAM = {64: 600000, 1500: 60000}  # frames per streamed phase
PING = 5000
TRACE_STREAM = 40000                # 64-byte frames per stream with the trace on
TRACE_PING = 2000
TRACE_LEVELS = [1, 2, 3, 4]
TRACE_MASK = "0xffffffff"
STRACE_STREAM = 50000
IDLE_S = 10
RUN_TIMEOUT_S = 300
RELAYS = ("socat", "rcpd")


class Bench:
    """Paths of the programs and the scale of the run."""

    def __init__(self, args):
        b = os.path.abspath(args.build)
        self.build = b
        self.rcpd = os.path.join(b, "rcpd")
        self.load = os.path.join(b, "bench", "relay_load")
        self.alloc = os.path.join(b, "bench", "libbench_alloc_count.so")
        self.socat = shutil.which("socat")
        self.strace = shutil.which("strace")
        self.keep = args.keep
        self.scale = 10 if args.quick else 1
        self.idle_s = 2 if args.quick else IDLE_S
        for p in (self.rcpd, self.load, self.alloc, self.socat):
            if p is None or not os.path.exists(p):
                sys.exit("relay_bench: missing %s (build the benchmark targets first)" % p)

    def n(self, count):
        return max(100, count // self.scale)


def log(msg):
    print("relay_bench: " + msg, file=sys.stderr, flush=True)


# ---- One run: load generator, relay, optionally strace on the relay ----

def parse_output(text):
    res = {"phases": [], "relay": {}}
    for line in text.splitlines():
        if line.startswith("phase "):
            res["phases"].append(parse_fields(line))
        elif line.startswith("relay "):
            f = parse_fields(line)
            res["relay"][f.get("when", "?")] = f
    return res


def run_once(bench, relay, phases, rcpd_args=(), strace=False):
    """One run; returns the parsed phases, or an error for a run that
    could not start or lost frames."""
    with run_directory("rcpd-bench-", bench.keep, log) as (run_dir, g):
        radio = os.path.join(run_dir, "radio")
        tty = os.path.join(run_dir, "stack1")
        page = os.path.join(run_dir, "alloc.page")
        pid_file = os.path.join(run_dir, "relay.pid")
        try:
            argv = [bench.load, "--radio", radio, "--tty", radio if relay == "direct" else tty]
            if relay != "direct":
                argv += ["--pid-file", pid_file, "--alloc", page]
            load = g.start("relay_load", argv + phases, run_dir)
            wait_output(load, "ready", 10)
            proc, pid = None, 0
            if relay != "direct":
                # The allocation counter stays out of a run under strace.
                env = {} if strace else {"LD_PRELOAD": bench.alloc, "BENCH_ALLOC_OUT": page}
                proc, pid = start_traced(g, relay, relay_argv(bench, relay, radio, tty, rcpd_args),
                                         run_dir, bench.strace if strace else None, env)
                write_pid(pid_file, pid)
            status = wait_end(load, RUN_TIMEOUT_S)
            if strace and proc is not None:
                proc.stop(pid)  # the relay ends; strace then writes its summary
            res = parse_output(load.output())
            if status != 0:
                res["error"] = "relay_load exit %s: %s" % (status, load.output()[-600:])
                log("%s run: %s" % (relay, res["error"]))
            if strace:
                res["strace"] = parse_strace(os.path.join(run_dir, "strace.txt"))
            else:
                log_shares(relay, res)
            return res
        except RuntimeError as e:
            log("%s run failed: %s" % (relay, e))
            return {"phases": [], "relay": {}, "error": str(e)}


def log_shares(relay, res):
    """One line per streamed phase: rate, CPU shares, and whether the relay
    was the busiest process."""
    tck = os.sysconf("SC_CLK_TCK")
    for p in res["phases"]:
        f = relay_doc.stream_figures(p, tck) if p["kind"] in ("up", "down") else None
        if f is None:
            continue
        sh = f["shares"]
        log("  %s %s %d B: %.0f frames/s; CPU relay %s, stack end %s, radio end %s%s" % (
            relay, p["kind"], p["size"], f["fps"], relay_doc.pct(sh["relay"]),
            relay_doc.pct(sh["stack"]), relay_doc.pct(sh["radio"]),
            "" if relay == "direct" or f["bound"] else " (not relay-bound)"))


# ---- The scenarios ----

def stream_phases(bench):
    phases = []
    for s, n in STREAM.items():
        phases += ["up:%d:%d" % (s, bench.n(n)), "down:%d:%d" % (s, bench.n(n))]
    phases += ["ping:%d:%d" % (s, bench.n(PING)) for s in STREAM]
    return phases


def run_streams(bench, reps):
    """Repetitions with socat and rcpd taking turns at going first; the
    direct link closes every repetition."""
    out = {"direct": [], "socat": [], "rcpd": []}
    for rep in range(reps):
        order = list(RELAYS) if rep % 2 == 0 else list(reversed(RELAYS))
        for relay in order + ["direct"]:
            log("streams, %s, repetition %d of %d" % (relay, rep + 1, reps))
            out[relay].append(run_once(bench, relay, stream_phases(bench)))
    return out


def run_idle(bench):
    out = {}
    for relay in RELAYS:
        log("idle, %s, %d s" % (relay, bench.idle_s))
        out[relay] = run_once(bench, relay, ["idle:%d" % bench.idle_s])
    return out


def run_trace(bench, reps):
    """rcpd without a trace and with -t LEVEL:0xffffffff, in turns."""
    n, m = bench.n(TRACE_STREAM), bench.n(TRACE_PING)
    phases = ["up:64:%d" % n, "down:64:%d" % n, "ping:64:%d" % m]
    out = {"frames": n, "ping": m, "levels": {"0": []}}
    for level in TRACE_LEVELS:
        out["levels"][str(level)] = []
    for rep in range(reps):
        for level in [0] + TRACE_LEVELS:
            log("trace level %d, repetition %d of %d" % (level, rep + 1, reps))
            args = ["-t", "%d:%s" % (level, TRACE_MASK)] if level else []
            out["levels"][str(level)].append(run_once(bench, "rcpd", phases, args))
    return out


def run_syscalls(bench):
    """System calls per frame: strace -c over a run with one phase, less a
    run that only connects and waits."""
    if bench.strace is None:
        return {}
    n, m = bench.n(STRACE_STREAM), bench.n(PING)
    plans = (("base", ["idle:0.2"]), ("up", ["up:64:%d" % n]), ("down", ["down:64:%d" % n]),
             ("ping", ["ping:64:%d" % m]))
    out = {"frames": n, "ping": m}
    for relay in RELAYS:
        out[relay] = {}
        for name, phases in plans:
            log("syscalls, %s, %s" % (relay, name))
            out[relay][name] = run_once(bench, relay, phases, strace=True).get("strace", {})
    return out


def run_spi(args):
    """The SPI bus figures of bench/e2e.py, with the CPU shares of the
    processes in the chain."""
    import e2e  # noqa: E402

    ns = argparse.Namespace(build=args.build, keep=args.keep, quick=args.quick,
                            idle_s=2 if args.quick else IDLE_S)
    bench = e2e.Bench(ns)
    plan = {"spi": bench.n(e2e.SPI_COUNT), "spi_burst": e2e.SPI_BURST}
    return {"plan": plan, "speeds": e2e.run_spi(bench)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="build directory with rcpd and the helpers")
    ap.add_argument("--reps", type=int, default=7,
                    help="repetitions of the streams (7; medians want at least 5)")
    ap.add_argument("--quick", action="store_true", help="a tenth of the frames, 2 repetitions")
    ap.add_argument("--no-spi", action="store_true", help="leave out the SPI bus figures")
    ap.add_argument("--doc", help="markdown file whose benchmark section is rewritten")
    ap.add_argument("--json", help="where to write all figures (default: in the build directory)")
    ap.add_argument("--keep", action="store_true", help="keep the run directories")
    ap.add_argument("--command", default="bench/run.sh", help="command line shown in the doc")
    ap.add_argument("--render", metavar="JSON", help="only render the figures of an earlier run")
    args = ap.parse_args()
    if args.render:
        with open(args.render) as f:
            text = relay_doc.render(json.load(f), args.command)
        print(text)
        if args.doc:
            relay_doc.update_doc(args.doc, text)
        return
    import e2e  # noqa: E402

    bench = Bench(args)
    reps = 2 if args.quick else args.reps
    t0 = time.monotonic()
    results = {"machine": e2e.machine_info(args.build), "reps": reps, "quick": args.quick,
               "plan": {"stream": {str(s): bench.n(n) for s, n in STREAM.items()},
                        "ping": bench.n(PING), "idle_s": bench.idle_s,
                        "clk_tck": os.sysconf("SC_CLK_TCK")},
               "load_before": os.getloadavg(), "started": time.strftime("%Y-%m-%d %H:%M")}
    results["streams"] = run_streams(bench, reps)
    results["idle"] = run_idle(bench)
    results["trace"] = run_trace(bench, max(1, (reps + 1) // 2))
    results["syscalls"] = run_syscalls(bench)
    if not args.no_spi:
        results["spi"] = run_spi(args)
    results["load_after"] = os.getloadavg()
    results["minutes"] = (time.monotonic() - t0) / 60
    json_path = args.json or os.path.join(args.build, "relay-bench.json")
    with open(json_path, "w") as f:
        json.dump(results, f, indent=1)
    text = relay_doc.render(results, args.command)
    print(text)
    if args.doc:
        relay_doc.update_doc(args.doc, text)
        log("updated " + args.doc)
    log("figures in " + json_path)


if __name__ == "__main__":
    main()
