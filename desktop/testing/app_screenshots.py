"""Screenshots of the real desktop app (not the page in a browser), in light
and dark, beside a real agent: its first start (no business joined), a
branch of two businesses and a main server. Writes app-<case>-<scheme>.png
for the case named by the first argument into the folder given as the
second.

Run inside a private network namespace with only lo and inside
dbus-run-session (desktop/testing/make-screenshots does both).
TARVENHOLD_TEST_AGENT and TARVENHOLD_TEST_APP name the programs.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from app_session import PAPER, Session, stable_screenshot, visible_windows, wait_for  # noqa: E402

CASES = {
    "first": (),
    "branch-two": ("CORNER1", "BAKERY2"),
    "server": ("HARBOUR3",),
}
# WebKitGTK takes the page's colour scheme from the GTK theme's variant.
SCHEMES = {
    "light": ({"GTK_THEME": "Adwaita"}, PAPER),
    "dark": ({"GTK_THEME": "Adwaita:dark"}, (0x0F, 0x15, 0x22)),
}


def main(case, out):
    s = Session(businesses=CASES[case])
    try:
        # A first start makes its first-run changes (launch at login), so
        # that both schemes show the same settings.
        app = s.start_app("--background")
        s.host.pump(5)
        app.terminate()
        app.wait(10)
        for scheme, (env, paper) in SCHEMES.items():
            app = s.start_app(env=env)
            wait_for("the window", visible_windows, host=s.host)
            s.host.pump(3)  # the first refresh and the fonts
            shot = stable_screenshot(paper=paper, pause=s.host.pump)
            path = os.path.join(out, f"app-{case}-{scheme}.png")
            shot.savev(path, "png", [], [])
            print("screenshots:", os.path.basename(path))
            app.terminate()
            app.wait(10)
    finally:
        s.close()


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in CASES:
        sys.exit(f"usage: app_screenshots.py {'|'.join(CASES)} <folder>")
    main(sys.argv[1], os.path.abspath(sys.argv[2]))
