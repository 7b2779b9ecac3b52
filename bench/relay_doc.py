"""Figures of one run of bench/relay_bench.py and the benchmark's section of
docs/performance.md rendered from them, between two marker comments, so
that the rest of the file stays as it is."""

import e2e_doc
from e2e_doc import med, num, si, table, yes

BEGIN, END = e2e_doc.BEGIN, e2e_doc.END
SIZES = [64, 1500]
DIRS = [("up", "stack → radio"), ("down", "radio → stack")]
TRACE_TARGET_US = 35.0
SPI_LIMIT_MET = 0.99  # of the limit: what counts as at it
READ_CALLS = ("read", "readv", "pread64")
WRITE_CALLS = ("write", "writev", "pwrite64")
WAIT_CALLS = ("pselect6", "select", "poll", "ppoll", "epoll_wait", "epoll_pwait")


# ---- Figures of one phase ----

def phase_of(run, kind, size):
    for p in run.get("phases", []):
        if p.get("kind") == kind and p.get("size") == size:
            return p
    return None


def shares(p, tck):
    """CPU shares over the phase: relay from /proc/PID/stat, each end from
    its thread's rusage; None for the relay of a direct link."""
    wall = p["wall_ns"] / 1e9
    if wall <= 0:
        return None
    relay = None
    if p.get("relay_utime") is not None and (p["relay_utime"] + p["relay_stime"] or
                                              p["relay_run_ns"]):
        relay = (p["relay_utime"] + p["relay_stime"]) / tck / wall
    return {"relay": relay, "stack": (p["stack_user_ns"] + p["stack_sys_ns"]) / 1e9 / wall,
            "radio": (p["radio_user_ns"] + p["radio_sys_ns"]) / 1e9 / wall}


def stream_figures(p, tck):
    if p is None or p.get("span_ns", 0) <= 0 or p["got"] != p["count"] or p["bad"] or \
            p["disorder"]:
        return None
    fps = p["count"] / (p["span_ns"] / 1e9)
    sh = shares(p, tck)
    f = {"fps": fps, "bps": fps * p["size"], "shares": sh,
         "cpu_us": p["relay_run_ns"] / 1e3 / p["count"] if p.get("relay_run_ns") else None,
         "allocs": p.get("allocs", 0), "frames": p["count"], "user": None}
    ticks = p.get("relay_utime", 0) + p.get("relay_stime", 0)
    if ticks:
        f["user"] = p["relay_utime"] / ticks
    f["bound"] = sh is not None and sh["relay"] is not None and \
        sh["relay"] >= max(sh["stack"], sh["radio"])
    return f


def runs_ok(runs):
    return [r for r in runs if not r.get("error")]


def per_rep(runs, kind, size, tck):
    return [stream_figures(phase_of(r, kind, size), tck) for r in runs_ok(runs)]


def spread(values, fmt):
    return e2e_doc.spread(values, fmt, range_of_one=True)


def rate(fps):
    return si(fps, "") + "/s" if fps is not None else "—"


def pct(v):
    return "—" if v is None else "%.0f %%" % (100 * v)


def us(v):
    return "—" if v is None else ("%.1f µs" % v if v < 100 else "%.0f µs" % v)


# ---- Streams ----

