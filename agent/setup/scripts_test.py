#!/usr/bin/env python3
"""Tests of the scripts that the agent carries (agent/setup/scripts).

  scripts_test.py text   every carried script is plain ASCII without a
                         byte-order mark, holds the texts that the agent, the
                         page and the portal rely on, and is well-formed (sh -n
                         for the shell script; balanced brackets, quotes and
                         comments for the PowerShell scripts, which cannot run
                         here)
  scripts_test.py run    real runs of server-setup.sh with temporary
                         configurations, against a loopback listener and a
                         port where nothing listens
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts")
CARRIED = ["server-setup.ps1", "backup.ps1", "Add-BranchUser.ps1", "server-setup.sh"]
PREFIX = "TARVENHOLD_CHECKS "

# Texts that others rely on: the checks line and check names (the agent and
# the page read them), names of things on the PC, the report request.
REQUIRED = {
    "server-setup.ps1": [
        "TARVENHOLD_CHECKS ",
        "ConfigPath",
        "'Windows edition'",
        ": fine for testing, use Pro or Server for customers",
        ": one remote user at a time; use Windows Server for several",
        "'Remote Desktop listening on port '",
        "'This edition of Windows may not include a Remote Desktop host'",
        "'Remote Desktop port in the portal'",
        "\" to the business's ports in the portal\"",
        "'Multi-user Remote Desktop role'",
        "'Installed; restart this server to finish'",
        "'Branch users may sign in with Remote Desktop'",
        "' branch login(s). Add more with powershell -ExecutionPolicy Bypass -File \"'",
        "'Add-BranchUser.ps1'",
        "'Nightly backup'",
        "'Every night at 23:30. Not found yet: '",
        "'Every night at 23:30 into C:\\TarvenholdBackups'",
        "'Setup'",
        "'Tarvenhold Users'",
        "'Branch staff who sign in over Tarvenhold'",
        "'Tarvenhold Backup'",
        "'backup.ps1'",
        "TarvenholdLsa",
        "0x000F0FFF",
        "LsaOpenPolicy failed: ",
        "LsaAddAccountRights failed: ",
        "Join-Path $tvHome ('tarvenhold-rights-' + [guid]::NewGuid().ToString('N') + '.inf')",
        "SeRemoteInteractiveLogonRight",
        "S-1-5-32-555",
        "RDS-RD-Server",
        "LicensingMode",
        "fDenyTSConnections",
        "UserAuthentication",
        "'23:30'",
        "-Depth 4",
        "-Compress",
    ],
    "backup.ps1": [
        "'agent.json'",
        "'backup.log'",
        "'/api/agent/report'",
        "siteId",
        "secret",
        "type    = 'backup'",
        "status",
        "bytes",
        "message",
        "'application/json'",
        "-TimeoutSec 30",
        "Tls12",
        "System.IO.Compression.FileSystem",
        "'C:\\TarvenholdBackups'",
        "'tarvenhold-backup-'",
        "Join-Path $tvHome ('tarvenhold-backup-' + $stamp + '-' + [guid]::NewGuid()",
        "New-Item -ItemType Directory -Path $staging | Out-Null",
        "[IO.Directory]::CreateDirectory($backupDir, $security)",
        "'D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'",
        "[IO.File]::SetAccessControl($archive, $fileSecurity)",
        "[IO.FileAttributes]::ReparsePoint",
        "Remove-Tree $staging",
        "[string]$cfg.hostname -replace '[\\\\/:*?\"<>|]', ''",
        "'yyyyMMdd-HHmmss'",
        "'yyyy-MM-dd HH:mm:ss'",
        "robocopy.exe",
        "'/E', '/R:2', '/W:5', '/NP', '/NJH', '/NJS', '/NFL', '/NDL'",
        "'rclone.exe'",
        "'rclone.conf'",
        "'Missing folder, skipped: '",
        "'Copied '",
        "' (robocopy exit '",
        "'). Is the app still open?'",
        "'None of the backup folders exist. Check the backup folders in the portal.'",
        "'Created '",
        "' MB)'",
        "'Off-site copy to '",
        "' failed (rclone exit '",
        "'Copied off-site to '",
        "'Removed old backup '",
        "'Saved '",
        "'Backup failed: '",
        "'Could not report to portal: '",
    ],
    "Add-BranchUser.ps1": [
        "$UserName",
        "$FullName",
        "[switch]$Remove",
        "powershell -ExecutionPolicy Bypass -File",
        "-UserName branch1 -FullName",
        "-UserName branch1 -Remove",
        "'Tarvenhold Users'",
        "'Tarvenhold branch user'",
        "'Removed '",
        "' already exists. Adding it to '",
        "'Password for '",
        "' (12+ characters)'",
        "'Created '",
        "' can now sign in from the branch app icon.'",
        "'Could not add ' + $UserName + ' to Remote Desktop Users: '",
        "PasswordNeverExpires",
        "UserMayNotChangePassword",
    ],
    "server-setup.sh": [
        "#!/bin/sh\n",
        "TARVENHOLD_CHECKS ",
        "-configpath",
        "Remote Desktop listening on port ",
        "Remote Desktop port in the portal",
        "to the business's ports in the portal",
        "Nightly backup",
        "add_check Setup false",
        "trap finish EXIT",
    ],
}

# Faults that must not come back: (pattern, why), searched in the code with
# comments left out.
FORBIDDEN = {
    "server-setup.ps1": [
        (r"\$env:TEMP", "a file in the shared temporary folder, where any user can plant one first"),
    ],
    "backup.ps1": [
        (r"\$env:TEMP", "staging in the shared temporary folder, where any user can plant a folder first"),
        (r"New-Item[^\n]*\$staging[^\n]*-Force", "-Force accepts a staging folder that someone else made"),
        (r"Remove-Item[^\n]*-Recurse", "Remove-Item -Recurse follows a planted junction"),
        (r"Join-Path \$backupDir \(\[string\]\$cfg\.hostname", "the host name goes into the archive path unfiltered"),
    ],
    "Add-BranchUser.ps1": [
        (r"catch\s*\{\s*\}", "a failure swallowed, after which the script says the account can sign in"),
    ],
}

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def read(name):
    with open(os.path.join(SCRIPTS, name), "rb") as f:
        return f.read()


# PowerShell structure --------------------------------------------------------

OPEN = {"(": ")", "{": "}", "[": "]"}
SCOPES = {"env", "script", "global", "local", "private", "using", "variable", "function"}


def ps_structure(text):
    """Returns the first structural fault of PowerShell source, or None:
    unbalanced (), {}, [], an unclosed string, here-string or block comment,
    or "$name:" inside code or a double-quoted string where name is no scope
    or drive (PowerShell reads "$port: x" as a variable "port:" of a drive)."""
    i, n, line = 0, len(text), 1
    stack = []  # (closing char, line); '"' marks a double-quoted string

    def at_line_start(pos):
        return pos == 0 or text[pos - 1] == "\n"

    while i < n:
        c = text[i]
        in_dq = bool(stack) and stack[-1][0] == '"'
        if c == "\n":
            line += 1
            i += 1
            continue
        if in_dq:
            if c == "`":
                i += 2
            elif c == '"' and text[i + 1:i + 2] == '"':
                i += 2
            elif c == '"':
                stack.pop()
                i += 1
            elif text.startswith("$(", i):
                stack.append((")", line))
                i += 2
            elif c == "$":
                m = re.match(r"\$(\w+):(?!:)", text[i:])
                if m and m.group(1).lower() not in SCOPES:
                    return "line %d: %r in a string is read as a drive-qualified variable" % (line, m.group(0))
                i += 1
            else:
                i += 1
            continue
        # Code.
        if text.startswith("<#", i):
            end = text.find("#>", i + 2)
            if end < 0:
                return "line %d: block comment never closed" % line
            line += text.count("\n", i, end)
            i = end + 2
        elif c == "#":
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("@'\n", i) or text.startswith("@\"\n", i):
            quote = text[i + 1]
            m = re.compile(r"^" + re.escape(quote) + "@", re.M).search(text, i + 3)
            if not m:
                return "line %d: here-string never closed" % line
            line += text.count("\n", i, m.start())
            i = m.end()
        elif c == "'":
            j = i + 1
            while True:
                j = text.find("'", j)
                if j < 0:
                    return "line %d: single-quoted string never closed" % line
                if text[j + 1:j + 2] == "'":
                    j += 2
                    continue
                break
            line += text.count("\n", i, j)
            i = j + 1
        elif c == '"':
            stack.append(('"', line))
            i += 1
        elif c == "`":
            i += 2
        elif c in OPEN:
            stack.append((OPEN[c], line))
            i += 1
        elif c in ")}]":
            if not stack or stack[-1][0] != c:
                return "line %d: unexpected %r" % (line, c)
            stack.pop()
            i += 1
        elif c == "$":
            m = re.match(r"\$(\w+):(?!:)", text[i:])
            if m and m.group(1).lower() not in SCOPES:
                return "line %d: %r is read as a drive-qualified variable" % (line, m.group(0))
            i += 1
        else:
            i += 1
    if stack:
        closing, opened = stack[-1]
        return "line %d: %s opened here is never closed" % (opened, "string" if closing == '"' else repr(closing))
    return None


def strip_ps_comments(text):
    """PowerShell source without its comments (line and block comments
    outside strings), so that a searched pattern never matches prose."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("<#", i):
            end = text.find("#>", i + 2)
            i = n if end < 0 else end + 2
        elif text[i] == "#":
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text[i] in "'\"":
            quote, j = text[i], i + 1
            while j < n and not (text[j] == quote and text[j + 1:j + 2] != quote):
                j += 2 if text[j] == quote or (quote == '"' and text[j] == "`") else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def check_ps_structure_checker():
    """The checker itself finds what it is for."""
    good = "if ($a) { Write-Output 'x''y' } # }\n$h = @'\n{ \"\n'@\n$s = \"a $(1 + (2)) `\" $env:TEMP\"\n"
    bad = ["{ (", "'open", '"open', "<# x", "@'\nx\n", "}", '"$port: x"', "$caption: y"]
    stripped = strip_ps_comments("a # $env:TEMP\n'#k''s' <# catch { } #> \"b`\"#\"\n")
    if stripped != "a \n'#k''s'  \"b`\"#\"\n":
        fail("comments are not stripped as PowerShell reads them: %r" % stripped)
    if ps_structure(good) is not None:
        fail("checker rejects good PowerShell: " + ps_structure(good))
    for b in bad:
        if ps_structure(b) is None:
            fail("checker accepts bad PowerShell %r" % b)


