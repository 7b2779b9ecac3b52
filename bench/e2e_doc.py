"""The benchmark's section of docs/performance.md: tables of the figures of
one run of bench/e2e.py, rendered as markdown between two marker comments,
so that the rest of the file (sections of other benchmarks) stays as it is."""

import os
import re
import shutil
import statistics
import subprocess

BEGIN = "<!-- bench:begin -->"
END = "<!-- bench:end -->"
SIZES = [8, 64, 255, 1500]
SPI_HEADER, SPI_TRAILER, SPI_MIN_BODY = 5, 16, 48
DIRS = [("up", "stack → radio"), ("down", "radio → stack"), ("echo", "both ways, echoed")]
RSS_TARGET_KB = 2048


# ---- Picking figures out of the runs ----

def phase_of(run, kind, size):
    for p in run["phases"]:
        if p["kind"] == kind and p["size"] == size:
            return p
    return None


def get(d, path):
    for k in path.split("."):
        if not isinstance(d, dict) or d.get(k) is None:
            return None
        d = d[k]
    return d


def median_of(runs, kind, size, path):
    """Median over the repetitions of one figure of one phase."""
    vals = [get(phase_of(r, kind, size), path) for r in runs if phase_of(r, kind, size)]
    vals = [v for v in vals if isinstance(v, (int, float)) and not isinstance(v, bool)]
    return statistics.median(vals) if vals else None


def any_of(runs, kind, size, key):
    return any((phase_of(r, kind, size) or {}).get(key) for r in runs)


def relay_median(runs, when, key):
    vals = [int(r["relay"][when][key]) for r in runs if when in r["relay"] and key in
            r["relay"][when]]
    return statistics.median(vals) if vals else None


def alloc_during_streams(run):
    return sum(p.get("allocs", 0) for p in run["phases"] if p["kind"] != "idle")


def frames_during_streams(run):
    return sum(p.get("relayed", 0) for p in run["phases"] if p["kind"] != "idle")


# ---- Formatting ----

def fmt_rate(fps, bps):
    if fps is None:
        return "—"
    return "%s/s, %s/s" % (si(fps, ""), si(bps, "B"))


def si(v, unit):
    if v is None:
        return "—"
    for factor, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(v) >= factor:
            return "%.3g %s%s" % (v / factor, prefix, unit)
    return "%.3g %s" % (v, unit) if unit else "%.3g" % v


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "—"
    return "%.2f" % (a / b)


def us(v):
    return "—" if v is None else ("%.0f µs" % v if v >= 100 else "%.1f µs" % v)


def num(v, digits=3):
    return "—" if v is None else "%.*g" % (digits, v)


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


# ---- Sections ----

def throughput_rows(one):
    rows = []
    for s in SIZES:
        for kind, label in DIRS:
            f = {r: (median_of(one[r], kind, s, "fps"), median_of(one[r], kind, s, "bps"))
                 for r in one}
            short = ["%s: %s of %s arrived" % (r, num(median_of(one[r], kind, s, "delivered"), 7),
                                                num(median_of(one[r], kind, s, "count"), 7))
                     for r in one if any_of(one[r], kind, s, "stalled")]
            mark = " (%s)" % "; ".join(short) if short else ""
            rows.append(["%d B" % s, label + mark, fmt_rate(*f["direct"]), fmt_rate(*f["socat"]),
                         fmt_rate(*f["rcpd"]), ratio(f["rcpd"][0], f["direct"][0]),
                         ratio(f["rcpd"][0], f["socat"][0])])
    return rows