def stream_summary(res):
    tck = res["plan"]["clk_tck"]
    st = res["streams"]
    out = {}
    for s in SIZES:
        for kind, _ in DIRS:
            row = {}
            for relay in ("direct", "socat", "rcpd"):
                figs = [f for f in per_rep(st[relay], kind, s, tck) if f]
                row[relay] = {
                    "fps": [f["fps"] for f in figs],
                    "bound": [f["bound"] for f in figs],
                    "relay_share": [f["shares"]["relay"] for f in figs if f["shares"]],
                    "stack_share": [f["shares"]["stack"] for f in figs if f["shares"]],
                    "radio_share": [f["shares"]["radio"] for f in figs if f["shares"]],
                    "cpu_us": [f["cpu_us"] for f in figs],
                    "user": [f["user"] for f in figs if f["user"] is not None],
                }
            pairs = zip(per_rep(st["rcpd"], kind, s, tck), per_rep(st["socat"], kind, s, tck))
            ratios = [a["fps"] / b["fps"] for a, b in pairs if a and b]
            row["ratios"] = ratios
            row["ahead"] = sum(1 for x in ratios if x > 1.0)
            d = med(row["direct"]["fps"])
            row["direct_ok"] = d is not None and all(
                med(row[r]["fps"]) is None or med(row[r]["fps"]) <= d for r in ("socat", "rcpd"))
            out["%s:%d" % (kind, s)] = row
    return out


def bound_text(bounds):
    n = sum(1 for b in bounds if b)
    if not bounds:
        return "—"
    return "yes" if n == len(bounds) else ("no in %d of %d" % (len(bounds) - n, len(bounds))
                                           if n else "no")


def majority(bounds):
    return bool(bounds) and 2 * sum(1 for b in bounds if b) > len(bounds)


def chain_bound(r):
    """Whether the chain, not a relay, set the rate of a stream: neither
    relay was the busiest process of its chain in most repetitions. Where
    only one of them was, the other's chain is named."""
    rcpd, socat = majority(r["rcpd"]["bound"]), majority(r["socat"]["bound"])
    if rcpd and socat:
        return "no"
    if not rcpd and not socat:
        return "**chain-bound**"
    return "socat's chain" if rcpd else "rcpd's chain"


def throughput_rows(summary):
    rows = []
    for s in SIZES:
        for kind, label in DIRS:
            r = summary["%s:%d" % (kind, s)]
            rows.append(["%d B" % s, label, spread(r["direct"]["fps"], rate),
                         spread(r["socat"]["fps"], rate), spread(r["rcpd"]["fps"], rate),
                         spread(r["ratios"], num), "%d of %d" % (r["ahead"], len(r["ratios"])),
                         "valid" if r["direct_ok"] else "**invalid**: a relay beat the direct link",
                         chain_bound(r)])
    return rows


def share_rows(summary):
    rows = []
    for s in SIZES:
        for kind, label in DIRS:
            r = summary["%s:%d" % (kind, s)]
            for relay in ("direct", "socat", "rcpd"):
                x = r[relay]
                rows.append(["%d B" % s, label, relay,
                             "—" if relay == "direct" else pct(med(x["relay_share"])),
                             pct(med(x["stack_share"])), pct(med(x["radio_share"])),
                             "—" if relay == "direct" else pct(med(x["user"])),
                             "—" if relay == "direct" else bound_text(x["bound"]),
                             "—" if relay == "direct" else spread(x["cpu_us"], lambda v: "%.2f" % v)])
    return rows


# ---- Ping ----

def ping_summary(res):
    out = {}
    for s in SIZES:
        for relay in ("direct", "socat", "rcpd"):
            ps = [phase_of(r, "ping", s) for r in runs_ok(res["streams"][relay])]
            ps = [p for p in ps if p and p["got"] == p["count"]]
            out["%s:%d" % (relay, s)] = {"p50": [p["rtt_p50_ns"] / 1e3 for p in ps],
                                         "p99": [p["rtt_p99_ns"] / 1e3 for p in ps]}
    return out


def ping_rows(ping):
    rows = []
    for s in SIZES:
        cells = ["%d B" % s]
        for relay in ("direct", "socat", "rcpd"):
            x = ping["%s:%d" % (relay, s)]
            cells += [spread(x["p50"], us), us(med(x["p99"]))]
        r, c = ping["rcpd:%d" % s], ping["socat:%d" % s]
        cells.append(num(med(r["p50"]) / med(c["p50"])) if med(r["p50"]) and med(c["p50"]) else "—")
        pairs = list(zip(r["p50"], c["p50"]))
        cells.append("%d of %d" % (sum(1 for a, b in pairs if a < b), len(pairs)))
        cells.append(num(med(r["p99"]) / med(r["p50"])) if med(r["p50"]) else "—")
        rows.append(cells)
    return rows


