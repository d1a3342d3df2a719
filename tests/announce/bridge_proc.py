"""The program under test with a pty as its device: its console collected
in the background, every wait bounded, stopped by its PID."""

import os
import pty
import signal
import subprocess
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
        self.text = ""
        self.cv = threading.Condition()
        self.p = subprocess.Popen([exe] + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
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
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def terminate(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)

    def stop(self):
        self.terminate()
        if self.wait_exit(30) is None:
            self.p.kill()
            self.p.wait()
        self.reader.join(10)
        self.p.stdout.close()

    def describe(self):
        return "console:\n" + self.text
