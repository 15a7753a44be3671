"""harnolt's QGIS plugin: the Processing provider "harnolt".

The plugin's folder is harnolt_qgis, not harnolt, so that `import harnolt`
inside QGIS finds the Python package that does the computation rather than
this plugin (QGIS imports a plugin under its folder's name).
"""


def classFactory(iface):  # noqa: N802 (QGIS's name)
    from .plugin import HarnoltPlugin
    return HarnoltPlugin(iface)
