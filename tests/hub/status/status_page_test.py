"""The status page of the real veskhub in a real headless Chromium: it lists
the hubs, endpoints and calculator IDs, follows joins, leaves and ID moves
(over the event stream, and by polling with ?nosse), and shows names holding
markup, quotes and bytes that are not UTF-8 as text.
Usage: status_page_test.py VESKHUB
Chromium and its driver are found on PATH, or through VESK_CHROMIUM and
VESK_CHROMEDRIVER."""

import os
import resource
import shutil
import sys
import tempfile
import unittest

from hubprocess import SKIP, Bridge, Hub, calc, cluster_nodes, until

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError:
    print("python3-selenium is not installed")
    sys.exit(SKIP)

VESKHUB = sys.argv.pop(1)
CHROMIUM = os.environ.get("VESK_CHROMIUM") or shutil.which("chromium") or shutil.which(
    "chromium-browser")
DRIVER = os.environ.get("VESK_CHROMEDRIVER") or shutil.which("chromedriver")
if not CHROMIUM or not DRIVER:
    print("chromium or chromedriver not found")
    sys.exit(SKIP)

A, B, C, X = calc("0A0A0A0A0A"), calc("0B0B0B0B0B"), calc("0C0C0C0C0C"), calc("7777777777")
MARKUP = b'<img src=x onerror="document.title=\'run\'">"q'

ROWS = """return [...document.querySelectorAll('tr.endpoint')].map(r => [
    r.closest('details').querySelector('.hubname').textContent,
    r.querySelector('.name').textContent, r.querySelector('.ids').textContent]);"""


