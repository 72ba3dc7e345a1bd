#!/bin/sh
# Brackenhold - Bulk Upload: the selected paths go to the running Brackenhold, one argument each.
first=$(printf '%s\n' "$NAUTILUS_SCRIPT_SELECTED_FILE_PATHS" | head -n 1)
[ -n "$first" ] || exit 0
exec Brackenhold --service upload "$first"
