#!/usr/bin/env python3
"""Two emulated protocol stacks for tools/demo.sh.

Each stack opens its pseudo-terminal (the path rcpd links for its binding),
writes HDLC-lite framed Spinel requests and reads the frames rcpd routes to
it. The radio emulator is driven through its control socket to send frames
of its own, and its -p output (the frames the radio received and sent) is
followed, so that every line printed shows one frame on its way through
rcpd: the radio's answers to rcpd itself too, which reach no stack.

Standard library only.
"""

import argparse
import os
import select
import socket
import sys
import termios
import time
import tty

HDLC_FLAG = 0x7E
HDLC_ESCAPE = 0x7D
ESCAPED = {0x7E, 0x7D, 0x11, 0x13, 0xF8}

COMMANDS = {0: "NOOP", 1: "RESET", 2: "GET", 3: "SET", 4: "INSERT", 5: "REMOVE", 6: "IS"}
PROPERTIES = {
    0x0D: "MCU power state",
    0x72: "MAC-split stream",
    0x3C01: "keep-alive",
    0x3D00: "soft-reset mode",
    0x3D0E: "SPI clock",
    0x3D0F: "soft-reset threshold",
    0x3E00: "demo counter",
}


def fcs16(data):
    fcs = 0xFFFF
    for b in data:
        fcs ^= b
        for _ in range(8):
            fcs = (fcs >> 1) ^ 0x8408 if fcs & 1 else fcs >> 1
    return fcs ^ 0xFFFF


def hdlc_encode(frame):
    fcs = fcs16(frame)
    out = bytearray([HDLC_FLAG])
    for b in bytes(frame) + bytes([fcs & 0xFF, fcs >> 8]):
        if b in ESCAPED:
            out += bytes([HDLC_ESCAPE, b ^ 0x20])
        else:
            out.append(b)
    out.append(HDLC_FLAG)
    return bytes(out)


class HdlcDecoder:
    def __init__(self):
        self.buf = bytearray()
        self.escape = False

    def feed(self, data):
        frames = []
        for b in data:
            if b == HDLC_FLAG:
                if len(self.buf) >= 3:
                    body, got = bytes(self.buf[:-2]), self.buf[-2] | self.buf[-1] << 8
                    if fcs16(body) == got:
                        frames.append(body)
                self.buf.clear()
                self.escape = False
            elif b == HDLC_ESCAPE:
                self.escape = True
            else:
                self.buf.append(b ^ 0x20 if self.escape else b)
                self.escape = False
        return frames


def unpack(frame, at):
    """Spinel packed unsigned integer at frame[at]: (value, next offset)."""
    value, shift = 0, 0
    while at < len(frame) and shift < 35:
        b = frame[at]
        value |= (b & 0x7F) << shift
        at += 1
        if not b & 0x80:
            return value, at
        shift += 7
    return None, at


def is_boot_indication(frame):
    return len(frame) > 11 and frame[0] & 0x30 == 0x20 and frame[1:3] == b"\x06\x72" \
        and frame[10:12] == b"\x00\x00"


def describe(frame):
    """'NLI 0 SET demo counter' and the bytes, for one Spinel frame."""
    nli = (frame[0] >> 4) & 3
    text = "NLI %d" % nli
    if is_boot_indication(frame):
        text += " boot indication"
    elif len(frame) > 1:
        cmd = frame[1]
        if nli == 3:
            prop, _ = unpack(frame, 1)
            text += " " + PROPERTIES.get(prop, "command 0x%x" % cmd)
        else:
            text += " " + COMMANDS.get(cmd, "command %d" % cmd)
            prop, _ = unpack(frame, 2)
            if prop is not None:
                text += " " + PROPERTIES.get(prop, "property 0x%x" % prop)
    shown = frame if len(frame) <= 16 else frame[:16]
    more = "" if len(frame) <= 16 else " ... (%d bytes)" % len(frame)
    return "%-36s %s%s" % (text, shown.hex(" ").upper(), more)


class Stack:
    def __init__(self, name, nli, path):
        self.name, self.nli, self.path = name, nli, path
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        tty.setraw(self.fd, termios.TCSANOW)
        self.decoder = HdlcDecoder()
        self.sent = self.received = 0

    def send(self, frame):
        os.write(self.fd, hdlc_encode(frame))
        self.sent += 1
        say("%-22s %s" % (self.name + " -> rcpd", describe(frame)))

    def read(self):
        try:
            data = os.read(self.fd, 4096)
        except BlockingIOError:
            return
        for frame in self.decoder.feed(data):
            self.received += 1
            say("%-22s %s" % ("rcpd -> " + self.name, describe(frame)))