def browser():
    profile = tempfile.mkdtemp(prefix="vesk-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.set_page_load_timeout(60)
    return driver, profile


class StatusPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.driver, cls.profile = browser()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.hub = Hub(VESKHUB)
        self.addCleanup(self.hub.stop)

    def bridge(self, hubname, name, *ids, source="127.0.0.1"):
        b = Bridge(self.hub, hubname, name, *ids, source=source)
        self.addCleanup(b.close)
        return b

    def rows(self):
        return sorted(tuple(r) for r in self.driver.execute_script(ROWS))

    def wait_rows(self, expected, what):
        until(lambda: self.rows() == sorted(expected), what=what + ": " + repr(self.rows()))

    def follows_the_hub(self, query, mode):
        self.bridge(b"lab", b"alice", A)
        self.bridge(b"lab", MARKUP, B)
        self.bridge(b"lab", b"caf\xe9", C)
        self.bridge(b'h<"\xff', b"dave", X)
        self.driver.get(self.hub.url + query)
        markup = MARKUP.decode()
        self.wait_rows([("lab", "alice", "0A0A0A0A0A"), ("lab", markup, "0B0B0B0B0B"),
                        ("lab", "caf\\xE9", "0C0C0C0C0C"), ("h<\\x22\\xFF", "dave", "7777777777")],
                       "the first picture")
        until(lambda: self.driver.find_element("id", "state").text == "ok", what="state ok")
        self.assertEqual(self.driver.find_element("id", "mode").text, mode)
        # The names stayed text: no element was made from them, no script ran.
        self.assertEqual(self.driver.find_elements("css selector", "main img"), [])
        self.assertEqual(self.driver.title, "veskhub status")
        self.assertTrue(self.driver.execute_script("return document.getElementById('cluster').hidden"))

        # A bridge joins and takes alice's calculator; then it leaves, and the
        # calculator is alice's again.
        erin = self.bridge(b"lab", b"erin", A)
        self.wait_rows([("lab", "alice", "-"), ("lab", "erin", "0A0A0A0A0A"),
                        ("lab", markup, "0B0B0B0B0B"), ("lab", "caf\\xE9", "0C0C0C0C0C"),
                        ("h<\\x22\\xFF", "dave", "7777777777")], "erin joined with alice's ID")
        erin.close()
        self.wait_rows([("lab", "alice", "0A0A0A0A0A"), ("lab", markup, "0B0B0B0B0B"),
                        ("lab", "caf\\xE9", "0C0C0C0C0C"), ("h<\\x22\\xFF", "dave", "7777777777")],
                       "erin left")
        until(lambda: self.driver.execute_script(
            "return document.querySelector('#totals [data-key=endpoints] b').textContent") == "4",
              what="the totals")

    def test_live_over_the_event_stream(self):
        self.follows_the_hub("", "live")
        self.assertGreater(int(self.driver.find_element("id", "events").text), 0)

    def test_polling_without_the_event_stream(self):
        self.follows_the_hub("?nosse", "polling every 2 s")
        self.assertEqual(self.driver.find_element("id", "events").text, "0")

    def test_a_node_of_a_cluster_shows_the_other_nodes_and_their_endpoints(self):
        alpha, beta = cluster_nodes(self, VESKHUB, "alpha", "beta")
        for hub, hubname, name, calc_id in ((alpha, b"lab", b"alice", A), (beta, b"lab", b"bob", B),
                                            (beta, b"far", b"dave", X)):
            self.addCleanup(Bridge(hub, hubname, name, calc_id).close)
        self.driver.get(alpha.url)
        self.wait_rows([("lab", "alice", "0A0A0A0A0A"), ("lab", "bob", "0B0B0B0B0B"),
                        ("far", "dave", "7777777777")], "the endpoints of both nodes")
        script = self.driver.execute_script
        self.assertEqual(script("""return [...document.querySelectorAll('tr.remote')].map(
            r => r.querySelector('.name').textContent + ' ' + r.querySelector('.node').textContent)
            .sort()"""), ["bob beta", "dave beta"])
        self.assertEqual(script("""return [...document.querySelectorAll('tr.endpoint:not(.remote)')]
            .map(r => r.querySelector('.node').textContent)"""), ["this node"])
        until(lambda: script("""return [...document.querySelectorAll('#cluster .node.up')]
            .map(n => n.textContent).join()""") == "beta", what="beta up in the node list")
        self.assertFalse(script("return document.getElementById('cluster').hidden"))
        self.assertIn("directory ready", self.driver.find_element("id", "cluster").text)
        self.assertEqual(self.driver.find_element("id", "self").text, "node alpha")
        self.assertIn("2 endpoints (1 here, 1 on other nodes)", script(
            "return document.querySelector('details.hub[data-hex=\"6C6162\"] .count').textContent"))

        # Alice's calculator plugged into cora's bridge on beta.
        self.addCleanup(Bridge(beta, b"lab", b"cora", A).close)
        self.wait_rows([("lab", "alice", "-"), ("lab", "bob", "0B0B0B0B0B"),
                        ("lab", "cora", "0A0A0A0A0A"), ("far", "dave", "7777777777")],
                       "the calculator at cora")

    def test_filter_narrows_a_thousand_endpoints(self):
        # From several addresses: the hub caps the connections from one.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        for i in range(1000):
            self.bridge(b"hub%d" % (i % 50), b"bridge%04d" % i, calc("10%08X" % i),
                        source="127.0.1.%d" % (1 + i // 200))
        self.hub.wait_for('join "hub49"/"bridge0999"')
        self.driver.get(self.hub.url)
        until(lambda: self.driver.execute_script(
            "return document.querySelectorAll('details.hub').length") == 50, what="50 hubs")
        # Collapsed by default: no table rows built for hubs nobody opened.
        self.assertEqual(self.rows(), [])
        self.driver.find_element("id", "filter").send_keys("bridge0421")
        self.wait_rows([("hub21", "bridge0421", "10000001A5")], "the filter")
        self.assertEqual(self.driver.find_element("id", "shown").text, "1 of 50 hubs match")


if __name__ == "__main__":
    unittest.main()
