#!/usr/bin/env bash
# The installer under Wine, in a prefix of its own, on a virtual screen:
#   1. an older version installed silently with /AUTOSTART=1 /LAUNCH=1 leaves
#      its files, the Start menu shortcut, the Apps & features entry and the
#      Run entry, and the program it starts shows its window;
#   2. the current installer, silent, over that running copy: the copy is
#      ended, the files are the new ones, the entries name the new version, the
#      sign-in choice is kept, and the program is started again; a copy
#      started from another folder is left running; /AUTOSTART=0 and =1
#      remove and write the Run entry;
#   3. the user's guide page: installed with its pictures, its Start menu
#      shortcut opens it; the pages of the installer, driven as a user does:
#      with start at sign-in turned off in Task Manager the options page
#      shows it unticked, ticking it turns it on again, and the finish page's
#      offer opens the guide;
#   4. the silent uninstaller, with the installed copy running without a
#      window: it ends that copy, removes files, shortcut and entries, and
#      leaves D:\壁纸\img.jpg and the copy in the other folder alone;
#   throughout, the picture services: /HOSTA= /HOSTB= /HOSTC= write them, an
#   upgrade keeps them, a refused value exits non-zero and changes nothing,
#   the uninstaller removes them;
#   4. an install into another folder, then upgrades (with and without /D=):
#      they go to that folder, and there is exactly one install.
#   installer_test.sh <installer_test.env>
# The .env file (written by CMake) names the installer, the program and how
# to build an installer of another version.
set -euo pipefail
# shellcheck source=/dev/null
. "$1"
# shellcheck source=../../scripts/wine-prefix.sh
. "$(dirname "$0")/../../scripts/wine-prefix.sh"

export WINEPREFIX=$PREFIX_DIR
export WINEDEBUG=-all
export LANG=zh_CN.UTF-8
# No .desktop files for the shortcut in the user's own menu.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"

work=$(mktemp -d /tmp/wallpaper-installer.XXXXXX)
xvfb_pid=
cleanup() {
    set +e
    wineserver -k 2>/dev/null
    rm -f "$WINEPREFIX/dosdevices/d:"
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failures=0
check() { # check <what> <command...>
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what" >&2
        failures=$((failures + 1))
    fi
}
# Polls a command for up to $1 seconds.
within() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.5
    done
}
not() { ! "$@"; }

start_xvfb 1600x900 "$work/xvfb.log"
echo "Xvfb on DISPLAY=$DISPLAY, Wine prefix $WINEPREFIX, logs in $work"

prepare_wine_prefix "$work/wine.log"
mkdir -p "$work/d/壁纸"
ln -sfn "$work/d" "$WINEPREFIX/dosdevices/d:"
# A picture of the user's that no step may touch. The installed program cannot
# reach its picture hosts in this build, so it never writes it either.
head -c 4096 /dev/urandom >"$work/d/壁纸/img.jpg"
picture_sum=$(sha256sum <"$work/d/壁纸/img.jpg")

# The prefix's one user profile (Wine names it after the Unix user).
user=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public -printf '%f\n' | head -n1)
user_dir=$WINEPREFIX/drive_c/users/$user
install_dir=$user_dir/AppData/Local/Programs/wallpaper-switcher
install_win='C:\users\'"$user"'\AppData\Local\Programs\wallpaper-switcher'
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/壁纸切换 Wallpaper Switcher.lnk"
guide_shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/壁纸切换 使用说明.lnk"
approved_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\wallpaper-switcher'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
elsewhere_win='C:\elsewhere\wallpaper-switcher.exe'

# Nothing left from an earlier run that stopped half-way.
rm -rf "$install_dir" "$WINEPREFIX/drive_c/elsewhere" "$shortcut" "$guide_shortcut"
wine reg delete "$approved_key" /v WallpaperSwitcher /f >/dev/null 2>&1 || true
wine reg delete "$uninstall_key" /f >/dev/null 2>&1 || true
wine reg delete "$run_key" /v WallpaperSwitcher /f >/dev/null 2>&1 || true
settings_key='HKCU\Software\Vemrak\WallpaperSwitcher'
wine reg delete 'HKCU\Software\Vemrak' /f >/dev/null 2>&1 || true

