"""The SPI tables of the benchmark's section of docs/performance.md, from
the runs of bench/e2e.py, and the rewriting of that section between its
two marker comments, so that the rest of the file stays as it is."""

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


# ---- Formatting ----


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


def yes(ok):
    return "yes" if ok else "**no**"


def med(values):
    """The median of the values that are not None, or None."""
    v = [x for x in values if x is not None]
    return statistics.median(v) if v else None


def spread(values, fmt, range_of_one=False):
    """The median with the lowest and highest in parentheses; a single
    value alone, or with itself as its range when range_of_one is set."""
    v = [x for x in values if x is not None]
    if not v:
        return "—"
    if len(v) == 1 and not range_of_one:
        return fmt(v[0])
    return "%s (%s–%s)" % (fmt(statistics.median(v)), fmt(min(v)), fmt(max(v)))


def measured(res):
    """When, where and under what load a run was measured."""
    m = res["machine"]
    return ("Measured %s at revision %s on %s (%s CPUs), Linux %s, %s, %s build, %s; "
            "load average %.1f before, %.1f after; the run took %.1f minutes.") % (
        res["started"], m.get("revision", "?"), m.get("cpu"), m.get("cpus"), m.get("kernel"),
        m.get("compiler", "?"), m.get("build_type", "?"), m.get("socat", "socat"),
        res["load_before"][0], res["load_after"][0], res.get("minutes", 0))


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


# ---- SPI ----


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


def update_doc(path, text, begin=BEGIN, end=END, before=None):
    """Replaces the section between the begin and end markers, or, when the
    file has none yet, puts it before the marker before when that is there,
    else at the end."""
    try:
        with open(path) as f:
            doc = f.read()
    except FileNotFoundError:
        doc = "# Performance\n"
    pattern = re.compile(re.escape(begin) + ".*?" + re.escape(end) + r"\n?", re.S)
    if pattern.search(doc):
        doc = pattern.sub(lambda _m: text, doc, count=1)
    elif before is not None and before in doc:
        at = doc.index(before)
        doc = doc[:at] + text + "\n" + doc[at:]
    else:
        doc = doc.rstrip("\n") + "\n\n" + text
    with open(path, "w") as f:
        f.write(doc)
