"""/status.json and /metrics of the real veskhub carrying traffic from
scripted bridges: the numbers match what was sent, and the metrics are read
by Prometheus's own text parser. Usage: status_http_test.py VESKHUB"""

import socket
import sys
import unittest

from hubprocess import SKIP, Bridge, Hub, calc, cluster_nodes, frame, until

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("python3-prometheus-client is not installed")
    sys.exit(SKIP)

VESKHUB = sys.argv.pop(1)
A, B, C, X = calc("0A0A0A0A0A"), calc("0B0B0B0B0B"), calc("0C0C0C0C0C"), calc("7777777777")
ZERO = bytes(5)
ODD_HUB = b'h<"\xff'  # markup, a quote and a byte that is not UTF-8


def samples(text):
    """{(name, sorted label items): value} for every sample."""
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


class StatusOverHttp(unittest.TestCase):
    def setUp(self):
        self.hub = Hub(VESKHUB, "--status-interval", "1")
        self.addCleanup(self.hub.stop)

    def bridge(self, hubname, name, *ids):
        b = Bridge(self.hub, hubname, name, *ids)
        self.addCleanup(b.close)
        self.hub.wait_for('join "%s"/"%s"' % (hubname.decode(), name.decode()))
        return b

    def test_the_numbers_are_what_the_bridges_sent(self):
        alice = self.bridge(b"lab", b"alice", A)
        bob = self.bridge(b"lab", b"bob", B)
        carol = self.bridge(b"other", b"carol", C)
        odd = Bridge(self.hub, ODD_HUB, b"e\xfe", X)
        self.addCleanup(odd.close)
        self.hub.wait_for(r'join "h<\\x22\\xFF"/"e\\xFE"')

        sent = [frame(b"f", B, A, b"x" * n) for n in range(5)]
        for f in sent:
            alice.send(f)
        for _ in range(3):
            alice.send(frame(b"b", ZERO, A))
        for _ in range(2):
            bob.send(frame(b"f", A, B))
        bob.send(frame(b"f", A, C))  # bob does not hold C: spoofed
        carol.send(frame(b"f", A, C))  # A is in another hub
        carol.send(frame(b"f", B, C))
        got = [bob.read_message() for _ in range(8)]
        self.assertEqual(got[:5], sent)
        for _ in range(2):
            alice.read_message()
        # Messages of one connection are handled in order: once carol's
        # marker broadcast is routed nothing of hers is pending.
        carol2 = self.bridge(b"other", b"carol2", calc("0D0D0D0D0D"))
        carol.send(frame(b"b", ZERO, C))
        carol2.read_message()
        bob.send(frame(b"b", ZERO, B))
        alice.read_message()

        doc = self.hub.status()
        lab = next(h for h in doc["hubs"] if h["name"]["text"] == "lab")
        ep = {e["name"]["text"]: e for e in lab["endpoints"]}
        self.assertEqual((ep["alice"]["frames_in"], ep["alice"]["broadcasts_in"]), (5, 3))
        self.assertEqual((ep["alice"]["frames_out"], ep["alice"]["broadcasts_out"]), (2, 1))
        self.assertEqual((ep["bob"]["frames_in"], ep["bob"]["frames_out"]), (2, 5))
        self.assertEqual(ep["bob"]["broadcasts_out"], 3)
        self.assertEqual(ep["bob"]["dropped"]["spoofed_sender"], 1)
        self.assertEqual(ep["bob"]["bytes_out"], sum(map(len, sent)) + 3 * len(frame(b"b", ZERO, A)))
        self.assertEqual(ep["alice"]["ids"], ["0A0A0A0A0A"])
        self.assertRegex(ep["alice"]["peer"], r"^127\.0\.0\.1:\d+$")
        self.assertIsNone(ep["alice"]["node"])
        other = next(h for h in doc["hubs"] if h["name"]["text"] == "other")
        carol_doc = next(e for e in other["endpoints"] if e["name"]["text"] == "carol")
        self.assertEqual(carol_doc["dropped"]["unknown_recipient"], 2)
        odd_doc = next(h for h in doc["hubs"] if h["name"]["hex"] == ODD_HUB.hex().upper())
        self.assertEqual(odd_doc["name"], {"text": "h<\\x22\\xFF", "hex": "683C22FF", "utf8": False})
        self.assertEqual(odd_doc["endpoints"][0]["name"]["text"], "e\\xFE")
        t = doc["totals"]
        self.assertEqual((t["frames"], t["broadcasts"], t["endpoints"], t["calculators"]),
                         (7, 5, 5, 5))

        m = samples(self.hub.get("/metrics"))
        self.assertEqual(m[("veskhub_routed_total", (("type", "frame"),))], 7)
        self.assertEqual(m[("veskhub_routed_total", (("type", "broadcast"),))], 5)
        self.assertEqual(m[("veskhub_dropped_total", (("cause", "spoofed_sender"),))], 1)
        self.assertEqual(m[("veskhub_dropped_total", (("cause", "unknown_recipient"),))], 2)
        self.assertEqual(m[("veskhub_endpoints", ())], 5)
        self.assertEqual(m[("veskhub_calculators", ())], 5)
        self.assertEqual(m[("veskhub_connections", ())], 5)
        self.assertEqual(m[("veskhub_virtual_hubs", ())], 3)
        self.assertEqual(m[("veskhub_joins_total", ())], 5)
        self.assertEqual(m[("veskhub_deliveries_total", ())], t["deliveries"])
        self.assertEqual(m[("veskhub_received_bytes_total", ())], t["bytes_in"])
        self.assertEqual(m[("veskhub_sent_bytes_total", ())], t["bytes_out"])
        self.assertEqual(m[("veskhub_hub_endpoints", (("hub", "lab"),))], 2)
        self.assertEqual(m[("veskhub_hub_endpoints", (("hub", "h<\\x22\\xFF"),))], 1)
        self.assertEqual(m[("veskhub_other_hubs", ())], 0)
        self.assertGreaterEqual(m[("veskhub_http_requests_total", ())], 2)

        # The plot's history: a second's sample holds what the hub took.
        until(lambda: [h for h in self.hub.status()["hubs"]
                       if h["name"]["text"] == "lab" and sum(h["rates"]) > 0],
              what="a rate sample for lab")

    def test_leaves_and_the_counters_line(self):
        alice = self.bridge(b"lab", b"alice", A)
        alice.close()
        self.hub.wait_for('leave "lab"/"alice"')
        m = samples(self.hub.get("/metrics"))
        self.assertEqual(m[("veskhub_leaves_total", (("cause", "other"),))], 1)
        self.assertEqual(m[("veskhub_endpoints", ())], 0)
        self.assertEqual(self.hub.status()["hubs"], [])
        # --status-interval 1: a counters line every second, unasked.
        self.hub.wait_for(r"stats: messages 2, joins 1, leaves 1", count=2, timeout=10)