# Linux ids of this prefix's processes whose command line matches $1.
prefix_pids() {
    local pid
    for pid in $(pgrep -f "$1" || true); do
        grep -qzxF "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
    done
    return 0
}
# ... whose Windows program is $1.
pids_of() {
    local pid
    for pid in $(prefix_pids 'wallpaper-switcher\.exe'); do
        [ "$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n1)" = "$1" ] && echo "$pid"
    done
    return 0
}
installed_pids() { pids_of "$install_win\\wallpaper-switcher.exe"; }
running() { [ -n "$(installed_pids)" ]; }
# The control window of process $1 is on the screen (its title; an error box
# would be titled 壁纸切换).
title='^壁纸切---by vemrak'
window_of() { xdotool search --onlyvisible --pid "$1" --name "$title" >/dev/null 2>&1; }
installed_window() {
    local pid
    for pid in $(installed_pids); do window_of "$pid" && return 0; done
    return 1
}
visible_windows() { [ -n "$(xdotool search --onlyvisible --pid "$1" 2>/dev/null)" ]; }
# reg prints in the system's code page, GBK under LANG=zh_CN.
reg_values() { wine reg query "$1" 2>/dev/null | iconv -f GB18030 -t UTF-8 | tr -d '\r' || true; }
has_value() { grep -qE "^ +$2 +REG_[A-Z]+ +$3\$" <<<"$1"; }
same_file() { cmp -s "$1" "$2"; }
# The uninstaller runs on as a copy of itself in %TEMP%\~nsu<n>.tmp.
uninstaller_running() { [ -n "$(prefix_pids '~nsu')" ]; }

# ---- 1. An older version, silently, starting at sign-in and now ----
# Its program differs from the current one in its bytes (a PE ignores what
# follows its sections), so the upgrade can be seen in the file.
old_program=$work/old/wallpaper-switcher.exe
mkdir -p "$work/old"
cp "$PROGRAM" "$old_program"
printf 'an older build' >>"$old_program"
cmake "${INSTALLER_ARGS[@]}" -DVERSION=0.9.0 "-DPROGRAM=$old_program" \
    "-DOUTFILE=$work/old/setup-0.9.0.exe" -P "$BUILD_INSTALLER" >"$work/makensis.log" 2>&1 ||
    { cat "$work/makensis.log" >&2; exit 1; }

old_setup=$work/old/setup-0.9.0.exe

# What Explorer's Properties and the system's prompts name the installer by:
# its file description, in Chinese.
installer_description() {
    # The strings of the version resource are UTF-16, one per line once the
    # nulls are line ends; each key comes after its lengths.
    wrestool -x --raw --type=version "$INSTALLER" | iconv -f UTF-16LE -t UTF-8 | tr '\0' '\n' |
        tr -cd '[:print:]\n\200-\377' |
        awk '/FileDescription$/ { getline; while ($0 == "") getline; print; exit }'
}
check "the installer's file description is Chinese" test "$(installer_description)" = "壁纸切换安装程序"
echo "=== silent install of 0.9.0 with /AUTOSTART=1 /LAUNCH=1 ==="
# Closed ports: the program fetches nothing here, whatever the category.
check "installer 0.9.0 exits with 0" wine "$work/old/setup-0.9.0.exe" /S /AUTOSTART=1 /LAUNCH=1 \
    /HOSTA=pictures.lan:1 '/HOSTB=HTTP://192.168.1.20:1/' '/HOSTC=[::1]:1'
settings=$(reg_values "$settings_key")
check "/HOSTA= written" has_value "$settings" HostA 'pictures\.lan:1'
check "/HOSTB= written, the URL taken as its host" has_value "$settings" HostB '192\.168\.1\.20:1'
check "/HOSTC= written" has_value "$settings" HostC '\[::1\]:1'
check "program file installed" same_file "$install_dir/wallpaper-switcher.exe" "$old_program"
check "uninstaller installed" test -f "$install_dir/uninstall.exe"
check "Chinese guide installed" same_file "$install_dir/README.zh-CN.md" "$DOCS_DIR/README.zh-CN.md"
check "Start menu shortcut" test -f "$shortcut"
shortcut_target() { # shortcut_target <.lnk> <Windows path>
    local text
    text=$(strings -a "$1"; strings -a -el "$1")
    grep -qixF "$2" <<<"$text"
}
check "the shortcut starts the installed program" shortcut_target "$shortcut" "$install_win\wallpaper-switcher.exe"
entry=$(reg_values "$uninstall_key")
check "Apps & features: name" has_value "$entry" DisplayName '壁纸切换 Wallpaper Switcher'
check "Apps & features: version 0.9.0" has_value "$entry" DisplayVersion '0\.9\.0'
check "Apps & features: publisher" has_value "$entry" Publisher "$PUBLISHER"
check "Apps & features: icon" has_value "$entry" DisplayIcon "\"${install_win//\\/\\\\}\\\\wallpaper-switcher\.exe\",0"
check "Apps & features: size" has_value "$entry" EstimatedSize '0x[0-9a-f]*[1-9a-f][0-9a-f]*'
check "Apps & features: uninstall command" has_value "$entry" UninstallString "\"${install_win//\\/\\\\}\\\\uninstall\.exe\""
check "Apps & features: silent uninstall command" has_value "$entry" QuietUninstallString "\"${install_win//\\/\\\\}\\\\uninstall\.exe\" /S"
run_entry="\"${install_win//\\/\\\\}\\\\wallpaper-switcher\.exe\""
check "Run entry written" has_value "$(reg_values "$run_key")" WallpaperSwitcher "$run_entry"
check "installed program started, its window shows" within 40 installed_window
# What Wine hands to X for the title bar and the taskbar: the class icon.
icon_shown() {
    local pid window
    for pid in $(installed_pids); do
        for window in $(xdotool search --onlyvisible --pid "$pid" --name "$title" 2>/dev/null); do
            xprop -id "$window" -notype 32c _NET_WM_ICON >"$work/icon.txt" 2>&1 &&
                "$PYTHON3" "$(dirname "$0")/same_icon.py" "$work/icon.txt" "$ICON_PNG" && return 0
        done
    done
    return 1
}
check "its window has the program's own icon" icon_shown
old_pids=$(installed_pids)

