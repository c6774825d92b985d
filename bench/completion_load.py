#!/usr/bin/env python3
"""Latency of other requests while a large upload completes.

Times 16 GETs of /v2/, each on a new connection (so they land on every
event loop, the accepting one included), first on an idle server, then while
the PUT that completes an upload (hash, store) runs; prints the median and
the worst of each set and how long the completion took.
Usage: completion_load.py PORT LOCATION DIGEST TOKEN
"""
import http.client
import statistics
import sys
import threading
import time


def get(port):
    t0 = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", "/v2/")
    c.getresponse().read()
    c.close()
    return (time.monotonic() - t0) * 1000


def main():
    port, location, digest, token = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    idle = [get(port) for _ in range(16)]
    sep = "&" if "?" in location else "?"
    done = {}

    def complete():
        t0 = time.monotonic()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        c.request("PUT", f"{location}{sep}digest={digest}", b"",
                  {"Authorization": "Bearer " + token, "Content-Length": "0"})
        done["status"] = c.getresponse().status
        done["s"] = time.monotonic() - t0

    t = threading.Thread(target=complete)
    t.start()
    time.sleep(0.05)
    busy = []
    while len(busy) < 16:
        busy.append(get(port))
        time.sleep(0.02)
    during = "status" not in done
    t.join()
    print("idle: median %.2f ms, worst %.2f ms; while completing: median %.2f ms, worst %.2f ms "
          "(all 16 during the completion: %s); completion %.2f s, status %d"
          % (statistics.median(idle), max(idle), statistics.median(busy), max(busy),
             "yes" if during else "no", done["s"], done["status"]))


main()
