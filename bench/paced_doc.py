"""Figures of one run of bench/paced_bench.py, and the paced section of
docs/performance.md rendered from them between its own two marker
comments, so that the rest of the file stays as it is."""

import e2e_doc
from e2e_doc import med, num, spread, table, us, yes

BEGIN = "<!-- paced:begin -->"
END = "<!-- paced:end -->"
PATHS = ("rcpd", "socat", "direct")
SELF = "rcpd2"  # a second turn of rcpd in each repetition
RSS_TARGET_KB = 2048
P50_MARGIN_US = 20.0
# A turn whose ends wrote more than this share of their frames a whole
# period or more after their slot ran burstier than paced.
LATE_TICKS_NOTED = 0.05


def cell_key(cell):
    return "%d:%d" % (cell[0], cell[1])


def cell_name(cell):
    return "%d B at %d/s" % (cell[0], cell[1])


def f2(v):
    return "%.2f" % v


def sus(v):
    return ("%+.0f µs" if abs(v) >= 100 else "%+.1f µs") % v


def pct(v):
    return "—" if v is None else "%.1f %%" % (100 * v) if v < 0.1 else "%.0f %%" % (100 * v)


# ---- Figures of one turn ----

def turn_figures(turn, tck):
    """The figures of a paced turn, or None when it did not run whole."""
    if turn.get("error") or not turn.get("phases"):
        return None
    p = turn["phases"][0]
    if p.get("kind") != "paced" or p.get("failed"):
        return None
    frames = p["up_got"] + p["down_got"]
    sent = p["up_sent"] + p["down_sent"] + p["up_refused"] + p["down_refused"]
    wall = p["wall_ns"] / 1e9
    relay = p["relay_ok"] == 1
    busy_s = (p["cpu_total"] - p["cpu_idle"]) / tck
    ours_s = (p["relay_run_ns"] + p["stack_cpu_ns"] + p["radio_cpu_ns"]) / 1e9
    return {
        "frames": frames,
        "lost": p["up_lost"] + p["down_lost"],
        # Frames an end could not even queue: the relay had stopped reading.
        "refused": p["up_refused"] + p["down_refused"],
        "broken": p["up_bad"] + p["down_bad"] + p["up_disorder"] + p["down_disorder"] +
        p["up_duplicate"] + p["down_duplicate"],
        "cpu_us": p["relay_run_ns"] / 1e3 / frames if relay and frames else None,
        "wake": p["relay_vcsw"] / frames if relay and frames else None,
        "share": p["relay_run_ns"] / 1e9 / wall if relay else None,
        "threads": p["relay_threads"] if relay else None,
        "hwm_kb": p["relay_hwm_kb"] if relay else None,
        "p50": p["all_p50_ns"] / 1e3, "p99": p["all_p99_ns"] / 1e3,
        "up_p50": p["up_p50_ns"] / 1e3, "down_p50": p["down_p50_ns"] / 1e3,
        "up_p99": p["up_p99_ns"] / 1e3, "down_p99": p["down_p99_ns"] / 1e3,
        "ends": (p["stack_cpu_ns"] + p["radio_cpu_ns"]) / 2 / 1e9 / wall,
        "late": (p["up_missed_ticks"] + p["down_missed_ticks"]) / sent if sent else None,
        "lag_p99": max(p["up_lag_p99_ns"], p["down_lag_p99_ns"]) / 1e3,
        "steal": p["cpu_steal"] / p["cpu_total"] if p["cpu_total"] else None,
        "others": max(0.0, busy_s - ours_s) / wall,
    }


def cell_summary(res, cell):
    """Per path the figures of each repetition (None where a turn failed),
    and the pairs of one repetition: rcpd/socat ratios and differences,
    each relay's latency over the direct link's."""
    tck = res["plan"]["clk_tck"]
    turns = res["cells"][cell_key(cell)]
    paths = [p for p in PATHS + (SELF,) if p in turns]
    reps = min(len(turns[p]) for p in paths)
    figs = {p: [turn_figures(t, tck) for t in turns[p][:reps]] for p in paths}
    pairs, self_pairs = new_pairs(), new_pairs()
    added = {r: {"p50": [], "p99": []} for r in ("rcpd", "socat")}
    for i in range(reps):
        r, s, d = figs["rcpd"][i], figs["socat"][i], figs["direct"][i]
        add_pair(pairs, r, s)
        if SELF in figs:
            add_pair(self_pairs, figs[SELF][i], r)
        for name, x in (("rcpd", r), ("socat", s)):
            if x and d:
                added[name]["p50"].append(x["p50"] - d["p50"])
                added[name]["p99"].append(x["p99"] - d["p99"])
    return {"figs": figs, "pairs": pairs, "self": self_pairs, "added": added, "reps": reps}