# A process of the program's name started from elsewhere: not the installer's
# to end. The program itself runs once per session (a second start only brings
# the first one's window back), so a stand-in that runs until its input
# closes takes the name; the installer goes by the process's file alone.
mkdir -p "$WINEPREFIX/drive_c/elsewhere"
cp "$STAND_IN" "$WINEPREFIX/drive_c/elsewhere/wallpaper-switcher.exe"
mkfifo "$work/elsewhere.in"
exec 9<>"$work/elsewhere.in"
(cd "$WINEPREFIX/drive_c/elsewhere" &&
    exec wine "$elsewhere_win" --wait-for-input <"$work/elsewhere.in" >"$work/elsewhere.log" 2>&1 &)
elsewhere_started() { [ -n "$(pids_of "$elsewhere_win")" ]; }
check "copy in another folder started" within 40 elsewhere_started
elsewhere_pid=$(pids_of "$elsewhere_win")

# ---- 2. The current version over the running copy ----
echo "=== silent upgrade to $VERSION over the running copy ==="
check "installer $VERSION exits with 0" wine "$INSTALLER" /S
check "upgrade keeps the picture services" test "$(reg_values "$settings_key")" = "$settings"
old_gone() { for pid in $old_pids; do kill -0 "$pid" 2>/dev/null && return 1; done; return 0; }
check "running copy of 0.9.0 ended" within 10 old_gone
check "program file upgraded" same_file "$install_dir/wallpaper-switcher.exe" "$PROGRAM"
entry=$(reg_values "$uninstall_key")
check "Apps & features: version $VERSION" has_value "$entry" DisplayVersion "${VERSION//./\\.}"
check "Run entry kept" has_value "$(reg_values "$run_key")" WallpaperSwitcher "$run_entry"
check "upgraded program started again, its window shows" within 40 installed_window
check "copy in another folder still running" kill -0 "$elsewhere_pid"

# A refused service: non-zero, the value named in the log, nothing changed.
# %TEMP%: where Wine puts it depends on its version.
find "$user_dir" -name wallpaper-switcher-setup.log -delete
installed_before=$(sha256sum <"$install_dir/wallpaper-switcher.exe")
refused_status=0
wine "$INSTALLER" /S /AUTOSTART=0 /HOSTA=nas.lan:8080 '/HOSTC=http://anime.lan/img/acg.php' || refused_status=$?
check "a refused /HOSTC= exits with 2 (got $refused_status)" test "$refused_status" = 2
log_names_value() {
    find "$user_dir" -name wallpaper-switcher-setup.log -exec iconv -f UTF-16 -t UTF-8 {} \; |
        grep -qF '/HOSTC=http://anime.lan/img/acg.php'
}
check "the log names the refused value" log_names_value
check "the refused install changed no setting" test "$(reg_values "$settings_key")" = "$settings"
check "the refused install kept the Run entry" has_value "$(reg_values "$run_key")" WallpaperSwitcher "$run_entry"
check "the refused install left the running copy alone" running
check "the refused install left the program alone" test "$(sha256sum <"$install_dir/wallpaper-switcher.exe")" = "$installed_before"

