"""Turns the logs of one run into figures: the stack load generator's
phase lines and event log, and the radio tap's event log (bench_wire.h has
the 24-byte record). Frames are found by NLI and sequence number: the
stacks number theirs from SEQ_BASE up, the emulator's generator from 0."""

import array
import bisect
import os
import struct

SEQ_BASE = 0x40000000
EVENT = struct.Struct("<QIHBBQ")
STACK_SENT, STACK_GOT, RADIO_GOT, RADIO_SENT = 0, 1, 2, 3
RELAY_FROM_STACK, RELAY_TO_RADIO, RELAY_FROM_RADIO, RELAY_TO_STACK = 4, 5, 6, 7
EV_LOST = 0xFF
CLK_TCK = os.sysconf("SC_CLK_TCK")


class Events:
    """Events of one kind in time order, as parallel arrays."""

    def __init__(self):
        self.t = array.array("Q")
        self.nli = array.array("B")
        self.seq = array.array("I")

    def add(self, t, nli, seq):
        self.t.append(t)
        self.nli.append(nli)
        self.seq.append(seq)

    def window(self, t0, t1):
        """Index range of the events with t0 <= t <= t1."""
        return range(bisect.bisect_left(self.t, t0), bisect.bisect_right(self.t, t1))


def load_events(paths):
    """Events by kind from the given log files; lost counts the records a
    full log could not keep."""
    kinds = {k: Events() for k in range(8)}
    lost = 0
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        for t, seq, _size, nli, kind, _spare in EVENT.iter_unpack(data):
            if kind == EV_LOST:
                lost += t
            elif kind in kinds:
                kinds[kind].add(t, nli, seq)
    for ev in kinds.values():
        if any(ev.t[i] > ev.t[i + 1] for i in range(len(ev.t) - 1)):
            order = sorted(range(len(ev.t)), key=ev.t.__getitem__)
            ev.t = array.array("Q", (ev.t[i] for i in order))
            ev.nli = array.array("B", (ev.nli[i] for i in order))
            ev.seq = array.array("I", (ev.seq[i] for i in order))
    return kinds, lost


def parse_fields(line):
    out = {}
    for item in line.split()[1:]:
        if "=" in item:
            k, v = item.split("=", 1)
            out[k] = v
    return out


def parse_load_output(text):
    """Phase and relay lines of the stack load generator."""
    phases, relay = [], {}
    for line in text.splitlines():
        if line.startswith("phase "):
            phases.append(parse_fields(line))
        elif line.startswith("relay "):
            f = parse_fields(line)
            relay[f["when"]] = f
    return phases, relay


def seq_ranges(phase):
    """(nli, first, count) of every stack in the phase."""
    out = []
    for item in phase.get("seqs", "").split(","):
        if item:
            nli, first, count = item.split(":")
            out.append((int(nli), int(first), int(count)))
    return out


def in_ranges(nli, seq, ranges):
    return any(nli == n and first <= seq < first + count for n, first, count in ranges)


def times_of(ev, idx, ranges):
    """Times of the events in idx that belong to the given stack ranges."""
    return [ev.t[i] for i in idx if in_ranges(ev.nli[i], ev.seq[i], ranges)]


def keyed(ev, idx, ranges):
    """{(nli, seq): first time} of the events in idx inside the ranges."""
    out = {}
    for i in idx:
        if ranges is None or in_ranges(ev.nli[i], ev.seq[i], ranges):
            out.setdefault((ev.nli[i], ev.seq[i]), ev.t[i])
    return out