class ClusterMetrics(unittest.TestCase):
    def test_a_node_counts_the_other_nodes_and_what_crossed_to_them(self):
        alpha, beta = cluster_nodes(self, VESKHUB, "alpha", "beta")
        alice = Bridge(alpha, b"lab", b"alice", A)
        self.addCleanup(alice.close)
        bob = Bridge(beta, b"lab", b"bob", B)
        self.addCleanup(bob.close)

        def bob_seen():
            # Frames race the directory until alpha's copy has bob's ID.
            alice.send(frame(b"f", B, A, b"ping"))
            bob.sock.settimeout(0.2)
            try:
                return bob.read_message() == frame(b"f", B, A, b"ping")
            except socket.timeout:
                return False
        until(bob_seen, what="a frame from alpha at bob")

        def beta_up():
            m = samples(alpha.get("/metrics"))
            return m if m.get(("veskhub_cluster_nodes", (("state", "up"),))) == 1 else None
        m = until(beta_up, what="beta up in alpha's metrics")
        info = [k for k in m if k[0] == "veskhub_cluster_node_info"]
        self.assertEqual(len(info), 1)
        self.assertEqual(dict(info[0][1])["name"], "alpha")
        self.assertEqual(dict(info[0][1])["node"], alpha.status()["node"]["id"])
        self.assertEqual(m[("veskhub_cluster_nodes", (("state", "silent"),))], 0)
        self.assertEqual(m[("veskhub_cluster_directory_available", ())], 1)
        self.assertEqual(m[("veskhub_cluster_directory_caught_up", ())], 1)
        self.assertEqual(m[("veskhub_cluster_nats_connected", ())], 1)
        self.assertEqual(m[("veskhub_cluster_remote_endpoints", ())], 1)
        self.assertGreaterEqual(m[("veskhub_cluster_frames_forwarded_total", ())], 1)
        self.assertEqual(m[("veskhub_cluster_disconnects_total", ())], 0)
        self.assertEqual(m[("veskhub_endpoints", ())], 1)  # those here
        received = samples(beta.get("/metrics"))[("veskhub_cluster_frames_received_total", ())]
        self.assertGreaterEqual(received, 1)


if __name__ == "__main__":
    unittest.main()
