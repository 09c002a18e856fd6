"""A metrics endpoint scraped as Prometheus would, in a thread of its own."""
import threading
import urllib.request


class Scraper:
    """GET /metrics once a second, as Prometheus with a 1 s interval."""

    def __init__(self, port):
        self.url = f"http://127.0.0.1:{port}/metrics"
        self.stopping = threading.Event()
        self.count = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.wait(1.0):
            with urllib.request.urlopen(self.url, timeout=5) as r:
                r.read()
            self.count += 1

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
