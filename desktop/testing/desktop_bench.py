"""Benchmark of the desktop app against the same page in headless Chromium,
in one run: time from start to the page's first contentful paint, then, with
an agent whose state does not change, the CPU time of the program and its
web processes over an idle period, the requests they make, and their memory
(proportional set size, summed over the process tree).

The app runs under Xvfb beside a real agent joined to two businesses; the
agent's API listens on another port and the app's requests reach it through
a counting relay on the API's usual one. Chromium shows the same
page files from a loopback server whose runtime module asks that server for
the agent's status every 2 s, as the app does, and hands the page a new state
only when the answer changes (it does not here).

One warm-up run of each, then three rounds in alternating order; the median
of the three is reported. BENCH_SECONDS sets the idle period (60 s).

Run inside a private network namespace with only lo and inside
dbus-run-session (scripts/bench desktop does both). TARVENHOLD_TEST_AGENT and
TARVENHOLD_TEST_APP name the programs.
"""
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from app_session import PAPER, Session, pixel, screenshot, stop, wait_for  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAGE = os.path.join(ROOT, "frontend")
AGENT_API = ("127.0.0.1", 47801)  # the agent's; the relay takes the app's 47800
IDLE = float(os.environ.get("BENCH_SECONDS", "60"))
TICK = os.sysconf("SC_CLK_TCK")
CHROMIUM = "/usr/bin/chromium"


class Requests:
    """When each request was made, and to which path."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = []

    def add(self, path):
        with self.lock:
            self.seen.append((time.monotonic(), path))

    def between(self, start, end):
        with self.lock:
            return [p for t, p in self.seen if start <= t < end]


class Relay:
    """Passes the app's connections to the agent's API, counting requests and
    naming the agent's address in each request's Host header."""

    def __init__(self, requests):
        self.requests = requests
        self.sock = socket.create_server(("127.0.0.1", 47800))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            client, _ = self.sock.accept()
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            upstream = socket.create_connection(AGENT_API)
        except OSError:
            client.close()
            return
        threading.Thread(target=self._down, args=(upstream, client), daemon=True).start()
        buf, body = b"", 0
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    upstream.shutdown(socket.SHUT_WR)
                    return
                buf += data
                while buf:
                    if body:
                        n = min(body, len(buf))
                        upstream.sendall(buf[:n])
                        buf, body = buf[n:], body - n
                        continue
                    end = buf.find(b"\r\n\r\n")
                    if end < 0:
                        break
                    head, buf = buf[:end + 4], buf[end + 4:]
                    self.requests.add(head.split(b" ", 2)[1].decode(errors="replace"))
                    head = re.sub(rb"(?im)^host:[^\r\n]*", b"Host: %s:%d" % (AGENT_API[0].encode(), AGENT_API[1]), head)
                    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                    body = int(m.group(1)) if m else 0
                    upstream.sendall(head)
        except OSError:
            pass
        finally:
            client.close()

    @staticmethod
    def _down(upstream, client):
        try:
            while data := upstream.recv(65536):
                client.sendall(data)
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        finally:
            upstream.close()


# The baseline's runtime module: the page's sample answers its calls; the
# agent's status is asked for every 2 s and a change pushes a new state.
BASELINE_RUNTIME = b"""
import * as sample from '/sample.js';
let listener = null;
let last = null;
export function call(method, ...args) { return sample.call(method, ...args); }
export function onState(cb) { listener = cb; }
async function refresh() {
  try {
    const text = await (await fetch('/status', { cache: 'no-store' })).text();
    if (last !== null && text !== last && listener) listener(await sample.call('State'));
    last = text;
  } catch {}
}
refresh();
setInterval(refresh, 2000);
"""

TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2"}


class PageServer:
    """Serves the page's files, the baseline's runtime module and the
    agent's status on loopback, counting the status requests."""

    def __init__(self, requests):
        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                requests.add(path)
                if path == "/status":
                    with urllib.request.urlopen("http://%s:%d/api/status" % AGENT_API, timeout=5) as r:
                        return self.answer(r.read(), "application/json")
                if path == "/tarvenhold/runtime.js":
                    return self.answer(BASELINE_RUNTIME, "text/javascript")
                file = os.path.normpath(os.path.join(PAGE, (path.lstrip("/") or "index.html")))
                if not file.startswith(PAGE + os.sep) or not os.path.isfile(file):
                    self.send_error(404)
                    return
                with open(file, "rb") as f:
                    self.answer(f.read(), TYPES.get(os.path.splitext(file)[1], "application/octet-stream"))

            def answer(self, data, kind):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def tree(root):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo += children.get(pid, [])
    return found