# The switch decides both ways.
check "installer with /AUTOSTART=0 exits with 0" wine "$INSTALLER" /S /AUTOSTART=0
check "Run entry removed by /AUTOSTART=0" not has_value "$(reg_values "$run_key")" WallpaperSwitcher '.*'
check "installer with /AUTOSTART=1 exits with 0" wine "$INSTALLER" /S /AUTOSTART=1
check "Run entry written again by /AUTOSTART=1" has_value "$(reg_values "$run_key")" WallpaperSwitcher "$run_entry"
check "program running after the reinstalls, its window shows" within 40 installed_window

# ---- 3. The guide page, and the installer's pages as a user goes through them ----
echo "=== the user's guide page and its shortcut ==="
check "guide page installed as built" same_file "$install_dir/README.zh-CN.html" "$GUIDE_DIR/README.zh-CN.html"
check "the guide page is Chinese UTF-8" grep -qF '<meta charset="utf-8">' "$install_dir/README.zh-CN.html"
check "the guide page holds the guide, not Markdown" grep -qF '<h2>' "$install_dir/README.zh-CN.html"
pictures_present() {
    local picture found=0
    for picture in $(grep -o 'src="[^"]*"' "$install_dir/README.zh-CN.html" | sed 's/^src="//; s/"$//'); do
        found=$((found + 1))
        [ -s "$install_dir/$picture" ] || { echo "missing picture: $picture" >&2; return 1; }
    done
    [ $found -gt 0 ]
}
check "every picture the guide shows is installed beside it" pictures_present
check "Start menu shortcut 使用说明" test -f "$guide_shortcut"
check "the guide shortcut names the installed page" shortcut_target "$guide_shortcut" "$install_win\README.zh-CN.html"
# The program that opens pages, for this test: it copies what it is asked to
# open. (Wine looks pages up in HKCR only; without a program it would show an
# "open with" box and wait, hence the time limit.)
opened=$WINEPREFIX/drive_c/opened-guide.html
wine reg add 'HKCR\.html' /ve /d wallpaper.test.page /f >/dev/null
wine reg add 'HKCR\wallpaper.test.page\shell\open\command' /ve \
    /d 'C:\windows\system32\cmd.exe /c copy /y "%1" C:\opened-guide.html' /f >/dev/null
rm -f "$opened"
timeout 30 wine start /unix "$guide_shortcut" >/dev/null 2>&1 || true
guide_opened() { [ -f "$opened" ] && cmp -s "$opened" "$install_dir/README.zh-CN.html"; }
check "the guide shortcut opens the installed page" within 30 guide_opened

approved_values() { reg_values "$approved_key"; }
turn_off_in_task_manager() {
    wine reg add "$run_key" /v WallpaperSwitcher /d "\"$install_win\wallpaper-switcher.exe\"" /f >/dev/null
    wine reg add "$approved_key" /v WallpaperSwitcher /t REG_BINARY /d 030000000000000000000000 /f >/dev/null
}
echo "=== the installer's pages, start at sign-in turned off in Task Manager ==="
turn_off_in_task_manager
rm -f "$opened"
# pages <run> <sign-in box> <start-now box>: sets $pages to what
# installer_pages read. Its output goes to a file: a program the installer
# starts would hold a pipe open.
pages() {
    if ! timeout 180 wine "$INSTALLER_PAGES" "$INSTALLER" "$2" "$3" ${4:+"$4"} >"$work/pages-$1.out" 2>"$work/pages-$1.log"; then
        echo "FAILED: going through the installer's pages ($2, $3)" >&2
        cat "$work/pages-$1.log" >&2
        failures=$((failures + 1))
    fi
    pages=$(tr -d '\r' <"$work/pages-$1.out")
    echo "$pages"
}
# The interval the program kept (it writes it as the user changes it).
wine reg add "$settings_key" /v Interval /d 15 /f >/dev/null
pages 1 keep untick
check "the options page shows start at sign-in unticked" grep -qx 'sign-in: unticked' <<<"$pages"
check "the options page shows the kept interval, with the note on traffic" \
    grep -qxF 'interval: 15 | 每 6 秒一张：图片服务每小时约下载 600 张，必应和 Wallhaven 最多 60 张；按流量计费时只换已下载的图片。' <<<"$pages"
check "the kept interval stays" has_value "$(reg_values "$settings_key")" Interval '15'
check "the host fields name their categories from the program's table" \
    grep -qxF 'hosts: 服务 A（影视、女神、风景）：; 服务 B（随机）：; 服务 C（二次元，https）：' <<<"$pages"
check "the foot of the pages names the product in Chinese" grep -qxF "branding: 壁纸切换 $VERSION" <<<"$pages"
check "the finish page offers to open the guide, ticked" grep -qF ' 打开使用说明=1;' <<<"$pages"
check "left unticked: no Run entry" not has_value "$(reg_values "$run_key")" WallpaperSwitcher '.*'
check "the finish page opened the guide" within 30 guide_opened

