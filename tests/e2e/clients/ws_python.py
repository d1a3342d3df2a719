# Debian's python3-websockets as a client of the bridge, for
# ws_clients_test.cpp: keep-alive pings every 0.5 s for 5 s, then a text
# message sent in fragments (the library ends it with an empty final
# frame), then one more message, then the closing handshake.
#
#   /usr/bin/python3 ws_python.py URL
#
# Prints "open", "alive", "sent", then "closed CODE"; a failure prints
# "fail: ..." and exits 1.
import asyncio
import sys

import websockets


async def main(url):
    async with websockets.connect(url, ping_interval=0.5, ping_timeout=2, compression=None) as ws:
        print("open", flush=True)
        # A pong that does not come within ping_timeout ends the connection.
        await asyncio.sleep(5)
        if not ws.open:
            print("fail: closed during the keep-alive pings", ws.close_code, flush=True)
            return 1
        latency = await asyncio.wait_for(await ws.ping(b"last"), 2)
        print("alive", flush=True)
        await ws.send(["frag-one ", "frag-two ", "frag-three"])
        await ws.send("|after")
        print("sent", flush=True)
        await ws.close(1000)
        print("closed", ws.close_code, flush=True)
        return 0 if ws.close_code == 1000 and latency is not None else 1


try:
    sys.exit(asyncio.run(main(sys.argv[1])))
except Exception as e:  # every failure is a line the test can show
    print("fail:", repr(e), flush=True)
    sys.exit(1)
