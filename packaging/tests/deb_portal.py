"""A portal stand-in for the package test, on an HTTPS port of 127.0.0.1:
devices join two businesses, and every leave is written down, one JSON line
each, to FOLDER/leaves. While FOLDER/refuse-leaves exists, leaves get a 500.

usage: deb_portal.py FOLDER   (writes FOLDER/ca.pem, then FOLDER/url when it
answers; runs until it is ended)"""
import json
import os
import ssl
import subprocess
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

folder = sys.argv[1]
BUSINESSES = {"CORNER1": ("Corner Shop", 7), "BAKERY2": ("Hill Bakery", 9)}
CONFIG = {"ports": [3389], "serverAddress": "100.64.0.1", "serverName": "Front PC", "serverOnline": True}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        if self.path == "/api/agent/join":
            business = str(body.get("businessId", "")).upper()
            if business not in BUSINESSES:
                return self.answer(404, {"error": "unknown business"})
            name, site = BUSINESSES[business]
            return self.answer(200, {
                "siteId": site, "siteName": "Till 1", "role": "branch", "hostname": "till-1",
                "businessId": business, "businessName": name, "loginServer": "http://127.0.0.1:9",
                "authKey": "tskey-test", "agentSecret": "secret-%d" % site, "config": CONFIG})
        if self.path == "/api/agent/leave":
            if os.path.exists(os.path.join(folder, "refuse-leaves")):
                return self.answer(500, {"error": "the portal is down for maintenance"})
            with open(os.path.join(folder, "leaves"), "a") as f:
                f.write(json.dumps(body, sort_keys=True) + "\n")
            return self.answer(200, {})
        if self.path == "/api/agent/heartbeat":
            return self.answer(200, {"config": CONFIG})
        return self.answer(404, {"error": "no such endpoint"})

    def answer(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


key, cert = os.path.join(folder, "portal.key"), os.path.join(folder, "ca.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, "url.new"), "w") as f:
    f.write("https://127.0.0.1:%d" % server.server_address[1])
os.rename(os.path.join(folder, "url.new"), os.path.join(folder, "url"))
server.serve_forever()
