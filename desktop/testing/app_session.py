"""What the desktop app's GUI tests, its benchmark and its screenshot script
share: an X display (Xvfb), a stand-in tray host, a scripted portal and a real
agent ("tarvenhold-agent run") joined to the businesses asked for, each in a
fresh folder, and helpers that look at the display.

Run inside a private network namespace with only lo and inside
dbus-run-session. TARVENHOLD_TEST_AGENT and TARVENHOLD_TEST_APP name the
programs.
"""
import json
import os
import shutil
import subprocess
import tempfile
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

from stand_ins import Portal  # noqa: E402
from tray_host import TrayHost  # noqa: E402

AGENT = os.environ.get("TARVENHOLD_TEST_AGENT", "")
APP = os.environ.get("TARVENHOLD_TEST_APP", "")

# The window's size and the page's paper colour (light), which the window
# shows before the page paints.
WIDTH, HEIGHT = 460, 680
PAPER = (0xF4, 0xF6, 0xF9)


def wait_for(what, check, timeout=30.0, host=None):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        if host:
            host.pump(0.1)
        else:
            time.sleep(0.1)


class Session:
    """Xvfb, the tray host (tray=False: none), the portal and the agent
    joined to the businesses (agent=False: no agent), for the whole run.
    env is added to the environment of the programs started."""

    def __init__(self, businesses=("CORNER1", "BAKERY2"), tray=True, agent=True, env=None):
        if not AGENT or not APP:
            raise RuntimeError("TARVENHOLD_TEST_AGENT and TARVENHOLD_TEST_APP name the programs")
        for tool in ("Xvfb", "xdotool", "openssl"):
            if not shutil.which(tool):
                raise RuntimeError(f"{tool} is missing: run scripts/setup")
        self.dir = tempfile.mkdtemp(prefix="tarvenhold-gui-")
        self.apps = []
        self.agent = None
        self.portal = None
        self.host = None
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-noreset", "-nolisten", "tcp",
                                      "-screen", "0", "1024x768x24"], pass_fds=[write],
                                     stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            os.environ["DISPLAY"] = ":" + f.readline().strip()
        for sub in ("data", "run", "config", "cache"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        os.environ.update({
            "TARVENHOLD_DIR": os.path.join(self.dir, "data"),
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "run"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "GTK_A11Y": "atspi",
        })
        os.environ.pop("TARVENHOLD_API", None)
        os.environ.update(env or {})
        os.environ.pop("NO_AT_BRIDGE", None)
        # Services the bus starts (the accessibility bus) get these folders
        # too: else they share ~/.cache with every other session.
        Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "UpdateActivationEnvironment",
            GLib.Variant("(a{ss})", ({k: os.environ[k] for k in ("DISPLAY", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                                                                  "XDG_CACHE_HOME")},)),
            None, Gio.DBusCallFlags.NONE, -1, None)
        if tray:
            self.host = TrayHost()
        self.logs = [open(os.path.join(self.dir, name), "a") for name in ("agent.err", "app.err")]
        if not agent:
            return
        self.portal = Portal(self.dir)
        os.environ.update({"TARVENHOLD_PORTAL": self.portal.url, "SSL_CERT_FILE": self.portal.ca_file})
        self.agent = subprocess.Popen([AGENT, "run"], stdout=subprocess.DEVNULL, stderr=self.logs[0])
        wait_for("the agent", lambda: self.status() is not None)
        for business in businesses:
            self.join(business)

    def join(self, business):
        """Joins the agent to one more business of the portal."""
        result = os.path.join(self.dir, "run", business + ".result")
        subprocess.run([AGENT, "admin", "join", "--business", business, "--code", "HT58-VKQC",
                        "--name", "Till 1", "--portal", self.portal.url, "--result", result],
                       check=True, capture_output=True, timeout=60)

    def status(self):
        r = subprocess.run([AGENT, "status", "--json"], capture_output=True, text=True, timeout=30)
        return json.loads(r.stdout) if r.returncode == 0 else None

    def membership(self, name):
        return next(m for m in self.status()["memberships"] if m["businessName"] == name)

    def start_app(self, *args, env=None, program=None):
        p = subprocess.Popen([program or APP, *args], stdout=subprocess.DEVNULL, stderr=self.logs[1],
                             env={**os.environ, **(env or {})})
        self.apps.append(p)
        return p

    def app_log(self):
        self.logs[1].flush()
        with open(self.logs[1].name) as f:
            return f.read()

    def close(self):
        for p in self.apps + ([self.agent] if self.agent else []):
            stop(p)
        if self.portal:
            self.portal.close()
        for f in self.logs:
            f.close()
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def stop(proc):
    """Ends the process: asked first, then killed."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def visible_windows():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tarvenhold$"],
                       capture_output=True, text=True)
    return [int(w) for w in r.stdout.split()]


def all_windows():
    r = subprocess.run(["xdotool", "search", "--name", "^Tarvenhold$"], capture_output=True, text=True)
    return [int(w) for w in r.stdout.split()]


_displays = {}  # by name


def screenshot():
    """The window's area of the screen (the window sits at the top left:
    the display has no window manager)."""
    name = os.environ["DISPLAY"]
    if name not in _displays:
        _displays[name] = Gdk.Display.open(name)
    root = _displays[name].get_default_screen().get_root_window()
    return Gdk.pixbuf_get_from_window(root, 0, 0, WIDTH, HEIGHT)


def pixel(shot, x, y):
    at = y * shot.get_rowstride() + x * shot.get_n_channels()
    return tuple(shot.get_pixels()[at:at + 3])


def stable_screenshot(paper=PAPER, pause=None):
    """Waits until the page has painted (the paper colour, not the grey of an
    empty window) and two screenshots in a row match. pause, when given,
    serves the bus between screenshots."""
    last = None
    for _ in range(100):
        shot = screenshot()
        if pixel(shot, 200, 600) != paper:
            last = None
        elif last is not None and shot.get_pixels() == last.get_pixels():
            return shot
        last = shot
        if pause:
            pause(0.3)
        else:
            time.sleep(0.3)
    raise AssertionError("the window never settled")
