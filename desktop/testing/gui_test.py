"""The desktop app as a person uses it: the real Tarvenhold program under
Xvfb, on a private session bus with a stand-in tray host, beside a real agent
("tarvenhold-agent run") joined to two businesses of a scripted portal.
Buttons of the page are pressed by their accessible names (AT-SPI); the tray's
menu is read and clicked over D-Bus (dbusmenu), as the desktop's panel does.

Run inside a private network namespace with only lo and inside
dbus-run-session (see desktop/CMakeLists.txt). TARVENHOLD_TEST_AGENT and
TARVENHOLD_TEST_APP name the programs.
"""
import os
import shlex
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from app_session import AGENT, APP, Session, all_windows, stable_screenshot, visible_windows, wait_for  # noqa: E402
from stand_ins import close_window  # noqa: E402

# A development build ("dev") skips the first start's changes, which other
# builds make FIRST_RUN_AFTER seconds after the start.
DEV_BUILD = os.environ.get("TARVENHOLD_TEST_VERSION", "dev") == "dev"
FIRST_RUN_AFTER = 3


def autostart_entry():
    return os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", "tarvenhold.desktop")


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


def phase_word(m):
    if m["paused"]:
        return "Switched off"
    return "Reconnecting" if m["status"]["phase"] == "error" else "Connecting"


def tray_name(name):
    """A name as the tray shows it: at most 40 characters, a longer one cut
    to 39 and an ellipsis."""
    return name if len(name) <= 40 else name[:39].rstrip() + "\u2026"