def test_text():
    check_ps_structure_checker()
    allowed = set(b"\t\n\r") | set(range(0x20, 0x7F))
    for name in CARRIED:
        path = os.path.join(SCRIPTS, name)
        if not os.path.isfile(path):
            fail("%s is missing" % name)
            continue
        data = read(name)
        if data.startswith(b"\xef\xbb\xbf"):
            fail("%s starts with a UTF-8 byte-order mark" % name)
        for offset, byte in enumerate(data):
            if byte not in allowed:
                line = data.count(b"\n", 0, offset) + 1
                fail("%s: byte 0x%02X at offset %d (line %d) is not plain ASCII" % (name, byte, offset, line))
                break
        if not data.endswith(b"\n"):
            fail("%s does not end with a line end" % name)
        text = data.decode("ascii", "replace")
        for needle in REQUIRED[name]:
            if needle not in text:
                fail("%s lacks %r" % (name, needle))
        code = strip_ps_comments(text) if name.endswith(".ps1") else text
        for pattern, why in FORBIDDEN.get(name, []):
            m = re.search(pattern, code)
            if m:
                fail("%s: %r: %s" % (name, m.group(0), why))
        if name.endswith("Add-BranchUser.ps1") and not re.search(
                r"Add-LocalGroupMember -SID 'S-1-5-32-555'[^}]*\}\s*\}\s*catch\s*\{[^}]*exit 1\s*\}", code):
            fail("%s: a failure to join Remote Desktop Users does not end the script with exit 1" % name)
        if name.endswith(".ps1"):
            fault = ps_structure(text)
            if fault:
                fail("%s: %s" % (name, fault))
        else:
            shells = ["sh"] + [s for s in ("dash", "bash") if shutil.which(s)]
            for shell in shells:
                r = subprocess.run([shell, "-n", path], capture_output=True, text=True)
                if r.returncode != 0:
                    fail("%s -n %s: %s" % (shell, name, r.stderr.strip()))


