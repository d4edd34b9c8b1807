"""The Windows desktop app under wine, for real: Tarvenhold.exe with its
Win32 window, tray and single-instance hand-over, over a scripted stand-in of
the WebView2 runtime (registered in a fresh prefix as the runtime registers
itself), beside a real agent answering on 127.0.0.1:47800. A probe program
in the same prefix looks at the windows and presses the tray menu; the
stand-in records what the app did to the web view and posts the page's
messages.

Run inside a private network namespace with only lo (desktop/testing/in-private-net).
Environment: TARVENHOLD_TEST_AGENT (the Linux agent), TARVENHOLD_WINDOWS_APP,
TARVENHOLD_WINDOWS_AGENT, TARVENHOLD_TEST_PROBE, TARVENHOLD_TEST_STAND_IN and
TARVENHOLD_TEST_PAGE (the page's index.html). Exits 77 (skipped) without
wine or the Windows build.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stand_ins  # noqa: E402
from stand_ins import Portal  # noqa: E402
from wine_rig import Wine, find_loader, wait_for, windows_path  # noqa: E402

AGENT = os.environ.get("TARVENHOLD_TEST_AGENT", "")
APP = os.environ.get("TARVENHOLD_WINDOWS_APP", "")
WIN_AGENT = os.environ.get("TARVENHOLD_WINDOWS_AGENT", "")
PROBE = os.environ.get("TARVENHOLD_TEST_PROBE", "")
STAND_IN = os.environ.get("TARVENHOLD_TEST_STAND_IN", "")
PAGE = os.environ.get("TARVENHOLD_TEST_PAGE", "")

ORIGIN = "https://app.tarvenhold.invalid/"
CLIENT_STATE = r"HKLM\SOFTWARE\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
CLIENTS = r"HKLM\SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
RUNTIME_VERSION = "120.0.2210.91"
# The apartment of the first thread of a process that makes one single-threaded.
STA = "mainsta"
# The business whose name carries the character menus treat specially.
SMITH = {"SMITH4": {"name": "Smith & Sons", "site": 11, "server": "Shop PC"}}


class Rig(Wine):
    """Xvfb and a fresh prefix with the stand-in runtime, the portal and a
    real agent joined to two businesses; one at a time, the app."""

    def __init__(self):
        super().__init__("tarvenhold-wine-app-")
        self.env["TARVENHOLD_DIR"] = os.path.join(self.dir, "agent")
        self.env.pop("TARVENHOLD_API", None)
        self.app = None
        self.install_runtime()
        # Links the app opens land here instead of in a browser.
        self.opened = os.path.join(self.dir, "opened.txt")
        recorder = os.path.join(self.dir, "browser")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{self.opened}"\n')
        os.chmod(recorder, 0o755)
        self.run("reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", recorder, "/f")
        self.local = self.text("cmd", "/c", "echo %LOCALAPPDATA%")
        self.stand_in_dir = os.path.join(self.dir, "stand-in")
        os.makedirs(os.path.join(self.stand_in_dir, "commands"))
        self.env["TARVENHOLD_STAND_IN_DIR"] = windows_path(self.stand_in_dir)

        stand_ins.BUSINESSES.update(SMITH)
        self.portal = Portal(self.dir)
        self.env.update({"TARVENHOLD_PORTAL": self.portal.url, "SSL_CERT_FILE": self.portal.ca_file})
        self.agent_log = open(os.path.join(self.dir, "agent.err"), "a")
        self.agent = subprocess.Popen([AGENT, "run"], stdout=subprocess.DEVNULL, stderr=self.agent_log, env=self.env)
        wait_for("the agent", lambda: self.status() is not None)
        for business in ("CORNER1", "SMITH4"):
            result = os.path.join(self.dir, business + ".result")
            subprocess.run([AGENT, "admin", "join", "--business", business, "--code", "HT58-VKQC", "--name", "Till 1",
                            "--portal", self.portal.url, "--result", result], check=True, capture_output=True,
                           timeout=60, env=self.env)

    def install_runtime(self):
        """The stand-in where the runtime's installer puts the runtime, and
        the registry values it writes (32-bit view)."""
        folder = os.path.join(self.drive_c, "Program Files (x86)", "Microsoft", "EdgeWebView", "Application",
                              RUNTIME_VERSION)
        os.makedirs(os.path.join(folder, "EBWebView", "x64"))
        shutil.copy(STAND_IN, os.path.join(folder, "EBWebView", "x64", "EmbeddedBrowserWebView.dll"))
        where = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\" + RUNTIME_VERSION
        self.run("reg", "add", CLIENT_STATE, "/v", "EBWebView", "/d", where, "/reg:32", "/f")
        self.run("reg", "add", CLIENTS, "/v", "pv", "/d", RUNTIME_VERSION, "/reg:32", "/f")

    def probe(self, *args, timeout=60):
        code, out = self.run(PROBE, *args, timeout=timeout)
        lines = [line for line in out.splitlines() if line.startswith("{")]
        if not lines:
            raise AssertionError(f"probe {args}: no answer (exit {code}): {out}")
        return code, json.loads(lines[-1])

    def status(self):
        r = subprocess.run([AGENT, "status", "--json"], capture_output=True, text=True, timeout=30, env=self.env)
        return json.loads(r.stdout) if r.returncode == 0 else None

    def membership(self, name):
        return next(m for m in self.status()["memberships"] if m["businessName"] == name)

    def start_app(self, *args, env=None):
        self.app = self.start(APP, *args, env=env)
        return self.app

    # The stand-in's record and commands.
    def events(self, kind=None):
        path = os.path.join(self.stand_in_dir, "events.jsonl")
        if not os.path.exists(path):
            return []
        out = []
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    e = json.loads(line)
                except ValueError:
                    continue
                if kind is None or e.get("event") == kind:
                    out.append(e)
        return out

    def clear_events(self):
        path = os.path.join(self.stand_in_dir, "events.jsonl")
        if os.path.exists(path):
            # The stand-in appends; a new name keeps the old record for failures.
            os.replace(path, path + f".{time.monotonic_ns()}")

    _serial = 0

    def command(self, **cmd):
        Rig._serial += 1
        name = os.path.join(self.stand_in_dir, "commands", f"{Rig._serial:06d}")
        with open(name + ".tmp", "w") as f:
            json.dump(cmd, f)
        os.replace(name + ".tmp", name + ".json")

    def messages(self):
        """What the app posted to the page, decoded, with the record's fields."""
        out = []
        for e in self.events("postWebMessage"):
            try:
                value = json.loads(e["value"]) if e.get("kind") == "json" else e["value"]
            except ValueError:
                value = e["value"]
            out.append((e, value))
        return out

    def call(self, *params, timeout=30):
        """A page call through the stand-in: the app's answer."""
        call_id = f"t{time.monotonic_ns()}"
        self.command(op="webMessage", message=json.dumps({"id": call_id, "method": "__tarvenholdCall",
                                                          "params": list(params)}), source=ORIGIN)
        return wait_for(f"the answer to {params}",
                        lambda: next((v for _, v in self.messages() if isinstance(v, dict) and v.get("id") == call_id),
                                     None), timeout)

    def stop_app(self):
        self.end_all()
        self.app = None

    def close(self):
        self.agent.terminate()
        try:
            self.agent.wait(15)
        except subprocess.TimeoutExpired:
            self.agent.kill()
        self.portal.close()
        self.agent_log.close()
        super().close()