def latency_rows(one):
    rows = []
    for s in SIZES:
        for d, label in (("up", "stack → radio"), ("down", "radio → stack")):
            p50 = {r: median_of(one[r], "ping", s, d + ".p50_us") for r in one}
            p99 = {r: median_of(one[r], "ping", s, d + ".p99_us") for r in one}
            add = {r: None if p50[r] is None or p50["direct"] is None else p50[r] - p50["direct"]
                   for r in ("socat", "rcpd")}
            rows.append(["%d B" % s, label] +
                        ["%s / %s" % (us(p50[r]), us(p99[r])) for r in ("direct", "socat", "rcpd")] +
                        [ratio(p50["rcpd"], p50["direct"]), ratio(p50["rcpd"], p50["socat"]),
                         us(add["socat"]), us(add["rcpd"]), ratio(add["rcpd"], add["socat"]),
                         ratio(p99["rcpd"], p50["rcpd"])])
    return rows


def cpu_rows(one):
    rows = []
    for s in SIZES:
        for kind, label in DIRS:
            c = {r: median_of(one[r], kind, s, "cpu_s_per_10k") for r in ("socat", "rcpd")}
            rows.append(["%d B" % s, label, num(c["socat"]), num(c["rcpd"]),
                         ratio(c["rcpd"], c["socat"])])
    return rows


def memory_rows(one):
    rows = []
    f = {}
    for r in ("socat", "rcpd"):
        runs = one[r]
        frames = statistics.median([frames_during_streams(x) for x in runs]) if runs else 0
        allocs = statistics.median([alloc_during_streams(x) for x in runs]) if runs else None
        f[r] = {"hwm": relay_median(runs, "end", "hwm_kb"),
                "start_allocs": relay_median(runs, "start", "allocs"),
                "allocs": allocs,
                "per10k": None if not frames or allocs is None else allocs * 10000.0 / frames,
                "idle_s": median_of(runs, "idle", 0, "cpu_ticks"),
                "idle_run": median_of(runs, "idle", 0, "run_ms"),
                "idle_wake": median_of(runs, "idle", 0, "wakeups")}
    tck = os.sysconf("SC_CLK_TCK")

    def row(name, key, fmt):
        a, b = f["socat"][key], f["rcpd"][key]
        rows.append([name, fmt(a), fmt(b), ratio(b, a)])

    row("peak RSS (VmHWM)", "hwm", lambda v: "—" if v is None else "%d KiB" % v)
    row("heap calls until the stacks are connected", "start_allocs", num)
    row("heap calls while the streams run", "allocs", lambda v: num(v, 6))
    row("heap calls per 10,000 frames relayed", "per10k", num)
    row("idle CPU over the idle period (utime + stime)", "idle_s",
        lambda v: "—" if v is None else "%.2f s" % (v / tck))
    row("idle CPU (schedstat)", "idle_run", lambda v: "—" if v is None else "%.2f ms" % v)
    row("wake-ups over the idle period", "idle_wake", num)
    return rows, f


def four_rows(four, one):
    rows = []
    for s in SIZES:
        fps4 = median_of(four, "echo", s, "fps")
        bps4 = median_of(four, "echo", s, "bps")
        fps1 = {r: median_of(one[r], "echo", s, "fps") for r in ("socat", "rcpd")}
        up = (median_of(four, "ping", s, "up.p50_us"), median_of(four, "ping", s, "up.p99_us"))
        down = (median_of(four, "ping", s, "down.p50_us"),
                median_of(four, "ping", s, "down.p99_us"))
        stall = " (stalled)" if any_of(four, "echo", s, "stalled") else ""
        rows.append(["%d B" % s, fmt_rate(fps4, bps4) + stall, ratio(fps4, fps1["rcpd"]),
                     ratio(fps4, fps1["socat"]), "%s / %s" % (us(up[0]), us(up[1])),
                     "%s / %s" % (us(down[0]), us(down[1])),
                     num(median_of(four, "echo", s, "cpu_s_per_10k"))])
    return rows


