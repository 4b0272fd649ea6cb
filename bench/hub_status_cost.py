"""What the status server costs the hub's one thread: hub CPU time to make
/status.json (it is made at most once a second), per /status.json served,
per /metrics and per page, and the document's size, with 10, 100 and 1000
endpoints joined (one calculator each, in hubs of 20). CPU time is read
from /proc (in clock ticks, 10 ms: the averages need many requests), so the
figures hold on a loaded machine too.
Run: /usr/bin/python3 bench/hub_status_cost.py build/veskhub/veskhub [requests]"""

import os
import resource
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "hub", "status"))
from hubprocess import Bridge, Hub, calc  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def main():
    binary = sys.argv[1]
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    print("%9s %12s %12s %14s %12s %10s" % ("endpoints", "document", "ms to make",
                                            "ms per served", "ms/metrics", "ms/page"))
    for n in (10, 100, 1000):
        hub = Hub(binary)
        bridges = [Bridge(hub, b"hub%d" % (i // 20), b"bridge%04d" % i, calc("20%08X" % i),
                          source="127.0.2.%d" % (1 + i // 200)) for i in range(n)]
        hub.wait_for(r'join "hub%d"/"bridge%04d"' % ((n - 1) // 20, n - 1))
        size = len(hub.get("/status.json"))
        made = 0
        for _ in range(10):
            time.sleep(1.05)  # the last document is too old now
            before = cpu_seconds(hub.proc.pid)
            hub.get("/status.json")
            made += cpu_seconds(hub.proc.pid) - before
        row = [100 * made]
        for path in ("/status.json", "/metrics", "/"):
            before = cpu_seconds(hub.proc.pid)
            for _ in range(requests):
                hub.get(path)
            row.append(1000 * (cpu_seconds(hub.proc.pid) - before) / requests)
        print("%9d %9.0f KB %12.1f %14.3f %12.3f %10.3f" % (n, size / 1000, *row))
        for b in bridges:
            b.close()
        hub.stop()


if __name__ == "__main__":
    main()