def new_pairs():
    return {"cpu": [], "wake": [], "p50": [], "p99": []}


def add_pair(pairs, a, b):
    """a's figures over b's (latency: a's less b's), when both turns ran."""
    if not a or not b:
        return
    if a["cpu_us"] and b["cpu_us"]:
        pairs["cpu"].append(a["cpu_us"] / b["cpu_us"])
    if a["wake"] and b["wake"]:
        pairs["wake"].append(a["wake"] / b["wake"])
    pairs["p50"].append(a["p50"] - b["p50"])
    pairs["p99"].append(a["p99"] - b["p99"])


def within_self(m, spread_of_self):
    """Whether a median ratio lies within what rcpd against itself gave."""
    v = [x for x in spread_of_self if x is not None]
    return m is not None and bool(v) and min(v) <= m <= max(v)


def syscall_figures(res, cell):
    """System calls per frame relayed, per relay, with the most frequent."""
    out = {}
    sc = (res.get("syscalls") or {}).get(cell_key(cell), {})
    tck = res["plan"]["clk_tck"]
    for relay, turn in sc.items():
        f = turn_figures(turn, tck)
        counts = turn.get("syscalls") or {}
        if f is None or not counts.get("calls"):
            out[relay] = None
            continue
        calls = dict(counts["calls"])
        base = turn.get("base", {}).get("calls", {})
        calls = {k: max(0, v - base.get(k, 0)) for k, v in calls.items()}
        total = counts.get("total")
        total = sum(calls.values()) if total is None else total - sum(base.values())
        top = sorted(calls.items(), key=lambda kv: -kv[1])[:4]
        out[relay] = {"all": total / f["frames"],
                      "top": ", ".join("%s %.2f" % (k, v / f["frames"]) for k, v in top if v)}
    return out


def idle_figures(res, relay):
    turn = res["idle"].get(relay, {})
    ps = turn.get("phases") or []
    if turn.get("error") or not ps:
        return None
    p = ps[0]
    s = p["wall_ns"] / 1e9
    return {"seconds": s, "run_ms": p["relay_run_ns"] / 1e6, "wake": p["relay_vcsw"],
            "wake_s": p["relay_vcsw"] / s, "keepalives": p["keepalives"],
            "rss_kb": p["relay_rss_kb"], "hwm_kb": p["relay_hwm_kb"]}


def peak_rss(res, relay):
    """The highest VmHWM of the relay at the end of its paced turns."""
    hwm = [f["hwm_kb"] for c in res["plan"]["cells"]
           for f in cell_summary(res, c)["figs"][relay] if f and f["hwm_kb"]]
    return max(hwm) if hwm else None


# ---- Validity ----

def latency_valid(summary):
    """The direct link, the same two ends without a relay, must come out
    below both relays, or the added latency is not the relays'."""
    d = med([f["p50"] for f in summary["figs"]["direct"] if f])
    return d is not None and all(
        med([f["p50"] for f in summary["figs"][r] if f]) is not None and
        med([f["p50"] for f in summary["figs"][r] if f]) > d for r in ("rcpd", "socat"))


def direct_lost(summary):
    return sum(f["lost"] + f["broken"] + f["refused"] for f in summary["figs"]["direct"] if f)


# ---- Tables ----

def lost_text(figs):
    lost = sum(f["lost"] + f["broken"] for f in figs)
    refused = sum(f["refused"] for f in figs)
    return "%d" % lost + (" (%d not taken)" % refused if refused else "")


