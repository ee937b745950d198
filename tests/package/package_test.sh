#!/usr/bin/env bash
# Builds the Debian package from a finished build folder, unpacks it into a temporary folder and
# checks what a seller's system gets: the control fields, the files and their modes, stripped
# programs, the manual page, lintian's verdict, and that the packaged program runs. Also checks
# what `cmake --install` puts in place.
#   package_test.sh BUILD_DIR PROGRAM...   (the programs the package must ship)
set -euo pipefail

build=$(cd "$1" && pwd)
shift
programs=()
for p in "$@"; do [ -z "$p" ] || programs+=("$p"); done
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # what, got, want
  [ "$2" = "$3" ] || fail "$1: got \"$2\", want \"$3\""
}
# Every line of `got` (a sorted list) must be in `allowed`, every line of `required` in `got`.
expect_files() {  # what, got, required, allowed
  local extra missing
  extra=$(comm -23 <(printf '%s\n' "$2") <(printf '%s\n' "$4" | sort -u))
  missing=$(comm -13 <(printf '%s\n' "$2") <(printf '%s\n' "$3" | sort -u))
  [ -z "$extra" ] || fail "$1: files that do not belong: $(echo $extra)"
  [ -z "$missing" ] || fail "$1: files missing: $(echo $missing)"
}

# The files a seller's system gets, below a prefix: each program, the manual page (a program other
# than zelkora-discount may have one too), the README, the systemd user units of the daily run and
# the launchd agent beside the README.
required_files() {  # prefix, manual page suffix
  local suffix=${2:-}
  for p in "${programs[@]}"; do
    echo "$1/bin/$p"
    [ ! -e "$source_dir/doc/$p.1.in" ] || echo "$1/share/man/man1/$p.1$suffix"
  done
  echo "$1/share/doc/zelkora-discount/README.md"
  echo "$1/share/doc/zelkora-discount/zelkora-discount.plist"
  echo "$1/lib/systemd/user/zelkora-discount.service"
  echo "$1/lib/systemd/user/zelkora-discount.timer"
}
allowed_files() {  # prefix, manual page suffix
  required_files "$@"
  for p in "${programs[@]}"; do echo "$1/share/man/man1/$p.1${2:-}"; done
}

