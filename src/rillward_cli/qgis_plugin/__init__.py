"""The Rillward plugin for QGIS: a Processing provider whose algorithm runs the installed
rillward command. Runs in QGIS's own Python: nothing here imports the command's package, and
`rillward qgis install` copies this folder into a QGIS profile."""


def classFactory(iface):
    from .plugin import RillwardPlugin

    return RillwardPlugin(iface)