def spi_limit(kind, s):
    """Payload bytes per clocked byte and exchanges per frame at best."""
    body = max(SPI_MIN_BODY, s)
    one = SPI_HEADER + body + SPI_TRAILER
    if kind == "up":
        return s / one, 1.0
    if kind == "echo":
        return 2.0 * s / one, 1.0
    if s <= SPI_MIN_BODY:
        return s / one, 1.0
    first = SPI_HEADER + SPI_MIN_BODY + SPI_TRAILER
    return s / (first + one), 2.0


def spi_rows(spi):
    rows = []
    for speed in sorted(spi, key=int):
        one = spi[speed]["one"]
        for s in SIZES:
            for kind, label in DIRS:
                p = phase_of(one, kind, s)
                if p is None or "spi" not in p:
                    continue
                rows.append(spi_row(int(speed), s, label, kind, p))
    return rows


def spi_row(speed, s, label, kind, p):
    speeds = p["spi"]["speeds"]
    clocked = sum(v["bytes"] for v in speeds.values())
    exchanges = sum(v["exchanges"] for v in speeds.values())
    frames = p.get("delivered") or 0
    payload = frames * s * (2 if kind == "echo" else 1)
    eff = payload / clocked if clocked else None
    per = exchanges / frames if frames else None
    lim_eff, lim_exch = spi_limit(kind, s)
    at = ", ".join("%s: %d B" % (si(int(hz), "Hz"), v["bytes"])
                   for hz, v in sorted(speeds.items(), key=lambda kv: int(kv[0])))
    truncated = " (list cut)" if p["spi"]["listed"] >= 4096 else ""
    return ["%s" % si(speed, "Hz"), "%d B" % s, label, num(eff), num(lim_eff),
            ratio(eff, lim_eff), num(per), num(lim_exch),
            "—" if eff is None else si(eff * speed / 8, "B") + "/s", at + truncated]


def syscall_rows(sc):
    rows = []
    for relay in ("socat", "rcpd"):
        if relay not in sc:
            continue
        base = sc[relay]["counts"].get("base", {})
        for stream, label, frames in (
                ("up", "stack → radio, streamed", sc[relay]["frames"]),
                ("down", "radio → stack, streamed", sc[relay]["frames"]),
                ("ping", "one at a time, both ways", 2 * sc[relay].get("ping_frames", 0))):
            c = sc[relay]["counts"].get(stream)
            if not c or not frames:
                continue
            diff = {k: v - base.get(k, 0) for k, v in c.items()}
            total = sum(v for v in diff.values() if v > 0)
            top = sorted(((v, k) for k, v in diff.items() if v > 0), reverse=True)[:4]
            rows.append([relay, label, "%.2f" % (total / frames),
                         ", ".join("%s %.2f" % (k, v / frames) for v, k in top)])
    return rows


def worst_inside(bd):
    """Largest rcpd/socat ratio of the time inside the relay, with its frame."""
    worst = None
    for s in SIZES:
        for d in ("up", "down"):
            v = {}
            for r in ("socat", "rcpd"):
                p = phase_of(bd[r], "ping", s) if r in bd else None
                v[r] = get(p, "breakdown.%s.in_relay_us" % d)
            if v["socat"] and v["rcpd"] and (worst is None or v["rcpd"] / v["socat"] > worst[0]):
                worst = (v["rcpd"] / v["socat"], v["rcpd"], v["socat"], s, d)
    return worst


