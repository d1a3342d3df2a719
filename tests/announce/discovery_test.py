"""DNS-SD announcing against real consumers, python3-zeroconf and
avahi-browse, inside a network namespace of the test's own; and the
device that is the program's alone. Run one case per namespace:
    unshare -n -m python3 discovery_test.py TARVELIN Case.test_name
"""

import os
import fcntl
import json
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bridge_proc import WAIT, Bridge, Device  # noqa: E402
from netns_env import Env  # noqa: E402
from zc import Watch  # noqa: E402

EXE = None
HOST = socket.gethostname()
PORT = 8081

IOSTREAM_TXT = {"provider": "tarvelin", "gensiostack": "telnet(rfc2217),tcp", "devicetype": "serialusb"}


class NamespaceCase(unittest.TestCase):
    daemon = False

    def setUp(self):
        self.env = Env()
        self.addCleanup(self.env.close)
        self.env.setup_network()
        self.env.start_bus()
        if self.daemon:
            self.env.start_avahi()
        self.bridges = []
        self.watches = []

    def tearDown(self):
        for w in self.watches:
            w.close()
        # Every run ends well, also under the sanitizers (whose reports
        # set the status).
        ended = [(b.stop(), b) for b in self.bridges]
        for status, b in ended:
            self.assertEqual(status, b.expected_status, b.describe())

    def bridge(self, args, bus=None, status=0):
        """The program, expected to end with `status`: 0 when it ran and
        was stopped, 1 for a start that failed, 2 for a refused line."""
        b = Bridge(EXE, ["-q"] + args, self.env.bus if bus is None else bus)
        b.expected_status = status
        self.bridges.append(b)
        return b

    def watch(self, service_type):
        w = Watch(service_type)
        self.watches.append(w)
        return w

    def announced(self, b, name, service_type, backend, port=PORT):
        line = ':: announced "%s" as %s port %d (%s)\n' % (name, service_type, port, backend)
        self.assertTrue(b.wait_out(line), b.describe())


class EveryPreset:
    """Each preset's type, port and TXT records, A and AAAA, as
    python3-zeroconf and avahi-browse see them."""

    backend = None

    def check_every_preset(self, bus):
        dev = Device()
        b = self.bridge(["-lp", str(PORT), "-w", "-f", dev.path, "--announce-name", "shed bridge",
                         "--announce", "zigbee:radio=znp,serial=E8DB84FFFE0A1234",
                         "--announce", "zwave",
                         "--announce", "iostream:devicetype=serialacm",
                         "--announce", "http",
                         "--announce", "_tarvelin-x._tcp:site=shed,list=a\\,b"], bus=bus)
        want = {
            "_zigbee-coordinator._tcp": {"radio_type": "znp", "serial_number": "E8DB84FFFE0A1234",
                                         "baud_rate": "115200"},
            "_zwave._tcp": {},
            "_iostream._tcp": dict(IOSTREAM_TXT, devicetype="serialacm"),
            "_http._tcp": {"path": "/"},
            "_tarvelin-x._tcp": {"site": "shed", "list": "a,b"},
        }
        for t in want:
            self.announced(b, "shed bridge", t, self.backend)
        for t, txt in want.items():
            w = self.watch(t)
            self.assertTrue(w.wait("shed bridge"), "zeroconf did not find %s" % t)
            got = w.resolve("shed bridge")
            self.assertIsNotNone(got, t)
            port, records, addresses = got
            self.assertEqual(port, PORT, t)
            self.assertEqual(records, txt, t)
            self.assertTrue(any(":" in a for a in addresses), "no AAAA for %s: %s" % (t, addresses))
            self.assertTrue(any("." in a for a in addresses), "no A for %s: %s" % (t, addresses))
            # avahi-browse: one line per interface and protocol, each with
            # the port and every TXT record.
            lines = self.env.avahi_browse(t)
            self.assertTrue(lines, "avahi-browse did not find %s" % t)
            self.assertIn("IPv6", [l[2] for l in lines if l[3] == "shed bridge"], lines)
            for l in lines:
                if l[3] != "shed bridge":
                    continue
                self.assertEqual(int(l[8]), PORT)
                shown = {r.strip('"').split("=", 1)[0]: r.strip('"').split("=", 1)[1]
                         for r in l[9].split(" ") if r} if l[9] else {}
                # avahi-browse shows a comma in a value as it is.
                self.assertEqual(shown, txt, t)


