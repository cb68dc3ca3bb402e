"""The Processing algorithm "Check drainage lines against a DEM": `rillward check` run as a child
process on the files of the layers given, its progress on QGIS's bar, Cancel passed on as an
interrupt, and the check's layers added to the project as its network.qlr gives them (review
order, grouped, default styles), in place of the layers of the last run into the same folder."""

import os
import shlex

from processing.core.ProcessingConfig import ProcessingConfig
from qgis.core import (QgsLayerDefinition, QgsLayerTree, QgsProcessing, QgsProcessingAlgorithm,
                       QgsProcessingException, QgsProcessingOutputFile, QgsProcessingParameterBoolean,
                       QgsProcessingParameterDefinition, QgsProcessingParameterEnum,
                       QgsProcessingParameterField, QgsProcessingParameterFileDestination,
                       QgsProcessingParameterFolderDestination, QgsProcessingParameterMultipleLayers,
                       QgsProcessingParameterNumber, QgsProcessingParameterString, QgsProcessingParameterVectorLayer,
                       QgsProviderRegistry, QgsVectorLayer)
from qgis.PyQt.QtCore import QCoreApplication

from . import command

COMMAND_SETTING = "RILLWARD_COMMAND"
NETWORK, OVERVIEW = "network.gpkg", "overview.png"
QLR = "network.qlr"  # beside network.gpkg, or in DIR/network beside the blocks' VRTs
# Set on each layer and group a run adds: the check folder, whose next run replaces them.
FOLDER_PROPERTY = "rillward/check_folder"
LAYOUTS = (None, "single", "blocks")
Z_UNITS = (None, "m", "ft", "us-ft")  # the DEM's vertical unit, as --z-unit takes it
Z_COPIES = (None, "dem", "monotonic")  # the corrected copy's Z, as --z takes it (not passed: the lines' own)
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


def line_file(layer, what="line layer"):
    """The file and the layer name of the line layer (or of another vector layer, WHAT); refused
    where the check would read other features than the layer shows."""
    uri = QgsProviderRegistry.instance().decodeUri(layer.providerType(), layer.source())
    path = uri.get("path") or ""
    if layer.providerType() != "ogr" or not os.path.isfile(path):
        raise QgsProcessingException(f"the {what} {layer.name()} ({layer.source()}) is not in a file: the "
                                     f"check reads the features from their file; save the layer as a "
                                     f"GeoPackage first")
    if layer.subsetString():
        raise QgsProcessingException(f"the {what} {layer.name()} has a filter ({layer.subsetString()}), "
                                     f"and the check reads every feature of its file: clear the filter, or save "
                                     f"the features it shows as a layer of their own")
    if layer.isModified():
        raise QgsProcessingException(f"the {what} {layer.name()} has edits that are not saved, and the "
                                     f"check reads its file: save the edits first")
    return path, uri.get("layerName") or None


def waterbody_file(layer, what="waterbodies"):
    """The file of the waterbodies layer (or the outlets', the sinks', WHAT): --waterbodies,
    --outlets and --sinks read the first layer of their file."""
    path, name = line_file(layer, f"{what} layer")
    first = QgsProviderRegistry.instance().querySublayers(path)
    if name and first and first[0].name() != name:
        raise QgsProcessingException(f"the {what} layer {layer.name()} is the layer {name} of {path}, and the "
                                     f"check reads the first layer of its file ({first[0].name()}): save the "
                                     f"{what} as a file of their own")
    return path


