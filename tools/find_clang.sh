#!/bin/sh
# Prints the clang++ that builds the fuzz targets (libFuzzer, ASan, UBSan). Installs
# Debian's clang 14 when there is none and this is root with apt-get; else says what to install.
set -eu
CLANG=clang++-14
works() {
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
        "$1" -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1
}
if command -v "$CLANG" >/dev/null 2>&1 && works "$CLANG"; then
    command -v "$CLANG"
    exit 0
fi
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing clang-14 and libclang-rt-14-dev from Debian for the fuzz targets" >&2
    apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev >&2
    if works "$CLANG"; then
        command -v "$CLANG"
        exit 0
    fi
fi
echo "error: the fuzz targets need clang++-14 with libFuzzer: apt-get install clang-14 libclang-rt-14-dev" >&2
exit 1