class Embedded(NamespaceCase, EveryPreset):
    """No daemon on the program's bus: avahi-core inside the program. A
    daemon runs beside it only for avahi-browse, on a bus the program does
    not see."""

    daemon = True
    backend = "embedded avahi"

    def test_every_preset(self):
        self.check_every_preset(bus="unix:path=/nonexistent/bus")

    def test_default_name_is_the_device_and_the_host(self):
        dev = Device()
        b = self.bridge(["-lp", str(PORT), "-f", dev.path, "--announce", "zwave"], bus="unix:path=/nonexistent")
        name = "%s on %s" % (os.path.basename(dev.path), HOST)
        self.announced(b, name, "_zwave._tcp", self.backend)
        self.assertTrue(self.watch("_zwave._tcp").wait(name))


class Daemon(NamespaceCase, EveryPreset):
    """avahi-daemon on the program's (private) system bus serves."""

    daemon = True
    backend = "avahi daemon"

    def test_every_preset(self):
        self.check_every_preset(bus=None)


class Lifecycle(NamespaceCase):
    """Goodbyes, a name conflict, withdraw and return, baud_rate."""

    daemon = False
    NOBUS = "unix:path=/nonexistent"

    def goodbye(self, bus, backend):
        dev = Device()
        b = self.bridge(["-lp", str(PORT), "-f", dev.path, "--announce-name", "bye", "--announce", "zwave"],
                        bus=bus)
        self.announced(b, "bye", "_zwave._tcp", backend)
        w = self.watch("_zwave._tcp")
        self.assertTrue(w.wait("bye"))
        b.terminate()
        # Goodbye packets (TTL 0) remove it at once, not after the TTL.
        self.assertTrue(w.wait("bye", present=False, timeout=2), b.describe())
        self.assertEqual(b.wait_exit(), 0)

    def test_goodbye_on_sigterm_embedded(self):
        self.goodbye(self.NOBUS, "embedded avahi")

    def test_goodbye_on_sigterm_daemon(self):
        self.env.start_avahi()
        self.goodbye(None, "avahi daemon")

    def test_name_conflict_between_two_instances(self):
        d1, d2 = Device(), Device()
        a = self.bridge(["-lp", str(PORT), "-f", d1.path, "--announce-name", "coordinator",
                         "--announce", "zwave"], bus=self.NOBUS)
        self.announced(a, "coordinator", "_zwave._tcp", "embedded avahi")
        b = self.bridge(["-lp", str(PORT + 1), "-f", d2.path, "--announce-name", "coordinator",
                         "--announce", "zwave"], bus=self.NOBUS)
        self.assertTrue(b.wait_out(':: announce: "coordinator" is taken, now "coordinator (2)"\n'), b.describe())
        self.announced(b, "coordinator (2)", "_zwave._tcp", "embedded avahi", port=PORT + 1)
        w = self.watch("_zwave._tcp")
        self.assertTrue(w.wait("coordinator"))
        self.assertTrue(w.wait("coordinator (2)"))
        self.assertEqual(w.resolve("coordinator")[0], PORT)
        self.assertEqual(w.resolve("coordinator (2)")[0], PORT + 1)
        self.assertNotIn("is taken", a.text)

    def test_one_interface_only(self):
        dev = Device()
        b = self.bridge(["-lp", str(PORT), "-f", dev.path, "--announce-name", "one", "--announce", "zwave",
                         "--announce-interface", "ann0"], bus=self.NOBUS)
        self.announced(b, "one", "_zwave._tcp", "embedded avahi")
        w = self.watch("_zwave._tcp")
        self.assertTrue(w.wait("one"))
        addresses = w.resolve("one")[2]
        self.assertIn("10.77.0.1", addresses)
        self.assertIn("fd77::1", addresses)
        for other in ("10.77.0.2", "fd77::2", "127.0.0.1", "::1"):
            self.assertNotIn(other, addresses)

    def test_withdrawn_while_unplugged_and_back_with_the_device(self):
        link = os.path.join(self.env.dir, "tty")
        first = Device()
        os.symlink(first.path, link)
        b = self.bridge(["-lp", str(PORT), "-f", link, "--reopen", "--announce-name", "stick",
                         "--announce", "zigbee:radio=ezsp,serial=S-1"], bus=self.NOBUS)
        self.announced(b, "stick", "_zigbee-coordinator._tcp", "embedded avahi")
        w = self.watch("_zigbee-coordinator._tcp")
        self.assertTrue(w.wait("stick"))
        first.unplug()
        self.assertTrue(b.wait_out("!! COM port lost"), b.describe())
        self.assertTrue(w.wait("stick", present=False, timeout=WAIT), b.describe())
        second = Device()
        os.unlink(link)
        os.symlink(second.path, link)
        self.assertTrue(b.wait_out(":: COM port back: " + link + "\n"), b.describe())
        self.announced(b, "stick", "_zigbee-coordinator._tcp", "embedded avahi")
        self.assertTrue(w.wait("stick"), b.describe())
        self.assertEqual(w.resolve("stick")[1]["serial_number"], "S-1")

    def test_baud_rate_follows_the_line(self):
        import serial
        dev = Device()
        b = self.bridge(["-lp", str(PORT), "-f", dev.path, "--announce-name", "speed",
                         "--announce", "zigbee:radio=ezsp,serial=S-2"], bus=self.NOBUS)
        self.announced(b, "speed", "_zigbee-coordinator._tcp", "embedded avahi")
        w = self.watch("_zigbee-coordinator._tcp")
        self.assertTrue(w.wait("speed"))
        self.assertEqual(w.resolve("speed")[1]["baud_rate"], "115200")
        port = serial.serial_for_url("rfc2217://127.0.0.1:%d" % PORT, baudrate=57600, timeout=5)
        try:
            deadline = time.monotonic() + WAIT
            while True:
                got = w.resolve("speed")
                if got is not None and got[1]["baud_rate"] == "57600":
                    break
                self.assertLess(time.monotonic(), deadline, b.describe())
                time.sleep(0.5)
        finally:
            port.close()


