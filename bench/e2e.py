"""rcpd over the emulated SPI bus: the radio emulator behind the device
emulation layer plays the radio, stack_load plays one or four stacks, and
the emulator lists every exchange, so that the bytes clocked per payload
byte can be set against what the SPI frame format allows. The emulator is
the slowest process of that chain, so only bus figures come out of it;
relay_bench.py runs it and renders its tables with e2e_doc.py.
"""

import os
import platform
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ next to the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_analysis  # noqa: E402
import e2e_doc  # noqa: E402
from e2e_procs import run_directory, wait_output, wait_paths  # noqa: E402

SIZES = [8, 64, 255, 1500]
SPI_COUNT = 1000
SPI_SPEEDS = [1000000, 8000000]
SPI_BURST = 300        # frames of 8 bytes written at once, not paced
SPI_PACE_BYTES = 1000  # paced "up" over SPI: encoded bytes ahead of the radio
LOAD_TIMEOUT_S = 900


class Bench:
    """Paths of the programs and the scale of the run."""

    def __init__(self, args):
        b = os.path.abspath(args.build)
        self.rcpd = os.path.join(b, "rcpd")
        self.emu = os.path.join(b, "tools", "radio_emu", "radio_emu")
        self.devemu = os.path.join(b, "tools", "devemu", "librcpd_devemu.so")
        self.load = os.path.join(b, "bench", "stack_load")
        self.alloc = os.path.join(b, "bench", "libbench_alloc_count.so")
        self.keep = args.keep
        self.scale = 10 if args.quick else 1
        self.idle_s = args.idle_s
        for p in (self.rcpd, self.emu, self.devemu, self.load, self.alloc):
            if not os.path.exists(p):
                sys.exit("e2e: missing %s (build the benchmark targets first)" % p)

    def n(self, count):
        return max(10, count // self.scale)


# ---- One run: emulator, relay, load generator ----

def start_emulator(g, bench, run_dir):
    argv = [bench.emu, "-s", "-d", os.path.join(run_dir, "peer.sock"), "-I", "gpiochip0:5",
            "-c", os.path.join(run_dir, "ctl"), "-l", "0"]
    emu = g.start("radio_emu", argv, run_dir)
    wait_output(emu, "radio_emu ready", 10)
    return emu


def tty_paths(run_dir, nlis):
    return [os.path.join(run_dir, "stack%d" % n) for n in nlis]


def rcpd_argv(bench, run_dir, nlis, spi_speed):
    argv = [bench.rcpd, "-s", "-i", os.path.join(run_dir, "dev", "spidev0.0"),
            "-I", "5:" + os.path.join(run_dir, "dev", "gpiochip0"), "-S", str(spi_speed)]
    for n, path in zip(nlis, tty_paths(run_dir, nlis)):
        argv += ["-o", "%d:%s" % (n, path)]
    return argv


def start_relay(g, bench, run_dir, nlis, spi_speed):
    """Starts rcpd with the device emulation layer and the allocation
    counter preloaded; returns it and the stack terminals."""
    env = {"LD_PRELOAD": bench.devemu + ":" + bench.alloc,
           "BENCH_ALLOC_OUT": os.path.join(run_dir, "alloc.page"),
           "RCPD_DEVEMU_ROOT": run_dir, "RCPD_DEVEMU_SOCK": os.path.join(run_dir, "peer.sock")}
    proc = g.start("rcpd", rcpd_argv(bench, run_dir, nlis, spi_speed), run_dir, env=env)
    ttys = tty_paths(run_dir, nlis)
    wait_paths(proc, ttys, 10)
    return proc, ttys


def run_load(g, bench, run_dir, ttys, nlis, pid, phases, peer):
    argv = [bench.load, "--ctl", os.path.join(run_dir, "ctl"), "--pid", str(pid),
            "--peer", str(peer), "--log", os.path.join(run_dir, "stack.bin"),
            "--alloc", os.path.join(run_dir, "alloc.page"), "--spi"]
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


def run_once(bench, nlis, phases, spi_speed):
    """One run; returns the analysed figures and what the processes printed.
    A run that cannot start is reported and left out of the figures."""
    try:
        return run_in_dir(bench, nlis, phases, spi_speed)
    except RuntimeError as e:
        log("spi run failed: %s" % e)
        return {"phases": [], "relay": {}, "callers": [], "error": str(e)}


def run_in_dir(bench, nlis, phases, spi_speed):
    with run_directory("rcpd-e2e-", bench.keep, log) as (run_dir, g):
        emu = start_emulator(g, bench, run_dir)
        proc, ttys = start_relay(g, bench, run_dir, nlis, spi_speed)
        text = run_load(g, bench, run_dir, ttys, nlis, proc.pid, phases, emu.pid)
        maps = relay_maps(proc.pid)
        proc.stop()
        emu.stop()
        result = e2e_analysis.analyse_run(text, [os.path.join(run_dir, "stack.bin")])
        result["load_output"] = text
        result["relay_output"] = proc.output()[-4000:]
        result["callers"] = e2e_doc.resolve_callers(result["relay"], maps)
        return result


# ---- The runs ----


def spi_phases(bench, nstacks):
    n = bench.n(SPI_COUNT)
    phases = []
    for s in SIZES:
        if nstacks == 1:
            window = max(1, SPI_PACE_BYTES // (s + 6))
            phases += ["up:%d:%d:%d" % (s, n, window), "down:%d:%d" % (s, n)]
        phases.append("echo:%d:%d:%d" % (s, max(1, n // nstacks), 4 if nstacks == 1 else 2))
    if nstacks == 1:
        phases.append("idle:%d" % bench.idle_s)
        phases.append("up:8:%d" % SPI_BURST)  # last: what it leaves behind stays there
    return phases


def log(msg):
    print("e2e: " + msg, file=sys.stderr, flush=True)


def run_spi(bench):
    out = {}
    for speed in SPI_SPEEDS:
        log("spi at %d Hz, one stack" % speed)
        one = run_once(bench, [1], spi_phases(bench, 1), speed)
        log("spi at %d Hz, four stacks" % speed)
        four = run_once(bench, [0, 1, 2, 3], spi_phases(bench, 4), speed)
        out[str(speed)] = {"one": one, "four": four}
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
