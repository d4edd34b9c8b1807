"""The desktop app as a person uses it: the real Tarvenhold program under
Xvfb, on a private session bus with a stand-in tray host, beside a real agent
("tarvenhold-agent run") joined to two businesses of a scripted portal.
Buttons of the page are pressed by their accessible names (AT-SPI); the tray's
menu is read and clicked over D-Bus (dbusmenu), as the desktop's panel does.

Run inside a private network namespace with only lo and inside
dbus-run-session (see desktop/CMakeLists.txt). TARVENHOLD_TEST_AGENT and
TARVENHOLD_TEST_APP name the programs; TARVENHOLD_TEST_SHOTS, when set, is
where the window's screenshots go.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Atspi, Gdk  # noqa: E402

from stand_ins import Portal, close_window  # noqa: E402
from tray_host import TrayHost  # noqa: E402

AGENT = os.environ.get("TARVENHOLD_TEST_AGENT", "")
APP = os.environ.get("TARVENHOLD_TEST_APP", "")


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
    """Xvfb, the tray host, the portal and the agent, for the whole run."""

    def __init__(self):
        for tool in ("Xvfb", "xdotool", "openssl"):
            if not shutil.which(tool):
                raise RuntimeError(f"{tool} is missing: run scripts/setup")
        self.dir = tempfile.mkdtemp(prefix="tarvenhold-gui-")
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-noreset", "-nolisten", "tcp",
                                      "-screen", "0", "1024x768x24"], pass_fds=[write],
                                     stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            os.environ["DISPLAY"] = ":" + f.readline().strip()
        for sub in ("data", "run", "config", "cache"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        self.portal = Portal(self.dir)
        os.environ.update({
            "TARVENHOLD_DIR": os.path.join(self.dir, "data"),
            "TARVENHOLD_PORTAL": self.portal.url,
            "SSL_CERT_FILE": self.portal.ca_file,
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "run"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "GTK_A11Y": "atspi",
        })
        os.environ.pop("TARVENHOLD_API", None)
        os.environ.pop("NO_AT_BRIDGE", None)
        self.host = TrayHost()
        self.logs = [open(os.path.join(self.dir, name), "a") for name in ("agent.err", "app.err")]
        self.agent = subprocess.Popen([AGENT, "run"], stdout=subprocess.DEVNULL, stderr=self.logs[0])
        wait_for("the agent", lambda: self.status() is not None)
        for business in ("CORNER1", "BAKERY2"):
            result = os.path.join(self.dir, "run", business + ".result")
            subprocess.run([AGENT, "admin", "join", "--business", business, "--code", "HT58-VKQC",
                            "--name", "Till 1", "--portal", self.portal.url, "--result", result],
                           check=True, capture_output=True, timeout=60)
        self.apps = []

    def status(self):
        r = subprocess.run([AGENT, "status", "--json"], capture_output=True, text=True, timeout=30)
        return json.loads(r.stdout) if r.returncode == 0 else None

    def membership(self, name):
        return next(m for m in self.status()["memberships"] if m["businessName"] == name)

    def start_app(self, *args):
        p = subprocess.Popen([APP, *args], stdout=subprocess.DEVNULL, stderr=self.logs[1])
        self.apps.append(p)
        return p

    def close(self):
        for p in self.apps + [self.agent]:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        self.portal.close()
        for f in self.logs:
            f.close()
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def visible_windows():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tarvenhold$"],
                       capture_output=True, text=True)
    return [int(w) for w in r.stdout.split()]


def all_windows():
    r = subprocess.run(["xdotool", "search", "--name", "^Tarvenhold$"], capture_output=True, text=True)
    return [int(w) for w in r.stdout.split()]


def app_accessible():
    """The running app's accessible tree (a second start that handed over
    may still be listed beside it)."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        try:
            if a and a.get_process_id() == AppTest.app.pid:
                return a
        except Exception:
            continue
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def page_texts():
    """Every name and text shown by the window's page."""
    app = app_accessible()
    texts = []
    for node in walk(app):
        try:
            name = node.get_name()
            if name:
                texts.append(name)
            if "Text" in node.get_interfaces():
                texts.append(Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)))
        except Exception:
            continue
    return texts


def press(name):
    """Presses the page's control with the accessible name, as a screen
    reader user or a person with the pointer does."""
    for node in walk(app_accessible()):
        try:
            if node.get_name() == name and "Action" in node.get_interfaces():
                Atspi.Action.do_action(node, 0)
                return
        except Exception:
            continue
    raise AssertionError(f"no control named {name!r} in the window")


def screenshot():
    display = Gdk.Display.get_default() or Gdk.Display.open(os.environ["DISPLAY"])
    root = display.get_default_screen().get_root_window()
    return Gdk.pixbuf_get_from_window(root, 0, 0, 460, 680)


def pixel(shot, x, y):
    at = y * shot.get_rowstride() + x * shot.get_n_channels()
    return tuple(shot.get_pixels()[at:at + 3])


PAPER = (0xF4, 0xF6, 0xF9)


