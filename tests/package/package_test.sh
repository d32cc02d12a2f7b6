#!/usr/bin/env bash
# The Debian package of this build tree: built with cpack, checked with lintian, its desktop
# entry and user unit validated, then extracted and run from the extracted tree.
set -euo pipefail
build=$1
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in cpack lintian dpkg-deb desktop-file-validate curl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/orlenza_*.deb)
echo "package: $(basename "$deb")"

# Errors fail the test; warnings and notes are listed.
lintian_rc=0
lintian --tag-display-limit 0 --fail-on error "$deb" >"$work/lintian.log" 2>&1 || lintian_rc=$?
grep -v 'running with root' "$work/lintian.log" || true
[ "$lintian_rc" = 0 ] || fail "lintian reports errors"

dpkg-deb -x "$deb" "$work/root"
outside=$(cd "$work/root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "files outside /usr: $outside"
for f in usr/bin/orlenza usr/lib/orlenza/orlenza usr/share/zentadok/orlenza/ui/index.html \
         usr/share/zentadok/desktop_agent/default_agents.json \
         usr/share/zentadok/desktop_agent/help_content.json \
         usr/share/applications/orlenza.desktop usr/lib/systemd/user/orlenza.service \
         usr/share/icons/hicolor/64x64/apps/orlenza.png; do
  [ -e "$work/root/$f" ] || fail "missing in the package: $f"
done
# The program the user starts answers a second start of the window itself: it must not load
# the toolkit, the web engine, imaging or the JSON library, which only the full program needs.
needed=$(readelf -d "$work/root/usr/bin/orlenza" | grep NEEDED)
for heavy in gtk webkit vips poppler heif boost; do
  if grep -q "$heavy" <<<"$needed"; then fail "usr/bin/orlenza loads $heavy: $needed"; fi
done
grep -qx 'Exec="/usr/bin/orlenza"' "$work/root/usr/share/applications/orlenza.desktop" ||
  fail "the desktop entry does not run /usr/bin/orlenza"
desktop-file-validate "$work/root/usr/share/applications/orlenza.desktop"

if command -v systemd-analyze >/dev/null; then
  # The unit as it would run the extracted binary; a user manager needs a runtime folder.
  mkdir -m 700 "$work/runtime"
  sed "s|/usr/bin/orlenza|$work/root/usr/bin/orlenza|" \
    "$work/root/usr/lib/systemd/user/orlenza.service" >"$work/orlenza.service"
  XDG_RUNTIME_DIR="$work/runtime" systemd-analyze verify --user "$work/orlenza.service" ||
    fail "systemd-analyze verify"
else
  echo "systemd-analyze is not on this machine: the user unit is not verified"
fi

# The extracted program serves its own copy of the UI, found beside its bin folder: a marker
# in that copy proves it is not the source tree's.
marker="packaged-ui-$$"
printf '<!-- %s -->\n' "$marker" >>"$work/root/usr/share/zentadok/orlenza/ui/index.html"
export ZENTADOK_AGENT_HOME="$work/home" HOME="$work/user" XDG_STATE_HOME="$work/state"
mkdir -p "$HOME"
# The installed program logs to a file; its start URL comes from `orlenza url` of the same
# agent home, as a user of a headless installation would ask for it.
"$work/root/usr/bin/orlenza" --no-window >"$work/run.log" 2>&1 &
server_pid=$!
url=""
# A generous bound: on a machine whose every core is busy the start may take seconds.
deadline=$((SECONDS + 60))
while ((SECONDS < deadline)); do
  url=$("$work/root/usr/bin/orlenza" url 2>/dev/null || true)
  [ -n "$url" ] && break
  sleep 0.1
done
if [ -z "$url" ]; then
  cat "$work/run.log" "$XDG_STATE_HOME/zentadok/logs/studio.log" 2>/dev/null || true
  "$work/root/usr/bin/orlenza" url || true
  fail "no start URL from the extracted program"
fi
case "$url" in
  http://127.0.0.1:*/#token=*) ;;
  *) fail "orlenza url printed no start URL: $url" ;;
esac
base=${url%%/#token=*}
token=${url##*#token=}
log="$XDG_STATE_HOME/zentadok/logs/studio.log"
grep -q '#token=' "$log" 2>/dev/null && fail "the token went into the log"
curl -fsS "$base/" | grep -q "$marker" || fail "GET / did not answer the packaged page"
curl -fsS -H "x-studio-token: $token" "$base/api/status" | grep -q '"state"' ||
  fail "GET /api/status with the token"
code=$(curl -s -o /dev/null -w '%{http_code}' "$base/api/status")
[ "$code" = 401 ] || fail "GET /api/status without the token answered $code"
echo "extracted program served the UI and the API at $base"

# One version everywhere: the package's name, the manual page, the program and its status.
version=$("$work/root/usr/bin/orlenza" --version)
case "$(basename "$deb")" in
  "orlenza_${version}_"*.deb) ;;
  *) fail "the package $(basename "$deb") is not of version $version" ;;
esac
zcat "$work/root/usr/share/man/man1/orlenza.1.gz" | head -1 | grep -qF "\"orlenza $version\"" ||
  fail "the manual page is not of version $version"
curl -fsS -H "x-studio-token: $token" "$base/api/status" | grep -qF "\"version\":\"$version\"" ||
  fail "GET /api/status does not report version $version"
echo "package, manual page, program and status all say $version"
