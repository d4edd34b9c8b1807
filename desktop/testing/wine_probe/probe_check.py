"""Checks tarvenhold-probe under wine on its own Xvfb display, in a fresh
prefix, against tarvenhold-probe-fake-app (a window of the app's class whose
tray menu is made with TrackPopupMenu and which prints what it was asked)
and against wine's own programs for the resources.

  probe_check.py PROBE_EXE FAKE_APP_EXE

Exit 77 (skipped) without wine, Xvfb or the two programs.
"""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import wine_rig  # noqa: E402
from wine_rig import wait_for  # noqa: E402

PROBE = FAKE = ""

MENU = [  # label, shown, enabled, separator, id: what the fake app's menu holds
    ("&Open Tarvenhold", "Open Tarvenhold", True, False, 1),
    ("", "", False, True, 0),
    ("Not available", "Not available", False, False, 2),
    ("Smith && Sons", "Smith & Sons", True, False, 3),
    ("", "", False, True, 0),
    ("&Quit", "Quit", True, False, 4),
]


class Wine(wine_rig.Wine):
    def __init__(self):
        super().__init__("tarvenhold-probe-")


def output(proc):
    with open(proc.log, encoding="utf-8") as f:
        return f.read().replace("\r", "").splitlines()


class ProbeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = Wine()

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()

    def probe(self, *args, timeout=60):
        """The exit code and the one line of JSON."""
        code, out = self.wine.run(PROBE, *args, timeout=timeout)
        lines = out.splitlines()
        self.assertEqual(len(lines), 1, f"probe {args}: {out!r}")
        return code, json.loads(lines[0])

    def start_fake(self, *args):
        app = self.wine.start(FAKE, *args)
        self.addCleanup(self.stop_fake, app)
        code, window = self.probe("window", "--wait-visible", "20")
        self.assertEqual(code, 0, window)
        return app

    def stop_fake(self, app):
        if app.poll() is None:
            self.probe("tray-menu", "--choose", "Quit")
            try:
                app.wait(20)
            except subprocess.TimeoutExpired:
                app.kill()
        self.probe("window", "--wait-hidden", "10")

    def test_window_shown_hidden_and_clicked(self):
        code, window = self.probe("window")
        self.assertEqual((code, window["found"], window["visible"]), (0, False, False), window)
        app = self.start_fake()
        code, window = self.probe("window")
        self.assertEqual(code, 0)
        self.assertTrue(window["found"] and window["visible"] and window["foreground"], window)
        self.assertFalse(window["iconic"])
        self.assertEqual(window["title"], "Tarvenhold")
        self.assertGreater(window["pid"], 0)
        # wine 8 has no per-monitor-v2 and makes every window per-monitor.
        self.assertIn(window["dpiAwareness"], ("unaware", "system", "per-monitor", "per-monitor-v2"))
        self.assertEqual(window["processDpiAwareness"], window["dpiAwareness"])

        self.assertEqual(self.probe("close-window"), (0, {"posted": True}))
        code, window = self.probe("window", "--wait-hidden", "10")
        self.assertEqual((code, window["found"], window["visible"]), (0, True, False), window)
        code, window = self.probe("window", "--wait-visible", "1")
        self.assertEqual(code, 1)
        self.assertFalse(window["visible"])
        self.assertIn("not visible within 1 s", window["error"])

        self.assertEqual(self.probe("tray-click"), (0, {"posted": ["lbuttonup", "select"]}))
        code, window = self.probe("window", "--wait-visible", "10")
        self.assertEqual(code, 0, window)
        self.assertEqual(self.probe("tray-click", "--events", "select"), (0, {"posted": ["select"]}))
        wait_for("the clicks", lambda: output(app)[-3:] == ["lbuttonup", "select", "select"])
        self.assertEqual(output(app), ["close", "lbuttonup", "select", "select"])

    def test_tray_menu_read_and_closed(self):
        app = self.start_fake()
        code, menu = self.probe("tray-menu")
        self.assertEqual(code, 0, menu)
        self.assertEqual(menu["chosen"], "")
        self.assertEqual([(i["label"], i["shown"], i["enabled"], i["separator"], i["id"]) for i in menu["items"]],
                         MENU)
        # Closed with nothing chosen: TrackPopupMenu gave 0.
        wait_for("the menu to end", lambda: output(app) == ["chosen 0"])

    def test_tray_menu_choose(self):
        app = self.start_fake()
        cases = [  # label, exit code, "chosen", what TrackPopupMenu returned, the error's words
            ("Smith & Sons", 0, "Smith & Sons", 3, None),
            ("Open Tarvenhold", 0, "Open Tarvenhold", 1, None),
            ("Smith && Sons", 1, "", 0, 'no item "Smith && Sons"'),  # the stored text is not what is shown
            ("Nope", 1, "", 0, 'no item "Nope"'),
            ("Not available", 1, "", 0, '"Not available" is disabled'),
            ("", 1, "", 0, 'no item ""'),  # never a separator
        ]
        for n, (label, code, chosen, returned, error) in enumerate(cases, 1):
            with self.subTest(label=label):
                got, menu = self.probe("tray-menu", "--choose", label)
                self.assertEqual((got, menu["chosen"]), (code, chosen), menu)
                self.assertEqual(len(menu["items"]), len(MENU))
                if error:
                    self.assertIn(error, menu["error"])
                # The menu ended every time, with the item or with nothing.
                wait_for("the menu to end", lambda: len(output(app)) >= n)
                self.assertEqual(output(app)[n - 1], f"chosen {returned}")

    def test_message_box_read_and_pressed(self):
        code, box = self.probe("message-box", "--wait", "1")
        self.assertEqual((code, box["found"]), (1, False), box)
        self.assertIn("within 1 s", box["error"])
        title, text = "Tärvenhold ✓", 'The "runtime" is missing & more\tthere.\nSecond line'
        app = self.wine.start(FAKE, "--message-box", title, text)
        code, box = self.probe("message-box", "--title", "Other", "--wait", "2")
        self.assertEqual((code, box["found"]), (1, False), box)
        self.assertEqual(self.probe("message-box"), (0, {"found": True, "title": title, "text": text}))
        self.assertEqual(self.probe("message-box", "--title", title, "--press"),
                         (0, {"found": True, "title": title, "text": text}))
        self.assertEqual(app.wait(20), 1)
        self.assertEqual(output(app), ["message-box 1"])  # IDOK
        code, box = self.probe("message-box", "--title", title, "--wait", "0.5")
        self.assertEqual((code, box["found"]), (1, False), box)

    def test_resources(self):
        code, res = self.probe("resources", "C:\\windows\\system32\\notepad.exe")
        self.assertEqual(code, 0, res)
        self.assertIn('name="Wine.Notepad"', res["manifest"])
        self.assertTrue(res["manifest"].startswith("<?xml"))
        self.assertIn(256, res["iconSizes"])
        self.assertIn(16, res["iconSizes"])
        code, res = self.probe("resources", "C:\\windows\\system32\\kernel32.dll")
        self.assertEqual(code, 0, res)
        self.assertIsNone(res["manifest"])
        self.assertEqual(res["version"]["ProductName"], "Wine")
        self.assertEqual(res["version"]["OriginalFilename"], "kernel32.dll")
        self.assertEqual(res["fixedFileVersion"], res["version"]["FileVersion"])
        self.assertEqual(res["iconSizes"], [])
        # The fake app carries no resources at all; a Linux path works through drive Z:.
        self.assertEqual(self.probe("resources", os.path.abspath(FAKE)),
                         (0, {"manifest": None, "version": None, "fixedFileVersion": None, "iconSizes": []}))

    def test_errors(self):
        cases = [
            (("resources", "C:\\no\\such.exe"), "can't open"),
            (("resources",), "one file"),
            (("close-window",), "no window of class TarvenholdWindow"),
            (("tray-menu",), "no window of class TarvenholdWindow"),
            (("tray-click", "--events", "double"), "select, lbuttonup or both"),
            (("window", "--wait-visible"), "needs a value"),
            (("window", "--wait-visible", "soon"), "number of seconds"),
            (("window", "--frob"), "unknown option --frob"),
            (("frob",), "unknown command frob"),
            ((), "usage"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                code, answer = self.probe(*args)
                self.assertEqual(code, 1, answer)
                self.assertIn(words, answer["error"])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: probe_check.py PROBE_EXE FAKE_APP_EXE")
    PROBE, FAKE = sys.argv[1], sys.argv[2]
    loader = wine_rig.find_loader()
    missing = [p for p in (PROBE, FAKE) if not os.path.isfile(p)]
    if not loader or missing or not shutil.which("Xvfb"):
        print("SKIP: " + ("wine is not installed" if not loader else
                          "Xvfb is missing" if not missing else "no Windows build at " + ", ".join(missing)))
        sys.exit(77)
    sys.exit(0 if unittest.main(argv=sys.argv[:1], exit=False).result.wasSuccessful() else 1)
