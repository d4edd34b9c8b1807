#!/bin/sh
# Tarvenhold main-server setup on Linux: the counterpart of server-setup.ps1.
# POSIX shell (dash), plain ASCII, no programs beyond awk, sed, tr and, as a
# fallback, ss.
#
#   /bin/sh server-setup.sh -ConfigPath <server-setup.json> [-XrdpConfig <xrdp.ini>]
#
# It changes nothing on the machine. It reads "ports" and "backupPaths" from
# the setup configuration that the agent writes and reports, in the agent's
# checks-line format, the checks that exist on Linux:
#
#   "Remote Desktop listening on port <n>"  whether a Remote Desktop server
#       (such as xrdp) listens on its port: the "port" of [Globals] in
#       xrdp.ini (/etc/xrdp/xrdp.ini unless -XrdpConfig names another file),
#       3389 when that file or value is missing;
#   "Remote Desktop port in the portal"  only when that port listens and the
#       configuration's "ports" lacks it (false, as on Windows);
#   "Nightly backup"  only when "backupPaths" lists folders: false, since the
#       nightly backup (backup.ps1) exists only on a Windows main server;
#   "Setup"  false with the failure's text when a step failed.
#
# The last line of output is "TARVENHOLD_CHECKS " and a compact JSON array of
# {"name", "ok", "info"}, printed whatever happens (trap on EXIT). A missing
# or unreadable configuration ends the script before that, without a checks
# line, as on Windows.

# Bytes, not characters, for awk, sed and tr.
LC_ALL=C
export LC_ALL

CONFIG=
XRDP_CONFIG=/etc/xrdp/xrdp.ini

while [ $# -gt 0 ]; do
    flag=$(printf '%s' "$1" | tr 'A-Z' 'a-z')
    case $flag in
    -configpath | -xrdpconfig)
        if [ $# -lt 2 ]; then
            echo "server-setup: $1 needs a value" >&2
            exit 2
        fi
        if [ "$flag" = -configpath ]; then CONFIG=$2; else XRDP_CONFIG=$2; fi
        shift 2
        ;;
    *)
        echo "server-setup: unknown argument: $1" >&2
        exit 2
        ;;
    esac
done

if [ -z "$CONFIG" ]; then
    echo "server-setup: -ConfigPath is missing" >&2
    exit 2
fi
if [ ! -f "$CONFIG" ] || [ ! -r "$CONFIG" ]; then
    echo "server-setup: can't read $CONFIG" >&2
    exit 1
fi

# Reads a JSON object and prints "object", then "port <n>" for each integer of
# its top-level "ports" list and "path <text>" for each non-empty string of
# "backupPaths" (the text still JSON-escaped, ready to go back into JSON).
# Keys match without regard to case, as PowerShell's do. Anything that is not
# a JSON object prints "invalid".
read_config() {
    awk '
    { text = text $0 "\n" }
    END {
        n = length(text); nt = 0; i = 1; bad = 0
        while (i <= n && !bad) {
            c = substr(text, i, 1)
            if (c == " " || c == "\t" || c == "\n" || c == "\r") { i++; continue }
            if (c == "\"") {
                j = i + 1; v = ""; closed = 0
                while (j <= n) {
                    d = substr(text, j, 1)
                    if (d == "\\") {
                        e = substr(text, j + 1, 1)
                        if (index("\"\\/bfnrtu", e) == 0 || e == "") { bad = 1; break }
                        v = v d e; j += 2; continue
                    }
                    if (d == "\"") { closed = 1; break }
                    if (d < " ") d = " "
                    v = v d; j++
                }
                if (!closed) { bad = 1; break }
                nt++; tt[nt] = "s"; tv[nt] = v; i = j + 1; continue
            }
            if (index("{}[]:,", c)) { nt++; tt[nt] = "p"; tv[nt] = c; i++; continue }
            j = i
            while (j <= n && index(" \t\r\n{}[]:,\"", substr(text, j, 1)) == 0) j++
            nt++; tt[nt] = "v"; tv[nt] = substr(text, i, j - i); i = j
        }
        if (bad || nt < 2 || tt[1] != "p" || tv[1] != "{" || tt[nt] != "p" || tv[nt] != "}") {
            print "invalid"
            exit
        }
        print "object"
        depth = 0
        for (k = 1; k <= nt; k++) {
            if (tt[k] == "p" && (tv[k] == "{" || tv[k] == "[")) { depth++; continue }
            if (tt[k] == "p" && (tv[k] == "}" || tv[k] == "]")) { depth--; continue }
            if (depth != 1 || tt[k] != "s" || tt[k + 1] != "p" || tv[k + 1] != ":") continue
            key = tolower(tv[k])
            if (key != "ports" && key != "backuppaths") continue
            if (tt[k + 2] != "p" || tv[k + 2] != "[") continue
            d = 0
            for (m = k + 2; m <= nt; m++) {
                if (tt[m] == "p" && (tv[m] == "[" || tv[m] == "{")) { d++; continue }
                if (tt[m] == "p" && (tv[m] == "]" || tv[m] == "}")) { d--; if (d == 0) break; continue }
                if (d != 1) continue
                if (key == "ports" && tt[m] == "v" && tv[m] ~ /^[0-9]+$/) print "port " (tv[m] + 0)
                if (key == "backuppaths" && tt[m] == "s" && tv[m] != "") print "path " tv[m]
            }
            k = m
        }
    }' "$1"
}

