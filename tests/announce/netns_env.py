"""The world a discovery test runs in: a network namespace of its own
(entered with unshare -n -m before this runs), its loopback with multicast
on and a veth pair inside it with IPv4 and IPv6 addresses, a private
system bus and, when asked, an avahi daemon on it. Everything started here
is stopped by PID at the end."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
use-ipv4=yes
use-ipv6=yes
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
"""


def run(*args):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def unescape(field):
    """avahi-browse -p writes a byte outside letters and digits as \\DDD."""
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), field)


def in_own_namespace():
    """True in a fresh network namespace: nothing but a loopback in it."""
    out = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, check=True).stdout.decode()
    names = [line.split(":")[1].strip() for line in out.splitlines() if line.strip()]
    return names == ["lo"]


class Env:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tarvelin-announce-")
        self.procs = []
        self.bus = "unix:path=" + os.path.join(self.dir, "no-bus")

    def setup_network(self):
        # Multicast stays inside: a namespace of our own, never the host's net.
        assert in_own_namespace(), "run under unshare -n -m"
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "set", "lo", "multicast", "on")
        run("ip", "link", "add", "ann0", "type", "veth", "peer", "name", "ann1")
        for dev, n in (("ann0", 1), ("ann1", 2)):
            run("ip", "addr", "add", "10.77.0.%d/24" % n, "dev", dev)
            run("ip", "-6", "addr", "add", "fd77::%d/64" % n, "dev", dev, "nodad")
            run("ip", "link", "set", dev, "multicast", "on")
            run("ip", "link", "set", dev, "up")
        # For peers that join the group on the default interface
        # (bonjour-service): there is no default route here.
        run("ip", "route", "add", "224.0.0.0/4", "dev", "ann1")

    def start_bus(self):
        socket = os.path.join(self.dir, "system_bus_socket")
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=socket))
        p = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        deadline = time.monotonic() + 30
        while not os.path.exists(socket):
            assert time.monotonic() < deadline, "dbus-daemon did not start"
            assert p.poll() is None, "dbus-daemon ended"
            time.sleep(0.05)
        self.bus = "unix:path=" + socket

    def start_avahi(self):
        """avahi-daemon on the private bus; its pid file and socket on a
        tmpfs of this mount namespace, not the host's /run."""
        os.makedirs("/run/avahi-daemon", exist_ok=True)
        run("mount", "-t", "tmpfs", "tmpfs", "/run/avahi-daemon")
        config = os.path.join(self.dir, "avahi-daemon.conf")
        with open(config, "w") as f:
            f.write(AVAHI_CONFIG)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus)
        p = subprocess.Popen(["avahi-daemon", "-f", config, "--no-drop-root", "--no-chroot", "--no-rlimits",
                              "--no-proc-title"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        deadline = time.monotonic() + 60
        while True:
            r = subprocess.run(["avahi-browse", "-atp", "-k"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=30)
            if r.returncode == 0:
                return
            assert p.poll() is None, "avahi-daemon ended: %s" % p.stderr.read().decode(errors="replace")
            assert time.monotonic() < deadline, "avahi-daemon did not answer"
            time.sleep(0.2)

    def avahi_browse(self, service_type):
        """avahi-browse -rtp of one type: the resolved '=' lines, split."""
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus)
        out = subprocess.run(["avahi-browse", "-rtp", service_type], env=env, capture_output=True,
                             timeout=60).stdout.decode(errors="replace")
        return [[unescape(f) for f in line.split(";")] for line in out.splitlines() if line.startswith("=")]

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        subprocess.run(["ip", "link", "del", "ann0"], stderr=subprocess.DEVNULL)
        if os.path.ismount("/run/avahi-daemon"):
            subprocess.run(["umount", "/run/avahi-daemon"])
        shutil.rmtree(self.dir, ignore_errors=True)
