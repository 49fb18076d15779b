#!/bin/sh
# Installs the build into a scratch prefix and checks what a user gets: the files in their places, an executable that
# starts on its own (nothing from the build tree) and ends cleanly on SIGTERM, and its simulator mode served by the
# simulator installed beside it; the command line program beside it, on Qt Core alone, upgrading and verifying a
# simulated unit. Then the Debian package: the same files, and lintian's verdict.
set -eu
build="$1"
vunit_dir="$2"
source_dir="$3"
sanitized="${4:-OFF}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$prefix/bin/quorvel-upgrade" ] || fail "no executable"
desktop="$prefix/share/applications/quorvel-upgrade.desktop"
[ -f "$desktop" ] || fail "no desktop entry"
grep -qx 'Name=Quorvel Firmware Upgrade Tool' "$desktop" || fail "desktop entry name"
grep -qx 'Exec=quorvel-upgrade' "$desktop" || fail "desktop entry command"
if command -v desktop-file-validate >/dev/null 2>&1; then desktop-file-validate "$desktop" || fail "desktop entry invalid"; fi
[ -f "$prefix/share/icons/hicolor/scalable/apps/quorvel-upgrade.svg" ] || fail "no icon"
rule="$prefix/lib/udev/rules.d/70-quorvel-upgrade.rules"
[ -f "$rule" ] || fail "no udev rule"
grep -q 'ATTR{idVendor}=="0483", ATTR{idProduct}=="df11", TAG+="uaccess"' "$rule" || fail "udev rule content"
if grep -q 'MODE=' "$rule"; then fail "udev rule sets a mode"; fi

# The tool carries dfu-util, libusb and the firmware itself; beside it lie only its documents and the simulator. The
# documents include the help page with the pictures it shows.
simulator="lib/quorvel-upgrade/simulator"
help_dir="share/doc/quorvel-upgrade"
help_files=$( (echo help.html && sed -n 's/.*src="\([^"]*\)".*/\1/p' "$source_dir/docs/help.html") |
    sed "s|^|$help_dir/|")
