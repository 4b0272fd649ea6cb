"""The real veskhub with its status server, and bridges played over TCP, for
the status tests that run in Python (a Prometheus text parser, a browser)."""

import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.request

SKIP = 77  # ctest's code for a test that cannot run here


class Logged:
    """A child process whose stderr is collected as it comes."""

    def __init__(self, command):
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._log = []
        self._ended = False  # its stderr is closed: nothing more comes
        self._cv = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stderr:
            with self._cv:
                self._log.append(line.decode("utf-8", "replace"))
                self._cv.notify_all()
        with self._cv:
            self._ended = True
            self._cv.notify_all()

    def log(self):
        with self._cv:
            return "".join(self._log)

    def wait_for(self, pattern, timeout=10, count=1):
        """The count-th match of `pattern` in the log; fails when none comes."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                found = list(re.finditer(pattern, "".join(self._log)))
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0 or self._ended:
                    raise AssertionError("no %r in the log of %s:\n%s"
                                         % (pattern, self.proc.args[0], self.log()))
                self._cv.wait(left)


class Hub(Logged):
    """veskhub on free ports of 127.0.0.1."""

    def __init__(self, binary, *extra):
        super().__init__([binary, "-p", "0", "--http", "127.0.0.1:0", *extra])
        self.port = int(self.wait_for(r"veskhub listening on 127\.0\.0\.1:(\d+)\n").group(1))
        self.http = int(self.wait_for(r"status page on http://127\.0\.0\.1:(\d+)/").group(1))
        self.url = "http://127.0.0.1:%d/" % self.http

    def get(self, path):
        with urllib.request.urlopen(self.url + path.lstrip("/"), timeout=30) as r:
            return r.read().decode("utf-8")

    def status(self):
        return json.loads(self.get("/status.json"))

    def stop(self):
        self.proc.terminate()
        status = self.proc.wait(10)
        self.proc.stderr.close()
        if status != 0:
            raise AssertionError("veskhub ended with %d:\n%s" % (status, self.log()))


class NatsServer:
    """One nats-server with JetStream on a free port of 127.0.0.1, its state in
    a temporary directory: a cluster of one server, for hub nodes whose
    status pages are looked at. Null `url` when there is no nats-server."""

    def __init__(self):
        self.url, self.server = None, None
        binary = shutil.which("nats-server")
        if not binary:
            return
        self.dir = tempfile.mkdtemp(prefix="vesk-nats-")
        for _ in range(3):  # a port picked as free may be taken meanwhile
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            self.server = Logged([binary, "-a", "127.0.0.1", "-p", str(port), "-js",
                                  "-sd", self.dir])
            try:
                self.server.wait_for(r"Server is ready", timeout=30)
                self.url = "nats://127.0.0.1:%d" % port
                return
            except AssertionError:
                self.stop()

    def stop(self):
        if self.server and self.server.proc.poll() is None:
            self.server.proc.kill()
            self.server.proc.wait(10)
            self.server.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def cluster_nodes(test, binary, *names):
    """Hub nodes named `names` on one NATS server, each with its status
    server, stopped when `test` ends; skips the test without nats-server."""
    nats = NatsServer()
    test.addCleanup(nats.stop)
    if not nats.url:
        test.skipTest("nats-server is not installed")
    nodes = []
    for name in names:
        hub = Hub(binary, "--nats", nats.url, "--node", name)
        test.addCleanup(hub.stop)
        hub.wait_for("cluster: directory ready", timeout=30)
        nodes.append(hub)
    return nodes


def message(kind, body):
    return struct.pack("<H", len(body)) + kind + body


def frame(kind, to, sender, data=b"hi"):
    """A frame (b"f") or broadcast (b"b"): marker, recipient, sender, length, data, trailer."""
    return message(kind, b"\xff\x89" + to + sender + struct.pack("<H", len(data)) + data + b"*")


class Bridge:
    """One bridge's connection: joined to `hub` as `name` (bytes), holding
    `ids`, from the loopback address `source`."""

    def __init__(self, hub, hubname, name, *ids, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", hub.port), timeout=10,
                                             source_address=(source, 0))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.send(message(b"j", bytes([len(hubname)]) + hubname + bytes([len(name)]) + name))
        for i in ids:
            self.announce(i)

    def send(self, data):
        self.sock.sendall(data)

    def announce(self, calc):
        self.send(message(b"c", calc.hex().upper().encode()))

    def read_message(self):
        head = self._read(3)
        return head + self._read(struct.unpack("<H", head[:2])[0])

    def _read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise AssertionError("the hub closed the connection")
            out += chunk
        return out

    def close(self):
        self.sock.close()


def calc(text):
    return bytes.fromhex(text)


def until(check, timeout=20, what="condition"):
    """Polls `check` until it returns something true; that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)