def targets(one, mem, bd):
    """(target, figure, met) for each target of the daemon."""
    out = []
    per10k = mem["rcpd"]["per10k"]
    out.append(("no heap allocation per frame after start-up",
                "%s heap calls per 10,000 frames" % num(per10k), per10k == 0))
    idle = mem["rcpd"]["idle_s"]
    out.append(("idle CPU indistinguishable from 0",
                "%s clock ticks, %s wake-ups" % (num(idle), num(mem["rcpd"]["idle_wake"])),
                idle is not None and idle <= 1))
    worst = None
    for s in SIZES:
        for kind, _ in DIRS:
            a, b = median_of(one["rcpd"], kind, s, "fps"), median_of(one["socat"], kind, s, "fps")
            if a and b and (worst is None or a / b < worst[0]):
                worst = (a / b, s, kind)
    out.append(("throughput at least socat's (one stack)",
                "lowest rcpd/socat: %.2f (%d B, %s)" % worst if worst else "—",
                worst is not None and worst[0] >= 1))
    worst_lat, worst_tail = None, None
    for s in SIZES:
        for d in ("up", "down"):
            r50 = median_of(one["rcpd"], "ping", s, d + ".p50_us")
            s50 = median_of(one["socat"], "ping", s, d + ".p50_us")
            d50 = median_of(one["direct"], "ping", s, d + ".p50_us")
            r99 = median_of(one["rcpd"], "ping", s, d + ".p99_us")
            if None not in (r50, s50, d50):
                excess = (r50 - d50) - (s50 - d50)
                if worst_lat is None or excess > worst_lat[0]:
                    worst_lat = (excess, s, d)
            if r50 and r99 and (worst_tail is None or r99 / r50 > worst_tail[0]):
                worst_tail = (r99 / r50, s, d)
    out.append(("added median latency at most socat's",
                "worst: %+.1f µs over socat (%d B, %s)" % worst_lat if worst_lat else "—",
                worst_lat is not None and worst_lat[0] <= 0))
    inside = worst_inside(bd) if bd else None
    if inside:
        out.append(("… of which inside the relay (breakdown run)",
                    "worst: %.1f µs against socat's %.1f µs (%d B, %s)" % inside[1:],
                    inside[0] <= 1))
    out.append(("99th percentile within 2x of the median",
                "worst p99/p50: %.2f (%d B, %s)" % worst_tail if worst_tail else "—",
                worst_tail is not None and worst_tail[0] <= 2))
    hwm = mem["rcpd"]["hwm"]
    out.append(("peak RSS under 2 MiB", "%s KiB" % num(hwm, 5),
                hwm is not None and hwm < RSS_TARGET_KB))
    return out


def resolve_callers(relay, maps):
    """Where the heap calls noted after start-up come from: function and
    source line of each return address, through addr2line."""
    callers = relay.get("end", {}).get("callers")
    if not callers or not maps:
        return []
    regions = []
    for line in maps.splitlines():
        parts = line.split()
        if len(parts) >= 6 and "x" in parts[1]:
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            regions.append((lo, hi, int(parts[2], 16), parts[5]))
    tool = shutil.which("addr2line")
    out = []
    for text in callers.split(","):
        addr = int(text, 16)
        hit = next((r for r in regions if r[0] <= addr < r[1]), None)
        if hit is None or tool is None:
            out.append(text)
            continue
        off = addr - hit[0] + hit[2]
        res = subprocess.run([tool, "-f", "-C", "-e", hit[3], hex(off - 1)], capture_output=True,
                             text=True).stdout.split("\n")
        out.append("%s (%s, %s)" % (res[0], os.path.basename(hit[3]),
                                    os.path.basename(res[1]) if len(res) > 1 else "?"))
    return out


# ---- The whole section ----

COMMANDS = """    {command}

which builds `rcpd`, `radio_emu`, the device emulation layer and the helpers
of `bench/` (`stack_load`, `libbench_pty_tap.so`, `libbench_alloc_count.so`)
in `build-bench/` and runs `bench/e2e.py`. Each run uses a fresh private
directory `$D`; the processes of a UART run are

    LD_PRELOAD=libbench_pty_tap.so radio_emu -u $D/radio -c $D/ctl -l 0
    LD_PRELOAD=libbench_alloc_count.so rcpd -i $D/radio -o 1:$D/stack1
    LD_PRELOAD=libbench_alloc_count.so socat pty,raw,echo=0,link=$D/stack1 file:$D/radio,raw,echo=0
    stack_load --ctl $D/ctl --tty 1:$D/stack1 --pid RELAY --alloc ... PHASES

(the direct link gives `stack_load` the emulator's `$D/radio` itself; four
stacks are `-o 0:... -o 1:... -o 2:... -o 3:...`), and of an SPI run

    radio_emu -s -d $D/peer.sock -I gpiochip0:5 -c $D/ctl -l 0
    LD_PRELOAD=librcpd_devemu.so:libbench_alloc_count.so RCPD_DEVEMU_ROOT=$D \\
      RCPD_DEVEMU_SOCK=$D/peer.sock rcpd -s -i $D/dev/spidev0.0 -I 5:$D/dev/gpiochip0 -S HZ -o 1:$D/stack1
"""