# ---- System calls, heap, memory, idle ----

def syscall_figures(sc, relay, name, frames):
    base = sc[relay].get("base", {})
    counts = sc[relay].get(name, {})
    if not counts:
        return None
    d = {k: max(0, v - base.get(k, 0)) for k, v in counts.items()}

    def of(names):
        return sum(d.get(k, 0) for k in names) / frames

    top = sorted(d.items(), key=lambda kv: -kv[1])[:4]
    return {"read": of(READ_CALLS), "write": of(WRITE_CALLS), "wait": of(WAIT_CALLS),
            "all": sum(d.values()) / frames,
            "top": ", ".join("%s %.2f" % (k, v / frames) for k, v in top if v)}


def syscall_rows(sc):
    rows = []
    for relay in ("socat", "rcpd"):
        for name, label, frames in (("up", "64 B stack → radio", sc["frames"]),
                                    ("down", "64 B radio → stack", sc["frames"]),
                                    ("ping", "64 B one at a time, both ways", 2 * sc["ping"])):
            f = syscall_figures(sc, relay, name, frames)
            if f is None:
                rows.append([relay, label, "—", "—", "—", "—", "—"])
                continue
            rows.append([relay, label, "%.3f" % f["read"], "%.3f" % f["write"],
                         "%.3f" % f["wait"], "%.3f" % f["all"], f["top"]])
    return rows


def heap_figures(res, relay):
    runs = runs_ok(res["streams"][relay])
    allocs = sum(p.get("allocs", 0) for r in runs for p in r["phases"] if p["kind"] != "idle")
    frames = sum(p["count"] for r in runs for p in r["phases"] if p["kind"] != "idle")
    frames += sum(p["count"] for r in runs for p in r["phases"] if p["kind"] == "ping")
    start = med([r["relay"].get("start", {}).get("allocs") for r in runs])
    hwm = max([r["relay"].get("end", {}).get("hwm_kb", 0) for r in runs] or [0])
    return {"allocs": allocs, "frames": frames, "start": start, "hwm_kb": hwm}


def idle_figures(res, relay):
    run = res["idle"].get(relay, {})
    p = phase_of(run, "idle", 0) if run else None
    if p is None:
        return None
    return {"ticks": p["relay_utime"] + p["relay_stime"], "run_ms": p["relay_run_ns"] / 1e6,
            "wakeups": p["relay_vcsw"] + p["relay_ivcsw"], "seconds": p["seconds"]}


def memory_rows(res):
    h = {r: heap_figures(res, r) for r in ("socat", "rcpd")}
    i = {r: idle_figures(res, r) for r in ("socat", "rcpd")}
    tck = res["plan"]["clk_tck"]

    def idle(r, fmt):
        return fmt(i[r]) if i[r] else "—"
    return [
        ["peak RSS (VmHWM)"] + ["%d KiB" % h[r]["hwm_kb"] for r in ("socat", "rcpd")],
        ["heap calls until the stack is connected"] + [
            "%g" % h[r]["start"] if h[r]["start"] is not None else "—" for r in ("socat", "rcpd")],
        ["heap calls per frame relayed"] + [
            "%d in %d frames" % (h[r]["allocs"], h[r]["frames"]) for r in ("socat", "rcpd")],
        ["idle CPU, utime + stime"] + [
            idle(r, lambda x: "%d ticks of 1/%d s in %g s" % (x["ticks"], tck, x["seconds"]))
            for r in ("socat", "rcpd")],
        ["idle CPU, schedstat"] + [idle(r, lambda x: "%.2f ms" % x["run_ms"])
                                   for r in ("socat", "rcpd")],
        ["wake-ups while idle"] + [idle(r, lambda x: "%d" % x["wakeups"]) for r in ("socat", "rcpd")],
    ] + spi_idle_rows(res, tck), h, i


