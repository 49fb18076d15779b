#!/bin/sh
# tst_installer.sh INSTALLER STAGE WINE WINESERVER WORKDIR MAKENSIS INSTALLER_SCRIPT
#
# The installer under Wine, as a user's machine meets it: installed silently (/S) into a Wine prefix of the test's
# own, it puts the staged layout (STAGE, what the installer was made from) into Program Files with its uninstaller,
# Start-menu entries for all users (the program and its help page) and the entry of the installed programs, with the
# program's icon and version. Both installed executables, the window's and the command line's, carry their icon,
# version information and manifest, one a window's program and the other a console's; the command line program runs
# from a console elsewhere and prints its version. The installed tool starts from there with nothing of the build
# around it (no search path into the toolchain, no Qt plugin path), on Wine's own windows platform on a private X
# server, logs to standard error with -l, finds its help page, and ends cleanly when its window is closed. While it
# runs, neither a silent install nor a silent uninstall changes anything, and each ends with exit code 2; nor while
# the command line program runs in station mode (over a simulated unit), which Ctrl+C then ends with its summary. An
# installer of a newer version (made with MAKENSIS from INSTALLER_SCRIPT, the same files) installs over it in place:
# the same directory, one entry, the new version, the user's data kept. The uninstall command that the entry names, run silently, leaves nothing: no directory, no
# Start-menu entry, no entry of the installed programs, none of the simulator's data in the user's profile.
set -u
installer=$1
stage=$2
wine=$3
wineserver=$4
work=$5
makensis=$6
installer_script=$7

name="Quorvel Firmware Upgrade Tool"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\quorvel-upgrade'
# Long enough for a slow machine; every wait below ends as soon as what it waits for has happened
deadline_s=120

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
fatal() {
    echo "FAIL: $*" >&2
    exit 1
}

# Waits up to the deadline for a shell condition; fails when it does not come
wait_for() {
    what=$1
    shift
    waited=0
    while ! "$@"; do
        if [ "$waited" -ge $((deadline_s * 10)) ]; then
            fail "no $what within ${deadline_s} s"
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    return 0
}

rm -rf "$work"
mkdir -p "$work" || fatal "cannot make $work"
WINEPREFIX="$work/wine"
WINEDEBUG=-all
# No Mono or Gecko; no menu entries of the machine's desktop for the Start-menu link
WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
# Nothing of the build's run environment reaches the installed tool
unset WINEPATH QT_PLUGIN_PATH QT_QPA_PLATFORM WINEQT_PLUGIN_PATH WINEQT_QPA_PLATFORM