def percentile(sorted_values, q):
    """Nearest-rank percentile of a sorted list; None when empty."""
    if not sorted_values:
        return None
    k = max(0, min(len(sorted_values) - 1, int(-(-q * len(sorted_values) // 100)) - 1))
    return sorted_values[k]


def latency_summary(values_ns):
    v = sorted(values_ns)
    return {"n": len(v), "p50_us": _us(percentile(v, 50)), "p99_us": _us(percentile(v, 99)),
            "max_us": _us(v[-1] if v else None)}


def _us(ns):
    return None if ns is None else ns / 1000.0


def cpu_figures(phase, frames):
    """CPU of the relay during the phase: seconds from /proc/PID/stat and
    from schedstat, both per 10,000 frames."""
    if "utime" not in phase or frames == 0:
        return {}
    ticks = int(phase["utime"]) + int(phase["stime"])
    return {"cpu_ticks": ticks,
            "cpu_s_per_10k": ticks / CLK_TCK * 10000.0 / frames,
            "run_s_per_10k": int(phase["run_ns"]) / 1e9 * 10000.0 / frames,
            "allocs": int(phase["allocs"]), "frees": int(phase["frees"]),
            "wakeups": int(phase["vcsw"])}


def rate(frames, size, t0, t1):
    if frames == 0 or t1 <= t0:
        return {"fps": None, "bps": None, "seconds": None}
    dt = (t1 - t0) / 1e9
    return {"fps": frames / dt, "bps": frames * size / dt, "seconds": dt}


def analyse_up(phase, ev, ranges):
    t0, t1 = int(phase["t_begin"]), int(phase["t_end"])
    sent = times_of(ev[STACK_SENT], ev[STACK_SENT].window(t0, t1), ranges)
    got = times_of(ev[RADIO_GOT], ev[RADIO_GOT].window(t0, t1), ranges)
    out = rate(len(got), int(phase["size"]), min(sent, default=0), max(got, default=0))
    # Without a tap on the radio's side (SPI) the emulator's count is all there is.
    out["delivered"] = len(got) if ev[RADIO_GOT].t else int(phase.get("confirmed", 0))
    return out


def analyse_down(phase, ev):
    t0, t1 = int(phase["t_begin"]), int(phase["t_end"])
    nli = seq_ranges(phase)[0][0]
    gen = [(nli, 0, SEQ_BASE)]
    got = times_of(ev[STACK_GOT], ev[STACK_GOT].window(t0, t1), gen)
    sent = times_of(ev[RADIO_SENT], ev[RADIO_SENT].window(t0, t1), gen)
    out = rate(len(got), int(phase["size"]), min(sent, default=0), max(got, default=0))
    out["delivered"] = len(got)
    return out


def one_way(ev, phase, ranges):
    """Per-frame latencies of an echoed phase: up (stack to radio), down
    (radio to stack) and the round trip, in nanoseconds."""
    t0, t1 = int(phase["t_begin"]), int(phase["t_end"])
    sent = keyed(ev[STACK_SENT], ev[STACK_SENT].window(t0, t1), ranges)
    rgot = keyed(ev[RADIO_GOT], ev[RADIO_GOT].window(t0, t1), ranges)
    rsent = keyed(ev[RADIO_SENT], ev[RADIO_SENT].window(t0, t1), ranges)
    got = keyed(ev[STACK_GOT], ev[STACK_GOT].window(t0, t1), ranges)
    up = [rgot[k] - sent[k] for k in sent if k in rgot]
    down = [got[k] - rsent[k] for k in rsent if k in got]
    rtt = [got[k] - sent[k] for k in sent if k in got]
    return sent, got, up, down, rtt


def breakdown(ev, phase, ranges):
    """Where a frame's time goes when the relay was tapped as well: the hop
    into the relay, the time inside it and the hop out of it, medians in
    microseconds per direction; None without relay events."""
    if not ev[RELAY_FROM_STACK].t:
        return None
    t0, t1 = int(phase["t_begin"]), int(phase["t_end"])
    k = {kind: keyed(ev[kind], ev[kind].window(t0, t1), ranges) for kind in range(8)}
    legs = {"up": (STACK_SENT, RELAY_FROM_STACK, RELAY_TO_RADIO, RADIO_GOT),
            "down": (RADIO_SENT, RELAY_FROM_RADIO, RELAY_TO_STACK, STACK_GOT)}
    out = {}
    for name, chain in legs.items():
        parts = []
        for a, b in zip(chain, chain[1:]):
            d = sorted(k[b][x] - k[a][x] for x in k[a] if x in k[b])
            parts.append(_us(percentile(d, 50)))
        out[name] = {"into_relay_us": parts[0], "in_relay_us": parts[1],
                     "out_of_relay_us": parts[2]}
    return out


def analyse_echo(phase, ev, ranges):
    sent, got, up, down, rtt = one_way(ev, phase, ranges)
    out = rate(len(got), int(phase["size"]), min(sent.values(), default=0),
               max(got.values(), default=0))
    out["delivered"] = len(got)
    out["up"] = latency_summary(up)
    out["down"] = latency_summary(down)
    out["rtt"] = latency_summary(rtt)
    if phase["kind"] == "ping":
        out["breakdown"] = breakdown(ev, phase, ranges)
    return out


def spi_figures(phase):
    """Clocked bytes and exchanges per bus speed, as the emulator listed them."""
    speeds = {}
    for item in phase.get("spi", "").split(","):
        if item:
            hz, nbytes, nexch = item.split(":")
            speeds[int(hz)] = {"bytes": int(nbytes), "exchanges": int(nexch)}
    return {"speeds": speeds, "listed": int(phase.get("spi_listed", "0") or 0)}


def analyse_phase(phase, ev):
    kind, size = phase["kind"], int(phase.get("size", 0))
    stacks = int(phase["stacks"])
    ranges = seq_ranges(phase)
    out = {"kind": kind, "size": size, "stacks": stacks, "count": int(phase["count"]),
           "stalled": phase["stalled"] == "1", "failed": phase["failed"] == "1",
           "note": phase.get("note", "-"), "bad": int(phase.get("bad", 0))}
    if kind == "idle":
        out["seconds"] = float(phase["seconds"])
        if "utime" in phase:
            out["cpu_ticks"] = int(phase["utime"]) + int(phase["stime"])
            out["run_ms"] = int(phase["run_ns"]) / 1e6
            out["wakeups"] = int(phase["vcsw"]) + int(phase["ivcsw"])
            out["allocs"] = int(phase["allocs"])
        return out
    if kind == "up":
        out.update(analyse_up(phase, ev, ranges))
        relayed = out["delivered"]
    elif kind == "down":
        out.update(analyse_down(phase, ev))
        relayed = out["delivered"]
    else:
        out.update(analyse_echo(phase, ev, ranges))
        relayed = 2 * out["delivered"]
    out["relayed"] = relayed
    out.update(cpu_figures(phase, relayed))
    out["phase_s"] = (int(phase["t_end"]) - int(phase["t_begin"])) / 1e9
    for k in ("peer_ticks", "self_ticks"):
        if k in phase:
            out[k] = int(phase[k])
    if "utime" in phase:
        out["relay_ticks"] = int(phase["utime"]) + int(phase["stime"])
    if "spi" in phase:
        out["spi"] = spi_figures(phase)
    return out


def analyse_run(load_text, log_paths):
    phases, relay = parse_load_output(load_text)
    ev, lost = load_events(log_paths)
    return {"phases": [analyse_phase(p, ev) for p in phases], "relay": relay,
            "events_lost": lost}