def spi_idle_rows(res, tck):
    """rcpd idle over SPI, one stack connected, per bus clock."""
    rows = []
    for speed in sorted((res.get("spi") or {}).get("speeds", {}), key=int):
        p = phase_of(res["spi"]["speeds"][speed]["one"], "idle", 0)
        if p and "cpu_ticks" in p:
            rows.append(["idle CPU over SPI at %s, utime + stime (schedstat), wake-ups" %
                         si(int(speed), "Hz"), "—", "%d ticks of 1/%d s in %g s (%.2f ms), %d" % (
                             p["cpu_ticks"], tck, p["seconds"], p["run_ms"], p["wakeups"])])
    return rows


# ---- Trace cost ----

def trace_summary(res):
    tr = res["trace"]
    out = {}
    for level, runs in tr["levels"].items():
        cpu, p50 = [], []
        for r in runs_ok(runs):
            up, down = phase_of(r, "up", 64), phase_of(r, "down", 64)
            ping = phase_of(r, "ping", 64)
            if up and down and up["got"] == up["count"] and down["got"] == down["count"]:
                cpu.append((up["relay_run_ns"] + down["relay_run_ns"]) / 1e3 /
                           (up["count"] + down["count"]))
            if ping and ping["got"] == ping["count"]:
                p50.append(ping["rtt_p50_ns"] / 1e3)
        out[level] = {"cpu_us": med(cpu), "p50_us": med(p50), "n": len(cpu)}
    return out


def trace_rows(ts):
    base = ts.get("0", {})
    rows = []
    for level in sorted(ts, key=int):
        t = ts[level]
        extra = (t["cpu_us"] - base["cpu_us"]) if t["cpu_us"] is not None and \
            base.get("cpu_us") is not None else None
        dp = (t["p50_us"] - base["p50_us"]) if t["p50_us"] is not None and \
            base.get("p50_us") is not None else None
        rows.append(["none" if level == "0" else "-t %s:0xffffffff" % level,
                     "%.2f µs" % t["cpu_us"] if t["cpu_us"] is not None else "—",
                     "—" if level == "0" or extra is None else "%+.2f µs" % extra,
                     us(t["p50_us"]), "—" if level == "0" or dp is None else "%+.1f µs" % dp])
    return rows


# ---- SPI ----

SPI_FULL_CPU = 0.9  # a share this high counts as a process using its whole CPU


def spi_share_rows(spi, tck):
    """Per SPI phase: the CPU shares and whether rcpd is the limit. Without
    a direct link to compare with, rcpd only counts as the limit when it is
    the busiest process and near a whole CPU; below that the bus exchanges
    pace the chain."""
    rows, bound = [], 0
    for speed in sorted(spi["speeds"], key=int):
        run = spi["speeds"][speed]["one"]
        for p in run.get("phases", []):
            if p["kind"] not in ("up", "down", "echo") or not p.get("phase_s"):
                continue
            wall = p["phase_s"]
            relay = p.get("relay_ticks", 0) / tck / wall
            peer = p.get("peer_ticks", 0) / tck / wall
            load = p.get("self_ticks", 0) / tck / wall
            ok = relay >= max(peer, load) and relay >= SPI_FULL_CPU
            bound += ok
            kind = p["kind"]
            if kind == "up" and p["count"] == spi["plan"]["spi_burst"]:
                kind = "up, %d at once" % p["count"]
            rows.append([si(int(speed), "Hz"), "%d B" % p["size"], kind, pct(relay),
                         pct(peer), pct(load), "yes" if ok else "**not relay-bound**"])
    return rows, bound


