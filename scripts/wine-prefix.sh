# shellcheck shell=bash
# Wine helpers shared by the run script and the Wine test runners; source it.

# The Windows name of a Linux path (Wine maps / to Z:).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# Makes $WINEPREFIX once and gives it fonts that show Chinese in the caption
# Wine draws itself. Output of the one-off steps goes to $1 (default: nowhere).
prepare_wine_prefix() {
    local log=${1:-/dev/null}
    export WINEDEBUG=${WINEDEBUG:--all}
    # A wineserver left from an aborted run would hold on to its old display.
    timeout 30 wineserver -k 2>/dev/null || true
    # Marked when done: an interrupted wineboot leaves a prefix half made.
    if [ ! -f "$WINEPREFIX/.made" ]; then
        # No Mono or Gecko: their install prompts would wait for a click.
        # Every wait has a limit: the first wineboot takes about a minute.
        WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY="" timeout --foreground 600 wineboot -i \
            >>"$log" 2>&1 || return 1
        timeout 120 wineserver -w || return 1
        touch "$WINEPREFIX/.made"
    fi
    if [ ! -f "$WINEPREFIX/.font-replacements" ]; then
        cat >"$WINEPREFIX/font-replacements.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Tahoma"="WenQuanYi Micro Hei"
"MS Shell Dlg"="WenQuanYi Micro Hei"
"MS Shell Dlg 2"="WenQuanYi Micro Hei"
REG
        DISPLAY="" timeout --foreground 60 wine regedit /S \
            "$(windows_path "$WINEPREFIX/font-replacements.reg")" >>"$log" 2>&1 || return 1
        timeout 60 wineserver -w || return 1
        touch "$WINEPREFIX/.font-replacements"
    fi
}

# Sets the DPI (96 = 100 %, 144 = 150 %) that Wine gives every program started
# in $WINEPREFIX from now on. Output goes to $2 (default: nowhere).
set_wine_dpi() {
    local dpi=$1 log=${2:-/dev/null} value
    value=$(printf 'dword:%08x' "$dpi")
    cat >"$WINEPREFIX/dpi.reg" <<REG
REGEDIT4

[HKEY_CURRENT_CONFIG\Software\Fonts]
"LogPixels"=$value

[HKEY_CURRENT_USER\Control Panel\Desktop]
"LogPixels"=$value
REG
    timeout --foreground 60 wine regedit /S "$(windows_path "$WINEPREFIX/dpi.reg")" >>"$log" 2>&1
}

# Calls $1, a function that starts a server on the fixed ports $2 and fails
# when it cannot, until it succeeds: another run may hold the ports for a
# while, so it tries for up to two minutes.
start_on_fixed_ports() {
    local start=$1 ports=$2 attempt
    for attempt in $(seq 24); do
        "$start" && return 0
        if [ "$attempt" = 1 ]; then echo "ports $ports busy, waiting" >&2; fi
        sleep 5
    done
    return 1
}

# Starts a virtual screen of size $1 (e.g. 1600x900) on a display number Xvfb
# picks itself, exports DISPLAY and sets xvfb_pid (the caller ends it). Its
# messages go to $2.
start_xvfb() {
    local size=$1 log=$2 display_file
    display_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$display_file" 2>>"$log" &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
    if [ ! -s "$display_file" ]; then
        rm -f "$display_file"
        echo "Xvfb did not start; see $log" >&2
        return 1
    fi
    DISPLAY=:$(head -n1 "$display_file")
    export DISPLAY
    rm -f "$display_file"
}