def first(events, **match):
    return next((e for e in events if all(e.get(k) == v for k, v in match.items())), None)


class WineAppTest(unittest.TestCase):
    """In order: one app started with its window, then --background, then
    a runtime that fails."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig()

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def setUp(self):
        self.r = self.rig

    def started(self, *args, env=None):
        """Starts the app and waits until its page has loaded."""
        self.r.clear_events()
        app = self.r.start_app(*args, env=env)
        wait_for("the page to load", lambda: self.r.events("navigationCompleted"), timeout=40)
        return app

    def test_1_window_opens_with_the_page(self):
        # The runtime takes its time, as it can at sign-in: the first state
        # and tray menu come while the web view starts.
        app = self.started(env={"TARVENHOLD_STAND_IN_START_MS": "3000"})
        environment = self.r.events("environment")
        # WebView2 starts only on a single-threaded apartment.
        self.assertEqual([(e["apartment"], e["result"]) for e in environment], [(STA, "0x00000000")],
                         "the runtime was started off a single-threaded apartment")
        self.assertEqual(environment[0]["userDataFolder"].lower(), (self.r.local + "\\Tarvenhold\\WebView2").lower())
        page = first(self.r.events("resource"), uri=ORIGIN)
        self.assertIsNotNone(page, "the start page was not requested")
        self.assertTrue(page["served"], "the start page came from the network")
        self.assertEqual(page["status"], 200)
        self.assertIn("Content-Type: text/html", page["headers"])
        with open(PAGE, "rb") as f:
            self.assertEqual(base64.b64decode(page["bodyBase64"]), f.read())
        code, window = self.r.probe("window", "--wait-visible", "20")
        self.assertTrue(window["visible"], window)
        self.assertEqual(window["title"], "Tarvenhold")
        # Wine reports every window as per-monitor aware whatever its manifest
        # says: the manifest itself is checked in test_c.
        self.assertIsNone(app.poll())

    def test_2_release_build_turns_browser_features_off(self):
        settings = {e["name"]: e["value"] for e in self.r.events("setting")}
        for name in ("AreDevToolsEnabled", "AreDefaultContextMenusEnabled", "IsStatusBarEnabled",
                     "IsZoomControlEnabled", "AreBrowserAcceleratorKeysEnabled"):
            self.assertIs(settings.get(name), False, f"{name}: {settings}")
        self.r.command(op="download", uri=ORIGIN + "file.bin")
        self.assertTrue(wait_for("the download", lambda: self.r.events("downloadStarting"))[-1]["cancel"])

    def test_3_events_wait_for_the_page(self):
        # The first state goes out once the page exists, never into the void.
        wait_for("a state event", lambda: [v for _, v in self.r.messages() if isinstance(v, dict)
                                           and v.get("event") == "state"])
        dropped = [e for e in self.r.events() if e.get("dropped")]
        self.assertEqual(dropped, [], "messages were sent before the page existed")

    def test_4_page_call_answers_the_agents_state(self):
        answer = self.r.call("State")
        self.assertEqual(answer["status"], 0, answer)
        names = sorted(m["businessName"] for m in answer["result"]["service"]["memberships"])
        self.assertEqual(names, sorted(m["businessName"] for m in self.r.status()["memberships"]))
        self.assertEqual(self.r.call("NoSuchMethod")["status"], 1)
        # A message from another address is not a call.
        self.r.command(op="webMessage", source="https://example.invalid/",
                       message=json.dumps({"id": "foreign", "method": "__tarvenholdCall", "params": ["State"]}))
        self.r.call("State")
        self.assertFalse([v for _, v in self.r.messages() if isinstance(v, dict) and v.get("id") == "foreign"])

    def test_5_agent_change_pushes_a_state_event(self):
        corner = self.r.membership("Corner Shop")
        subprocess.run(["curl", "-sf", "-X", "POST", "-H", "X-Tarvenhold: 1", "--data",
                        json.dumps({"id": corner["id"], "paused": True}), "http://127.0.0.1:47800/api/pause"],
                       check=True, capture_output=True)

        def paused_event():
            for _, v in self.r.messages():
                if isinstance(v, dict) and v.get("event") == "state":
                    for m in (v["value"].get("service") or {}).get("memberships", []):
                        if m["businessName"] == "Corner Shop" and m["paused"]:
                            return True
            return False
        wait_for("the switched-off state", paused_event)
        subprocess.run(["curl", "-sf", "-X", "POST", "-H", "X-Tarvenhold: 1", "--data",
                        json.dumps({"id": corner["id"], "paused": False}), "http://127.0.0.1:47800/api/pause"],
                       check=True, capture_output=True)

    def test_6_view_goes_nowhere_else(self):
        cases = [  # what the page asks, and whether the app lets it
            ("navigate", "https://example.invalid/", False),
            ("navigate", "http://app.tarvenhold.invalid/", False),
            ("navigate", "file:///C:/windows/win.ini", False),
            ("navigate", ORIGIN + "index.html", True),
        ]
        for op, uri, allowed in cases:
            with self.subTest(op=op, uri=uri):
                self.r.command(op=op, uri=uri)
                e = wait_for(f"{op} {uri}", lambda: first(self.r.events("navigationStarting"), uri=uri))
                self.assertEqual(e["cancel"], not allowed)
        # The page loaded again gets the latest state at once.
        reloaded = wait_for("the reload", lambda: first(self.r.events("navigationCompleted"), uri=ORIGIN + "index.html"))
        wait_for("the state after the reload", lambda: [e for e, v in self.r.messages() if e["t"] >= reloaded["t"]
                                                        and isinstance(v, dict) and v.get("event") == "state"])
        for uri, opened in [("https://example.invalid/help", True), ("file:///C:/windows/win.ini", False)]:
            with self.subTest(new_window=uri):
                self.r.command(op="newWindow", uri=uri)
                e = wait_for(f"new window {uri}", lambda: first(self.r.events("newWindowRequested"), uri=uri))
                self.assertTrue(e["handled"])
                self.assertFalse(e["newWindow"])
        # The web link went to the default browser; the file went nowhere.
        wait_for("the browser", lambda: os.path.exists(self.r.opened))
        time.sleep(1)
        with open(self.r.opened) as f:
            self.assertEqual(f.read().split(), ["https://example.invalid/help"])

    def test_7_tray_menu_matches_the_agent(self):
        code, menu = self.r.probe("tray-menu")
        shown = [i["shown"] for i in menu["items"] if not i["separator"]]
        # Right after a start with the service running: the businesses, not the start-up menu.
        self.assertNotIn("Tarvenhold service isn't running", shown)
        self.assertTrue(any(s.startswith("Smith & Sons: ") for s in shown), shown)
        self.assertTrue(any(s.startswith("Corner Shop: ") for s in shown), shown)
        self.assertTrue(any(s.startswith("Switch off ") for s in shown), shown)
        self.assertEqual(shown[-2:], ["Show Tarvenhold", "Quit Tarvenhold"])
        headers = [i for i in menu["items"] if ": " in i["shown"]]
        self.assertTrue(all(not i["enabled"] for i in headers), headers)

    def test_8_tray_switch_off_reaches_the_agent(self):
        code, menu = self.r.probe("tray-menu")
        first_business = next(i["shown"].split(": ")[0] for i in menu["items"] if ": " in i["shown"])
        code, menu = self.r.probe("tray-menu", "--choose", f"Switch off {first_business}")
        self.assertEqual(code, 0, menu)
        wait_for(f"{first_business} switched off", lambda: self.r.membership(first_business)["paused"])
        code, menu = self.r.probe("tray-menu", "--choose", f"Switch on {first_business}")
        wait_for(f"{first_business} on again", lambda: not self.r.membership(first_business)["paused"])

    def test_9_second_start_brings_the_window_back(self):
        self.r.probe("close-window")
        self.r.probe("window", "--wait-hidden", "10")
        second = self.r.start(APP)
        self.assertEqual(second.wait(60), 0)
        code, window = self.r.probe("window", "--wait-visible", "20")
        self.assertTrue(window["visible"])
        self.assertTrue(window["foreground"], window)
        # One click on the tray icon (both of its messages) shows it too.
        self.r.probe("close-window")
        self.r.probe("window", "--wait-hidden", "10")
        self.r.probe("tray-click")
        self.assertTrue(self.r.probe("window", "--wait-visible", "20")[1]["visible"])

    def test_a_quit_and_background_start(self):
        code, _ = self.r.probe("tray-menu", "--choose", "Quit Tarvenhold")
        self.assertEqual(self.r.app.wait(60), 0)
        self.r.stop_app()
        # Without a window shown, the thread is an apartment only if the app made it one.
        self.started("--background")
        self.assertEqual([e["apartment"] for e in self.r.events("environment")], [STA])
        code, window = self.r.probe("window")
        self.assertTrue(window["found"])
        self.assertFalse(window["visible"])
        self.r.stop_app()

    def test_b_runtime_failure_is_shown_and_logged(self):
        cases = [  # the stand-in's failure, the words of the box and of the log line
            ("environment", "starting the WebView2 Runtime: "),
            ("old", "this WebView2 Runtime is too old to show the window's page"),
        ]
        for failure, words in cases:
            with self.subTest(failure=failure):
                self.r.stop_app()
                self.r.clear_events()
                app = self.r.start_app(env={"TARVENHOLD_STAND_IN_FAIL": failure})
                # The box comes once the runtime has been tried.
                wait_for("the runtime's start", lambda: self.r.events("environment"), timeout=40)
                code, box = self.r.probe("message-box", "--title", "Tarvenhold", "--wait", "40")
                self.assertTrue(box["found"], box)
                self.assertIn("Tarvenhold couldn't start: " + words, box["text"])
                self.assertIn("WebView2", box["text"])
                self.assertIn("Tarvenhold.log", box["text"])
                self.r.probe("message-box", "--title", "Tarvenhold", "--press")
                self.assertEqual(app.wait(30), 1)
                log = self.r.text("cmd", "/c", "type", self.r.local + "\\Tarvenhold\\Tarvenhold.log")
                self.assertIn("start: " + words, log)
        # The page never came from the network in place of the app's own.
        self.assertFalse([e for e in self.r.events("resource") if not e["served"]])
        self.r.stop_app()

    def test_c_programs_carry_manifest_icon_and_version(self):
        version = self.r.text(WIN_AGENT, "version").split()[-1]
        for exe, description in ((APP, "Tarvenhold"), (WIN_AGENT, "Tarvenhold background service")):
            with self.subTest(exe=os.path.basename(exe)):
                code, res = self.r.probe("resources", windows_path(exe))
                manifest = res["manifest"] or ""
                for needle in ("PerMonitorV2", 'level="asInvoker"', "Microsoft.Windows.Common-Controls",
                               'version="6.0.0.0"', "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"):
                    self.assertIn(needle, manifest)
                self.assertEqual(res["version"]["ProductName"], "Tarvenhold")
                self.assertEqual(res["version"]["FileDescription"], description)
                self.assertEqual(res["version"]["ProductVersion"], version)
                self.assertTrue({16, 32, 48, 256} <= set(res["iconSizes"]), res["iconSizes"])


def main():
    loader = find_loader()
    missing = [name for name, path in (("the app", APP), ("the agent", WIN_AGENT), ("the probe", PROBE),
                                       ("the stand-in", STAND_IN)) if not path or not os.path.exists(path)]
    if not loader or missing:
        print(f"SKIP: {'wine is not installed' if not loader else 'no Windows build of ' + ', '.join(missing)}")
        sys.exit(77)
    for tool in ("Xvfb", "curl", "openssl"):
        if not shutil.which(tool):
            print(f"FAIL: {tool} is missing: run scripts/setup")
            sys.exit(1)
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
