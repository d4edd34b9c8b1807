#!/usr/bin/env bash
# Authenticode signing in scripts/package, with a throwaway self-signed
# code-signing certificate (PKCS#12 with a password) made here with openssl:
# the installer and the three programs inside it (the agent, the app, the
# uninstaller that makensis writes) carry signatures that osslsigncode verifies
# with that certificate as the only trusted one, with the names Windows shows;
# without a certificate the same files are unsigned and the run says so in one
# line; a wrong password, a certificate inside the source tree or a password
# without a certificate stop the run before it makes an installer. No
# timestamp server: nothing leaves the machine.
#
# To stay cheap it packages only the Windows files (--windows-only) from a
# small stand-in build: the Windows build's Tarvenhold.exe in the place of
# both programs (signing doesn't care which program it signs).
# Skipped (exit 77) without that build or without the tools scripts/setup
# installs.
#
# usage: sign_test.sh <the Windows build's Tarvenhold.exe>
set -u
app_build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
package=$root/scripts/package
cache=$(dirname "$(dirname "$app_build")")/CMakeCache.txt

if [[ ! -f $app_build || ! -f $cache ]]; then
  echo "SKIP: no Windows build at $app_build (scripts/build windows)"
  exit 77
fi
for tool in osslsigncode openssl 7zz makensis x86_64-w64-mingw32-objcopy; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing (scripts/setup installs it)"
    exit 77
  fi
done

# The developer's own signing settings must not leak in.
unset TARVENHOLD_SIGN_PFX TARVENHOLD_SIGN_PASSWORD_FILE TARVENHOLD_SIGN_TIMESTAMP
tmp=$(mktemp -d)
in_tree=""
trap 'rm -rf "$tmp"; [[ -z $in_tree ]] || rm -f "$in_tree"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The stand-in build.
build=$tmp/build
mkdir -p "$build/agent" "$build/desktop"
grep '^TARVENHOLD_VERSION:STRING=' "$cache" >"$build/CMakeCache.txt"
cp "$app_build" "$build/desktop/Tarvenhold.exe"
cp "$app_build" "$build/agent/tarvenhold-agent.exe"

# The throwaway certificate; the password file ends in a newline, as an
# editor leaves it.
cert=$tmp/cert
mkdir -m 0700 "$cert"
password='throwaway pass phrase'
printf '%s\n' "$password" >"$cert/password"
printf 'not it\n' >"$cert/wrong"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tarvenhold throwaway signer" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$cert/key.pem" -out "$cert/cert.pem" 2>"$tmp/openssl.err" &&
  openssl pkcs12 -export -inkey "$cert/key.pem" -in "$cert/cert.pem" -out "$cert/sign.pfx" \
    -passout "file:$cert/password" 2>>"$tmp/openssl.err" ||
  { echo "FAIL: openssl made no certificate: $(cat "$tmp/openssl.err")"; exit 1; }

# run NAME [VAR=VALUE...]: scripts/package --windows-only into $tmp/NAME,
# started from $cert (so that relative names count from there); sets rc and
# out (its output).
run() {
  local name=$1
  shift
  rm -rf "$tmp/$name"
  out=$(cd "$cert" && env "$@" "$package" --no-build --windows-only --windows "$build" --out "$tmp/$name" 2>&1)
  rc=$?
}

