"""Starting, watching and stopping the processes of one benchmark run:
the radio emulator, the relay under test (rcpd or socat) and the stack
load generator, in a private run directory; reading what the load
generators and strace print. Every process started here is stopped with
SIGTERM and waited for; SIGKILL only follows when it does not end in
time."""

import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import time

STOP_WAIT_S = 5.0


class Proc:
    """One child process with its output in a file of the run directory."""

    def __init__(self, name, argv, run_dir, env=None, cwd=None):
        self.name = name
        self.argv = argv
        self.out_path = os.path.join(run_dir, name + ".out")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.out = open(self.out_path, "wb")
        self.popen = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, env=full_env,
                                      cwd=cwd or run_dir)

    @property
    def pid(self):
        return self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def output(self):
        if not self.out.closed:
            self.out.flush()
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, pid=None):
        """SIGTERM to the process (or to pid, a process it started), then wait."""
        if self.alive():
            try:
                os.kill(pid or self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(STOP_WAIT_S)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        self.out.close()
        return self.popen.returncode


def wait_for(predicate, timeout_s, what):
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.02)
    raise RuntimeError("timed out waiting for " + what)


def wait_output(proc, text, timeout_s):
    wait_for(lambda: text in proc.output() or not proc.alive(), timeout_s,
             proc.name + " to print '" + text + "'")
    if not proc.alive():
        raise RuntimeError(proc.name + " ended early:\n" + proc.output())


def wait_paths(proc, paths, timeout_s):
    wait_for(lambda: all(os.path.lexists(p) for p in paths) or not proc.alive(), timeout_s,
             proc.name + " to create " + " ".join(os.path.basename(p) for p in paths))
    if not proc.alive():
        raise RuntimeError(proc.name + " ended early:\n" + proc.output())


def child_pid(pid):
    """First child of pid (the program a tracer started), or None."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = f.read().split()
    except OSError:
        return None
    return int(kids[0]) if kids else None


class Group:
    """Processes of one run, stopped in reverse order of their start."""

    def __init__(self):
        self.procs = []

    def start(self, *args, **kwargs):
        p = Proc(*args, **kwargs)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            p.stop()
        self.procs = []


@contextlib.contextmanager
def run_directory(prefix, keep, log):
    """A fresh private directory and the group of the run's processes;
    afterwards the processes are stopped and the directory removed, or
    kept (and said so) when keep is set."""
    run_dir = tempfile.mkdtemp(prefix=prefix)
    g = Group()
    try:
        yield run_dir, g
    finally:
        g.stop_all()
        if keep:
            log("kept " + run_dir)
        else:
            shutil.rmtree(run_dir, ignore_errors=True)


def start_traced(g, name, argv, run_dir, strace, env=None):
    """argv started in g, under strace -f -c (its summary in
    run_dir/strace.txt) when strace is set. Returns the process and the pid
    of the program itself."""
    if strace:
        # Started under strace, which needs no right to attach to another process.
        argv = [strace, "-f", "-c", "-o", os.path.join(run_dir, "strace.txt"), "--"] + argv
    proc = g.start(name, argv, run_dir, env=env)
    if not strace:
        return proc, proc.pid
    wait_for(lambda: child_pid(proc.pid) or not proc.alive(), 10, "the traced relay")
    return proc, child_pid(proc.pid) or proc.pid


def wait_end(proc, timeout_s):
    """Waits up to timeout_s for proc to end, then stops it; its status."""
    try:
        proc.popen.wait(timeout_s)
    except subprocess.TimeoutExpired:
        pass
    return proc.stop()


def relay_argv(bench, relay, radio, tty, rcpd_args):
    if relay == "socat":
        return [bench.socat, "pty,raw,echo=0,link=" + tty, "file:" + radio + ",raw,echo=0"]
    return [bench.rcpd, "-i", radio, "-o", "1:" + tty] + list(rcpd_args)


def write_pid(path, pid):
    """The relay's pid, in the file the load generator waits for."""
    with open(path + ".tmp", "w") as f:
        f.write("%d\n" % pid)
    os.rename(path + ".tmp", path)


def parse_fields(line):
    """{key: value} of a load generator's "KIND key=value ..." line."""
    out = {}
    for item in line.split()[1:]:
        k, _, v = item.partition("=")
        try:
            out[k] = int(v)
        except ValueError:
            try:
                out[k] = float(v)
            except ValueError:
                out[k] = v
    return out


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
