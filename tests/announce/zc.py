"""python3-zeroconf as the consumer: browse a type, wait for a name to
appear or go, resolve it (port, TXT, A and AAAA)."""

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
        """(port, {key: value}, [addresses]) or None, from fresh queries;
        asks again until both A and AAAA answered (or the time is up)."""
        from zeroconf import ServiceInfo
        deadline = time.monotonic() + timeout
        got = None
        while time.monotonic() < deadline:
            info = ServiceInfo(self.type, name + "." + self.type)
            if info.request(self.zc, 3000):
                txt = {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()}
                got = (info.port, txt, info.parsed_addresses(IPVersion.All))
                if any(":" in a for a in got[2]) and any("." in a for a in got[2]):
                    break
            time.sleep(0.2)
        return got

    def close(self):
        self.browser.cancel()
        self.zc.close()