xvfb_pid=""
cleanup() {
    "$wineserver" -k 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    # The prefix is some hundred megabytes: kept only when something failed, to be looked at
    if [ "$failures" -eq 0 ]; then
        rm -rf "$WINEPREFIX"
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The tool runs on Wine's own windows platform, whose windows Wine puts on this X server; Wine picks its display
# driver as its first program starts
Xvfb -displayfd 8 -screen 0 1280x1024x24 -nolisten tcp 8>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
display_known() { [ -s "$work/display" ]; }
wait_for "X server" display_known || exit 1
DISPLAY=:$(cat "$work/display")
export DISPLAY

# Wine's services are started before any program whose output is read: started by it, they would hold its
# standard error open
mkdir -p "$WINEPREFIX"
"$wineserver" -p || fatal "cannot start a Wine server for $WINEPREFIX"
"$wine" wineboot --init </dev/null >"$work/wineboot.log" 2>&1 || fatal "wineboot --init failed"

# A Windows path of the prefix's drive C: as Wine keeps it on Linux
c_drive="$WINEPREFIX/drive_c"
install_dir="$c_drive/Program Files/$name"
link="$c_drive/ProgramData/Microsoft/Windows/Start Menu/Programs/$name.lnk"
windows_install_dir="C:\\Program Files\\$name"

# The entry of the installed programs as "name=type value" lines, empty when there is none
registry_entry() {
    "$wine" reg query "$key" 2>/dev/null </dev/null | tr -d '\r' |
        sed -n 's/^ *\([A-Za-z]*\) *\(REG_[A-Z]*\) *\(.*\)$/\1=\2 \3/p'
}
registry_value() {
    registry_entry | sed -n "s/^$1=[A-Z_]* //p"
}
# Runs a command line as Windows runs the one the installed programs' entry names: the program quoted, its arguments
# as written, blanks and all (wine would quote an argument with blanks); its exit status is the program's
run_command_line() {
    printf '@%s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$1" >"$c_drive/command-line.bat"
    "$wine" cmd /c 'C:\command-line.bat' </dev/null
    status=$?
    rm -f "$c_drive/command-line.bat"
    return $status
}


# --- Installing ---------------------------------------------------------------------------------------------------
ls -A "$c_drive/Program Files" >"$work/program-files-before"
"$wine" "$installer" /S </dev/null >"$work/install.log" 2>&1 || fatal "the silent install failed (exit $?)"

[ -d "$install_dir" ] || fatal "no installation directory $install_dir"
# Every staged file, byte for byte, and nothing else but the uninstaller
(cd "$stage" && find . -type f | LC_ALL=C sort) >"$work/staged"
(cd "$install_dir" && find . -type f | LC_ALL=C sort) >"$work/installed"
echo ./uninstall.exe | LC_ALL=C sort -m - "$work/staged" >"$work/expected"
if ! cmp -s "$work/expected" "$work/installed"; then
    fail "the installed files differ from the staged ones:"
    diff "$work/expected" "$work/installed" >&2
fi
while read -r file; do
    [ "$file" = ./uninstall.exe ] && continue
    cmp -s "$stage/$file" "$install_dir/$file" || fail "$file differs from the staged one"
done <"$work/installed"
for file in quorvel-upgrade.exe quorvel-upgrade-cli.exe Qt5Core.dll platforms/qwindows.dll README.txt \
    licenses/COPYRIGHT.txt licenses/GPL-2.txt licenses/LGPL-3.txt; do
    [ -f "$install_dir/$file" ] || fail "$file is not installed"
done

# The Start-menu link, for all users, to the installed executable
if [ -f "$link" ]; then
    tr -d '\000' <"$link" | grep -qF "$name\\quorvel-upgrade.exe" ||
        fail "the Start-menu link does not lead to $windows_install_dir\\quorvel-upgrade.exe"
else
    fail "no Start-menu link $link"
fi

# The help page's entry, to the installed page
help_link="$c_drive/ProgramData/Microsoft/Windows/Start Menu/Programs/$name Help.lnk"
if [ -f "$help_link" ]; then
    tr -d '\000' <"$help_link" | grep -qF "$name\\help\\help.html" ||
        fail "the help page's Start-menu link does not lead to $windows_install_dir\\help\\help.html"
else
    fail "no Start-menu link $help_link"
fi

# What Windows reads of each executable: its icon at the sizes it shows, its version information, its manifest, and
# whether it is a window's program or a console's (the PE header's subsystem: 2 a window's, 3 a console's)
version=$(basename "$installer" | sed 's/^quorvel-upgrade-\(.*\)-setup\.exe$/\1/')
for program in "quorvel-upgrade 2 $name" "quorvel-upgrade-cli 3 $name (command line)"; do
    base=${program%% *}
    subsystem=$(echo "$program" | cut -d' ' -f2)
    description=$(echo "$program" | cut -d' ' -f3-)
    exe="$install_dir/$base.exe"
    wrestool -x --type=14 "$exe" >"$work/icon.ico" 2>/dev/null || fail "$base.exe has no icon"
    sizes=$(icotool -l "$work/icon.ico" 2>/dev/null | sed -n 's/.*--width=\([0-9]*\).*/\1/p' | sort -n | tr '\n' ' ')
    [ "$sizes" = "16 20 24 32 40 48 64 256 " ] || fail "the icon of $base.exe has the sizes '$sizes'"
    wrestool -x --raw --type=16 "$exe" 2>/dev/null | tr -d '\000' >"$work/version"
    for pair in "ProductName=$name" "CompanyName=Quorvel" "FileDescription=$description" "ProductVersion=$version" \
        "FileVersion=$version" "OriginalFilename=$base.exe"; do
        grep -qaF "${pair%%=*}${pair#*=}" "$work/version" ||
            fail "the version information of $base.exe has no ${pair%%=*} '${pair#*=}'"
    done
    found=$(python3 -c 'import struct, sys
data = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", data, 0x3C)[0]
print(struct.unpack_from("<H", data, pe + 24 + 68)[0])' "$exe")
    [ "$found" = "$subsystem" ] || fail "$base.exe has the subsystem $found, not $subsystem"
    wrestool -x --raw --type=24 --name=1 "$exe" >"$work/manifest.xml" 2>/dev/null || fail "$base.exe has no manifest"
    python3 - "$work/manifest.xml" <<'PY' || fail "the manifest of $base.exe: see above"
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
def values(tag):
    return [e.text.strip() if e.text else e.attrib for e in root.iter() if e.tag.endswith("}" + tag)]
ids = {e.attrib["Id"].lower() for e in root.iter() if e.tag.endswith("}supportedOS")}
wanted = {"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
          "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"}
problems = []
if ids != wanted:
    problems.append("supported systems %s" % sorted(ids))
if values("dpiAwareness") != ["PerMonitor"] or values("dpiAware") != ["true/pm"]:
    problems.append("DPI awareness %s %s" % (values("dpiAwareness"), values("dpiAware")))
if values("longPathAware") != ["true"]:
    problems.append("long paths %s" % values("longPathAware"))
levels = [e.attrib.get("level") for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
if levels != ["asInvoker"]:
    problems.append("execution level %s" % levels)
for p in problems:
    print("manifest:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
done

registry_entry >"$work/registry"
check_value() {
    actual=$(sed -n "s/^$1=//p" "$work/registry")
    [ "$actual" = "$2" ] || fail "the installed programs' entry has $1 '$actual', not '$2'"
}
check_value DisplayName "REG_SZ $name"
check_value DisplayVersion "REG_SZ $(basename "$installer" | sed 's/^quorvel-upgrade-\(.*\)-setup\.exe$/\1/')"
check_value Publisher "REG_SZ Quorvel"
check_value InstallLocation "REG_SZ $windows_install_dir"
# Both run the uninstaller in place, so that its exit code is the uninstall's
check_value UninstallString "REG_SZ \"$windows_install_dir\\uninstall.exe\" _?=$windows_install_dir"
check_value QuietUninstallString "REG_SZ \"$windows_install_dir\\uninstall.exe\" /S _?=$windows_install_dir"
check_value DisplayIcon "REG_SZ $windows_install_dir\\quorvel-upgrade.exe,0"
# The size in KiB, as the installed directory's
size_kib=$(printf '%d' "$(sed -n 's/^EstimatedSize=REG_DWORD //p' "$work/registry")" 2>/dev/null || echo 0)
du_kib=$(du -sk "$install_dir" | cut -f1)
if [ "$size_kib" -lt $((du_kib * 9 / 10)) ] || [ "$size_kib" -gt $((du_kib * 11 / 10)) ]; then
    fail "the installed programs' entry gives the size $size_kib KiB; the directory holds $du_kib KiB"
fi

# --- Running the installed tool -----------------------------------------------------------------------------------

# The command line program, from a console in another directory, as a script runs it: its output on the console's
# standard output, the exit code its own
(cd "$work" && exec "$wine" "$windows_install_dir\\quorvel-upgrade-cli.exe" --version </dev/null >"$work/cli.out" \
    2>"$work/cli.err")
status=$?
cli_version=$(tr -d '\r' <"$work/cli.out")
[ "$status" -eq 0 ] && [ "$cli_version" = "quorvel-upgrade-cli $version" ] ||
    fail "the installed quorvel-upgrade-cli.exe --version ended with $status, printing '$cli_version' $(cat "$work/cli.err")"

# Its dfu-util, written into a working directory where only libusb lies beside it, runs there: with no unit on this
# bus the listing finds nothing to do (3); a dfu-util that does not start leaves the tool unable to run (4)
(cd "$work" && exec "$wine" "$windows_install_dir\\quorvel-upgrade-cli.exe" list </dev/null >"$work/cli-list.out" \
    2>"$work/cli-list.err")
status=$?
[ "$status" -eq 3 ] ||
    fail "the installed quorvel-upgrade-cli.exe list ended with $status: $(tr -d '\r' <"$work/cli-list.out") $(tr -d '\r' <"$work/cli-list.err")"

tool_log="$work/tool.log"
# Started from its own directory, as the Start-menu link starts it
(cd "$install_dir" && exec "$wine" "$windows_install_dir\\quorvel-upgrade.exe" -l </dev/null >"$work/tool.out" \
    2>"$tool_log") &
tool_pid=$!
# The log line that comes once the window is shown and the event loop runs
tool_ready() { grep -q "Starting sm_A" "$tool_log" || ! kill -0 "$tool_pid" 2>/dev/null; }
wait_for "start of the installed tool" tool_ready
grep -q "Compiled for platform (OS): windows" "$tool_log" ||
    fail "the installed tool's log on standard error has no line 'Compiled for platform (OS): windows'"
grep -qF "Help page: \"C:/Program Files/$name/help/help.html\"" "$tool_log" ||
    fail "the installed tool does not find its installed help page"

# The installation as it is, to compare with after what must change nothing
snapshot() { (cd "$install_dir" 2>/dev/null && find . -type f -exec cksum {} + | LC_ALL=C sort) >"$1"; }
snapshot "$work/whole"
registry_entry >"$work/registry-whole"
if kill -0 "$tool_pid" 2>/dev/null; then
    # Neither installing nor uninstalling while the tool runs changes anything; silently each says so by its code
    "$wine" "$installer" /S </dev/null >"$work/install-while-running.log" 2>&1
    status=$?
    [ "$status" -eq 2 ] || fail "the silent install while the tool runs ended with exit status $status, not 2"
    run_command_line "$(registry_value QuietUninstallString)" >"$work/uninstall-while-running.log" 2>&1
    status=$?
    [ "$status" -eq 2 ] || fail "the silent uninstall while the tool runs ended with exit status $status, not 2"
    snapshot "$work/after-refusals"
    cmp -s "$work/whole" "$work/after-refusals" ||
        fail "the installation changed while the tool ran: $(diff "$work/whole" "$work/after-refusals" | head -5)"
    registry_entry | cmp -s "$work/registry-whole" - || fail "the installed programs' entry changed while the tool ran"
    kill -0 "$tool_pid" 2>/dev/null || fail "the tool ended while it was installed over or uninstalled"
fi
if kill -0 "$tool_pid" 2>/dev/null; then
    # Closing its window, as the user does: taskkill without /f sends the window WM_CLOSE
    "$wine" taskkill /im quorvel-upgrade.exe </dev/null >"$work/taskkill.log" 2>&1 ||
        fail "taskkill could not close the tool's window: $(cat "$work/taskkill.log")"
    tool_ended() { ! kill -0 "$tool_pid" 2>/dev/null; }
    if wait_for "end of the installed tool after its window was closed" tool_ended; then
        wait "$tool_pid"
        status=$?
        [ "$status" -eq 0 ] || fail "the installed tool ended with exit status $status after its window was closed"
    else
        kill -KILL "$tool_pid" 2>/dev/null
    fi
else
    wait "$tool_pid"
    fail "the installed tool ended by itself (exit status $?) before its window was closed"
fi
# Nothing of the tool runs on: no dfu-util.exe it started either
"$wine" tasklist </dev/null 2>/dev/null | tr -d '\r' >"$work/tasks"
if grep -qi "quorvel-upgrade\|dfu-util" "$work/tasks"; then
    fail "still running after the tool ended: $(grep -i "quorvel-upgrade\|dfu-util" "$work/tasks")"
fi
if [ "$failures" -ne 0 ]; then
    echo "The installed tool's standard error:" >&2
    cat "$tool_log" >&2
fi

# --- The command line program running in station mode -------------------------------------------------------------
# Over a simulated unit (-s: the embedded dfu-util is not what this is about), it upgrades the unit and waits for the
# next; while it runs neither a silent install nor a silent uninstall changes anything, as for the window; Ctrl+C
# (SIGINT, which Wine gives the console program as its Ctrl+C event) ends it with its summary
cli_log="$work/cli-station.out"
(cd "$work" && exec "$wine" "$windows_install_dir\\quorvel-upgrade-cli.exe" -s upgrade --all --wait </dev/null \
    >"$cli_log" 2>"$work/cli-station.err") &
cli_pid=$!
cli_waits() { grep -q "upgraded" "$cli_log" || ! kill -0 "$cli_pid" 2>/dev/null; }
wait_for "the installed command line's first unit upgraded" cli_waits
if kill -0 "$cli_pid" 2>/dev/null; then
    snapshot "$work/with-cli"
    "$wine" "$installer" /S </dev/null >"$work/install-while-cli.log" 2>&1
    status=$?
    [ "$status" -eq 2 ] || fail "the silent install while the command line runs ended with exit status $status, not 2"
    run_command_line "$(registry_value QuietUninstallString)" >"$work/uninstall-while-cli.log" 2>&1
    status=$?
    [ "$status" -eq 2 ] || fail "the silent uninstall while the command line runs ended with exit status $status, not 2"
    snapshot "$work/after-cli-refusals"
    cmp -s "$work/with-cli" "$work/after-cli-refusals" ||
        fail "the installation changed while the command line ran: $(diff "$work/with-cli" "$work/after-cli-refusals" |
            head -5)"
    kill -INT "$cli_pid"
    cli_ended() { ! kill -0 "$cli_pid" 2>/dev/null; }
    if wait_for "end of the installed command line after Ctrl+C" cli_ended; then
        wait "$cli_pid"
        status=$?
        [ "$status" -eq 0 ] && grep -q "^Summary: 1 upgraded" "$cli_log" ||
            fail "the command line ended with exit status $status after Ctrl+C: $(tr -d '\r' <"$cli_log")"
    else
        kill -KILL "$cli_pid" 2>/dev/null
    fi
else
    wait "$cli_pid"
    fail "the installed command line ended by itself (exit status $?): $(cat "$cli_log" "$work/cli-station.err")"
fi
"$wine" tasklist </dev/null 2>/dev/null | tr -d '\r' >"$work/tasks"
if grep -qi "quorvel-upgrade\|dfu-util" "$work/tasks"; then
    fail "still running after the command line ended: $(grep -i "quorvel-upgrade\|dfu-util" "$work/tasks")"
fi

# --- Installing a newer version over it ---------------------------------------------------------------------------
# What the simulator keeps in the user's profile: an upgrade keeps it, the uninstall removes it
local_app_data=$("$wine" cmd /c echo %LOCALAPPDATA% </dev/null 2>/dev/null | tr -d '\r')
user_data=$("$wine" winepath -u "$local_app_data\\quorvel-simulator" </dev/null 2>/dev/null)
[ -n "$user_data" ] || fatal "cannot tell where %LOCALAPPDATA% is"
mkdir -p "$user_data/unit-1" && echo 1 >"$user_data/unit-1/serial"
newer_version=99.0.1
newer="$work/quorvel-upgrade-$newer_version-setup.exe"
"$makensis" -V1 -INPUTCHARSET UTF8 -DVERSION=$newer_version "-DOUTFILE=$newer" "$installer_script" \
    >"$work/makensis.log" 2>&1 || fatal "makensis could not make the newer installer: $(cat "$work/makensis.log")"
"$wine" "$newer" /S </dev/null >"$work/install-newer.log" 2>&1 || fail "the silent install over it failed (exit $?)"
snapshot "$work/after-upgrade"
# The files of the uninstaller carry the version; all else is as before
grep -v ' \./uninstall\.exe$' "$work/whole" >"$work/whole-files"
grep -v ' \./uninstall\.exe$' "$work/after-upgrade" >"$work/upgraded-files"
cmp -s "$work/whole-files" "$work/upgraded-files" ||
    fail "the installation over it differs: $(diff "$work/whole-files" "$work/upgraded-files" | head -5)"
[ -f "$install_dir/uninstall.exe" ] || fail "the installation over it has no uninstaller"
[ "$(registry_value DisplayVersion)" = "$newer_version" ] ||
    fail "after the installation over it the installed programs show version '$(registry_value DisplayVersion)'"
[ "$(registry_value InstallLocation)" = "$windows_install_dir" ] ||
    fail "the installation over it went to '$(registry_value InstallLocation)'"
entries=$("$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s </dev/null 2>/dev/null |
    tr -d '\r' | grep -c "DisplayName.*REG_SZ *$name\$")
[ "$entries" -eq 1 ] || fail "the installed programs list $entries entries named $name"
[ -f "$user_data/unit-1/serial" ] || fail "the installation over it removed the user's data"

# --- Uninstalling -------------------------------------------------------------------------------------------------
quiet_uninstall=$(registry_value QuietUninstallString)
[ -n "$quiet_uninstall" ] || fatal "no QuietUninstallString to uninstall with"
arguments=$(printf '%s\n' "$quiet_uninstall" | sed -n 's/^"[^"]*" *//p')
[ "$arguments" = "/S _?=$windows_install_dir" ] ||
    fail "the quiet uninstall command '$quiet_uninstall' does not run it silently in place"
run_command_line "$quiet_uninstall" >"$work/uninstall.log" 2>&1 || fail "the silent uninstall failed (exit $?)"
# Run in place, the uninstaller leaves its own file to a copy of itself, which removes it once it has ended
nothing_left() {
    [ ! -e "$install_dir" ] && [ ! -e "$link" ] && [ ! -e "$help_link" ] && [ -z "$(registry_entry)" ] &&
        [ ! -e "$user_data" ]
}
if ! wait_for "end of the uninstall" nothing_left; then
    [ -e "$install_dir" ] && fail "the uninstall left $(cd "$install_dir" && find . | tr '\n' ' ')"
    [ -e "$link" ] && fail "the uninstall left the Start-menu link"
    [ -e "$help_link" ] && fail "the uninstall left the help page's Start-menu link"
    [ -e "$user_data" ] && fail "the uninstall left the simulator's data in the user's profile"
    [ -n "$(registry_entry)" ] && fail "the uninstall left the installed programs' entry"
fi
ls -A "$c_drive/Program Files" >"$work/program-files-after"
cmp -s "$work/program-files-before" "$work/program-files-after" ||
    fail "Program Files holds $(ls -A "$c_drive/Program Files" | tr '\n' ' '), not what it held before"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; the prefix is kept in $WINEPREFIX" >&2
    exit 1
fi
echo "installed, ran, closed and uninstalled cleanly"
