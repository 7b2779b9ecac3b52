#!/usr/bin/env python3
"""End-to-end benchmark of rcpd against the radio emulator, side by side
with two baselines that carry the same stream of frames: a direct link (the
stack writes into the emulator's pseudo-terminal itself) and socat relaying
a pseudo-terminal to the emulator's. Over SPI, through the device emulation
layer, it counts the bytes clocked per payload byte against what the SPI
frame format allows.

Usually started by bench/run.sh, which builds what it needs first:

    bench/e2e.py --build BUILD_DIR [--reps N] [--quick] [--doc FILE] [--only PART]
"""

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ next to the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_analysis  # noqa: E402
import e2e_doc  # noqa: E402
from e2e_procs import Group, child_pid, wait_output, wait_paths  # noqa: E402

SIZES = [8, 64, 255, 1500]
UP_COUNT = {8: 200000, 64: 100000, 255: 40000, 1500: 10000}
ECHO_COUNT = {8: 20000, 64: 20000, 255: 10000, 1500: 3000}
ECHO_WINDOW = 8
PING_COUNT = 2000
IDLE_S = 10
SPI_COUNT = 1000
SPI_SPEEDS = [1000000, 8000000]
SPI_BURST = 300        # frames of 8 bytes written at once, not paced
SPI_PACE_BYTES = 1000  # paced "up" over SPI: encoded bytes ahead of the radio
STRACE_COUNT = 20000
LOAD_TIMEOUT_S = 900


