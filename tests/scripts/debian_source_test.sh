#!/usr/bin/env bash
# scripts/debian-source derives its deb-src entries from the system's apt sources: a table of
# source configurations (one-line and deb822 files) and the entries each must give. apt reads
# its source files from a private configuration (APT_CONFIG), so nothing is fetched.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/debian-source"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case <name> <expected output> ; the case's files are already in $work/<name>/etc.
check() {
  local name=$1 expected=$2 dir="$work/$1"
  printf 'Dir::Etc::SourceList "%s/etc/sources.list";\nDir::Etc::SourceParts "%s/etc/parts";\n' \
    "$dir" "$dir" >"$dir/apt.conf"
  local got
  got=$(APT_CONFIG="$dir/apt.conf" "$script" --print-sources)
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name"
    diff <(echo "$expected") <(echo "$got") || true
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
files() { mkdir -p "$work/$1/etc/parts"; }

# One-line entries: options and the mirror kept, comments and deb-src lines not doubled.
files one_line
cat >"$work/one_line/etc/sources.list" <<'X'
# the local mirror
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example.cz/debian bookworm main contrib
  deb http://proxy.example:3142/debian-security bookworm-security main
#deb http://deb.debian.org/debian bookworm main
deb-src http://mirror.example.cz/debian bookworm main
X
check one_line 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example.cz/debian bookworm main contrib
deb-src http://proxy.example:3142/debian-security bookworm-security main'

# deb822: Types rewritten, every other field kept (a Signed-By key over several lines), a
# disabled stanza and a sources-only stanza left out, files not ending in .sources/.list ignored.
files deb822
cat >"$work/deb822/etc/parts/debian.sources" <<'X'
Types: deb
# a comment inside the stanza
URIs: http://ftp.cz.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
URIs: http://off.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: http://only-sources.example/debian
Suites: bookworm
Components: main
X
echo 'deb http://disabled.example/debian bookworm main' >"$work/deb822/etc/parts/x.list.disabled"
check deb822 'Types: deb-src
URIs: http://ftp.cz.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL
 -----END PGP PUBLIC KEY BLOCK-----'

# Both formats at once: Types with deb and deb-src, one-line files in the folder.
files both
echo 'deb http://a.example/debian bookworm main' >"$work/both/etc/parts/a.list"
printf 'Types: deb deb-src\nURIs: http://b.example/debian\nSuites: bookworm\nComponents: main\n' \
  >"$work/both/etc/parts/b.sources"
check both 'deb-src http://a.example/debian bookworm main
Types: deb-src
URIs: http://b.example/debian
Suites: bookworm
Components: main'

# Nothing to derive: the fetch stops with the advice and a non-zero status.
files none
echo '# no entries' >"$work/none/etc/sources.list"
printf 'Dir::Etc::SourceList "%s/etc/sources.list";\nDir::Etc::SourceParts "%s/etc/parts";\n' \
  "$work/none" "$work/none" >"$work/none/apt.conf"
rc=0
APT_CONFIG="$work/none/apt.conf" "$script" "$work/none/out" utf8proc=1 2>"$work/none/err" || rc=$?
if [ "$rc" = 0 ] || ! grep -q 'ZENTADOK_DEB_SRC' "$work/none/err"; then
  echo "FAIL none: status $rc"
  cat "$work/none/err"
  failures=$((failures + 1))
else
  echo "ok   none"
fi

[ "$failures" = 0 ]