METHOD = """How the figures are taken. `stack_load` plays the stacks: it writes
benchmark frames (a Spinel `PROP_VAL_IS` of property 0x3E00 carrying a
sequence number, the layout of the emulator's traffic generator) and reads
what comes back. Per frame size the stream is, in this order: frames
stack → radio as fast as the pseudo-terminal takes them; as many radio →
stack from the emulator's generator (`traffic`, as fast as the link takes
them); frames echoed by the emulator with {window} on their way; frames one
at a time (echoed, the next one sent when the answer is in). The same counts
go through all three paths:

{counts}

One stack uses NLI 1 (the emulator answers nothing on it, so each stream
goes one way only); four stacks use NLIs 0 to 3 and share the echoed
counts. rcpd runs with its defaults, keep-alives (-k 5) included.

- Throughput: frames (and Spinel bytes) per second from the first frame
  handed to `write()` to the last one read at the other end, so a frame
  that waits at the end of a stream counts in full.
- Latency: of the one-at-a-time frames. `libbench_pty_tap.so`, preloaded
  into the emulator, notes when its `read()` returned each frame's closing
  flag and when it handed an answer's closing flag to `write()`; the stack
  notes the same on its side, all on CLOCK_MONOTONIC. Stack → radio is
  emulator read minus stack write, radio → stack is stack read minus
  emulator write. Added latency is a path's median minus the direct link's.
- CPU: utime + stime of the relay from `/proc/PID/stat` over each stream
  (clock ticks of 1/{tck} s), per 10,000 frames relayed (an echoed frame
  counts twice). The direct link has no relay process.
- Heap: `libbench_alloc_count.so`, preloaded into the relay, counts every
  call into the allocator (`malloc`, `calloc`, `realloc`, the `memalign`
  family) in a shared page that `stack_load` reads around each stream.
- Memory: VmHWM of the relay at the end of the run, the allocation counter
  included (about 20 KiB of it).
- Idle: the relay's CPU over {idle} s with every stack connected and no
  frame moving (rcpd then sends its keep-alive request once a second).

Medians of {reps} repetition(s); the three paths run one after the other in
each repetition. The machine is shared and noisy: other builds and tests
ran during the measurement, so single figures can be off by a factor of
two; compare ratios within one run rather than figures across runs."""


def counts_table(plan):
    def at(d, s):  # keys are numbers, or strings once read back from JSON
        return d.get(s, d.get(str(s)))
    rows = [["%d B" % s, at(plan["up"], s), at(plan["up"], s), at(plan["echo"], s),
             plan["ping"]] for s in plan["sizes"]]
    return table(["frame", "stack → radio", "radio → stack", "echoed", "one at a time"], rows)