[ "$(echo "$help_files" | wc -l)" -gt 10 ] || fail "the help page shows too few pictures: $help_files"
expected="$(printf '%s\n' "bin/quorvel-upgrade
bin/quorvel-upgrade-cli
lib/quorvel-upgrade/simulator/dfu-util
lib/quorvel-upgrade/simulator/dfu-util_simulator
lib/quorvel-upgrade/simulator/dfu-util_simulator.sh
lib/quorvel-upgrade/simulator/libusb-1.0.so.0
lib/udev/rules.d/70-quorvel-upgrade.rules
share/applications/quorvel-upgrade.desktop
share/doc/quorvel-upgrade/README.md.gz
share/doc/quorvel-upgrade/changelog.gz
share/doc/quorvel-upgrade/copyright
share/icons/hicolor/scalable/apps/quorvel-upgrade.svg
share/lintian/overrides/quorvel-upgrade
share/man/man1/quorvel-upgrade-cli.1.gz
share/man/man1/quorvel-upgrade.1.gz" "$help_files" | LC_ALL=C sort)"
installed=$(cd "$prefix" && find . -type f ! -path "./$simulator/configurations/*" | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "installed files: $installed"
for f in changelog.gz README.md.gz; do
    gzip -t "$prefix/share/doc/quorvel-upgrade/$f" || fail "$f is not gzip"
done
zcat "$prefix/share/man/man1/quorvel-upgrade.1.gz" | grep -q '^\.SH OPTIONS' || fail "manual page"
zcat "$prefix/share/man/man1/quorvel-upgrade-cli.1.gz" | grep -q '^\.SH EXIT STATUS' ||
    fail "the command line's manual page has no exit codes"
# Every configuration the build made is installed
[ "$(ls "$prefix/$simulator/configurations")" = "$(ls "$build/simulator/configurations")" ] ||
    fail "configurations: $(ls "$prefix/$simulator/configurations")"

# Whatever dfu-util the build was given (one built from its source carries its symbols), the one installed for the
# simulator and the one the tool embeds are stripped
for program in "$prefix/$simulator/dfu-util" "$build/embedded/dfu-util"; do
    sections=$(readelf -S -W "$program") || fail "$program is no ELF file"
    if echo "$sections" | grep -qE '\.(symtab|debug_info)\b'; then fail "$program is not stripped"; fi
done

# The copyright file is machine-readable: every licence a Files paragraph names has its text, in that paragraph or
# in a License paragraph of its own, and the embedded programs and fonts are named
copyright="$prefix/share/doc/quorvel-upgrade/copyright"
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright: no format line"
missing=$(awk '
    /^$/ { files = 0; pending = ""; next }
    pending != "" { if (/^ /) texts[pending] = 1; pending = "" }
    /^Files:/ { files = 1 }
    /^License:/ { pending = substr($0, 10); if (files) used[pending] = 1 }
    END {
        for (l in used) {
            n = split(l, parts, / and | or /)
            for (i = 1; i <= n; i++) if (!(parts[i] in texts)) print parts[i]
        }
    }' "$copyright")
[ -z "$missing" ] || fail "copyright: no text for the licences $missing"
for paragraph in 'embedded/dfu-util' 'embedded/libusb-1.0.so.0' 'embedded/QuorvelSans-Regular.otf'; do
    grep -q "^Files: .*$paragraph" "$copyright" || fail "copyright names no $paragraph"
done

# No path of the checkout in what is installed: the simulator is found from the executable's directory. The
# sanitizers' reports name the sources with their full paths, so a sanitizer build (never packaged) is spared that
# in its executables.
checked=$(find "$prefix" -type f)
[ "$sanitized" = ON ] && checked=$(echo "$checked" | grep -vx -e "$prefix/bin/quorvel-upgrade" \
    -e "$prefix/bin/quorvel-upgrade-cli" -e "$prefix/$simulator/dfu-util_simulator")
for path in "$source_dir" "$build"; do
    if echo "$checked" | xargs grep -lF "$path" >&2; then fail "installed files hold the path $path"; fi
done

# start_tool <log> <options...>: starts the installed executable in the background, its standard error in <log>
start_tool() {
    log="$1"
    shift
    TMPDIR="$scratch/tmp" QT_QPA_PLATFORM=offscreen VUNIT_STATE_DIR="$scratch/units" QUORVEL_CHILD_LD_LIBRARY_PATH="$vunit_dir" \
        "$prefix/bin/quorvel-upgrade" "$@" >/dev/null 2>"$log" &
    pid=$!
}
# wait_for_log <log> <fixed text>: waits until the text is in the log (20 s at most)
wait_for_log() {
    i=0
    until grep -qF "$2" "$1"; do
        i=$((i + 1))
        [ $i -lt 200 ] || { cat "$1" >&2; kill $pid; fail "no \"$2\" in the log"; }
        sleep 0.1
    done
}
# stop_tool <log>: ends the tool with SIGTERM and checks that it ended as the signal asks, leaving nothing behind
stop_tool() {
    kill -TERM $pid
    status=0
    wait $pid || status=$?
    [ $status -eq 143 ] || { cat "$1" >&2; fail "exit status $status"; }
    [ -z "$(find "$scratch/tmp" -maxdepth 1 -name "upgrade_*")" ] || fail "working directory left behind"
}

mkdir -p "$scratch/tmp" "$scratch/units"
log="$scratch/log"
start_tool "$log"
wait_for_log "$log" 'Result of execution test: status was ok and output: as expected'
# The window's links lead to the installed help page, found from the executable's directory
wait_for_log "$log" "Help page: \"$prefix/$help_dir/help.html\""
stop_tool "$log"
echo "installed tree ok"

# -s: the installed simulator answers, over a state directory it makes with one upgradable unit, and the unit is read
rm -rf "$scratch/units"
start_tool "$log" -s
wait_for_log "$log" "Start  \"$prefix/$simulator/dfu-util_simulator.sh\" (\"--dfu-util-command\", \"upload_FW\""
grep -q 'Result of execution test: status was ok and output: as expected' "$log" || { cat "$log" >&2; fail "-s"; }
stop_tool "$log"
[ -f "$scratch/units/unit-1/flash.bin" ] || fail "the simulator made no unit"
echo "installed simulator ok"

# The command line program: on its own, it needs Qt Core alone (no display), and with -s the installed simulator
# serves it a unit that it upgrades and verifies
cli="$prefix/bin/quorvel-upgrade-cli"
needed=$(readelf -d "$cli" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$needed" | grep -q '^libQt5Core\.so' || fail "the command line does not link Qt Core: $needed"
if echo "$needed" | grep -qE '^libQt5(Gui|Widgets)\.so'; then fail "the command line links a display's Qt: $needed"; fi
version=$(sed -n 's/^quorvel-upgrade (\([^)]*\)).*/\1/p' "$source_dir/packaging/changelog" | head -n 1)
[ "$(env -u DISPLAY -u QT_QPA_PLATFORM "$cli" --version)" = "quorvel-upgrade-cli $version" ] ||
    fail "the command line's --version: $("$cli" --version 2>&1)"
rm -rf "$scratch/units"
cli_run() { # <output> <options...>: the installed command line over the state directory, with -s
    out="$1"
    shift
    status=0
    env -u DISPLAY TMPDIR="$scratch/tmp" VUNIT_STATE_DIR="$scratch/units" "$cli" -s "$@" >"$out" 2>"$out.err" ||
        status=$?
}
cli_run "$scratch/cli-upgrade" upgrade --all
[ $status -eq 0 ] && grep -q 'upgraded' "$scratch/cli-upgrade" ||
    { cat "$scratch/cli-upgrade" "$scratch/cli-upgrade.err" >&2; fail "-s upgrade --all ended with $status"; }
cli_run "$scratch/cli-verify" verify --all
[ $status -eq 0 ] || { cat "$scratch/cli-verify" "$scratch/cli-verify.err" >&2; fail "-s verify --all ended with $status"; }
[ -z "$(find "$scratch/tmp" -maxdepth 1 -name "upgrade_*")" ] || fail "the command line left its working directory"
echo "installed command line ok"

# The Debian package holds the same files and asks for nothing the executable carries itself
if command -v dpkg-deb >/dev/null 2>&1 && command -v dpkg-shlibdeps >/dev/null 2>&1; then
    cpack --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null
    deb=$(ls "$scratch"/package/quorvel-upgrade_*_amd64.deb)
    packaged=$(dpkg-deb --fsys-tarfile "$deb" | tar -tf - | grep -v '/$' | grep -v "^\./usr/$simulator/configurations/" |
        sed 's|^\./usr/||' | LC_ALL=C sort)
    [ "$packaged" = "$expected" ] || fail "package files: $packaged"
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "$depends" | grep -q libqt5widgets5 || fail "package does not depend on Qt: $depends"
    if echo "$depends" | grep -qE 'libusb|dfu-util'; then fail "package depends on what it carries: $depends"; fi
    [ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 3 ] || fail "package has no long description"
    dpkg-deb -e "$deb" "$scratch/control"
    grep -q 'udevadm control --reload-rules' "$scratch/control/postinst" || fail "postinst does not reload udev rules"
    echo "package ok"

    # What lintian says is shown; an error or a warning fails (the informational tags are named in the README)
    if command -v lintian >/dev/null 2>&1; then
        verdict=$(lintian --info --display-info --pedantic "$deb" 2>/dev/null) || true
        [ -z "$verdict" ] || echo "$verdict"
        if echo "$verdict" | grep -E '^[EW]: ' >&2; then fail "lintian reports errors or warnings"; fi
        echo "lintian ok"
    fi
fi
