"""What the tests that run Windows programs under wine share: finding wine,
an Xvfb display, a fresh prefix, and running its programs with their output
in files (the background processes a program starts in a prefix, its server
among them, keep any pipe they were given open, so a pipe's reader would
wait for them)."""
import os
import shutil
import subprocess
import tempfile
import time


def find_loader():
    """wine's 64-bit loader, or "" where wine is not installed."""
    r = subprocess.run(["dpkg", "-L", "wine64"], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if line.endswith("/wine64") and os.access(line, os.X_OK):
            return line
    return shutil.which("wine64") or shutil.which("wine") or ""


def wait_for(what, check, timeout=30.0, every=0.2):
    end = time.monotonic() + timeout
    while not (value := check()):
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(every)
    return value


def windows_path(path):
    """The path as a Windows program of the prefix names it (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    """An Xvfb display and a fresh prefix in a folder of their own (prefix
    names it; kept when TARVENHOLD_KEEP_TEST_DIR is set). env is added to the
    programs' environment."""

    def __init__(self, prefix, env=None):
        self.loader = find_loader()
        self.wineserver = os.path.join(os.path.dirname(self.loader), "wineserver")
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.runs = 0
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-noreset", "-nolisten", "tcp",
                                      "-screen", "0", "1024x768x24"], pass_fds=[write], stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            display = ":" + f.readline().strip()
        self.env = {**os.environ, "DISPLAY": display, "WINEPREFIX": os.path.join(self.dir, "prefix"),
                    "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=", **(env or {})}
        self.drive_c = os.path.join(self.dir, "prefix", "drive_c")
        self.run("wineboot", "-i", timeout=180)

    def run(self, *args, timeout=60, env=None):
        """Runs a program of the prefix to its end: its exit code and its
        standard output (line ends as on Linux); its standard error stays in
        the folder."""
        self.runs += 1
        out = os.path.join(self.dir, f"run{self.runs}.out")
        with open(out, "w") as f, open(out + ".err", "w") as err:
            code = subprocess.run([self.loader, *args], stdin=subprocess.DEVNULL, stdout=f, stderr=err,
                                  timeout=timeout, env={**self.env, **(env or {})}).returncode
        with open(out, encoding="utf-8", errors="replace") as f:
            return code, f.read().replace("\r", "")

    def text(self, *args):
        """What the program printed, trimmed."""
        return self.run(*args)[1].strip()

    def start(self, *args, env=None):
        """A program left running; what it prints goes to a file (proc.log)."""
        self.runs += 1
        name = os.path.join(self.dir, f"start{self.runs}.log")
        with open(name, "w") as log:
            proc = subprocess.Popen([self.loader, *args], stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, env={**self.env, **(env or {})})
        proc.log = name
        return proc

    def end_all(self):
        """Ends every program of the prefix and waits for its server."""
        subprocess.run([self.wineserver, "-k"], env=self.env, capture_output=True, timeout=60)
        subprocess.run([self.wineserver, "-w"], env=self.env, capture_output=True, timeout=60)

    def close(self):
        self.end_all()
        self.xvfb.terminate()
        self.xvfb.wait()
        if os.environ.get("TARVENHOLD_KEEP_TEST_DIR"):
            print("kept", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
