"""Stand-ins for the GUI tests: a scripted HTTPS portal on 127.0.0.1 that
lets devices join businesses, and small helpers for the X display."""
import ctypes
import json
import os
import ssl
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BUSINESSES = {
    "CORNER1": {"name": "Corner Shop", "site": 7, "server": "Front PC"},
    "BAKERY2": {"name": "Hill Bakery", "site": 9, "server": "Office PC"},
    # This device becomes the business's main server.
    "HARBOUR3": {"name": "Harbour Pharmacy", "site": 3, "server": "Till 1", "role": "server"},
    # A name longer than the tray shows.
    "DELI4": {"name": "Harbourside Delicatessen and Fine Foods of the Old Quay", "site": 12, "server": "Deli PC"},
    "MARKET5": {"name": "Market Stall", "site": 14, "server": "Stall PC"},
}


def _config(b):
    config = {"ports": [3389], "serverAddress": "100.64.0.1", "serverName": b["server"], "serverOnline": True}
    if b.get("role") == "server":
        config["machines"] = [
            {"name": "Till 1", "role": "server", "online": True, "ip": "100.64.0.1", "os": "linux",
             "joined": True, "paused": False, "you": True},
            {"name": "Counter PC", "role": "branch", "online": True, "ip": "100.64.0.5", "os": "windows",
             "joined": True, "paused": False, "you": False},
            {"name": "Back Office", "role": "branch", "online": False, "ip": "100.64.0.6", "os": "windows",
             "joined": True, "paused": False, "you": False},
        ]
    return config


class Portal:
    """Answers joins of the businesses above, heartbeats and leaves."""

    def __init__(self, folder):
        key, cert = os.path.join(folder, "portal.key"), os.path.join(folder, "portal.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        self.ca_file = cert
        portal = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
                if self.path == "/api/agent/join":
                    b = BUSINESSES.get(str(body.get("businessId", "")).upper())
                    if not b:
                        return self.answer(404, {"error": "unknown business"})
                    return self.answer(200, {
                        "siteId": b["site"], "siteName": "Till 1", "role": b.get("role", "branch"), "hostname": "till-1",
                        "businessId": body["businessId"], "businessName": b["name"],
                        "loginServer": "http://127.0.0.1:9", "authKey": "tskey-test", "agentSecret": "secret",
                        "config": _config(b)})
                if self.path == "/api/agent/heartbeat":
                    b = next((b for b in BUSINESSES.values() if body.get("siteId") == b["site"]), BUSINESSES["CORNER1"])
                    return self.answer(200, {"config": _config(b)})
                return self.answer(200, {})

            def answer(self, status, obj):
                data = json.dumps(obj).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def close_window(xid):
    """Asks the window to close, as a window manager's close button does
    (a WM_DELETE_WINDOW message)."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        raise RuntimeError("can't open the display")
    ev = _ClientMessage(type=33, send_event=1, display=display, window=xid,
                        message_type=x.XInternAtom(display, b"WM_PROTOCOLS", 0), format=32)
    ev.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(display, xid, 0, 0, ctypes.byref(ev))
    x.XFlush(display)
    x.XCloseDisplay(display)