# Real runs of server-setup.sh ---------------------------------------------------


def run_script(shell, config_text, ini_text, tmp):
    config = os.path.join(tmp, "server-setup.json")
    ini = os.path.join(tmp, "xrdp.ini")
    for path in (config, ini):
        if os.path.exists(path):
            os.remove(path)
    if config_text is not None:
        with open(config, "w") as f:
            f.write(config_text)
    if ini_text is not None:
        with open(ini, "w") as f:
            f.write(ini_text)
    r = subprocess.run(
        shell + [os.path.join(SCRIPTS, "server-setup.sh"), "-ConfigPath", config, "-XrdpConfig", ini],
        capture_output=True, timeout=60)
    return r


def checks_of(output):
    """The checks of the last checks line, as the agent reads them,
    or None when there is none. The checks line must also be the last line."""
    lines = [l.strip() for l in output.decode("ascii").split("\n")]
    lines = [l for l in lines if l]
    if not lines or not lines[-1].startswith(PREFIX):
        return None
    checks = json.loads(lines[-1][len(PREFIX):])
    assert isinstance(checks, list), "checks line is not a JSON array"
    for c in checks:
        assert isinstance(c, dict) and list(c.keys()) == ["name", "ok", "info"], "check %r lacks name, ok, info" % (c,)
        assert isinstance(c["name"], str) and isinstance(c["ok"], bool) and isinstance(c["info"], str), "check %r has wrong types" % (c,)
    return [(c["name"], c["ok"], c["info"]) for c in checks]