def spi_worst(spi):
    worst = None
    for speed in spi["speeds"]:
        run = spi["speeds"][speed]["one"]
        for p in run.get("phases", []):
            if p["kind"] not in ("up", "down") or "spi" not in p or p["size"] not in (8, 64, 255, 1500):
                continue
            row = e2e_doc.spi_row(int(speed), p["size"], p["kind"], p["kind"], p)
            try:
                of = float(row[5])
            except ValueError:
                continue
            if p["kind"] == "up" and p["count"] == spi["plan"]["spi_burst"]:
                continue
            if worst is None or of < worst[0]:
                worst = (of, "%s, %s, %d B" % (row[0], p["kind"], p["size"]))
    return worst


# ---- What the figures say ----

def rows_where(summary, test):
    return ["%s %s B" % (k.split(":")[0], k.split(":")[1]) for k, r in summary.items() if test(r)]


def reading(summary, ping, sc):
    out = []
    unbound = rows_where(summary, lambda r: not r["rcpd"]["bound"] or not all(r["rcpd"]["bound"]))
    invalid = rows_where(summary, lambda r: not r["direct_ok"])
    if not unbound and not invalid:
        out.append("- rcpd is the busiest process of its chain in every repetition of every "
                   "stream, and the direct link, with the same two ends and no relay, is faster "
                   "than either relay: the rcpd figures are the relay's own.")
    else:
        if unbound:
            out.append("- rcpd is not the busiest process in some repetitions of: %s; those "
                       "figures say more about the chain than about rcpd." % ", ".join(unbound))
        if invalid:
            out.append("- The direct link came out below a relay in: %s; the figures of those "
                       "rows are not valid." % ", ".join(invalid))
    chain = rows_where(summary, lambda r: not majority(r["rcpd"]["bound"]) and
                       not majority(r["socat"]["bound"]))
    if chain:
        out.append("- Chain-bound: %s. Neither relay was the busiest process of its chain in "
                   "most repetitions: there rcpd/socat compares two chains (terminals, ends and "
                   "relay together), not two relays, and its sign may change from one run to "
                   "the next." % ", ".join(chain))
    s_unbound = rows_where(summary, lambda r: not all(r["socat"]["bound"]))
    if s_unbound:
        out.append("- socat is not the busiest process in some repetitions of: %s; there socat's "
                   "figure is a lower bound of what socat can do, and rcpd/socat an upper "
                   "bound." % ", ".join(s_unbound))
    full = [med(r["rcpd"]["relay_share"]) for r in summary.values()]
    full = [x for x in full if x is not None]
    if full and max(full) < 0.95:
        out.append("- rcpd does not use a whole CPU (%s to %s): between its passes it waits "
                   "for the terminals to hand over the next bytes, so how much it moves per "
                   "pass bounds its rate as much as its CPU per frame does." % (
                       pct(min(full)), pct(max(full))))
    cpu = []
    for r in summary.values():
        a, b = med(r["rcpd"]["cpu_us"]), med(r["socat"]["cpu_us"])
        if a and b:
            cpu.append(a / b)
    user = [med(r[x]["user"]) for r in summary.values() for x in ("socat", "rcpd")]
    if cpu:
        kernel = all(u is not None and u < 0.5 for u in user)
        out.append("- Per frame rcpd spends %s to %s times socat's CPU%s." % (
            num(min(cpu)), num(max(cpu)), "; both spend most of theirs in the kernel (the "
            "relay's user share in the table above)" if kernel else ""))
    if sc:
        up = {r: syscall_figures(sc, r, "up", sc["frames"]) for r in ("socat", "rcpd")}
        if up["socat"] and up["rcpd"] and up["socat"]["read"] and up["socat"]["write"]:
            r, c = up["rcpd"], up["socat"]
            out.append("- Streaming 64-byte frames stack → radio, rcpd makes %s times socat's "
                       "reads, %s times its writes and %s times its waits per frame: about %d "
                       "encoded bytes (68 a frame) per read against socat's %d." % (
                           num(r["read"] / c["read"]), num(r["write"] / c["write"]),
                           num(r["wait"] / c["wait"]) if c["wait"] else "—",
                           68 / r["read"], 68 / c["read"]))
    steady = []
    for k, r in summary.items():
        for relay in ("socat", "rcpd"):
            fps, cpu = r[relay]["fps"], [c for c in r[relay]["cpu_us"] if c]
            if fps and cpu and max(fps) / min(fps) > 1.3 and max(cpu) / min(cpu) < 1.15:
                steady.append("%s %s %s B (rate %s-fold, CPU per frame within %.0f %%)" % (
                    relay, k.split(":")[0], k.split(":")[1], num(max(fps) / min(fps), 2),
                    100 * (max(cpu) / min(cpu) - 1)))
    if steady:
        out.append("- Rates that varied between repetitions while the CPU per frame stayed "
                   "put: %s. There the machine's scheduling moved the rate, not the relay's "
                   "work; CPU per frame is the steadier comparison." % "; ".join(steady))
    d = [med(ping["direct:%d" % s]["p99"]) / med(ping["direct:%d" % s]["p50"]) for s in SIZES
         if med(ping["direct:%d" % s]["p50"]) and med(ping["direct:%d" % s]["p99"])]
    if d and max(d) > 2:
        out.append("- The direct link's own ping p99 is %s to %s times its median: the tail of "
                   "the round trips on this machine comes from the machine (other processes, "
                   "wake-up delays), and a relay's p99/p50 cannot be judged below that." % (
                       num(min(d)), num(max(d))))
    return out


