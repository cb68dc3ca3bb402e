#!/bin/sh
# Prints the path of a working Python 3.12: python3.12 on PATH, else pyenv's 3.12.
for candidate in "$(command -v python3.12 2>/dev/null)" \
                 "$(pyenv root 2>/dev/null)"/versions/3.12*/bin/python3.12 \
                 "$HOME"/.pyenv/versions/3.12*/bin/python3.12; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
        echo "$candidate"
        exit 0
    fi
done
echo "Rillward needs Python 3.12: no python3.12 on PATH and none under pyenv (try: pyenv install 3.12)" >&2
exit 1
