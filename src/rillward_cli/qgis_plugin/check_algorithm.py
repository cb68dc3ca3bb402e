"""The Processing algorithm "Check drainage lines against a DEM": `rillward check` run as a child
process on the files of the layers given, its progress on QGIS's bar, Cancel passed on as an
interrupt, and the layers of network.gpkg added to the project in their default styles."""

import os
import shlex

from processing.core.ProcessingConfig import ProcessingConfig
from qgis.core import (QgsProcessing, QgsProcessingAlgorithm, QgsProcessingContext, QgsProcessingException,
                       QgsProcessingOutputFile, QgsProcessingParameterDefinition,
                       QgsProcessingParameterFileDestination, QgsProcessingParameterFolderDestination,
                       QgsProcessingParameterMultipleLayers, QgsProcessingParameterNumber,
                       QgsProcessingParameterVectorLayer, QgsProviderRegistry, QgsVectorLayer)
from qgis.PyQt.QtCore import QCoreApplication

from . import command

COMMAND_SETTING = "RILLWARD_COMMAND"
NETWORK, OVERVIEW = "network.gpkg", "overview.png"
# The layers of network.gpkg, bottom to top in the project's layer tree.
LAYERS = ("tiles", "polylines", "features", "mismatches", "nodes", "findings")
NOT_DONE = "tiles are not done"  # the check's line when some tiles are refused, stopped or failed


def tr(text):
    return QCoreApplication.translate("Rillward", text)


def raster_file(layer):
    """The file of a raster layer, as the check reads rasters: GDAL's, one file each."""
    uri = QgsProviderRegistry.instance().decodeUri(layer.providerType(), layer.source())
    path = uri.get("path") or ""
    if layer.providerType() != "gdal" or uri.get("layerName") or not os.path.isfile(path):
        raise QgsProcessingException(f"the DEM layer {layer.name()} ({layer.source()}) is not a raster file: "
                                     f"the check reads rasters from their files; save it as a GeoTIFF first")
    return path


def line_file(layer):
    """The file and the layer name of the line layer; refused where the check would read other
    features than the layer shows."""
    uri = QgsProviderRegistry.instance().decodeUri(layer.providerType(), layer.source())
    path = uri.get("path") or ""
    if layer.providerType() != "ogr" or not os.path.isfile(path):
        raise QgsProcessingException(f"the line layer {layer.name()} ({layer.source()}) is not in a file: the "
                                     f"check reads the features from their file; save the layer as a "
                                     f"GeoPackage first")
    if layer.subsetString():
        raise QgsProcessingException(f"the line layer {layer.name()} has a filter ({layer.subsetString()}), "
                                     f"and the check reads every feature of its file: clear the filter, or save "
                                     f"the features it shows as a layer of their own")
    if layer.isModified():
        raise QgsProcessingException(f"the line layer {layer.name()} has edits that are not saved, and the "
                                     f"check reads its file: save the edits first")
    return path, uri.get("layerName") or None