# ---- Targets ----

def target_rows(res, h, i, ts, spi_w):
    """The targets this run measures. Throughput and ping under saturation
    are none: the chain sets them (see chain_bound); the paced benchmark
    judges the relay at a radio's rates."""
    rows = []
    hr = h["rcpd"]
    rows.append(["0 heap allocations per frame", "%d calls in %d frames" % (
        hr["allocs"], hr["frames"]), yes(hr["allocs"] == 0)])
    # utime + stime are sampled at the tick: a process that wakes now and
    # then may be charged a whole tick. Its run time by schedstat is exact;
    # below one tick over the idle period is as close to 0 as the figure goes.
    tick_ms = 1000.0 / res["plan"]["clk_tck"]
    ir = i["rcpd"]
    spi_idle = [p for speed in (res.get("spi") or {}).get("speeds", {})
                for p in [phase_of(res["spi"]["speeds"][speed]["one"], "idle", 0)]
                if p and "cpu_ticks" in p]
    spi_text = "; over SPI %s ms" % ", ".join("%.2f" % p["run_ms"] for p in spi_idle) \
        if spi_idle else ""
    rows.append(["idle CPU 0 (less than one tick of %g ms per idle period)" % tick_ms,
                 "UART: %.2f ms in %g s by schedstat, %d ticks, %d wake-ups%s" % (
                     ir["run_ms"], ir["seconds"], ir["ticks"], ir["wakeups"], spi_text)
                 if ir else "—",
                 yes(ir is not None and ir["run_ms"] < tick_ms and
                     all(p["run_ms"] < tick_ms for p in spi_idle))])
    if spi_w is not None:
        rows.append(["SPI payload efficiency at the protocol's limit (one way)",
                     "worst %.2f of the limit (%s)" % spi_w, yes(spi_w[0] >= SPI_LIMIT_MET)])
    t4, t0 = ts.get("4", {}).get("cpu_us"), ts.get("0", {}).get("cpu_us")
    if t4 is not None and t0 is not None:
        rows.append(["level 4 trace at most 35 µs per frame", "%+.2f µs per frame" % (t4 - t0),
                     yes(t4 - t0 <= TRACE_TARGET_US)])
    return rows


# ---- The section ----