def test_run():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    up = listener.getsockname()[1]
    # Bound but not listening: nothing else can listen on this port meanwhile.
    idle = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    idle.bind(("127.0.0.1", 0))
    down = idle.getsockname()[1]

    listening = ("Remote Desktop listening on port %d" % up, True, "")
    not_listening = ("Remote Desktop listening on port %d" % down, False,
                     "Install and start a Remote Desktop server such as xrdp")
    missing_port = ("Remote Desktop port in the portal", False,
                    "Add %d to the business's ports in the portal" % up)
    backup_prefix = "The nightly backup runs only on a Windows main server. Not backed up: "

    # name, server-setup.json, xrdp.ini, expected checks (None: no checks line and a failing exit)
    cases = [
        ("listening, port in the portal",
         '{"backupPaths":null,"ports":[3389,%d]}' % up, "[Globals]\nport=%d\n" % up, [listening]),
        ("listening, port not in the portal",
         '{"backupPaths":null,"ports":[443]}', "[Globals]\nport=%d\n" % up, [listening, missing_port]),
        ("listening, ports null",
         '{"backupPaths":null,"ports":null}', "[Globals]\nport=%d\n" % up, [listening, missing_port]),
        ("nothing listens: no portal check",
         '{"backupPaths":null,"ports":[443]}', "[Globals]\nport=%d\n" % down, [not_listening]),
        ("xrdp address forms and other sections",
         '{"backupPaths":[],"ports":[%d]}' % up,
         "; xrdp\n[Globals]\r\nport=tcp://.:%d\r\n[Xorg]\nport=-1\n" % up, [listening]),
        ("later port of [Globals] wins, leading zeros",
         '{"backupPaths":[],"ports":[%d]}' % up, "[globals]\nport=1\n port = 0%d\n" % up, [listening]),
        ("pretty JSON, keys in any case, nested values ignored",
         '{\n  "Ports": [ 22, %d ],\n  "other": {"ports": [1]},\n  "backupPaths": [ ]\n}\n' % up,
         "[Globals]\nport=%d\n" % up, [listening]),
        ("backup folders are reported as not backed up, escapes kept",
         '{"backupPaths":["C:\\\\Data\\\\","","D:\\\\Docs \\"x\\" \\u00e9"],"ports":[%d]}' % up,
         "[Globals]\nport=%d\n" % up,
         [listening, ("Nightly backup", False, backup_prefix + 'C:\\Data\\, D:\\Docs "x" \u00e9')]),
        ("missing configuration", None, "[Globals]\nport=%d\n" % up, None),
        ("configuration not an object", "[1,2]", "[Globals]\nport=%d\n" % up, None),
        ("configuration with a broken string", '{"ports":[3389],"backupPaths":["C:\\', None, None),
    ]

    shells = [["/bin/sh"]] + [[s] for s in ("dash", "bash") if shutil.which(s)]
    busybox = shutil.which("busybox")
    if busybox:
        shells.append([busybox, "sh"])
    with tempfile.TemporaryDirectory() as tmp:
        for shell in shells:
            for name, config, ini, expected in cases:
                label = "%s: %s" % (" ".join(shell), name)
                r = run_script(shell, config, ini, tmp)
                try:
                    got = checks_of(r.stdout)
                except (AssertionError, ValueError, UnicodeDecodeError) as e:
                    fail("%s: bad checks line (%s): %r" % (label, e, r.stdout))
                    continue
                if expected is None:
                    if got is not None or r.returncode == 0:
                        fail("%s: want no checks line and a failing exit, got %r, exit %d" % (label, got, r.returncode))
                    continue
                if r.returncode != 0 or got != expected:
                    fail("%s: want %r, got %r (exit %d, stderr %r)" % (label, expected, got, r.returncode, r.stderr))
            # Without xrdp.ini the port is 3389; whether it listens depends on this machine.
            r = run_script(shell, '{"backupPaths":null,"ports":[3389]}', None, tmp)
            got = checks_of(r.stdout) or []
            if not got or got[0][0] != "Remote Desktop listening on port 3389":
                fail("%s: default port: got %r" % (" ".join(shell), got))
    listener.close()
    idle.close()


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "text":
        test_text()
    elif mode == "run":
        test_run()
    else:
        print("usage: scripts_test.py text|run")
        return 2
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