class Bench:
    """Paths of the programs and the scale of the run."""

    def __init__(self, args):
        b = os.path.abspath(args.build)
        self.rcpd = os.path.join(b, "rcpd")
        self.emu = os.path.join(b, "tools", "radio_emu", "radio_emu")
        self.devemu = os.path.join(b, "tools", "devemu", "librcpd_devemu.so")
        self.load = os.path.join(b, "bench", "stack_load")
        self.tap = os.path.join(b, "bench", "libbench_pty_tap.so")
        self.alloc = os.path.join(b, "bench", "libbench_alloc_count.so")
        self.socat = shutil.which("socat")
        self.strace = shutil.which("strace")
        self.keep = args.keep
        self.scale = 10 if args.quick else 1
        self.idle_s = 2 if args.quick else IDLE_S
        for p in (self.rcpd, self.emu, self.devemu, self.load, self.tap, self.alloc):
            if not os.path.exists(p):
                sys.exit("e2e: missing %s (build the benchmark targets first)" % p)

    def n(self, count):
        return max(10, count // self.scale)


# ---- One run: emulator, relay, load generator ----

def start_emulator(g, bench, run_dir, spi):
    env = {}
    if spi:
        argv = [bench.emu, "-s", "-d", os.path.join(run_dir, "peer.sock"), "-I", "gpiochip0:5"]
    else:
        argv = [bench.emu, "-u", os.path.join(run_dir, "radio")]
        env = {"LD_PRELOAD": bench.tap, "BENCH_TAP_OUT": os.path.join(run_dir, "tap.bin"),
               "BENCH_TAP_PAGE": os.path.join(run_dir, "tap.page")}
    argv += ["-c", os.path.join(run_dir, "ctl"), "-l", "0"]
    emu = g.start("radio_emu", argv, run_dir, env=env)
    wait_output(emu, "radio_emu ready", 10)
    return emu


def tty_paths(run_dir, nlis):
    return [os.path.join(run_dir, "stack%d" % n) for n in nlis]


def rcpd_argv(bench, run_dir, nlis, spi_speed):
    if spi_speed:
        argv = [bench.rcpd, "-s", "-i", os.path.join(run_dir, "dev", "spidev0.0"),
                "-I", "5:" + os.path.join(run_dir, "dev", "gpiochip0"), "-S", str(spi_speed)]
    else:
        argv = [bench.rcpd, "-i", os.path.join(run_dir, "radio")]
    for n, path in zip(nlis, tty_paths(run_dir, nlis)):
        argv += ["-o", "%d:%s" % (n, path)]
    return argv


def start_relay(g, bench, run_dir, relay, nlis, spi_speed, tracer=None, tap=False):
    """Starts the relay; returns (process, pid to watch, stack terminals).
    The relay gets the allocation counter preloaded, or with tap the
    radio tap in its relay role instead."""
    if relay == "direct":
        return None, 0, [os.path.join(run_dir, "radio")]
    env = {"LD_PRELOAD": bench.alloc, "BENCH_ALLOC_OUT": os.path.join(run_dir, "alloc.page")}
    if tap:
        env = {"LD_PRELOAD": bench.tap, "BENCH_TAP_ROLE": "relay",
               "BENCH_TAP_OUT": os.path.join(run_dir, "relay_tap.bin")}
    if relay == "socat":
        link = tty_paths(run_dir, nlis)[0]
        argv = [bench.socat, "pty,raw,echo=0,link=" + link,
                "file:" + os.path.join(run_dir, "radio") + ",raw,echo=0"]
    else:
        argv = rcpd_argv(bench, run_dir, nlis, spi_speed)
        if spi_speed:
            env["LD_PRELOAD"] = bench.devemu + ":" + bench.alloc
            env["RCPD_DEVEMU_ROOT"] = run_dir
            env["RCPD_DEVEMU_SOCK"] = os.path.join(run_dir, "peer.sock")
    if tracer:
        argv = tracer + argv
        env = {k: v for k, v in env.items() if k not in ("LD_PRELOAD", "BENCH_ALLOC_OUT")}
    proc = g.start(relay, argv, run_dir, env=env)
    ttys = tty_paths(run_dir, nlis)
    wait_paths(proc, ttys, 10)
    pid = proc.pid
    if tracer:
        pid = child_pid(proc.pid) or proc.pid
    return proc, pid, ttys


def run_load(g, bench, run_dir, ttys, nlis, pid, phases, spi, peer):
    argv = [bench.load, "--ctl", os.path.join(run_dir, "ctl"), "--pid", str(pid),
            "--peer", str(peer), "--log", os.path.join(run_dir, "stack.bin")]
    if pid:
        argv += ["--alloc", os.path.join(run_dir, "alloc.page")]
    if spi:
        argv.append("--spi")
    else:
        argv += ["--tap", os.path.join(run_dir, "tap.page")]
    for n, path in zip(nlis, ttys):
        argv += ["--tty", "%d:%s" % (n, path)]
    load = g.start("stack_load", argv + phases, run_dir)
    try:
        load.popen.wait(LOAD_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        pass
    load.stop()
    return load.output()


def relay_maps(pid):
    try:
        with open("/proc/%d/maps" % pid) as f:
            return f.read()
    except OSError:
        return ""


def run_once(bench, relay, nlis, phases, spi_speed=0, tracer=None, tap=False):
    """One run; returns the analysed figures and what the processes printed.
    A run that cannot start is reported and left out of the figures."""
    try:
        return run_in_dir(bench, relay, nlis, phases, spi_speed, tracer, tap)
    except RuntimeError as e:
        log("%s run failed: %s" % (relay, e))
        return {"phases": [], "relay": {}, "callers": [], "strace": {}, "error": str(e)}


def run_in_dir(bench, relay, nlis, phases, spi_speed, tracer, tap):
    run_dir = tempfile.mkdtemp(prefix="rcpd-e2e-")
    g = Group()
    try:
        emu = start_emulator(g, bench, run_dir, bool(spi_speed))
        proc, pid, ttys = start_relay(g, bench, run_dir, relay, nlis, spi_speed, tracer, tap)
        if relay == "direct":
            nlis = nlis[:1]
        text = run_load(g, bench, run_dir, ttys, nlis, pid, phases, bool(spi_speed), emu.pid)
        maps = relay_maps(pid) if pid else ""
        if proc is not None:
            proc.stop(pid if tracer else None)
        emu.stop()
        logs = [os.path.join(run_dir, name) for name in ("stack.bin", "tap.bin", "relay_tap.bin")]
        result = e2e_analysis.analyse_run(text, logs)
        result["load_output"] = text
        if proc is not None:
            result["relay_output"] = proc.output()[-4000:]
        result["callers"] = e2e_doc.resolve_callers(result["relay"], maps)
        if tracer:
            result["strace"] = parse_strace(os.path.join(run_dir, "strace.txt"))
        return result
    finally:
        g.stop_all()
        if bench.keep:
            print("e2e: kept", run_dir, file=sys.stderr)
        else:
            shutil.rmtree(run_dir, ignore_errors=True)


def parse_strace(path):
    """{syscall: calls} from a strace -c summary."""
    calls = {}
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return calls
    for line in lines:
        parts = line.split()
        if len(parts) in (5, 6) and parts[0][0].isdigit() and parts[-1] != "total":
            calls[parts[-1]] = int(parts[3])
    return calls


# ---- The scenarios ----

def uart_phases(bench, nstacks, with_idle):
    phases = []
    for s in SIZES:
        if nstacks == 1:
            phases += ["up:%d:%d" % (s, bench.n(UP_COUNT[s])),
                       "down:%d:%d" % (s, bench.n(UP_COUNT[s]))]
        phases += ["echo:%d:%d:%d" % (s, bench.n(ECHO_COUNT[s]) // nstacks, ECHO_WINDOW),
                   "ping:%d:%d" % (s, bench.n(PING_COUNT))]
    if with_idle:
        phases.append("idle:%d" % bench.idle_s)
    return phases


def spi_phases(bench, nstacks):
    n = bench.n(SPI_COUNT)
    phases = []
    for s in SIZES:
        if nstacks == 1:
            window = max(1, SPI_PACE_BYTES // (s + 6))
            phases += ["up:%d:%d:%d" % (s, n, window), "down:%d:%d" % (s, n)]
        phases.append("echo:%d:%d:%d" % (s, max(1, n // nstacks), 4 if nstacks == 1 else 2))
    if nstacks == 1:
        phases.append("up:8:%d" % SPI_BURST)  # last: what it leaves behind stays there
    return phases


def log(msg):
    print("e2e: " + msg, file=sys.stderr, flush=True)


def run_uart(bench, reps):
    out = {"one": {"direct": [], "socat": [], "rcpd": []}, "four": []}
    for rep in range(reps):
        for relay in ("direct", "socat", "rcpd"):
            log("uart, one stack, %s, repetition %d" % (relay, rep + 1))
            out["one"][relay].append(
                run_once(bench, relay, [1], uart_phases(bench, 1, relay != "direct")))
        log("uart, four stacks, rcpd, repetition %d" % (rep + 1))
        out["four"].append(run_once(bench, "rcpd", [0, 1, 2, 3], uart_phases(bench, 4, True)))
    return out


def run_spi(bench):
    out = {}
    for speed in SPI_SPEEDS:
        log("spi at %d Hz, one stack" % speed)
        one = run_once(bench, "rcpd", [1], spi_phases(bench, 1), spi_speed=speed)
        log("spi at %d Hz, four stacks" % speed)
        four = run_once(bench, "rcpd", [0, 1, 2, 3], spi_phases(bench, 4), spi_speed=speed)
        out[str(speed)] = {"one": one, "four": four}
    return out


def run_breakdown(bench):
    """One-at-a-time frames with the radio tap preloaded into the relay as
    well, to split each frame's latency into the hop into the relay, the
    time inside it and the hop out of it."""
    out = {}
    for relay in ("socat", "rcpd"):
        log("latency breakdown, %s" % relay)
        phases = ["ping:%d:%d" % (s, bench.n(PING_COUNT)) for s in SIZES]
        out[relay] = run_once(bench, relay, [1], phases, tap=True)
    return out


def run_syscalls(bench):
    """System calls of each relay per frame, from strace -c over runs that
    differ only in the frames they move."""
    if bench.strace is None:
        return {}
    n, m = bench.n(STRACE_COUNT), bench.n(PING_COUNT)
    out = {}
    for relay in ("socat", "rcpd"):
        per = {}
        for name, phases in (("base", ["idle:0.5"]), ("up", ["up:64:%d" % n]),
                             ("down", ["down:64:%d" % n]), ("ping", ["ping:64:%d" % m])):
            log("syscalls, %s, %s" % (relay, name))
            tracer = [bench.strace, "-f", "-c", "-o", "strace.txt"]
            per[name] = run_once(bench, relay, [1], phases, tracer=tracer)["strace"]
        out[relay] = {"frames": n, "ping_frames": m, "counts": per}
    return out


def machine_info(build):
    info = {"kernel": platform.release(), "cpus": os.cpu_count(), "cpu": "unknown"}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    cache = os.path.join(build, "CMakeCache.txt")
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    cxx = line.split("=", 1)[1].strip()
                    info["compiler"] = subprocess.run(
                        [cxx, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    info["build_type"] = line.split("=", 1)[1].strip()
    except (OSError, IndexError):
        pass
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    rev = subprocess.run(["git", "-C", repo, "rev-parse", "--short=7", "HEAD"],
                         capture_output=True, text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--", "app", "link",
                            "framing", "osif", "trace", "kiv_trace", "CMakeLists.txt"],
                           capture_output=True, text=True).stdout.strip()
    if rev:
        info["revision"] = rev + (" with local changes to the daemon" if dirty else "")
    socat = shutil.which("socat")
    if socat:
        v = subprocess.run([socat, "-V"], capture_output=True, text=True).stdout.splitlines()
        info["socat"] = next((l.strip() for l in v if l.startswith("socat version")), "socat")
    return info


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="build directory with rcpd and the helpers")
    ap.add_argument("--reps", type=int, default=3, help="repetitions of the UART runs")
    ap.add_argument("--quick", action="store_true", help="a tenth of the frames, one repetition")
    ap.add_argument("--only", choices=["uart", "spi", "breakdown", "syscalls"], action="append")
    ap.add_argument("--doc", help="markdown file whose benchmark section is rewritten")
    ap.add_argument("--json", help="where to write all figures (default: in the build directory)")
    ap.add_argument("--keep", action="store_true", help="keep the run directories")
    ap.add_argument("--command", default="bench/run.sh", help="command line shown in the doc")
    ap.add_argument("--render", metavar="JSON", help="only render the figures of an earlier run")
    args = ap.parse_args()
    if args.render:
        with open(args.render) as f:
            text = e2e_doc.render(json.load(f), args.command)
        print(text)
        if args.doc:
            e2e_doc.update_doc(args.doc, text)
        return
    bench = Bench(args)
    reps = 1 if args.quick else args.reps
    parts = args.only or ["uart", "spi", "breakdown", "syscalls"]
    plan = {"sizes": SIZES, "up": {s: bench.n(UP_COUNT[s]) for s in SIZES},
            "echo": {s: bench.n(ECHO_COUNT[s]) for s in SIZES}, "echo_window": ECHO_WINDOW,
            "ping": bench.n(PING_COUNT), "idle_s": bench.idle_s, "spi": bench.n(SPI_COUNT),
            "spi_burst": SPI_BURST}
    results = {"machine": machine_info(args.build), "reps": reps, "quick": args.quick,
               "plan": plan,
               "load_before": os.getloadavg(), "started": time.strftime("%Y-%m-%d %H:%M")}
    if "uart" in parts:
        results["uart"] = run_uart(bench, reps)
    if "spi" in parts:
        results["spi"] = run_spi(bench)
    if "breakdown" in parts:
        results["breakdown"] = run_breakdown(bench)
    if "syscalls" in parts:
        results["syscalls"] = run_syscalls(bench)
    results["load_after"] = os.getloadavg()
    json_path = args.json or os.path.join(args.build, "e2e-results.json")
    with open(json_path, "w") as f:
        json.dump(results, f, indent=1)
    text = e2e_doc.render(results, args.command)
    print(text)
    if args.doc:
        e2e_doc.update_doc(args.doc, text)
        log("updated " + args.doc)
    log("figures in " + json_path)


if __name__ == "__main__":
    main()