METHOD = """\
How the figures are taken. `relay_load` plays both ends of the chain, each
in a thread of its own: the radio on the master of a pseudo-terminal whose
slave it links at `$D/radio` (the relay's UART), and a stack on the
relay's pseudo-terminal `$D/stack1` (for the direct link: on `$D/radio`
itself). It encodes and decodes with a table FCS, reads 64 KiB at a time,
writes whatever the terminal takes and keeps 16 to 64 KiB of encoded
frames queued while a stream runs, so that the relay always has work. The
frames are Spinel `PROP_VAL_IS` of property 0x3E00 on NLI 1 carrying a
sequence number; each end checks FCS, order and count. Per repetition and
path: {up64} frames of 64 B and {up1500} of 1500 B each way, then {ping}
frames one at a time (the radio end echoes each, the next goes when the
answer is in). socat and rcpd take turns at going first; the direct link
closes each repetition. rcpd runs with its defaults (no trace, keep-alives
on: the radio end does not answer them, so the supervision stays
inactive).

    relay_load --radio $D/radio --tty $D/stack1 --pid-file $D/relay.pid --alloc $D/alloc.page PHASES
    LD_PRELOAD=libbench_alloc_count.so rcpd -i $D/radio -o 1:$D/stack1
    LD_PRELOAD=libbench_alloc_count.so socat pty,raw,echo=0,link=$D/stack1 file:$D/radio,raw,echo=0

- Throughput: frames per second from the first `write()` of the stream to
  the `read()` that returned its last frame at the other end.
- CPU share over each phase: the relay's utime + stime from
  `/proc/PID/stat` (ticks of 1/{tck} s), each end's from its thread's
  `getrusage(RUSAGE_THREAD)`, over the phase's wall time. A relay that is
  not the busiest of the three in a repetition did not set that
  repetition's rate; a stream where neither relay was the busiest in most
  repetitions is marked "chain-bound": its rates say more about the chain
  (the terminals and the ends) than about either relay. The direct link
  has no relay; it must come out above both relays, or the figures of
  that row are marked invalid.
- CPU per frame: the relay's run time from `/proc/PID/schedstat`
  (nanoseconds; utime + stime agree within their tick) over the stream's
  frames.
- Ping: round trip stack → relay → radio end → relay → stack, from the
  stack end's `write()` to its `read()`; median and 99th percentile.
- Heap: `libbench_alloc_count.so`, preloaded into the relay, counts every
  call into the allocator in a page that `relay_load` reads around each
  phase. Memory: VmHWM of the relay at the end of the run, the counter
  included.
- Idle: the relay's CPU over {idle} s with the stack connected and nothing
  moving (rcpd then sends its keep-alive request once a second).

Figures are medians of {reps} repetitions with the lowest and highest in
parentheses. The machine is shared: other builds and tests ran during the
measurement, so compare within one run rather than across runs."""


