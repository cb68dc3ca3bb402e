#!/bin/sh
# Makes Debian's GDAL command line (ogrinfo) and QGIS's Python bindings available to the tests
# that open the GeoPackages as a long-term-release QGIS would. Installs gdal-bin and
# python3-qgis when they are missing and this is root with apt-get; else says so, and those
# tests skip. Never fails: the rest of the suite does not need them.
set -u
present() {
    command -v ogrinfo >/dev/null 2>&1 && [ -x /usr/bin/python3 ] &&
        /usr/bin/python3 -c 'import qgis.core' >/dev/null 2>&1
}
if present; then
    exit 0
fi
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing gdal-bin and python3-qgis from Debian for the GeoPackage checks" >&2
    apt-get update -qq >&2 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends gdal-bin python3-qgis >&2
    present && exit 0
fi
echo "note: without gdal-bin and python3-qgis (apt-get install gdal-bin python3-qgis) the GeoPackage checks by ogrinfo and QGIS skip" >&2
exit 0