echo "== cpack -G DEB"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
shopt -u nullglob
if [ ${#debs[@]} -ne 1 ]; then
  cat "$work/cpack.log"
  echo "FAIL: cpack made ${#debs[@]} packages, not one" >&2
  exit 1
fi
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
arch=$(dpkg --print-architecture)
dpkg-deb -I "$deb"
echo "size: $(stat -c %s "$deb") bytes"

echo "== control fields"
expect_eq "file name" "$(basename "$deb")" "zelkora-discount_${version}_${arch}.deb"
expect_eq Package "$(field Package)" zelkora-discount
expect_eq Architecture "$(field Architecture)" "$arch"
expect_eq Section "$(field Section)" utils
expect_eq Priority "$(field Priority)" optional
expect_eq Suggests "$(field Suggests)" "chromium | google-chrome-stable"
[[ "$(field Maintainer)" =~ ^[^\<\>@]+\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]] ||
  fail "Maintainer is not \"name <address>\": $(field Maintainer)"
[[ "$(field Description | head -n 1)" == *Zelkora* ]] ||
  fail "the description's first line does not say what it is: $(field Description | head -n 1)"
[ "$(field Description | wc -l)" -gt 3 ] || fail "the description has no long text"
# The shared libraries the programs link, as dpkg-shlibdeps names their packages.
depends=$(field Depends)
for lib in 'libc6' 'libstdc\+\+6' 'libboost-json[0-9.]+' 'libboost-url[0-9.]+'; do
  [[ ", $depends," =~ ,\ $lib[\ ,] ]] || fail "Depends lacks $lib: $depends"
done

echo "== contents"
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
got=$(cd "$work/root" && find . ! -type d | sort)
expect_files "package" "$got" \
  "$(required_files ./usr .gz; printf '%s\n' ./usr/share/doc/zelkora-discount/{copyright,changelog.gz})" \
  "$(allowed_files ./usr .gz; printf '%s\n' ./usr/share/doc/zelkora-discount/{copyright,changelog.gz})"
# Owners and modes as the archive holds them: root, programs 0755, other files 0644.
while read -r mode owner _ _ _ path _; do
  [ "$owner" = root/root ] || fail "$path is owned by $owner"
  case "$mode:$path" in
    d*) want=drwxr-xr-x ;;
    *:./usr/bin/*) want=-rwxr-xr-x ;;
    *) want=-rw-r--r-- ;;
  esac
  [ "$mode" = "$want" ] || fail "$path has mode $mode, want $want"
done < <(dpkg-deb -c "$deb")
(cd "$work/root" && md5sum --check --quiet "$work/control/md5sums") || fail "md5sums do not match"
for p in "${programs[@]}"; do
  sections=$(readelf --section-headers --wide "$work/root/usr/bin/$p")
  if grep -qE '\.symtab|\.debug_' <<<"$sections"; then fail "$p is not stripped"; fi
done
cmp -s "$work/root/usr/share/doc/zelkora-discount/README.md" "$source_dir/README.md" ||
  fail "the packaged README differs from README.md"
zcat "$work/root/usr/share/doc/zelkora-discount/changelog.gz" | head -n 1 |
  grep -qF "zelkora-discount ($version)" || fail "the changelog's first entry is not $version"

echo "== manual page"
page=$work/root/usr/share/man/man1/zelkora-discount.1.gz
if gzip -t "$page"; then
  warnings=$(zcat "$page" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
  roff=$(zcat "$page")
  for text in 'zelkora\-discount '"$version" .SH\ ENVIRONMENT .SH\ FILES '.SH EXIT STATUS' \
    .SH\ EXAMPLES ZELKORA_ORIGIN ZELKORA_SIGNIN_HOST ZELKORA_CHROME ZELKORA_DEBUG_PORT \
    ZELKORA_DRY_RUN ZELKORA_MIN_PRICE ZELKORA_PRICE_STEP ZELKORA_CHROME_PROFILE ZelkoraLog/ \
    '.SH DAILY RUNS' '\-\-restore' 'journalctl \-\-user \-u zelkora\-discount' 75 130 143; do
    grep -qF -- "$text" <<<"$roff" || fail "the manual page lacks \"$text\""
  done
else
  fail "the manual page is not gzipped"
fi
for other in "$work"/root/usr/share/man/man1/*.gz; do
  [ "$other" != "$page" ] || continue
  if ! gzip -t "$other"; then
    fail "$(basename "$other") is not gzipped"
  elif warnings=$(zcat "$other" | groff -man -ww -z 2>&1) && [ -n "$warnings" ]; then
    fail "groff warns about $(basename "$other"): $warnings"
  fi
done

echo "== the daily run's units"
# Checks a unit pair whose programs lie below `bindir`: systemd's own verdict, the programs it
# runs, and the timer's promises (daily, a missed day made up, a randomised delay).
# systemd-analyze also looks up the manual page that the units name, here in `mandir`.
check_units() {  # what, unit folder, bindir, mandir
  local service=$2/zelkora-discount.service timer=$2/zelkora-discount.timer out
  mkdir -p "$work/runtime" && chmod 700 "$work/runtime"
  if ! out=$(cd "$2" && MANPATH=$4 XDG_RUNTIME_DIR=$work/runtime \
    systemd-analyze --user verify zelkora-discount.service zelkora-discount.timer 2>&1); then
    fail "$1: systemd-analyze verify: $out"
  elif [ -n "$out" ]; then
    fail "$1: systemd-analyze verify warns: $out"
  fi
  grep -qxF "ExecStart=$3/zelkora-discount" "$service" || fail "$1: the service does not run $3/zelkora-discount"
  grep -qxF "WorkingDirectory=%h" "$service" || fail "$1: the service does not run in the home folder"
  # SIGTERM to the tool alone, which ends the browser it started in its order.
  grep -qxF "KillMode=mixed" "$service" || fail "$1: the service's stop signals the whole group at once"
  if [[ " ${programs[*]} " == *" zelkora-price-report "* ]]; then
    grep -qxF "ExecStopPost=-$3/zelkora-price-report" "$service" ||
      fail "$1: the service does not refresh the report"
  fi
  for line in 'OnCalendar=*-*-* 09:00' Persistent=true RandomizedDelaySec=10min WantedBy=timers.target; do
    grep -qxF "$line" "$timer" || fail "$1: the timer lacks $line"
  done
}
if ! command -v systemd-analyze >/dev/null; then
  fail "systemd-analyze is not installed (scripts/setup.sh installs the systemd package)"
else
  # The packaged units run /usr/bin's programs; systemd looks for them there, so they are checked
  # against the unpacked tree in place of /usr/bin.
  mkdir -p "$work/units"
  sed "s|=\(-\?\)/usr/bin/|=\1$work/root/usr/bin/|" "$work/root/usr/lib/systemd/user/zelkora-discount.service" \
    >"$work/units/zelkora-discount.service"
  cp "$work/root/usr/lib/systemd/user/zelkora-discount.timer" "$work/units/"
  check_units "package" "$work/units" "$work/root/usr/bin" "$work/root/usr/share/man"
  grep -qxF "ExecStart=/usr/bin/zelkora-discount" "$work/root/usr/lib/systemd/user/zelkora-discount.service" ||
    fail "the packaged service does not run /usr/bin/zelkora-discount"
fi
python3 -c 'import plistlib, sys; plistlib.load(open(sys.argv[1], "rb"))' \
  "$work/root/usr/share/doc/zelkora-discount/zelkora-discount.plist" ||
  fail "the launchd agent is not a property list"
grep -qF '<string>cd "$HOME" || exit 1; exec >>"$HOME/Library/Logs/zelkora-discount.log" 2>&amp;1; /usr/bin/zelkora-discount;' \
  "$work/root/usr/share/doc/zelkora-discount/zelkora-discount.plist" ||
  fail "the launchd agent does not run /usr/bin/zelkora-discount in the home folder"

echo "== lintian"
if ! command -v lintian >/dev/null; then
  fail "lintian is not installed (scripts/setup.sh installs it)"
elif ! lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | tee "$work/lintian.log"; then
  fail "lintian reports errors"
fi

echo "== the packaged program, with no browser to start"
# A free port: nothing answers there, so the tool tries to start the browser, which is not there.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$work/run"
status=0
(cd "$work/run" && env -i PATH=/usr/bin:/bin HOME="$work/run" ZELKORA_DEBUG_PORT="$port" \
  ZELKORA_CHROME=/nonexistent/chrome timeout 30 "$work/root/usr/bin/zelkora-discount" \
  >"$work/stdout" 2>"$work/stderr") || status=$?
expect_eq "exit status" "$status" 1
expect_eq "standard output" "$(cat "$work/stdout")" "App Version: $version"
grep -qxE '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to start Chrome: /nonexistent/chrome: No such file or directory' \
  "$work/stderr" && [ "$(wc -l <"$work/stderr")" -eq 1 ] ||
  fail "the run log is not the launch failure: $(cat "$work/stderr")"
[ ! -e "$work/run/ZelkoraLog" ] || fail "a run that started nothing made ZelkoraLog/"

echo "== cmake --install"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
got=$(cd "$work/prefix" && find . ! -type d | sort)
expect_files "cmake --install" "$got" "$(required_files .)" "$(allowed_files .)"
cmp -s "$work/prefix/share/man/man1/zelkora-discount.1" <(zcat "$page") ||
  fail "the installed manual page is not the packaged one"
# The installed units run the programs of the prefix they were installed under.
if command -v systemd-analyze >/dev/null; then
  check_units "cmake --install" "$work/prefix/lib/systemd/user" "$work/prefix/bin" \
    "$work/prefix/share/man"
fi

if [ "$failures" -gt 0 ]; then
  echo "package test: $failures failures" >&2
  exit 1
fi
echo "package test: all checks passed"