class Consumers(NamespaceCase):
    """The lookups of the programs that use the announcements."""

    def test_zigbee_herdsman_finds_the_coordinator(self):
        # zigbee2mqtt's `port: mdns://zigbee-coordinator`.
        node = os.environ["TARVELIN_NODE"]
        dev = Device()
        b = self.bridge(["-lp", str(PORT), "-f", dev.path, "--announce-name", "zz",
                         "--announce", "zigbee:radio=ezsp,serial=X1"], bus="unix:path=/nonexistent")
        self.announced(b, "zz", "_zigbee-coordinator._tcp", "embedded avahi")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "herdsman_lookup.js")
        # Its scan lasts 2 s: on a loaded machine one may pass without an answer.
        for attempt in range(5):
            r = subprocess.run([node, script, "zigbee-coordinator"], capture_output=True, timeout=WAIT)
            if r.returncode == 0:
                break
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        found = json.loads(r.stdout.decode().strip().splitlines()[-1])
        self.assertEqual(found["adapter"], "ember")  # ezsp, as zigbee-herdsman names it
        self.assertTrue(found["path"].startswith("tcp://"), found)
        host, port = found["path"][len("tcp://"):].rsplit(":", 1)
        self.assertEqual(int(port), PORT)
        # An address of this host: the bridge answers there.
        socket.create_connection((host, PORT), timeout=10).close()


TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int)


def exclusive(fd):
    return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0]


