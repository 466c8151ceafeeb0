#!/usr/bin/env bash
# Writes docs/window.png (at 100 %) and docs/window-150.png (at 150 %, 144 DPI):
# the control window as it shows under Wine, on a virtual screen, with a margin
# of the desktop around it.
exec "$(dirname "$0")/run.sh" --window-png