def target_rows(res):
    rows = []
    for c in res["plan"]["cells"]:
        s = cell_summary(res, c)
        pr = s["pairs"]
        name = cell_name(c)
        for key, what in (("cpu", "CPU per frame"), ("wake", "wake-ups per frame")):
            m = med(pr[key])
            own = s["self"][key]
            text = "median of %d paired ratios %s" % (len(pr[key]), spread(pr[key], f2))
            if own:
                text += "; rcpd against itself %s" % spread(own, f2)
            met = yes(m is not None and m <= 1.0)
            if m is not None and m > 1.0 and within_self(m, own):
                met += " (within rcpd's spread against itself)"
            rows.append(["%s at most socat's" % what, name, text, met])
        m = med(pr["p50"])
        valid = latency_valid(s)
        rows.append(["p50 one-way latency within %g µs of socat's" % P50_MARGIN_US, name,
                     "rcpd − socat, median of %d pairs %s" % (len(pr["p50"]),
                                                               spread(pr["p50"], sus)),
                     yes(m is not None and m <= P50_MARGIN_US) if valid else
                     "not valid (the direct link is not below both relays)"])
        figs = [f for f in s["figs"]["rcpd"] if f]
        lost = sum(f["lost"] for f in figs)
        broken = sum(f["broken"] for f in figs)
        sent = sum(f["frames"] + f["lost"] + f["refused"] for f in figs)
        refused = sum(f["refused"] for f in figs)
        rows.append(["no frame lost", name,
                     "%d lost, %d broken or out of order, of %d%s" % (
                         lost, broken, sent, "; %d not taken while it stopped reading" % refused
                         if refused else ""),
                     yes(figs and lost == 0 and broken == 0 and refused == 0)])
    i = idle_figures(res, "rcpd")
    if i:
        rows.append(["idle wake-ups only the keep-alive's", "idle, a stack connected",
                     "%d wake-ups and %d keep-alive requests in %.1f s" % (
                         i["wake"], i["keepalives"], i["seconds"]),
                     yes(i["wake"] <= i["keepalives"])])
    hwm = peak_rss(res, "rcpd")
    rows.append(["RSS under 2 MiB", "peak over the paced turns (VmHWM)",
                 "%d KiB" % hwm if hwm else "—", yes(hwm is not None and hwm < RSS_TARGET_KB)])
    return rows


def cell_rows(res):
    rows = []
    for c in res["plan"]["cells"]:
        s = cell_summary(res, c)
        sc = syscall_figures(res, c)
        for path in PATHS:
            figs = [f for f in s["figs"][path] if f]
            relay = path != "direct"
            ad = s["added"].get(path)
            rows.append([
                cell_name(c), path,
                spread([f["cpu_us"] for f in figs], f2) if relay else "—",
                spread([f["wake"] for f in figs], f2) if relay else "—",
                ("%.2f" % sc[path]["all"] if sc.get(path) else "—") if relay else "—",
                spread([f["p50"] for f in figs], us), spread([f["p99"] for f in figs], us),
                spread(ad["p50"], sus) if relay else "—",
                spread(ad["p99"], sus) if relay else "—",
                lost_text(figs),
                spread([f["share"] for f in figs], pct) if relay else "—"])
    return rows


def pair_rows(res):
    rows = []
    for c in res["plan"]["cells"]:
        s = cell_summary(res, c)
        pr = s["pairs"]
        sc = syscall_figures(res, c)
        sys_ratio = "%.2f" % (sc["rcpd"]["all"] / sc["socat"]["all"]) \
            if sc.get("rcpd") and sc.get("socat") and sc["socat"]["all"] else "—"
        own = s["self"]
        rows.append([cell_name(c), "%d" % len(pr["cpu"]), spread(pr["cpu"], f2),
                     spread(pr["wake"], f2), sys_ratio, spread(pr["p50"], sus),
                     spread(pr["p99"], sus), spread(own["cpu"], f2), spread(own["wake"], f2),
                     spread(own["p50"], sus)])
    return rows


def syscall_rows(res):
    rows = []
    for c in res["plan"]["cells"]:
        sc = syscall_figures(res, c)
        for relay in ("rcpd", "socat"):
            f = sc.get(relay)
            rows.append([cell_name(c), relay, "%.2f" % f["all"] if f else "—",
                         f["top"] if f else "—"])
    return rows