class CheckAlgorithm(QgsProcessingAlgorithm):
    DEM, LINES, SNAP, WORKERS, OUTPUT, CORRECTED = "DEM", "LINES", "SNAP", "WORKERS", "OUTPUT", "CORRECTED"
    NETWORK, OVERVIEW = "NETWORK", "OVERVIEW"

    def __init__(self):
        super().__init__()
        self.loaded = []  # (path, layer name in the project, output) of what this run wrote

    def createInstance(self):
        return CheckAlgorithm()

    def name(self):
        return "check"

    def displayName(self):
        return tr("Check drainage lines against a DEM")

    def tags(self):
        return ["hydrography", "drainage", "streams", "flow direction", "lidar", "dem", "network", "rillward"]

    def shortHelpString(self):
        return tr("Runs rillward check: every line's flow direction decided over the whole network against the "
                  "LiDAR DEM, one task per 1 km tile on a local Dask cluster. Writes network.gpkg (tiles, "
                  "polylines, features in flow direction, nodes, findings to work through, mismatches) and "
                  "overview.png into the check folder, and adds the layers in their default styles. A check "
                  "into the same folder reuses every tile whose data and options are unchanged; Cancel keeps "
                  "the tiles finished so far. The rillward command is the one set in the Processing options, "
                  "else the one on PATH, else the one rillward qgis install recorded.")

    def initAlgorithm(self, config=None):
        self.addParameter(QgsProcessingParameterMultipleLayers(
            self.DEM, tr("DEM rasters (tiles as delivered, a mosaic or a VRT)"), QgsProcessing.TypeRaster))
        self.addParameter(QgsProcessingParameterVectorLayer(
            self.LINES, tr("Drainage lines"), [QgsProcessing.TypeVectorLine]))
        self.addParameter(QgsProcessingParameterNumber(
            self.SNAP, tr("Join line ends lying within (metres)"), QgsProcessingParameterNumber.Double, None, True,
            0.0, 5.0))
        workers = QgsProcessingParameterNumber(
            self.WORKERS, tr("Worker processes (not set: one per core)"), QgsProcessingParameterNumber.Integer, None,
            True, 1)
        workers.setFlags(workers.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
        self.addParameter(workers)
        self.addParameter(QgsProcessingParameterFolderDestination(self.OUTPUT, tr("Check folder")))
        self.addParameter(QgsProcessingParameterFileDestination(
            self.CORRECTED, tr("Corrected copy of the lines"),
            tr("GeoPackage (*.gpkg);;ESRI Shapefile (*.shp);;GeoJSON (*.geojson)"), None, True, False))
        self.addOutput(QgsProcessingOutputFile(self.NETWORK, tr("network.gpkg")))
        self.addOutput(QgsProcessingOutputFile(self.OVERVIEW, tr("Overview map")))

    def processAlgorithm(self, parameters, context, feedback):
        dems = [raster_file(layer) for layer in self.parameterAsLayerList(parameters, self.DEM, context)]
        if not dems:
            raise QgsProcessingException(tr("give at least one DEM raster"))
        lines, layer = line_file(self.parameterAsVectorLayer(parameters, self.LINES, context))
        out = self.parameterAsFileOutput(parameters, self.OUTPUT, context)
        corrected = self.parameterAsFileOutput(parameters, self.CORRECTED, context) or None
        snap = self.parameterAsDouble(parameters, self.SNAP, context)  # 0 when not set: no snap
        workers = self.parameterAsInt(parameters, self.WORKERS, context)  # 0 when not set: one per core
        try:
            program = command.find_command((ProcessingConfig.getSetting(COMMAND_SETTING) or "").strip())
        except command.CommandMissing as e:
            raise QgsProcessingException(str(e)) from None
        argv = program + command.check_arguments(dems, lines, out, layer, snap, workers, corrected)
        feedback.pushCommandInfo(" ".join(shlex.quote(a) for a in argv))

        share, errors = [0.0], []

        def on_line(line):
            now = command.share_done(line, share[0])
            if now != share[0]:
                share[0] = now
                feedback.setProgress(100.0 * now)
            if command.ERROR.match(line):
                errors.append(line)
            else:
                feedback.pushInfo(line)

        try:
            status, cancelled = command.run(argv, on_line, feedback.isCanceled)
        except OSError as e:
            raise QgsProcessingException(f"cannot start {argv[0]}: {e.strerror or e}; give the path of the rillward "
                                         f"command in the Processing options (Settings > Options > Processing > "
                                         f"Providers > Rillward)") from None
        network, overview = os.path.join(out, NETWORK), os.path.join(out, OVERVIEW)
        if cancelled:
            raise QgsProcessingException(f"the check was cancelled: every finished tile is kept in {out}, and a "
                                         f"check into the same folder reuses it")
        blocks = os.path.join(out, "network")  # past a county the check writes by blocks: a VRT per layer
        if not os.path.isfile(network) and os.path.isfile(os.path.join(blocks, "findings.vrt")):
            network = blocks
        if status != 0 and not (any(NOT_DONE in e for e in errors) and os.path.exists(network)):
            raise QgsProcessingException("\n".join(errors) or f"rillward check ended with exit status {status}; "
                                                              f"its lines are in the log above")
        for e in errors:  # some tiles not done: the rest of the area is checked, and its layers say which
            feedback.reportError(e, False)
        feedback.setProgress(100.0)
        if network == blocks:
            self.loaded = [(os.path.join(blocks, "index.gpkg|layername=tiles") if name == "tiles" else
                            os.path.join(blocks, f"{name}.vrt"), name, self.NETWORK) for name in LAYERS]
        else:
            self.loaded = [(f"{network}|layername={name}", name, self.NETWORK) for name in LAYERS]
        if corrected and os.path.isfile(corrected):
            self.loaded.insert(len(LAYERS) - 3, (corrected, os.path.splitext(os.path.basename(corrected))[0],
                                                 self.CORRECTED))
        return {self.OUTPUT: out, self.NETWORK: network, self.OVERVIEW: overview, self.CORRECTED: corrected}

    def postProcessAlgorithm(self, context, feedback):
        # On the main thread: the layers open here with their default styles (network.gpkg's
        # layer_styles). 3.22's Processing adds them in the order of their ids, each over the last,
        # so the ids begin with their place; later versions sort by layerSortKey, greater on top.
        for place, (source, name, output) in enumerate(self.loaded):
            layer = QgsVectorLayer(source, f"rillward{place}_{name}", "ogr")
            if not layer.isValid():
                feedback.reportError(f"cannot open {source}", False)
                continue
            context.temporaryLayerStore().addMapLayer(layer)
            details = QgsProcessingContext.LayerDetails(name, context.project(), output)
            details.forceName = True
            if hasattr(details, "layerSortKey"):
                details.layerSortKey = place
            context.addLayerToLoadOnCompletion(layer.id(), details)
        return {}