parsed=$(read_config "$CONFIG")
case $parsed in
object*) ;;
*)
    echo "server-setup: $CONFIG does not hold a JSON object" >&2
    exit 1
    ;;
esac
PORTAL_PORTS=$(printf '%s\n' "$parsed" | sed -n 's/^port //p')
BACKUP_PATHS=$(printf '%s\n' "$parsed" | sed -n 's/^path //p')

# Checks, as compact JSON objects joined by commas.
CHECKS=

# A text as the inside of a JSON string: backslashes and quotes escaped,
# control characters turned into spaces.
json_text() {
    printf '%s' "$1" | tr '\001-\037' ' ' | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'
}

# add_check name ok(true|false) info-already-JSON-escaped
add_check_json() {
    CHECKS="${CHECKS:+$CHECKS,}{\"name\":\"$(json_text "$1")\",\"ok\":$2,\"info\":\"$3\"}"
}

# add_check name ok(true|false) [info]
add_check() {
    add_check_json "$1" "$2" "$(json_text "${3-}")"
}

finish() {
    status=$?
    if [ -z "$CHECKS" ]; then
        add_check Setup false "setup stopped before its first check (exit status $status)"
    fi
    printf 'TARVENHOLD_CHECKS [%s]\n' "$CHECKS"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# fail message: the failure step; the remaining steps do not run.
fail() {
    add_check Setup false "$1"
    exit 1
}

# The Remote Desktop server's port: the last "port" of [Globals] in xrdp.ini,
# whose forms are "3389", "tcp://:3389", "tcp://.:3389", "tcp6://:3389" and
# "vsock://-1:3389" (the number after the last colon); else 3389.
rdp_port() {
    value=
    if [ -f "$XRDP_CONFIG" ] && [ -r "$XRDP_CONFIG" ]; then
        value=$(awk '
            /^[ \t]*\[/ { section = tolower($0); gsub(/[ \t\r]/, "", section); next }
            section == "[globals]" && tolower($0) ~ /^[ \t]*port[ \t]*=/ {
                v = $0; sub(/^[^=]*=/, "", v); gsub(/[ \t\r]/, "", v); last = v
            }
            END { print last }' "$XRDP_CONFIG")
        value=${value##*:}
        value=$(printf '%s' "$value" | sed 's/^0*//')
    fi
    case $value in
    '' | *[!0-9]*) echo 3389 ;;
    ?????? | ???????*) echo 3389 ;;
    *)
        if [ "$value" -le 65535 ]; then echo "$value"; else echo 3389; fi
        ;;
    esac
}

# port_listening port: 0 when a TCP socket listens on that local port (any
# address), 1 when none does, 2 when the list of listening sockets can't be
# read. Reads /proc/net/tcp and /proc/net/tcp6 (state 0A is LISTEN), else asks ss.
port_listening() {
    hex=$(printf '%04X' "$1")
    readable=
    for table in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$table" ] || continue
        readable=1
        if awk -v port="$hex" '
            NR > 1 {
                n = split($2, addr, ":")
                if (toupper(addr[n]) == port && $4 == "0A") { found = 1; exit }
            }
            END { exit !found }' "$table"; then
            return 0
        fi
    done
    if [ -n "$readable" ]; then
        return 1
    fi
    if command -v ss >/dev/null 2>&1; then
        listeners=$(ss -Hltn "sport = :$1" 2>/dev/null) || return 2
        [ -n "$listeners" ] && return 0
        return 1
    fi
    return 2
}

port_in_portal() {
    for p in $PORTAL_PORTS; do
        [ "$p" = "$1" ] && return 0
    done
    return 1
}

# Remote Desktop.
RDP_PORT=$(rdp_port)
port_listening "$RDP_PORT"
case $? in
0)
    add_check "Remote Desktop listening on port $RDP_PORT" true
    if ! port_in_portal "$RDP_PORT"; then
        add_check "Remote Desktop port in the portal" false "Add $RDP_PORT to the business's ports in the portal"
    fi
    ;;
1)
    add_check "Remote Desktop listening on port $RDP_PORT" false "Install and start a Remote Desktop server such as xrdp"
    ;;
*)
    fail "can't read the list of listening TCP ports"
    ;;
esac

# Nightly backup: Windows only.
if [ -n "$BACKUP_PATHS" ]; then
    folders=$(printf '%s\n' "$BACKUP_PATHS" | awk 'NR > 1 { printf ", " } { printf "%s", $0 }')
    add_check_json "Nightly backup" false "The nightly backup runs only on a Windows main server. Not backed up: $folders"
fi

exit 0