def condition_rows(res):
    rows = []
    for c in res["plan"]["cells"]:
        s = cell_summary(res, c)
        figs = [f for p in PATHS for f in s["figs"][p] if f]
        late = [f["late"] for f in figs]
        rows.append([cell_name(c), spread([f["steal"] for f in figs], pct),
                     spread([f["others"] for f in figs], f2),
                     spread(late, pct), spread([f["lag_p99"] for f in figs], us),
                     spread([f["ends"] for f in figs], pct),
                     "%d of %d" % (sum(1 for f in figs if f["late"] is not None and
                                       f["late"] > LATE_TICKS_NOTED), len(figs))])
    return rows


def idle_rows(res):
    rows = []
    for relay in ("rcpd", "socat"):
        i = idle_figures(res, relay)
        hwm = peak_rss(res, relay)
        if i is None:
            rows.append([relay] + ["—"] * 6)
            continue
        rows.append([relay, "%.2f ms" % i["run_ms"], "%.1f" % i["wake_s"],
                     "%d" % i["keepalives"], "%d KiB" % i["rss_kb"], "%d KiB" % i["hwm_kb"],
                     "%d KiB" % hwm if hwm else "—"])
    return rows


# ---- What the figures say ----

def reading(res):
    out = []
    cells = res["plan"]["cells"]
    sums = {cell_key(c): cell_summary(res, c) for c in cells}
    shares = [f["share"] for s in sums.values() for r in ("rcpd", "socat")
              for f in s["figs"][r] if f and f["share"] is not None]
    ends = [f["ends"] for s in sums.values() for p in PATHS for f in s["figs"][p] if f]
    if shares:
        out.append("- Neither relay is near a whole CPU (%s to %s of one; each end %s to %s): "
                   "the timers set the rate, as on a radio link, and the relay's CPU per frame "
                   "is its own run time (schedstat of its process) for the frames it moved. "
                   "A relay that woke late would find more frames per wake-up and spend less "
                   "per frame; the wake-ups per frame show how much it batched." % (
                       pct(min(shares)), pct(max(shares)), pct(min(ends)), pct(max(ends))))
    own = [x for s in sums.values() for x in s["self"]["cpu"]]
    inside = [cell_name(c) for c in cells
              if within_self(med(sums[cell_key(c)]["pairs"]["cpu"]), sums[cell_key(c)]["self"]["cpu"])]
    if own:
        out.append("- rcpd's second turn of a repetition over its first comes to %s to %s in "
                   "CPU per frame (all cells). A rcpd/socat median inside the range of its cell "
                   "does not tell the two relays apart on this machine%s." % (
                       f2(min(own)), f2(max(own)),
                       ": so in %s" % ", ".join(inside) if inside else ""))
    threads = {f["threads"] for s in sums.values() for r in ("rcpd", "socat")
               for f in s["figs"][r] if f}
    if threads and threads != {1}:
        out.append("- A relay ran with more than one thread (%s): its figures are those of "
                   "its first thread only, and not valid." % sorted(threads))
    bad = [cell_name(c) for c in cells if not latency_valid(sums[cell_key(c)])]
    if bad:
        out.append("- The direct link's one-way p50 is not below both relays' in: %s; the "
                   "latencies added by the relays there are not valid." % ", ".join(bad))
    lost = [cell_name(c) for c in cells if direct_lost(sums[cell_key(c)])]
    if lost:
        out.append("- The direct link lost or broke frames in: %s; the load generator, not "
                   "a relay, failed there, and those cells are not valid." % ", ".join(lost))
    late = [(cell_name(c), max([f["late"] for p in PATHS for f in sums[cell_key(c)]["figs"][p]
                                if f and f["late"] is not None] or [0])) for c in cells]
    late = [(n, x) for n, x in late if x > LATE_TICKS_NOTED]
    if late:
        out.append("- The machine woke the ends late: in the worst turn up to %s were written a "
                   "period or more after their slot, back to back with the next frame. All "
                   "paths ran under the same generator and in alternating turns, so the paired "
                   "ratios still compare like with like, but those cells ran burstier than a "
                   "paced link." % ", ".join("%s of the frames of %s" % (pct(x), n)
                                            for n, x in late))
    steal = [f["steal"] for s in sums.values() for p in PATHS for f in s["figs"][p]
             if f and f["steal"] is not None]
    others = [f["others"] for s in sums.values() for p in PATHS for f in s["figs"][p] if f]
    if steal and others:
        out.append("- Steal time stayed at %s to %s of the machine's CPU time; other processes "
                   "used %s to %s CPUs during the turns (the machine's busy time less the "
                   "relay's and the ends')." % (pct(min(steal)), pct(max(steal)),
                                                f2(min(others)), f2(max(others))))
    d = [med([f["p50"] for f in sums[cell_key(c)]["figs"]["direct"] if f]) for c in cells]
    d = [x for x in d if x is not None]
    if d:
        out.append("- The direct link alone takes %s to %s one way at the median: two "
                   "wake-ups on this machine (the terminal's flip-buffer worker, then the "
                   "reader). A relay adds a terminal and at least two more of them, so most "
                   "of what it adds is the machine's wake-up time, not its own work." % (
                       us(min(d)), us(max(d))))
    return out