class ExclusiveDevice(NamespaceCase):
    """One program per tty: a second one is refused naming the holder."""

    def test_the_tty_is_exclusive_while_served_and_a_handed_in_one_never(self):
        dev = Device()
        a = self.bridge(["-lp", str(PORT), "-f", dev.path])
        self.assertTrue(a.wait_out(":: waiting for client connection..."), a.describe())
        self.assertEqual(exclusive(dev.slave), 1)
        # Standard output as the COM port: a terminal there stays as it was.
        term = Device()
        p = subprocess.Popen([EXE, "-q", "-lp", str(PORT + 1), "-f", "-"], stdin=subprocess.DEVNULL,
                             stdout=term.slave, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + WAIT
            seen = b""
            while b"waiting for client connection" not in seen:
                self.assertLess(time.monotonic(), deadline, seen)
                seen += os.read(p.stderr.fileno(), 4096)
            self.assertEqual(exclusive(term.slave), 0)
        finally:
            p.terminate()
            p.wait(WAIT)
            p.stderr.close()

    def test_second_instance_is_refused_with_the_holders_pid(self):
        dev = Device()
        a = self.bridge(["-lp", str(PORT), "-f", dev.path])
        self.assertTrue(a.wait_out(":: waiting for client connection..."), a.describe())
        b = self.bridge(["-lp", str(PORT + 1), "-f", dev.path], status=1)
        self.assertIsNotNone(b.wait_exit(), b.describe())
        self.assertIn("!! %s is in use by PID %d (tarvelin)\n" % (dev.path, a.p.pid), b.text)
        self.assertNotIn("waiting for client connection", b.text)
        # Shared on request: it opens.
        c = self.bridge(["-lp", str(PORT + 2), "-f", dev.path, "--shared-device"])
        self.assertTrue(c.wait_out(":: waiting for client connection..."), c.describe())

    def test_the_lock_is_taken_again_on_reopen(self):
        link = os.path.join(self.env.dir, "tty")
        first = Device()
        os.symlink(first.path, link)
        a = self.bridge(["-lp", str(PORT), "-f", link, "--reopen"])
        self.assertTrue(a.wait_out(":: waiting for client connection..."), a.describe())
        first.unplug()
        self.assertTrue(a.wait_out("!! COM port lost"), a.describe())
        second = Device()
        os.unlink(link)
        os.symlink(second.path, link)
        self.assertTrue(a.wait_out(":: COM port back: " + link + "\n"), a.describe())
        b = self.bridge(["-lp", str(PORT + 1), "-f", second.path], status=1)
        self.assertIsNotNone(b.wait_exit(), b.describe())
        self.assertIn("!! %s is in use by PID %d (tarvelin)\n" % (second.path, a.p.pid), b.text)


class BadInput(NamespaceCase):
    """Each stops the start with one line naming what is wrong."""

    # The command line refused (status 2), or the start (status 1).
    CASES = [
        (["--announce", "zigbe"], '"zigbe"', 2),
        (["--announce", "zwave:novalue"], 'not key=value: "novalue"', 2),
        (["--announce", "zwave:k=" + "v" * 254], 'TXT record over 255 bytes: "k"', 2),
        (["--announce", "zigbee:radio=ezsp"], "zigbee needs a serial number", 1),
        (["--announce", "zigbee:radio=cc2531,serial=1"], '"cc2531"', 2),
        (["--announce", "http"], "http needs -w", 1),
    ]

    def test_each_stops_the_start(self):
        for args, named, status in self.CASES:
            with self.subTest(args=args):
                dev = Device()
                b = self.bridge(["-lp", str(PORT), "-f", dev.path] + args, status=status)
                self.assertIsNotNone(b.wait_exit(), b.describe())
                text = b.text.replace("\x1b[H\x1b[J", "")
                bad = [l for l in text.splitlines() if l.startswith("!!")]
                self.assertEqual(len(bad), 1, b.describe())
                self.assertIn(named, bad[0])
                self.assertNotIn("waiting for client connection", b.text)
                self.assertEqual(b.stop(), status)
                self.bridges.remove(b)


if __name__ == "__main__":
    EXE = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
