#!/usr/bin/env bash
# Builds the Debian package from a release build in build/package, checks its contents
# and control fields, then unpacks it into a temporary root (never installing it on the
# system) and checks that the unpacked tallyd serves a database made by the unpacked
# tally-admin.
#
# The script runs in a network of its own where it can have one (root, or unprivileged
# user namespaces), so a server already on 127.0.0.1:8080 does not stop the serving
# check.
#
# Exit status: 0 when every check passed, 1 on the first failure, 77 when the serving
# check cannot run because something already listens on 127.0.0.1:8080 and no network
# of its own could be had (the package checks before it have passed by then).
set -euo pipefail

if [ -z "${TALLY_CHECK_PACKAGE_NETWORK:-}" ] && command -v ip >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then own_network=(unshare -n); else own_network=(unshare -rn); fi
  if "${own_network[@]}" true 2>/dev/null; then
    export TALLY_CHECK_PACKAGE_NETWORK=own
    exec "${own_network[@]}" bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  fi
fi

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$repo/build/package"
port=8080

fail() { echo "check_package: FAIL: $*" >&2; exit 1; }
note() { echo "check_package: $*"; }

for tool in cmake ninja dpkg-deb dpkg-shlibdeps file curl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps package)"
done
grep -q 'include(.*packaging\.cmake' "$repo/CMakeLists.txt" ||
  fail "CMakeLists.txt does not include cmake/packaging.cmake"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tally-package-XXXXXX")
tallyd_pid=""
cleanup() {
  # Only the tallyd this script started, by its PID.
  if [ -n "$tallyd_pid" ] && kill -0 "$tallyd_pid" 2>/dev/null; then
    kill "$tallyd_pid" 2>/dev/null || true
    wait "$tallyd_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- build ------------------------------------------------------------------------------

note "building the package in $build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log" >&2; fail "configure failed"; }
rm -f "$build"/tally_*.deb
cmake --build "$build" --target package >"$tmp/build.log" 2>&1 ||
  { tail -n 40 "$tmp/build.log" >&2; fail "building the package failed"; }

debs=("$build"/tally_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one tally_*.deb in $build"
deb=${debs[0]}
note "built $(basename "$deb")"

# --- contents and control fields ----------------------------------------------------------

dpkg-deb -c "$deb" | awk '{ print $NF }' >"$tmp/files"
for path in ./usr/bin/tallyd ./usr/bin/tally-admin ./usr/share/tally/schema.sql \
            ./usr/lib/systemd/system/tallyd.service ./usr/share/man/man8/tallyd.8.gz \
            ./usr/share/man/man8/tally-admin.8.gz ./usr/share/doc/tally/copyright \
            ./usr/share/doc/tally/README.md ./usr/share/doc/tally/examples/nginx.conf; do
  grep -qxF "$path" "$tmp/files" || fail "package lacks $path"
done
# Every document the README links to, at the same place relative to the README.
linked=$(grep -o '](docs/[^)#]*' "$repo/README.md" | sed 's/^](//' | sort -u)
[ -n "$linked" ] || fail "found no docs/ links in README.md"
for doc in $linked; do
  grep -qxF "./usr/share/doc/tally/$doc" "$tmp/files" ||
    fail "README.md links to $doc, which the package lacks"
done

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tally ] || fail "Package is '$(field Package)'"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
[ "$(field Maintainer)" = "tally developers <tally@localhost>" ] ||
  fail "Maintainer is '$(field Maintainer)'"
depends=$(field Depends)
for lib in libc6 libsqlite3-0 libcrypt1; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: '$depends'"
done
# The oldest SQLite the build accepts, not the oldest whose symbols the binaries use.
[[ "$depends" == *"libsqlite3-0 (>= 3.40)"* ]] ||
  fail "Depends does not ask for libsqlite3-0 (>= 3.40): '$depends'"

# --- unpacked binaries ----------------------------------------------------------------------

root="$tmp/root"
dpkg -x "$deb" "$root"
unit="$root/usr/lib/systemd/system/tallyd.service"
grep -qx 'ExecStart=/usr/bin/tallyd' "$unit" || fail "the unit does not start /usr/bin/tallyd"

if command -v systemd-analyze >/dev/null; then
  # The unit names the binaries at their installed paths; point it at the unpacked ones.
  mkdir "$tmp/unit"
  sed "s#=/usr/bin/#=$root/usr/bin/#" "$unit" >"$tmp/unit/tallyd.service"
  systemd-analyze verify "$tmp/unit/tallyd.service" || fail "systemd-analyze verify failed"
fi

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  note "SKIP serving check: something already listens on 127.0.0.1:$port"
  exit 77
fi

work="$tmp/work"
mkdir "$work"
(cd "$work" && "$root/usr/bin/tally-admin" init --demo) >"$tmp/admin.log" 2>&1 ||
  { cat "$tmp/admin.log" >&2; fail "tally-admin init --demo failed"; }
[ -f "$work/database/data.db" ] || fail "tally-admin made no database/data.db"

(cd "$work" && exec env TALLY_MODE=release "$root/usr/bin/tallyd") \
  >"$tmp/tallyd.out" 2>"$tmp/tallyd.err" &
tallyd_pid=$!

# Bounded wait for the listener; a tallyd that exits (port taken meanwhile) ends it early.
listening=no
for _ in $(seq 1 100); do
  if ! kill -0 "$tallyd_pid" 2>/dev/null; then
    cat "$tmp/tallyd.err" >&2
    fail "tallyd exited before listening"
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then listening=yes; break; fi
  sleep 0.1
done
[ $listening = yes ] || fail "tallyd did not listen on 127.0.0.1:$port"

status=$(curl -sS --max-time 10 -o "$tmp/tasks" -w '%{http_code} %{content_type}' \
  "http://127.0.0.1:$port/getTasks") || fail "GET /getTasks: no reply"
[ "$status" = "200 application/json; charset=utf-8" ] || fail "GET /getTasks gave '$status'"
head -c 16 "$tmp/tasks" | cmp -s - <(printf '{\n    "tasks": [') ||
  fail "GET /getTasks: the demo tasks are not listed: $(head -c 200 "$tmp/tasks")"

# The demo user's password is stored as a hash: this exercises the packaged crypt library.
status=$(curl -sS --max-time 30 -o "$tmp/login" -w '%{http_code}' \
  -d '{"name": "demo", "password": "demo"}' "http://127.0.0.1:$port/login") ||
  fail "POST /login: no reply"
[ "$status" = 200 ] || fail "POST /login as demo gave $status: $(cat "$tmp/login")"

# A server that took the port after the check above would have answered instead.
kill -0 "$tallyd_pid" 2>/dev/null || fail "tallyd exited; the replies came from another server"

kill "$tallyd_pid"
wait "$tallyd_pid" 2>/dev/null || true
tallyd_pid=""
note "OK: $(basename "$deb") contents, control fields and the unpacked service"