# check_files DIR VERDICT: the installer in DIR and the programs 7-Zip takes
# out of it are all signed with the throwaway certificate (VERDICT signed),
# or none has a signature (unsigned).
check_files() {
  local dir=$1 verdict=$2 setup
  setup=$(ls "$dir"/Tarvenhold-Setup-*.exe 2>/dev/null | head -1)
  if [[ -z $setup ]]; then
    fail "$verdict: no installer in $dir"
    return
  fi
  mkdir -p "$dir/x"
  7zz x -y -o"$dir/x" "$setup" >"$dir/7z.log" 2>&1 || fail "$verdict: 7-Zip can't open the installer: $(tail -3 "$dir/7z.log")"
  local file name description verify
  for pair in "$setup:Tarvenhold Setup" "$dir/x/tarvenhold-agent.exe:Tarvenhold agent" \
    "$dir/x/Tarvenhold.exe:Tarvenhold" "$dir/x/uninstall.exe:Tarvenhold uninstaller"; do
    file=${pair%%:*} description=${pair#*:} name=$(basename "${pair%%:*}")
    if [[ ! -f $file ]]; then
      fail "$verdict: the installer holds no $name: $(ls "$dir/x")"
      continue
    fi
    verify=$(osslsigncode verify -CAfile "$cert/cert.pem" -in "$file" 2>&1)
    local verified=$?
    if [[ $verdict == signed ]]; then
      ((verified == 0)) || fail "$name: the signature does not verify: $(tail -5 <<<"$verify")"
      [[ $verify == *"Subject: /CN=Tarvenhold throwaway signer"* ]] || fail "$name: not signed by the throwaway certificate"
      [[ $verify == *"Text description: $description"* ]] || fail "$name: the signature doesn't name it \"$description\""
      [[ $verify == *"Timestamp is not available"* ]] || fail "$name: has a timestamp, though none was configured"
    else
      ((verified != 0)) || fail "$name is signed in the unsigned run"
      [[ $verify == *"No signature found"* ]] || fail "$name: expected no signature at all: $(tail -3 <<<"$verify")"
    fi
  done
}

# --- without a certificate -------------------------------------------------------------
run unsigned
((rc == 0)) || fail "unsigned run: exit $rc: $out"
[[ $(grep -c 'UNSIGNED: no code-signing certificate' <<<"$out") == 1 ]] ||
  fail "the unsigned run doesn't say once that it is unsigned: $out"
check_files "$tmp/unsigned" unsigned

# --- with the throwaway certificate (relative names, from $cert) -----------------------
run signed TARVENHOLD_SIGN_PFX=sign.pfx TARVENHOLD_SIGN_PASSWORD_FILE=password
((rc == 0)) || fail "signed run: exit $rc: $out"
[[ $out != *UNSIGNED* ]] || fail "the signed run says it is unsigned: $out"
[[ $out != *"$password"* ]] || fail "the signed run prints the password"
check_files "$tmp/signed" signed

# --- settings that stop the run before an installer is made ------------------------------
in_tree=$(mktemp -p "$root/build" sign-test-XXXXXX.pfx 2>/dev/null || true)
cases=(
  "wrong password|signing .* failed|TARVENHOLD_SIGN_PFX=$cert/sign.pfx TARVENHOLD_SIGN_PASSWORD_FILE=$cert/wrong"
  "no such certificate|is not a readable file|TARVENHOLD_SIGN_PFX=$cert/missing.pfx"
  "password without certificate|TARVENHOLD_SIGN_PFX \\(the certificate\\) is not|TARVENHOLD_SIGN_PASSWORD_FILE=$cert/password"
  "timestamp without certificate|TARVENHOLD_SIGN_PFX \\(the certificate\\) is not|TARVENHOLD_SIGN_TIMESTAMP=http://127.0.0.1:9/"
)
if [[ -n $in_tree ]]; then
  cp "$cert/sign.pfx" "$in_tree"
  cases+=("certificate in the tree|inside the source tree|TARVENHOLD_SIGN_PFX=$in_tree TARVENHOLD_SIGN_PASSWORD_FILE=$cert/password")
fi
for c in "${cases[@]}"; do
  IFS='|' read -r what message settings <<<"$c"
  read -ra vars <<<"$settings"
  run refused "${vars[@]}"
  ((rc != 0)) || fail "$what: the run went through: $out"
  grep -Eq "$message" <<<"$out" || fail "$what: no [$message] in: $out"
  compgen -G "$tmp/refused/Tarvenhold-Setup-*.exe" >/dev/null && fail "$what: an installer was made"
done

if ((failures)); then
  echo "sign_test: $failures failures"
  exit 1
fi
echo "sign_test: all checks passed"