def advanced(parameter):
    parameter.setFlags(parameter.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
    return parameter


class CheckAlgorithm(QgsProcessingAlgorithm):
    DEM, LINES, SNAP, WORKERS, OUTPUT, CORRECTED = "DEM", "LINES", "SNAP", "WORKERS", "OUTPUT", "CORRECTED"
    ACCEPT, FORCE, LAYOUT, CORRECTED_FORMAT = "ACCEPT", "FORCE", "LAYOUT", "CORRECTED_FORMAT"
    Z_UNIT = "Z_UNIT"
    TYPE_FIELD, TYPE_MAP, WATERBODIES, Z_COPY, SWAP_FIELDS = "TYPE_FIELD", "TYPE_MAP", "WATERBODIES", "Z", "SWAP_FIELDS"
    CULVERTS = "CULVERTS"
    Z_TOLERANCE, STORAGE_MM, MIN_LINK = "Z_TOLERANCE", "STORAGE_MM", "MIN_LINK"
    MIN_VERTEX_GAP, OVERSHOOT = "MIN_VERTEX_GAP", "OVERSHOOT"
    DIRECTION_FIELD, DIRECTION_VALUES, OUTLETS, SINKS = "DIRECTION_FIELD", "DIRECTION_VALUES", "OUTLETS", "SINKS"
    NETWORK, OVERVIEW = "NETWORK", "OVERVIEW"

    def __init__(self):
        super().__init__()
        self.loaded = None  # (network.qlr, the check folder, the corrected copy or None) of what this run wrote

    def createInstance(self):
        return CheckAlgorithm()

    def name(self):
        return "check"

    def displayName(self):
        return tr("Check drainage lines against a DEM")

    def tags(self):
        return ["hydrography", "drainage", "streams", "flow direction", "lidar", "dem", "network", "rillward"]

    def canExecute(self):
        """False, and why, when no rillward command can be found (the dialog says so before a run)."""
        try:
            command.find_command((ProcessingConfig.getSetting(COMMAND_SETTING) or "").strip())
        except command.CommandMissing as e:
            return False, str(e)
        return True, ""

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
        self.addParameter(QgsProcessingParameterField(
            self.TYPE_FIELD, tr("Field of the lines' types (FType, FCode, or names such as StreamRiver, CanalDitch, "
                                "Connector, Pipeline, ArtificialPath, Coastline)"),
            None, self.LINES, QgsProcessingParameterField.Any, False, True))
        type_map = QgsProcessingParameterString(
            self.TYPE_MAP, tr("More values of the type field and their roles (VALUE:ROLE,...; roles: stream, canal, "
                              "connector, pipeline, artificial_path, coastline, drainageway)"), None, False, True)
        self.addParameter(advanced(type_map))
        self.addParameter(QgsProcessingParameterVectorLayer(
            self.WATERBODIES, tr("Waterbodies (lakes and ponds as polygons: the lines inside are artificial paths)"),
            [QgsProcessing.TypeVectorPolygon], None, True))
        self.addParameter(QgsProcessingParameterField(
            self.DIRECTION_FIELD, tr("Field of the directions you know (each feature digitised with the flow, "
                                     "against it, or unknown; empty is unknown): they hold"),
            None, self.LINES, QgsProcessingParameterField.Any, False, True))
        self.addParameter(advanced(QgsProcessingParameterString(
            self.DIRECTION_VALUES, tr("The direction field's values for with, against and unknown (W,A,U; not set: "
                                      "with,against,unknown)"), None, False, True)))
        self.addParameter(QgsProcessingParameterVectorLayer(
            self.OUTLETS, tr("Outlets you know (points where water leaves: a river mouth, a pump station)"),
            [QgsProcessing.TypeVectorPoint], None, True))
        self.addParameter(QgsProcessingParameterVectorLayer(
            self.SINKS, tr("Closed basins you know (points or polygons that hold their water: karst sinks, playas)"),
            [QgsProcessing.TypeVectorPoint, QgsProcessing.TypeVectorPolygon], None, True))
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
        fmt = QgsProcessingParameterEnum(self.CORRECTED_FORMAT, tr("Corrected copy's format"), [
            tr("as its file name says"), "GeoPackage (.gpkg)", "ESRI Shapefile (.shp)", "GeoJSON (.geojson)"],
            False, 0, True)
        self.addParameter(fmt)
        self.addParameter(QgsProcessingParameterEnum(self.Z_COPY, tr("Corrected copy's Z"), [
            tr("the lines' own"), tr("the DEM's at each vertex"),
            tr("the DEM's made to fall downstream, one Z at every node")], False, 0, True))
        self.addParameter(advanced(QgsProcessingParameterString(
            self.SWAP_FIELDS, tr("Fields the corrected copy swaps where it reverses a line (FROM:TO,...: "
                                 "from_node:to_node, up_elev:down_elev)"), None, False, True)))
        self.addParameter(QgsProcessingParameterBoolean(
            self.CULVERTS, tr("Cut the corrected copy's lines where they climb over an embankment or a narrow "
                              "obstacle, a culvert connector across each (the culverts layer)"), False, True))
        self.addParameter(QgsProcessingParameterVectorLayer(
            self.ACCEPT, tr("Places that explain findings (culverts, roads, dams): their findings start accepted"),
            [QgsProcessing.TypeVectorAnyGeometry], None, True))
        self.addParameter(QgsProcessingParameterBoolean(
            self.FORCE, tr("Run every tile again, even when nothing has changed"), False, True))
        layout = QgsProcessingParameterEnum(self.LAYOUT, tr("Results"), [
            tr("automatic: one network.gpkg up to 1,000 tiles, blocks beyond"), tr("one network.gpkg"),
            tr("by blocks of 10 x 10 tiles, a VRT per layer")], False, 0, True)
        layout.setFlags(layout.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
        self.addParameter(layout)
        z_unit = QgsProcessingParameterEnum(self.Z_UNIT, tr("Unit of the DEM's elevations"), [
            tr("as the raster says (metres when it says nothing)"), tr("metres"), tr("feet (0.3048 m)"),
            tr("US survey feet (1200/3937 m)")], False, 0, True)
        z_unit.setFlags(z_unit.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
        self.addParameter(z_unit)
        for name, label in [
                (self.Z_TOLERANCE, "A vertex's Z may lie this far from the DEM before it is a z_offset finding "
                                   "(metres; not set: 3 times the DEM's noise, at least 0.3)"),
                (self.STORAGE_MM, f"A closed depression ends the network where it holds this much runoff "
                                  f"(millimetres; not set: {command.STORAGE_MM:g})"),
                (self.MIN_LINK, f"A link shorter than this is a short_link finding (metres; not set: "
                                f"{command.MIN_LINK:g})"),
                (self.MIN_VERTEX_GAP, "Vertices closer than this are a close_vertices finding (metres; not set: "
                                      "not checked)"),
                (self.OVERSHOOT, f"A line that crosses another and ends within this beyond it is an overshoot "
                                 f"finding (metres; not set: {command.OVERSHOOT:g})")]:
            self.addParameter(advanced(QgsProcessingParameterNumber(
                name, tr(label), QgsProcessingParameterNumber.Double, None, True, 0.0)))
        self.addOutput(QgsProcessingOutputFile(self.NETWORK, tr("network.gpkg")))
        self.addOutput(QgsProcessingOutputFile(self.OVERVIEW, tr("Overview map")))

    def checkParameterValues(self, parameters, context):
        ok, message = super().checkParameterValues(parameters, context)
        if ok and self.parameterAsString(parameters, self.DIRECTION_VALUES, context).strip() and \
                not self.parameterAsString(parameters, self.DIRECTION_FIELD, context).strip():
            return False, tr("The direction field's values go with a direction field: choose it")
        if ok and not self.parameterAsFileOutput(parameters, self.CORRECTED, context):
            if self.parameterAsEnum(parameters, self.Z_COPY, context):
                return False, tr("The corrected copy's Z goes with a corrected copy: give its file")
            if self.parameterAsString(parameters, self.SWAP_FIELDS, context).strip():
                return False, tr("The fields to swap go with a corrected copy: give its file")
            if self.parameterAsBool(parameters, self.CULVERTS, context):
                return False, tr("The culverts go with a corrected copy: give its file")
        return ok, message

    def arguments(self, parameters, context):
        """The check's arguments from the dialog's values, only those the user set; its folder and the
        corrected copy's path."""
        dems = [raster_file(layer) for layer in self.parameterAsLayerList(parameters, self.DEM, context)]
        if not dems:
            raise QgsProcessingException(tr("give at least one DEM raster"))
        lines, layer = line_file(self.parameterAsVectorLayer(parameters, self.LINES, context))
        out = self.parameterAsFileOutput(parameters, self.OUTPUT, context)
        corrected = command.corrected_path(self.parameterAsFileOutput(parameters, self.CORRECTED, context),
                                           self.parameterAsEnum(parameters, self.CORRECTED_FORMAT, context))
        places = self.parameterAsVectorLayer(parameters, self.ACCEPT, context)
        accept = line_file(places, "layer of places")[0] if places is not None else None
        lakes = self.parameterAsVectorLayer(parameters, self.WATERBODIES, context)
        outlets = self.parameterAsVectorLayer(parameters, self.OUTLETS, context)
        sinks = self.parameterAsVectorLayer(parameters, self.SINKS, context)

        def number(name):  # 0 when not set: the check's default (it takes none of them at 0)
            return self.parameterAsDouble(parameters, name, context) or None

        def text(name):
            return self.parameterAsString(parameters, name, context).strip() or None

        args = command.check_arguments(
            dems, lines, out, layer,
            snap=self.parameterAsDouble(parameters, self.SNAP, context),  # 0 when not set: no snap
            workers=self.parameterAsInt(parameters, self.WORKERS, context),  # 0 when not set: one per core
            corrected=corrected, accept=accept, force=self.parameterAsBool(parameters, self.FORCE, context),
            layout=LAYOUTS[self.parameterAsEnum(parameters, self.LAYOUT, context)],
            z_unit=Z_UNITS[self.parameterAsEnum(parameters, self.Z_UNIT, context)],
            type_field=text(self.TYPE_FIELD), type_map=text(self.TYPE_MAP),
            waterbodies=waterbody_file(lakes) if lakes is not None else None,
            z=Z_COPIES[self.parameterAsEnum(parameters, self.Z_COPY, context)], swap_fields=text(self.SWAP_FIELDS),
            culverts=self.parameterAsBool(parameters, self.CULVERTS, context),
            z_tolerance=number(self.Z_TOLERANCE), storage_mm=number(self.STORAGE_MM),
            min_link=number(self.MIN_LINK), min_vertex_gap=number(self.MIN_VERTEX_GAP),
            overshoot=number(self.OVERSHOOT), direction_field=text(self.DIRECTION_FIELD),
            direction_values=text(self.DIRECTION_VALUES),
            outlets=waterbody_file(outlets, "outlets") if outlets is not None else None,
            sinks=waterbody_file(sinks, "sinks") if sinks is not None else None)
        return args, out, corrected

    def processAlgorithm(self, parameters, context, feedback):
        args, out, corrected = self.arguments(parameters, context)
        try:
            program = command.find_command((ProcessingConfig.getSetting(COMMAND_SETTING) or "").strip())
        except command.CommandMissing as e:
            raise QgsProcessingException(str(e)) from None
        argv = program + args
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
        qlr = os.path.join(blocks if network == blocks else out, QLR)
        self.loaded = (qlr, os.path.abspath(out), corrected if corrected and os.path.isfile(corrected) else None)
        return {self.OUTPUT: out, self.NETWORK: network, self.OVERVIEW: overview, self.CORRECTED: corrected}

    def postProcessAlgorithm(self, context, feedback):
        # On the main thread: the check's network.qlr opens its layers in review order, grouped, in
        # their default styles, where the last run into this folder had put its own (removed).
        project = context.project()
        if project is None or self.loaded is None:
            return {}
        qlr, out, corrected = self.loaded
        root = project.layerTreeRoot()
        place = replace_earlier(project, out)
        loaded = QgsLayerTree()
        ok, error = QgsLayerDefinition.loadLayerDefinition(qlr, project, loaded)
        if not ok:
            feedback.reportError(f"cannot open {qlr}: {error}", False)
            return {}
        for node in loaded.children():
            node.setCustomProperty(FOLDER_PROPERTY, out)
        if corrected:
            layer = QgsVectorLayer(corrected, os.path.splitext(os.path.basename(corrected))[0], "ogr")
            if layer.isValid():
                project.addMapLayer(layer, False)
                node = (loaded.children()[0] if loaded.children() else loaded).addLayer(layer)
                node.setItemVisibilityChecked(False)  # the network's lines once: the features are shown
        for node in loaded.findLayers():
            node.layer().setCustomProperty(FOLDER_PROPERTY, out)
        root.insertChildNodes(place, [node.clone() for node in loaded.children()])
        return {}


def replace_earlier(project, out):
    """Removes the groups and layers that a run into OUT added; returns where the first group was
    (0, the top, when there was none)."""
    root = project.layerTreeRoot()
    place = None
    for k, node in enumerate(root.children()):
        if node.customProperty(FOLDER_PROPERTY) == out and place is None:
            place = k
    project.removeMapLayers([layer.id() for layer in project.mapLayers().values()
                             if layer.customProperty(FOLDER_PROPERTY) == out])
    for node in [n for n in root.children() if n.customProperty(FOLDER_PROPERTY) == out]:
        root.removeChildNode(node)
    return place or 0
