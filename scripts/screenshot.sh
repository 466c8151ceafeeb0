#!/usr/bin/env bash
# Writes docs/window.png: the control window as it shows under Wine, on a
# virtual screen, with a margin of the desktop around it.
exec "$(dirname "$0")/run.sh" --window-png