# ---- The section ----

METHOD = """\
How the figures are taken. `paced_load` plays both ends, each in a thread
of its own: the radio on the master of a pseudo-terminal whose slave it
links at `$D/radio` (the relay's UART), and a stack on the relay's
pseudo-terminal `$D/stack1` (for the direct link: on `$D/radio` itself).
Each end writes one frame per period in one `write()`, on a `timerfd`
with absolute expiry times; both ends send at once, the radio end half a
period after the stack end. Frames are Spinel `PROP_VAL_IS` of property
0x3E00 on NLI 1 carrying a sequence number and the time of their write;
the other end checks FCS, length, fill and order and takes the one-way time
from that write to the `read()` that returned the frame. A turn is one
cell, {seconds} s of traffic each way after {settle} ms to connect;
per repetition and cell rcpd, socat, the direct link and rcpd once more
take one turn each, in an order that rotates, so that the turns of a pair
ran seconds apart. rcpd runs with its defaults (no trace, keep-alives on:
the radio end does not answer them, so the supervision stays inactive).

    paced_load --radio $D/radio --tty $D/stack1 --pid-file $D/relay.pid paced:SIZE:RATE:SECONDS
    rcpd -i $D/radio -o 1:$D/stack1
    socat pty,raw,echo=0,link=$D/stack1 file:$D/radio,raw,echo=0

- CPU per frame: the relay's run time from `/proc/PID/schedstat` over the
  turn, divided by the frames it relayed both ways. Wake-ups per frame:
  its `voluntary_ctxt_switches` (`/proc/PID/status`) over the same
  frames. Its CPU share is that run time over the turn's wall time.
- System calls per frame: {counter}, in turns of their own, one per relay
  and cell, so that counting distorts no other figure.
- One-way latency: p50 and p99 over both directions' frames of the turn;
  "added" is a relay's figure less the direct link's of the same
  repetition. Lost: frames sent and never received intact, with frames
  broken, repeated or out of order.
- Steal: the `steal` share of all CPUs' time in `/proc/stat` over the
  turn; others' CPUs: the machine's busy time in `/proc/stat` less the
  relay's and the ends' own, over the wall time.
- Idle: {idle} s with the stack connected and nothing moving; RSS is
  VmRSS then, and VmHWM at the end of each paced turn (no preloaded
  library in any of these runs).

Figures are medians of {reps} repetitions with the lowest and highest in
parentheses; paired ratios are taken per repetition, rcpd's turn against
socat's."""

COUNTERS = {
    "perf": "`perf stat -e raw_syscalls:sys_enter` (and `syscalls:sys_enter_*` for the most "
            "frequent) attached to the relay, counting only while the turn's traffic runs "
            "(`--control` FIFOs that `paced_load` drives)",
    "strace": "`strace -f -c` with the relay started under it, less a turn that only "
              "connects; strace slows the relay, which may then find more bytes per call "
              "than untraced: read the counts as a lower bound",
    None: "not counted (neither perf nor strace works on this machine)",
}


