"""The program under test with a pty as its device: its console collected
in the background, every wait bounded, stopped by its PID."""

import os
import pty
import signal
import subprocess
import tempfile
import threading
import time
import tty

WAIT = 60  # seconds: ten times and more what any step takes on a loaded machine


class Device:
    """A pseudo-terminal standing in for a serial device."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def unplug(self):
        for fd in (self.slave, self.master):
            if fd != -1:
                os.close(fd)
        self.master = self.slave = -1


class Bridge:
    def __init__(self, exe, args, bus):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus)
        supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tsan.supp")
        env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " suppressions=" + supp).strip()
        self.text = ""
        self.cv = threading.Condition()
        # Standard error holds the COM echo and any sanitizer's report.
        self.err = tempfile.TemporaryFile()
        self.p = subprocess.Popen([exe] + args, stdout=subprocess.PIPE, stderr=self.err, env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            b = os.read(self.p.stdout.fileno(), 4096)
            if not b:
                break
            with self.cv:
                self.text += b.decode(errors="replace")
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def wait_out(self, needle, timeout=WAIT, times=1):
        deadline = time.monotonic() + timeout
        with self.cv:
            while self.text.count(needle) < times:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cv.wait(min(left, 0.5))
        return True

    def wait_exit(self, timeout=WAIT):
        """Its exit status once it ended and all it printed was read; None
        when it still runs."""
        try:
            status = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self.reader.join(timeout)
        return status

    def terminate(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)

    def stop(self):
        """Ends it by SIGTERM (SIGKILL when it hangs); its exit status."""
        self.terminate()
        if self.wait_exit(30) is None:
            self.p.kill()
            self.p.wait()
        self.reader.join(10)
        self.p.stdout.close()
        return self.p.returncode

    def describe(self):
        self.err.seek(0)
        err = self.err.read()[-20000:].decode(errors="replace")
        return "console:\n" + self.text + "\nstandard error:\n" + err