def render(res, command):
    m = res["machine"]
    out = [BEGIN, "", "## End to end: rcpd against socat and a direct link", ""]
    out.append(("Measured %s at revision %s on %s (%s CPUs), Linux %s, %s, %s build, %s; "
                "load average %.1f before, %.1f after.") % (
        res["started"], m.get("revision", "?"), m.get("cpu"), m.get("cpus"), m.get("kernel"),
        m.get("compiler", "?"), m.get("build_type", "?"), m.get("socat", "socat"),
        res["load_before"][0], res["load_after"][0]))
    out += ["", "Command, from the repository root:", "",
            COMMANDS.format(command=command).rstrip(), ""]
    plan = res["plan"]
    out.append(METHOD.format(window=plan["echo_window"], counts=counts_table(plan),
                             tck=os.sysconf("SC_CLK_TCK"), idle=plan["idle_s"], reps=res["reps"]))
    if "uart" in res:
        out += render_uart(res)
    if "spi" in res:
        out += render_spi(res["spi"], res["plan"])
    if res.get("breakdown"):
        out += render_breakdown(res["breakdown"])
    if res.get("syscalls"):
        out += render_syscalls(res["syscalls"])
    out += ["", END, ""]
    return "\n".join(out)


def render_uart(res):
    one, four = res["uart"]["one"], res["uart"]["four"]
    mem_rows, mem = memory_rows(one)
    out = ["", "### Targets", ""]
    rows = targets(one, mem, res.get("breakdown"))
    out.append(table(["target", "figure", "met"],
                     [[t, f, "yes" if ok else "**no**"] for t, f, ok in rows]))
    out += ["", "### UART, one stack: throughput", "",
            table(["frame", "stream", "direct", "socat", "rcpd", "rcpd/direct", "rcpd/socat"],
                  throughput_rows(one))]
    out += ["", "### UART, one stack: latency, one frame at a time (median / 99th percentile)", "",
            table(["frame", "direction", "direct", "socat", "rcpd", "rcpd/direct p50",
                   "rcpd/socat p50", "added p50 socat", "added p50 rcpd", "added rcpd/socat",
                   "rcpd p99/p50"], latency_rows(one))]
    out += ["", "### UART, one stack: relay CPU seconds per 10,000 frames", "",
            table(["frame", "stream", "socat", "rcpd", "rcpd/socat"], cpu_rows(one))]
    out += ["", "### Memory, heap and idle cost of the relay", "",
            table(["figure", "socat", "rcpd", "rcpd/socat"], mem_rows)]
    callers = [c for r in one["rcpd"] for c in r.get("callers", [])]
    if callers:
        out += ["", "Heap calls of rcpd after start-up came from: " +
                "; ".join(sorted(set(callers))) + "."]
    if four:
        out += ["", "### UART, four stacks through rcpd", "",
                "All four stacks at once, each with its share of the echoed stream "
                "and its own one-at-a-time frames; compared with one stack.", "",
                table(["frame", "echo, all stacks", "vs rcpd 1 stack", "vs socat 1 stack",
                       "stack → radio p50 / p99", "radio → stack p50 / p99",
                       "CPU s / 10k frames"], four_rows(four, one))]
        ticks = median_of(four, "idle", 0, "cpu_ticks")
        out += ["", ("With the four stacks connected and idle for the idle period: %s clock "
                     "ticks of CPU (%s ms by schedstat), %s wake-ups; peak RSS %s KiB; %s heap "
                     "calls while the streams ran.") % (
                    num(ticks), num(median_of(four, "idle", 0, "run_ms")),
                    num(median_of(four, "idle", 0, "wakeups")),
                    num(relay_median(four, "end", "hwm_kb"), 5),
                    num(statistics.median([alloc_during_streams(r) for r in four]), 6))]
    return out