def render(res, command):
    plan = res["plan"]
    out = [BEGIN, "", "## Paced at a radio's rates: rcpd against socat and a direct link", ""]
    out.append(e2e_doc.measured(res))
    out += ["", "Command, from the repository root:", "", "    " + command, "",
            "It builds `rcpd` and `bench/paced_load` in `build-bench/` and runs "
            "`bench/paced_bench.py`; each turn uses a fresh private directory `$D`. "
            "`--cells 64:1000,1280:5000` chooses other frame sizes and rates each way, "
            "`--reps N` and `--seconds S` the repetitions and the length of a turn; "
            "`--quick` tries it out in about a minute.", ""]
    out.append(METHOD.format(seconds="%g" % plan["seconds"], settle=plan["settle_ms"],
                             counter=COUNTERS.get(plan.get("counter")), idle="%g" %
                             plan["idle_s"], reps=res["reps"]))
    out += ["", "### Targets", "", table(["target", "where", "figure", "met"], target_rows(res))]
    out += ["", "### Per cell", "",
            table(["cell", "path", "relay µs per frame", "wake-ups per frame",
                   "system calls per frame", "one-way p50", "p99", "added p50", "added p99",
                   "lost", "relay CPU share"], cell_rows(res))]
    out += ["", "### rcpd against socat, pair by pair", "",
            ("Per repetition rcpd's figure over socat's (latency: rcpd's less socat's); "
             "system calls from the counted turns. The last three columns pair rcpd's "
             "second turn of each repetition with its first: how far two turns of one "
             "program differ here, the yardstick for the ratios before them."), "",
            table(["cell", "pairs", "CPU per frame", "wake-ups per frame", "system calls",
                   "p50 difference", "p99 difference", "rcpd/rcpd CPU per frame",
                   "wake-ups", "p50 difference"], pair_rows(res))]
    if plan.get("counter"):
        out += ["", "### System calls per frame relayed", "",
                table(["cell", "relay", "all", "most frequent"], syscall_rows(res))]
    out += ["", "### Idle, a stack connected", "",
            table(["relay", "CPU in %g s" % plan["idle_s"], "wake-ups per second",
                   "keep-alive requests", "RSS (VmRSS)", "VmHWM then", "peak over the paced turns"],
                  idle_rows(res))]
    out += ["", "### Conditions of the turns", "",
            table(["cell", "steal", "others' CPUs", "frames written a period late",
                   "ends' p99 lag behind their slot", "each end's CPU share",
                   "turns over %s late" % pct(LATE_TICKS_NOTED)], condition_rows(res))]
    out += ["", "### Reading the figures", ""] + reading(res)
    out += ["", END, ""]
    return "\n".join(out)


def update_doc(path, text):
    """Replaces the section between the paced markers, or puts it before
    the saturated benchmark's section when the file has none yet."""
    e2e_doc.update_doc(path, text, BEGIN, END, before=e2e_doc.BEGIN)


# ---- Two builds of rcpd against each other ----

def against_rows(res):
    """Per cell: this build's rcpd over the other build's, pair by pair."""
    tck = res["plan"]["clk_tck"]
    rows = []
    for c in res["plan"]["cells"]:
        turns = res["cells"][cell_key(c)]
        pairs = list(zip([turn_figures(t, tck) for t in turns["rcpd"]],
                         [turn_figures(t, tck) for t in turns["base"]]))
        pairs = [(a, b) for a, b in pairs if a and b]
        pr = new_pairs()
        for a, b in pairs:
            add_pair(pr, a, b)
        sc = syscall_figures(res, c)
        rows.append([cell_name(c), "%d" % len(pairs),
                     spread([b["cpu_us"] for _, b in pairs], f2),
                     spread([a["cpu_us"] for a, _ in pairs], f2), spread(pr["cpu"], f2),
                     spread(pr["wake"], f2), spread(pr["p50"], sus),
                     "%s / %s" % tuple("%.2f" % sc[r]["all"] if sc.get(r) else "—"
                                       for r in ("base", "rcpd")),
                     "%d / %d" % (sum(b["lost"] + b["broken"] for _, b in pairs),
                                  sum(a["lost"] + a["broken"] for a, _ in pairs))])
    return rows


def render_against(res):
    m = res["machine"]
    out = ["## rcpd at %s against the rcpd of %s" % (m.get("revision", "?"),
                                                     res["plan"]["against"]), "",
           ("Measured %s, %d repetitions of %g s per cell, turns alternating; load average "
            "%.1f before, %.1f after. Ratios are this build's figure over the other's, per "
            "pair.") % (res["started"], res["reps"], res["plan"]["seconds"],
                        res["load_before"][0], res["load_after"][0]), "",
           table(["cell", "pairs", "other's µs per frame", "this one's", "CPU per frame ratio",
                  "wake-ups ratio", "p50 difference", "system calls per frame (other / this)",
                  "lost (other / this)"], against_rows(res)), ""]
    return "\n".join(out)