def proc_sum(pids, name, value):
    """value(text of /proc/<pid>/<name>) summed over the processes still there."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/{name}") as f:
                total += value(f.read())
        except (OSError, IndexError, StopIteration, ValueError):
            continue
    return total


def cpu_ticks(pids):
    # utime and stime, the 14th and 15th fields
    return proc_sum(pids, "stat", lambda text: sum(int(v) for v in text.rsplit(")", 1)[1].split()[11:13]))


def pss_kib(pids):
    return proc_sum(pids, "smaps_rollup",
                    lambda text: next(int(line.split()[1]) for line in text.splitlines() if line.startswith("Pss:")))


def idle(root, requests, seconds):
    """CPU (percent of one core), requests and memory of the process tree
    over an idle period."""
    pids = tree(root)
    before = agent_status()
    start, ticks = time.monotonic(), cpu_ticks(pids)
    time.sleep(seconds)
    pids = tree(root)
    end = time.monotonic()
    used = cpu_ticks(pids) - ticks
    return {
        "unchanged": agent_status() == before,
        "cpu": 100.0 * used / TICK / (end - start),
        "requests": requests.between(start, end),
        "pss": pss_kib(pids) / 1024.0,
        "processes": len(pids),
    }


def agent_status():
    with urllib.request.urlopen("http://%s:%d/api/status" % AGENT_API, timeout=5) as r:
        return json.loads(r.read())


def run_app(session, requests, seconds):
    session.host.pump(0.2)
    start = time.monotonic()
    app = session.start_app(env={"GTK_THEME": "Adwaita"})
    try:
        # First contentful paint: the window shows its paper colour and the
        # header's dark text has appeared on it.
        while True:
            shot = screenshot()
            if pixel(shot, 200, 600) == PAPER and any(
                    sum(pixel(shot, x, y)) < 240 for y in range(10, 50, 2) for x in range(10, 200, 2)):
                break
            if app.poll() is not None:
                raise RuntimeError("the app ended: " + session.app_log()[-2000:])
            if time.monotonic() - start > 60:
                raise RuntimeError("the window never painted")
            time.sleep(0.005)
        paint = (time.monotonic() - start) * 1000
        session.host.pump(5)  # settles: the first state, fonts, the first-run task
        result = idle(app.pid, requests, seconds)
        result["paint"] = paint
        return result
    finally:
        pids = tree(app.pid)
        stop(app)
        wait_for("the app's web processes to end", lambda: not any(os.path.exists(f"/proc/{p}") for p in pids),
                 timeout=30)


class Cdp:
    """Chrome's DevTools protocol over the pipe of --remote-debugging-pipe."""

    def __init__(self, to_browser, from_browser):
        self.out = os.fdopen(to_browser, "wb", buffering=0)
        self.inp = os.fdopen(from_browser, "rb", buffering=0)
        self.next_id = 0
        self.pending = b""

    def send(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self.out.write(json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" not in self.pending:
                chunk = self.inp.read(65536)
                if not chunk:
                    raise RuntimeError("chromium closed its debugging pipe")
                self.pending += chunk
            raw, self.pending = self.pending.split(b"\0", 1)
            answer = json.loads(raw)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]


def run_chromium(server, requests, seconds):
    profile = tempfile.mkdtemp(prefix="tarvenhold-bench-chromium-")
    to_r, to_w = os.pipe()
    from_r, from_w = os.pipe()

    def pipes():
        os.dup2(to_r, 3)
        os.dup2(from_w, 4)

    start_wall = time.time() * 1000
    start = time.monotonic()
    browser = subprocess.Popen(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--window-size=460,680", "--remote-debugging-pipe", f"--user-data-dir={profile}", server.url],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=pipes, close_fds=False)
    os.close(to_r)
    os.close(from_w)
    cdp = Cdp(to_w, from_r)
    try:
        target = wait_for("the page", lambda: next(
            (t for t in cdp.send("Target.getTargets")["targetInfos"] if t["type"] == "page"), None))
        session = cdp.send("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True})["sessionId"]
        expr = "(performance.getEntriesByName('first-contentful-paint')[0] || {}).startTime + performance.timeOrigin"
        fcp = wait_for("the first contentful paint", lambda: cdp.send(
            "Runtime.evaluate", {"expression": expr, "returnByValue": True}, session)["result"].get("value"))
        paint = fcp - start_wall
        time.sleep(max(0.0, 5 - (time.monotonic() - start)))  # settles as the app does
        result = idle(browser.pid, requests, seconds)
        result["paint"] = paint
        return result
    finally:
        stop(browser)
        cdp.out.close()
        cdp.inp.close()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    if not os.access(CHROMIUM, os.X_OK):
        sys.exit("bench: chromium is missing: run scripts/setup")
    session = Session(env={"TARVENHOLD_API": "%s:%d" % AGENT_API})
    try:
        app_requests, page_requests = Requests(), Requests()
        Relay(app_requests)
        server = PageServer(page_requests)
        runs = {
            "app": lambda s: run_app(session, app_requests, s),
            "chromium": lambda s: run_chromium(server, page_requests, s),
        }
        for name, run in runs.items():  # warm-up, not counted
            run(5)
        results = {name: [] for name in runs}
        for i in range(3):
            order = ["app", "chromium"] if i % 2 == 0 else ["chromium", "app"]
            for name in order:
                r = runs[name](IDLE)
                results[name].append(r)
                print(f"round {i + 1} {name}: paint {r['paint']:.0f} ms, cpu {r['cpu']:.2f} %, "
                      f"{len(r['requests'])} requests, pss {r['pss']:.0f} MiB in {r['processes']} processes"
                      f"{'' if r['unchanged'] else ', the agent changed'}",
                      flush=True)
        report(results)
    finally:
        session.close()


def report(results):
    labels = {"app": "Tarvenhold (WebKitGTK)", "chromium": "same page, headless Chromium"}
    print(f"\nmedian of 3 rounds; idle {IDLE:.0f} s with an unchanged agent (two businesses)")
    print(f"{'':30} {'first paint':>12} {'idle CPU':>9} {'requests/min':>13} {'memory (PSS)':>13}")
    for name, runs in results.items():
        paint = statistics.median(r["paint"] for r in runs)
        cpu = statistics.median(r["cpu"] for r in runs)
        rate = statistics.median(len(r["requests"]) * 60 / IDLE for r in runs)
        pss = statistics.median(r["pss"] for r in runs)
        print(f"{labels[name]:30} {paint:9.0f} ms {cpu:7.2f} % {rate:13.1f} {pss:9.0f} MiB")
    paths = sorted({p for r in results["app"] for p in r["requests"]})
    print("the app's requests while idle:", ", ".join(paths) or "none")
    per_min = statistics.median(len(r["requests"]) * 60 / IDLE for r in results["app"])
    print(f"goal: one status request every 2 s (30/min) and nothing else: "
          f"{'met' if paths == ['/api/status'] and abs(per_min - 30) <= 1 else 'NOT MET'}")


if __name__ == "__main__":
    main()
