"""Starting, watching and stopping the processes of one benchmark run:
the radio emulator, the relay under test (rcpd or socat) and the stack
load generator. Every process started here is stopped with SIGTERM and
waited for; SIGKILL only follows when it does not end in time."""

import os
import signal
import subprocess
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
