"""The desktop app on a desktop without a tray host (no
StatusNotifierWatcher on the session bus), and on one whose tray host ends
while the app runs: the window still shows the page, and the app keeps
running and answers a second start.

Run inside a private network namespace with only lo and inside
dbus-run-session (see desktop/CMakeLists.txt).
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from app_session import Session, stable_screenshot, visible_windows, wait_for  # noqa: E402
from stand_ins import close_window  # noqa: E402
from tray_host import TrayHost  # noqa: E402


class NoTrayHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Session(tray=False, agent=False)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def assert_runs(self, pump):
        self.assertIsNone(self.app.poll(), "the app runs: " + self.s.app_log()[-2000:])
        (xid,) = wait_for("the window", visible_windows)
        close_window(xid)
        wait_for("the window hidden", lambda: visible_windows() == [])
        second = self.s.start_app()
        self.assertEqual(second.wait(30), 0)
        wait_for("the window shown again", visible_windows)
        pump(0.5)
        self.assertIsNone(self.app.poll(), "the app runs after a second start: " + self.s.app_log()[-2000:])

    def test_1_without_a_tray_host_the_window_shows_the_page(self):
        type(self).app = self.s.start_app()
        wait_for("the window", visible_windows)
        stable_screenshot()
        time.sleep(1)  # the indicator looks for a tray host, then falls back
        self.assert_runs(time.sleep)

    def test_2_a_tray_host_that_comes_and_goes(self):
        host = TrayHost()
        item = host.wait_item()
        self.assertEqual(host.item_property(item, "Title"), "Tarvenhold: service not running")
        host.leave()
        host.pump(1)
        self.assert_runs(host.pump)


if __name__ == "__main__":
    unittest.main(verbosity=2)