def render_spi(spi, plan):
    n = plan["spi"]
    out = ["", "### SPI through the device emulation layer", "",
           ("Per size %d frames stack → radio (paced: about 1000 encoded bytes ahead of "
            "what the radio has), %d radio → stack and %d echoed (4 on their way); bytes "
            "clocked as the emulator lists its exchanges, keep-alives and configuration "
            "frames included. The limit is what the SPI frame allows at best: a 5-byte "
            "header, a body of at least 48 bytes and 16 trailing bytes per exchange; a "
            "radio frame longer than 48 bytes needs a first exchange that announces it "
            "and a second that carries it; an echoed stream could at best carry a frame each "
            "way in one exchange, which needs the radio's frame queued before the host's "
            "goes: exchanges that the radio asks for while the host has nothing to send "
            "have a 48-byte body and only announce a longer frame. Bus-bound payload rate "
            "is payload per clocked byte times clock / 8.") % (n, n, n), "",
           table(["clock", "frame", "stream", "payload / clocked", "limit", "of limit",
                  "exchanges / frame", "limit", "bus-bound payload rate", "clocked at"],
                 spi_rows(spi))]
    for speed in sorted(spi, key=int):
        burst = [p for p in spi[speed]["one"]["phases"] if p["kind"] == "up" and
                 p["size"] == 8][-1:]
        if burst:
            p = burst[0]
            out += ["", ("At %s, %d frames of 8 bytes written at once (not paced): %d reached "
                         "the radio%s.") % (si(int(speed), "Hz"), p["count"], p.get("delivered", 0),
                                            "" if p.get("delivered") == p["count"] else
                                            "; the others stayed in the daemon")]
        four = spi[speed]["four"]
        rows = []
        for s in SIZES:
            p = phase_of(four, "echo", s)
            if p and "spi" in p:
                rows.append(spi_row(int(speed), s, "four stacks, echoed", "echo", p))
        if rows:
            out += ["", table(["clock", "frame", "stream", "payload / clocked", "limit",
                               "of limit", "exchanges / frame", "limit",
                               "bus-bound payload rate", "clocked at"], rows)]
    return out


def breakdown_rows(bd):
    rows = []
    for s in SIZES:
        for d, label in (("up", "stack → radio"), ("down", "radio → stack")):
            cells = {}
            for r in ("socat", "rcpd"):
                run = bd.get(r)
                p = phase_of(run, "ping", s) if run else None
                b = (p or {}).get("breakdown") or {}
                cells[r] = b.get(d, {})
            rows.append(["%d B" % s, label] +
                        [us(cells[r].get(k)) for r in ("socat", "rcpd")
                         for k in ("into_relay_us", "in_relay_us", "out_of_relay_us")] +
                        [ratio(cells["rcpd"].get("in_relay_us"),
                               cells["socat"].get("in_relay_us"))])
    return rows


def render_breakdown(bd):
    return ["", "### Where a frame's time goes (one at a time, medians)", "",
            ("A separate run with the pty tap preloaded into the relay as well "
             "(`BENCH_TAP_ROLE=relay`): the hop into the relay (stack's or radio's "
             "`write()` to the relay's `read()`), the time inside the relay (its `read()` "
             "to its `write()`, the tap's own decoding included) and the hop out of it. "
             "The hops are the kernel's pseudo-terminal path and the wake-up of the next "
             "process, the same for both relays; the time inside is the relay's own."), "",
            table(["frame", "direction", "socat: in", "inside", "out", "rcpd: in", "inside",
                   "out", "rcpd/socat inside"], breakdown_rows(bd))]


def render_syscalls(sc):
    return ["", "### System calls per frame (64-byte frames, strace -c)", "",
            ("Counted by `strace -f -c` over one stream of %d frames each way and %d "
             "frames one at a time (echoed), less a run that only connects and waits; "
             "per frame relayed.") % (next(iter(sc.values()))["frames"],
                                      next(iter(sc.values())).get("ping_frames", 0)), "",
            table(["relay", "stream", "calls per frame", "most frequent, per frame"],
                  syscall_rows(sc))]


def update_doc(path, text):
    try:
        with open(path) as f:
            doc = f.read()
    except FileNotFoundError:
        doc = "# Performance\n"
    pattern = re.compile(re.escape(BEGIN) + ".*?" + re.escape(END) + r"\n?", re.S)
    if pattern.search(doc):
        doc = pattern.sub(lambda _m: text, doc, count=1)
    else:
        doc = doc.rstrip("\n") + "\n\n" + text
    with open(path, "w") as f:
        f.write(doc)
