#!/bin/sh
# Makes Debian's chromium available to the tests that open the QA report in a real browser, headless.
# Installs it when it is missing and this is root with apt-get; else says so, and those tests skip.
# Never fails: the rest of the suite does not need it.
set -u
if command -v chromium >/dev/null 2>&1; then
    exit 0
fi
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing chromium from Debian for the QA report's browser checks" >&2
    apt-get update -qq >&2 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium >&2
    command -v chromium >/dev/null 2>&1 && exit 0
fi
echo "note: without chromium (apt-get install chromium) the QA report's browser checks skip" >&2
exit 0