def client_folder(session, *programs):
    """A folder of stand-in programs, for the app's search path: with
    "remmina" in it the app counts a Remote Desktop client as installed."""
    folder = os.path.join(session.dir, "bin-" + "-".join(programs or ("none",)))
    os.makedirs(folder, exist_ok=True)
    for program in programs:
        path = os.path.join(folder, program)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(path, 0o755)
    return folder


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
                entries.append(("item", "Switch on " + m["businessName"], True))
            else:
                entries.append(("item", "Open " + m["config"]["serverName"], True))
                entries.append(("item", "Switch off " + m["businessName"], True))
        return entries + [("separator",), ("item", "Show Tarvenhold", True), ("item", "Quit Tarvenhold", True)]

    def wait_menu_matches_agent(self):
        wait_for("the tray menu to match the agent", lambda: self.tray_menu() == self.expected_menu(),
                 host=self.s.host)

    def test_1_background_start_shows_only_the_tray(self):
        # A Remote Desktop client on the search path, whatever this machine has.
        with_client = client_folder(self.s, "remmina")
        type(self).app = self.s.start_app("--background", env={"PATH": with_client + ":" + os.environ["PATH"]})
        type(self).started = time.monotonic()
        type(self).item = self.s.host.wait_item()
        self.wait_menu_matches_agent()
        title = self.s.host.item_property(self.item, "Title")
        self.assertEqual(title, "Tarvenhold\n" + "\n".join(
            f"{m['businessName']}: {phase_word(m)}" for m in self.s.status()["memberships"]))
        self.assertTrue(all_windows(), "the window exists")
        self.assertEqual(visible_windows(), [], "no window is mapped")

    def test_1_first_start_turns_launch_at_login_on(self):
        if DEV_BUILD:
            self.skipTest("a development build leaves launch at login alone (checked before quitting)")
        wait_for("the autostart entry", lambda: os.path.exists(autostart_entry()), timeout=15, host=self.s.host)
        with open(autostart_entry()) as f:
            exec_line = next(line for line in f.read().splitlines() if line.startswith("Exec="))
        self.assertEqual(shlex.split(exec_line[len("Exec="):]), [os.path.realpath(APP), "--background"])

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
        stable_screenshot()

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
        self.s.host.click(self.item, "Switch off Corner Shop")
        wait_for("Corner Shop switched off", lambda: self.s.membership("Corner Shop")["paused"], host=self.s.host)
        self.assertFalse(self.s.membership("Hill Bakery")["paused"])
        self.wait_menu_matches_agent()
        self.s.host.click(self.item, "Switch on Corner Shop")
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
        if DEV_BUILD:
            time.sleep(max(0.0, FIRST_RUN_AFTER + 1 - (time.monotonic() - self.started)))
            self.assertFalse(os.path.exists(autostart_entry()), "a development build turned launch at login on")
        self.s.host.click(self.item, "Quit Tarvenhold")
        end = time.monotonic() + 30
        while self.app.poll() is None and time.monotonic() < end:
            self.s.host.pump(0.1)
        self.assertEqual(self.app.poll(), 0)
        self.assertIsNone(self.s.agent.poll(), "the agent runs on")
        self.assertEqual(len(self.s.status()["memberships"]), 2)

    def test_8_four_businesses_get_a_submenu_each(self):
        # Two more businesses, one with a name longer than the tray shows;
        # and no Remote Desktop client that runs from the desktop: FreeRDP
        # alone asks for its password on a terminal, and there is none.
        self.s.join("DELI4")
        self.s.join("MARKET5")
        members = self.s.status()["memberships"]
        self.assertEqual(len(members), 4)
        no_client = client_folder(self.s, "xfreerdp")
        self.s.host.items = []  # the app that quit registered the last one
        type(self).app = self.s.start_app("--background", env={"PATH": no_client})
        type(self).item = self.s.host.wait_item()
        hint = "Install a Remote Desktop client: sudo apt install remmina"

        def expected():
            entries = []
            for m in self.s.status()["memberships"]:
                inside = [("item", "Switch on", True)] if m["paused"] else [
                    ("item", "Open " + m["config"]["serverName"], False), ("item", hint, False),
                    ("item", "Switch off", True)]
                entries.append(("submenu", f"{tray_name(m['businessName'])}: {phase_word(m)}", True, inside))
            return entries + [("separator",), ("item", "Show Tarvenhold", True), ("item", "Quit Tarvenhold", True)]

        def shown():
            return [(e[0], e[1], e[2], [i[:3] for i in e[4]]) if e[0] == "submenu" else e[:3]
                    for e in self.s.host.menu(self.item)]

        wait_for("a submenu for each business", lambda: shown() == expected(), host=self.s.host)
        labels = [e[1] for e in shown() if e[0] == "submenu"]
        self.assertTrue(any(label.startswith("Harbourside Delicatessen and Fine Foods\u2026: ") for label in labels),
                        labels)
        # The tooltip sums up: none of these businesses can reach its portal here.
        wait_for("the tooltip's summary", lambda: self.s.host.item_property(self.item, "Title") ==
                 "Tarvenhold\n4 businesses: 4 offline", host=self.s.host)

        bakery = f"Hill Bakery: {phase_word(self.s.membership('Hill Bakery'))}"
        self.s.host.click(self.item, "Switch off", inside=bakery)
        wait_for("Hill Bakery switched off", lambda: self.s.membership("Hill Bakery")["paused"], host=self.s.host)
        self.assertFalse(self.s.membership("Corner Shop")["paused"])
        wait_for("the tray's submenus to follow", lambda: shown() == expected(), host=self.s.host)
        self.s.host.click(self.item, "Switch on", inside="Hill Bakery: Switched off")
        wait_for("Hill Bakery on again", lambda: not self.s.membership("Hill Bakery")["paused"], host=self.s.host)
        wait_for("the summary", lambda: self.s.host.item_property(self.item, "Title") ==
                 "Tarvenhold\n4 businesses: 4 offline", host=self.s.host)

        self.s.host.click(self.item, "Quit Tarvenhold")
        end = time.monotonic() + 30
        while self.app.poll() is None and time.monotonic() < end:
            self.s.host.pump(0.1)
        self.assertEqual(self.app.poll(), 0)

    def test_9_a_join_that_cant_reach_the_portal_says_so_in_plain_words(self):
        # The portal's address is a loopback port nobody listens on: the join
        # goes through the app's administrator step, the agent and its API as
        # a person's would, and the window says what happened and what to do.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            dead = f"https://127.0.0.1:{probe.getsockname()[1]}"
        # The app runs the agent that lies beside it, as installed.
        installed = os.path.join(self.s.dir, "installed")
        os.makedirs(installed, exist_ok=True)
        shutil.copy2(APP, installed)
        os.symlink(AGENT, os.path.join(installed, "tarvenhold-agent"))
        self.s.host.items = []
        type(self).app = self.s.start_app(env={"TARVENHOLD_PORTAL": dead},
                                          program=os.path.join(installed, os.path.basename(APP)))
        type(self).item = self.s.host.wait_item()
        wait_for("the window", visible_windows, host=self.s.host)
        wait_for("the list of businesses", lambda: any("Corner Shop" in t for t in page_texts()), timeout=60,
                 host=self.s.host)
        press("Join a network")
        wait_for("the join form", lambda: field("Business ID") is not None, host=self.s.host)
        type_into(field("Business ID"), "CORNER9")
        type_into(field("Device code"), "HT58VKQC")
        press("Join business")
        sentence = "Tarvenhold couldn't reach the portal. Check that this PC is online, then try again."
        wait_for("the plain-language error", lambda: sentence in page_texts(), timeout=60, host=self.s.host)
        # The technical cause is there for whoever helps, folded, not instead
        # of the sentence.
        self.assertFalse(any("can't reach the portal" in t for t in page_texts()))
        press("Details")
        wait_for("the technical cause", lambda: any("can't reach the portal: post " in t for t in page_texts()),
                 host=self.s.host)
        self.assertEqual(len(self.s.status()["memberships"]), 4, "nothing joined")
        stable_screenshot()


def field(name):
    """The page's text field with the accessible name."""
    for node in walk(app_accessible()):
        try:
            if node.get_name() == name and node.get_role() == Atspi.Role.ENTRY:
                return node
        except Exception:
            continue
    return None


def type_into(node, text):
    """Types into the field as a person does: focus, then keys."""
    Atspi.Component.grab_focus(node)
    wait_for("the field focused", lambda: node.get_state_set().contains(Atspi.StateType.FOCUSED))
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True, timeout=30)


if __name__ == "__main__":
    if not AGENT or not APP:
        sys.exit("TARVENHOLD_TEST_AGENT and TARVENHOLD_TEST_APP name the programs")
    unittest.main(verbosity=2)