echo "=== the installer's pages, the sign-in box ticked again ==="
turn_off_in_task_manager
pages 2 tick keep " 2 "
check "the options page showed it unticked before the tick" grep -qx 'sign-in: unticked' <<<"$pages"
check "the interval typed on the page is written, checked as the program checks it" \
    has_value "$(reg_values "$settings_key")" Interval '2'
check "ticked: Run entry written" has_value "$(reg_values "$run_key")" WallpaperSwitcher "$run_entry"
check "ticked: turned on again for Task Manager" has_value "$(approved_values)" WallpaperSwitcher '[0-9a-fA-F][02468aAcCeE][0-9a-fA-F]*'
check "the finish page started the program, its window shows" within 40 installed_window
# Wine's own program for pages again.
wine reg add 'HKCR\.html' /ve /d htmlfile /f >/dev/null 2>&1 || true
wine reg delete 'HKCR\wallpaper.test.page' /f >/dev/null 2>&1 || true

# ---- 4. Uninstall while the installed copy runs without a window ----
# taskkill without /F closes windows: first the control window, then the
# notice that says the pictures keep changing. Both copies run on windowless.
windowless() {
    local pid
    for pid in $(installed_pids) $elsewhere_pid; do
        visible_windows "$pid" && return 1
    done
    return 0
}
for _ in $(seq 20); do
    windowless && break
    wine taskkill /IM wallpaper-switcher.exe >/dev/null 2>&1 || true
    sleep 1
done
check "installed copy runs on without a window" windowless
check "installed copy still running" running
installed_pid=$(installed_pids)

echo "=== silent uninstall ==="
check "uninstaller exits with 0" wine "$install_dir/uninstall.exe" /S
uninstaller_running && echo "(the uninstaller goes on from %TEMP% after it returned)"
uninstalled() { [ ! -e "$install_dir" ] && ! uninstaller_running; }
check "uninstaller finished, install folder gone" within 30 uninstalled
installed_gone() { ! kill -0 "$installed_pid" 2>/dev/null; }
check "windowless installed copy ended" within 10 installed_gone
check "Start menu shortcut removed" not test -e "$shortcut"
check "guide shortcut removed" not test -e "$guide_shortcut"
check "guide page removed" not test -e "$install_dir/README.zh-CN.html"
no_key() { ! wine reg query "$1" >/dev/null 2>&1; }
check "Apps & features entry removed" no_key "$uninstall_key"
check "Run entry removed" not has_value "$(reg_values "$run_key")" WallpaperSwitcher '.*'
check "Task Manager's switch removed" not has_value "$(approved_values)" WallpaperSwitcher '.*'
check "picture service settings removed" no_key "$settings_key"
check "D:\\壁纸\\img.jpg untouched" test "$(sha256sum <"$work/d/壁纸/img.jpg")" = "$picture_sum"
check "copy in another folder still running" kill -0 "$elsewhere_pid"

# ---- 4. An install in another folder is upgraded where it is ----
echo "=== install into another folder, then upgrade ==="
custom_dir=$WINEPREFIX/drive_c/Tools/壁纸切换
rm -rf "$custom_dir"
check "install into C:\\Tools\\壁纸切换 exits with 0" wine "$old_setup" /S /LAUNCH=0 '/D=C:\Tools\壁纸切换'
check "installed there" same_file "$custom_dir/wallpaper-switcher.exe" "$old_program"
check "upgrade without /D= exits with 0" wine "$INSTALLER" /S /LAUNCH=0
check "upgrade with the default /D= exits with 0" wine "$INSTALLER" /S /LAUNCH=0 "/D=$install_win"
check "the upgrade replaced the program in that folder" same_file "$custom_dir/wallpaper-switcher.exe" "$PROGRAM"
check "no second install in the default folder" not test -e "$install_dir"
check "the entry names that folder" has_value "$(reg_values "$uninstall_key")" InstallLocation 'C:\\Tools\\壁纸切换'
check "uninstall of that install exits with 0" wine "$custom_dir/uninstall.exe" /S
custom_gone() { [ ! -e "$custom_dir" ] && ! uninstaller_running; }
check "that install removed" within 30 custom_gone

if [ $failures -gt 0 ]; then
    echo "$failures check(s) failed; logs in $work (kept)" >&2
    trap - EXIT
    wineserver -k 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -f "$WINEPREFIX/dosdevices/d:"
    exit 1
fi
echo "All installer checks passed."