def render(res, command):
    plan = res["plan"]
    tck = plan["clk_tck"]
    out = [BEGIN, "", "## Saturated: rcpd against socat and a direct link", ""]
    out.append(e2e_doc.measured(res))
    out += ["", "Command, from the repository root (`--quick` for a tenth of the frames and "
            "two repetitions, `--no-spi` without the SPI part):", "", "    " + command, "",
            "It builds `rcpd`, the helpers of `bench/` and the radio emulator in "
            "`build-bench/` and runs `bench/relay_bench.py`; each run uses a fresh private "
            "directory `$D`.", ""]
    out.append(METHOD.format(up64=plan["stream"]["64"], up1500=plan["stream"]["1500"],
                             ping=plan["ping"], tck=tck, idle=plan["idle_s"], reps=res["reps"]))
    summary = stream_summary(res)
    ping = ping_summary(res)
    mem_rows, h, i = memory_rows(res)
    ts = trace_summary(res) if res.get("trace") else {}
    spi_w = spi_worst(res["spi"]) if res.get("spi") else None
    out += ["", "### Targets measured here", "",
            ("Throughput and ping under saturation are figures, not targets: a stream is "
             "\"chain-bound\" where neither relay was the busiest process of its chain, and "
             "what a gateway pays at a radio's rates is in the paced section above. The RSS "
             "target is judged there too, without the allocation counter."), "",
            table(["target", "figure", "met"], target_rows(res, h, i, ts, spi_w))]
    out += ["", "### UART: throughput, frames per second", "",
            table(["frame", "stream", "direct", "socat", "rcpd", "rcpd/socat",
                   "rcpd ahead", "direct above both", "chain-bound"], throughput_rows(summary))]
    out += ["", "### UART: who is busy (median CPU shares) and CPU per frame", "",
            table(["frame", "stream", "path", "relay", "stack end", "radio end",
                   "relay's user share", "relay the busiest", "relay µs per frame"],
                  share_rows(summary))]
    out += ["", "### Reading the figures", ""] + reading(summary, ping, res.get("syscalls"))
    out += ["", "### UART: ping round trip (median of the repetitions' medians, and p99)", "",
            table(["frame", "direct p50", "p99", "socat p50", "p99", "rcpd p50", "p99",
                   "rcpd/socat p50", "rcpd lower", "rcpd p99/p50"], ping_rows(ping))]
    if res.get("syscalls"):
        sc = res["syscalls"]
        out += ["", "### System calls per frame relayed (strace -c)", "",
                ("`strace -f -c`, with the relay started under it, over a run of one phase (%d "
                 "frames streamed, or %d one at a time, each relayed twice), less a run that "
                 "only connects and waits. strace slows the relay, which may then find more "
                 "bytes per call than untraced: read the counts as a lower bound.") % (
                    sc["frames"], sc["ping"]), "",
                table(["relay", "stream", "read", "write", "wait", "all", "most frequent"],
                      syscall_rows(sc))]
    out += ["", "### Memory, heap and idle cost of the relay", "",
            table(["figure", "socat", "rcpd"], mem_rows)]
    if ts:
        tr = res["trace"]
        out += ["", "### Trace cost in rcpd", "",
                ("rcpd with `-t LEVEL:0xffffffff` against no trace, in turns: CPU per frame "
                 "over %d frames of 64 B each way (schedstat), and the ping round trip of %d "
                 "frames; medians of %d repetition(s). The trace log goes to `$D/rcpd.log`.") % (
                    tr["frames"], tr["ping"], len(tr["levels"]["0"])), "",
                table(["trace", "CPU per frame", "extra per frame", "ping p50", "change"],
                      trace_rows(ts))]
    if res.get("spi"):
        spi = res["spi"]
        spi_rows_, spi_bound = spi_share_rows(spi, tck)
        spi_max = max([int(r[3].split()[0]) for r in spi_rows_] or [0])
        out += e2e_doc.render_spi(spi["speeds"], spi["plan"])
        out += ["", ("CPU shares over the SPI phases above (utime + stime, one stack): rcpd, "
                     "the radio emulator behind the device emulation layer, and the stack "
                     "load generator `stack_load`. A phase counts as relay-bound when rcpd is "
                     "the busiest of them and uses nearly a whole CPU. The emulator plays the radio here, so "
                     "throughput and latency over SPI are not claimed: only the bus figures "
                     "(bytes clocked per payload byte, exchanges per frame) are, as they do not "
                     "depend on which process is the slowest."), "",
                table(["clock", "frame", "stream", "rcpd", "radio_emu", "stack_load",
                       "relay-bound"], spi_rows_)]
        if not spi_bound:
            out += ["", ("No SPI phase is relay-bound: rcpd is never near a whole CPU "
                         "(%d %% of one at most, a phase counts from %d %%), so its CPU does "
                         "not set the pace and SPI throughput is not claimed.") % (
                            spi_max, 100 * SPI_FULL_CPU)]
    out += ["", END, ""]
    return "\n".join(out)


def update_doc(path, text):
    e2e_doc.update_doc(path, text)