class Radio:
    """The emulator's control socket and its log of received frames."""

    def __init__(self, ctl_path, log_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(ctl_path)
        self.sock_in = b""
        self.log = open(log_path, "rb")
        self.log_in = b""
        self.received = self.sent = 0

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        while True:
            while b"\n" in self.sock_in:
                reply, self.sock_in = self.sock_in.split(b"\n", 1)
                if reply.startswith(b"ok") or reply.startswith(b"err"):
                    return reply.decode()
            self.sock_in += self.sock.recv(4096)

    def send(self, nli, frame):
        """Makes the radio send frame; follow() prints it when it goes."""
        self.command("send %d %s" % (nli, frame.hex()))

    def follow(self):
        """Prints the frames the radio received and sent since the last call."""
        self.log_in += self.log.read()
        while b"\n" in self.log_in:
            line, self.log_in = self.log_in.split(b"\n", 1)
            words = line.decode(errors="replace").split()
            if len(words) != 4 or words[0] not in ("rx", "tx"):
                continue
            frame = bytes.fromhex(words[3])
            if words[0] == "rx":
                self.received += 1
                say("%-22s %s" % ("rcpd -> radio", describe(frame)))
            else:
                self.sent += 1
                say("%-22s %s" % ("radio -> rcpd", describe(frame)))


def say(text):
    print("  %6.2fs  %s" % (time.monotonic() - START, text), flush=True)


START = time.monotonic()


def pump(stacks, radio, seconds):
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        ready, _, _ = select.select([s.fd for s in stacks], [], [], min(left, 0.05))
        radio.follow()  # first: a request reaches the radio before its answer comes back
        for s in stacks:
            if s.fd in ready:
                s.read()


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def measure_idle(pid, seconds):
    hz = os.sysconf("SC_CLK_TCK")
    before = cpu_ticks(pid)
    time.sleep(seconds)
    used = cpu_ticks(pid) - before
    print(
        "idle: rcpd used %d clock ticks (%.0f ms, %.3f %% of one CPU) in %g s"
        % (used, used * 1000.0 / hz, used * 100.0 / hz / seconds, seconds),
        flush=True,
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", required=True, help="the demo's directory")
    ap.add_argument("--seconds", type=float, default=4.0, help="length of the exchange")
    ap.add_argument("--idle", type=float, default=0, help="then measure idle CPU this long")
    ap.add_argument("--pid", type=int, help="rcpd's process id (for --idle)")
    ap.add_argument("--no-keepalive", action="store_true",
                    help="rcpd runs with -k 0 and sends no keep-alives")
    args = ap.parse_args()

    d = args.dir
    radio = Radio(os.path.join(d, "ctl"), os.path.join(d, "radio_emu.out"))
    stacks = [
        Stack("Thread stack", 0, os.path.join(d, "ttyThread")),
        Stack("Zigbee stack", 2, os.path.join(d, "ttyZigbee")),
    ]
    keepalive = (
        "and asks for a keep-alive every second (NLI 3), keeping the answers;\n"
        if not args.no_keepalive
        else "and, run with -k 0, sends no keep-alives;\n"
    )
    print(
        "Two stacks attached. Each line is a frame entering or leaving rcpd.\n"
        "rcpd itself configures the radio when the first stack connects (NLI 0 SET)\n"
        + keepalive
        + "everything else is routed by the NLI in the frame's header.",
        flush=True,
    )
    pump(stacks, radio, 0.5)  # the radio's configuration frames and answers

    rounds = max(1, int(args.seconds / 0.5))
    for n in range(rounds):
        s = stacks[n % 2]
        s.send(bytes([0x80 | s.nli << 4 | 1 + n % 15, 0x02, 0x80, 0x7C]))
        if n % 2 == 1:
            peer = stacks[(n // 2) % 2]
            counter = bytes([n & 0xFF, 0, 0, 0])
            radio.send(peer.nli, bytes([0x80 | peer.nli << 4, 0x06, 0x80, 0x7C]) + counter)
        pump(stacks, radio, 0.5)

    if args.idle > 0 and args.pid:
        print("Stacks connected, radio ready, no traffic: measuring for %g s ..." % args.idle)
        measure_idle(args.pid, args.idle)

    print(
        "Summary: %s sent %d, got %d; %s sent %d, got %d; the radio got %d frames"
        " and sent %d."
        % (
            stacks[0].name, stacks[0].sent, stacks[0].received,
            stacks[1].name, stacks[1].sent, stacks[1].received,
            radio.received, radio.sent,
        ),
        flush=True,
    )
    ok = all(s.received > 0 for s in stacks) and radio.received > 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
