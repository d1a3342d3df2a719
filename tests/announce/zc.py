"""python3-zeroconf as the consumer: browse a type, wait for a name to
appear or go, resolve it (port, TXT, A and AAAA)."""

import socket
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf


class Watch:
    def __init__(self, service_type):
        self.type = service_type + ".local."
        self.zc = Zeroconf(ip_version=IPVersion.All)
        self.cv = threading.Condition()
        self.present = set()
        self.events = []
        self.browser = ServiceBrowser(self.zc, self.type, handlers=[self._on])

    def _on(self, zeroconf, service_type, name, state_change):
        with self.cv:
            short = name[: -len(self.type) - 1]
            self.events.append((state_change, short))
            if state_change is ServiceStateChange.Removed:
                self.present.discard(short)
            else:
                self.present.add(short)
            self.cv.notify_all()

    def wait(self, name, present=True, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cv:
            while (name in self.present) != present:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cv.wait(min(left, 0.5))
        return True

    def resolve(self, name, timeout=30):
        """(port, {key: value}, [addresses]) or None, from fresh queries.
        The addresses are the host's A and AAAA records, asked for until
        both answered (or the time is up): a resolve alone stops at the
        first address family that answers."""
        from zeroconf import DNSOutgoing, DNSQuestion, ServiceInfo, const
        deadline = time.monotonic() + timeout
        info = None
        while time.monotonic() < deadline:
            info = ServiceInfo(self.type, name + "." + self.type)
            if info.request(self.zc, 3000):
                break
            info = None
        if info is None:
            return None
        txt = {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()}
        addresses = []
        while time.monotonic() < deadline:
            out = DNSOutgoing(const._FLAGS_QR_QUERY)
            for t in (const._TYPE_A, const._TYPE_AAAA):
                out.add_question(DNSQuestion(info.server, t, const._CLASS_IN))
            self.zc.send(out)
            time.sleep(0.5)
            addresses = []
            for t, family in ((const._TYPE_A, socket.AF_INET), (const._TYPE_AAAA, socket.AF_INET6)):
                for r in self.zc.cache.get_all_by_details(info.server, t, const._CLASS_IN):
                    addresses.append(socket.inet_ntop(family, r.address))
            if any(":" in a for a in addresses) and any("." in a for a in addresses):
                break
        return info.port, txt, addresses

    def close(self):
        self.browser.cancel()
        self.zc.close()