def stable_screenshot():
    """Waits until the page has painted (the paper colour, not the grey of an
    empty window) and two screenshots in a row match."""
    last = None
    for _ in range(100):
        shot = screenshot()
        if pixel(shot, 200, 600) != PAPER:
            last = None
        elif last is not None and shot.get_pixels() == last.get_pixels():
            return shot
        last = shot
        time.sleep(0.3)
    raise AssertionError("the window never settled")


def phase_word(m):
    if m["paused"]:
        return "Switched off"
    return "Reconnecting" if m["status"]["phase"] == "error" else "Connecting"


class AppTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Session()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def tray_menu(self):
        return [e[:3] for e in self.s.host.menu(self.item)]

    def expected_menu(self):
        entries = []
        for m in self.s.status()["memberships"]:
            if entries:
                entries.append(("separator",))
            entries.append(("item", f"{m['businessName']}: {phase_word(m)}", False))
            if m["paused"]:
                entries.append(("item", "Switch on", True))
            else:
                entries.append(("item", "Open " + m["config"]["serverName"], True))
                entries.append(("item", "Switch off", True))
        return entries + [("separator",), ("item", "Show Tarvenhold", True), ("item", "Quit Tarvenhold", True)]

    def wait_menu_matches_agent(self):
        wait_for("the tray menu to match the agent", lambda: self.tray_menu() == self.expected_menu(),
                 host=self.s.host)

    def test_1_background_start_shows_only_the_tray(self):
        type(self).app = self.s.start_app("--background")
        type(self).item = self.s.host.wait_item()
        self.wait_menu_matches_agent()
        title = self.s.host.item_property(self.item, "Title")
        self.assertEqual(title, "Tarvenhold\n" + "\n".join(
            f"{m['businessName']}: {phase_word(m)}" for m in self.s.status()["memberships"]))
        self.assertTrue(all_windows(), "the window exists")
        self.assertEqual(visible_windows(), [], "no window is mapped")

    def test_2_second_start_brings_the_window_up_and_exits_0(self):
        second = self.s.start_app("--background")
        self.assertEqual(second.wait(30), 0)
        wait_for("the window", visible_windows, host=self.s.host)
        self.assertIsNone(self.app.poll(), "the first instance runs on")
        self.assertEqual(len(self.s.host.items), 1, "one tray icon")

    def test_3_window_shows_the_agents_businesses(self):
        names = [m["businessName"] for m in self.s.status()["memberships"]]
        self.assertEqual(sorted(names), ["Corner Shop", "Hill Bakery"])
        wait_for("the businesses in the window",
                 lambda: all(any(n in t for t in page_texts()) for n in names), timeout=60)
        shot = stable_screenshot()
        if os.environ.get("TARVENHOLD_TEST_SHOTS"):
            shot.savev(os.path.join(os.environ["TARVENHOLD_TEST_SHOTS"], "app-branch-two.png"), "png", [], [])

    def test_4_page_switch_off_reaches_the_agent(self):
        press("Tarvenhold on this computer")
        wait_for("every business switched off in the agent",
                 lambda: all(m["paused"] for m in self.s.status()["memberships"]), host=self.s.host)
        self.wait_menu_matches_agent()
        press("Tarvenhold on this computer")
        wait_for("every business switched on again",
                 lambda: not any(m["paused"] for m in self.s.status()["memberships"]), host=self.s.host)

    def test_5_tray_switch_off_reaches_the_agent(self):
        self.wait_menu_matches_agent()
        self.s.host.click(self.item, "Switch off")  # the first business's
        wait_for("Corner Shop switched off", lambda: self.s.membership("Corner Shop")["paused"], host=self.s.host)
        self.assertFalse(self.s.membership("Hill Bakery")["paused"])
        self.wait_menu_matches_agent()
        self.s.host.click(self.item, "Switch on")
        wait_for("Corner Shop on again", lambda: not self.s.membership("Corner Shop")["paused"], host=self.s.host)

    def test_6_closing_the_window_leaves_the_app_in_the_tray(self):
        (xid,) = visible_windows()
        close_window(xid)
        wait_for("the window hidden", lambda: visible_windows() == [], host=self.s.host)
        self.s.host.pump(1)
        self.assertIsNone(self.app.poll(), "the app runs on")
        self.wait_menu_matches_agent()
        self.s.host.click(self.item, "Show Tarvenhold")
        wait_for("the window shown again", visible_windows, host=self.s.host)

    def test_7_quit_ends_the_app_and_not_the_agent(self):
        self.s.host.click(self.item, "Quit Tarvenhold")
        end = time.monotonic() + 30
        while self.app.poll() is None and time.monotonic() < end:
            self.s.host.pump(0.1)
        self.assertEqual(self.app.poll(), 0)
        self.assertIsNone(self.s.agent.poll(), "the agent runs on")
        self.assertEqual(len(self.s.status()["memberships"]), 2)


if __name__ == "__main__":
    if not AGENT or not APP:
        sys.exit("TARVENHOLD_TEST_AGENT and TARVENHOLD_TEST_APP name the programs")
    unittest.main(verbosity=2)
