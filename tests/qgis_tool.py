"""Run by /usr/bin/python3 (QGIS's Python, headless): loads the Rillward plugin from the plugins
folder given, runs "rillward:check" through Processing as the Toolbox's dialog does (results
loaded into the project), and prints, as JSON, what QGIS saw: the progress, the log, the error,
and the layers of the project, top to bottom, with their renderers.
Arguments: JSON {"plugins": DIR, "runs": [{"parameters": {...}, "cancel_after_tiles": N, "setting": the
command's path in the Processing options, "lines_filter": a filter on the line layer} or {"arguments":
{...}}: only the check's arguments built from those parameters, ...]}, the runs one after the other
in one QGIS session."""

import json
import os
import sys

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
from qgis.core import (QgsApplication, QgsProcessingContext, QgsProcessingException,  # noqa: E402
                       QgsProcessingFeedback, QgsProcessingParameterDefinition, QgsProject, QgsVectorLayer)

args = json.loads(sys.argv[1])
app = QgsApplication([], False)
app.initQgis()
sys.path.append("/usr/share/qgis/python/plugins")
import processing  # noqa: E402
from processing.core.Processing import Processing  # noqa: E402
from processing.core.ProcessingConfig import ProcessingConfig  # noqa: E402

Processing.initialize()
# The plugin found, loaded and started as QGIS does with the plugins of its profile that have
# a Processing provider (qgis_process starts only that part).
from qgis import utils  # noqa: E402

sys.path.insert(0, args["plugins"])
utils.plugin_paths.append(args["plugins"])
utils.updateAvailablePlugins()
started = utils.loadPlugin("rillward") and utils.startProcessingPlugin("rillward")


class Feedback(QgsProcessingFeedback):
    def __init__(self, cancel_after):
        super().__init__()
        self.seen = {"progress": [], "info": [], "errors": [], "commands": []}
        self.cancel_after = cancel_after

    def setProgress(self, value):
        self.seen["progress"].append(round(value, 3))
        super().setProgress(value)

    def pushInfo(self, text):
        self.seen["info"].append(text)
        if self.cancel_after is not None and f" {self.cancel_after}/" in text and " tiles, about " in text:
            self.cancel()  # as the dialog's Cancel button does

    def pushCommandInfo(self, text):
        self.seen["commands"].append(text)

    def reportError(self, text, fatalError=False):
        self.seen["errors"].append(text)


def arguments(parameters):
    """The check's arguments the algorithm builds from PARAMETERS, as the dialog's values are first
    checked; or the message the dialog shows."""
    algorithm = QgsApplication.processingRegistry().createAlgorithmById("rillward:check")
    context = QgsProcessingContext()
    context.setProject(QgsProject.instance())
    ok, message = algorithm.checkParameterValues(parameters, context)
    if not ok:
        return {"refused": message}
    try:
        return {"arguments": algorithm.arguments(parameters, context)[0]}
    except QgsProcessingException as e:
        return {"refused": str(e)}


def dialog():
    """The dialog's parameters: name, type, advanced or not, the layer a field parameter is of."""
    algorithm = QgsApplication.processingRegistry().algorithmById("rillward:check")
    return [(d.name(), d.type(), bool(d.flags() & QgsProcessingParameterDefinition.FlagAdvanced),
             d.parentLayerParameterName() if d.type() == "field" else None) for d in algorithm.parameterDefinitions()]


def run(given):
    """One run of the algorithm as the dialog starts it; what QGIS saw of it."""
    if "arguments" in given:
        return arguments(given["arguments"])
    ProcessingConfig.setSettingValue("RILLWARD_COMMAND", given.get("setting", ""))
    parameters = dict(given["parameters"])
    if given.get("lines_filter"):  # the line layer as loaded in the project, with a filter
        layer = QgsVectorLayer(parameters["LINES"], "drains", "ogr")
        layer.setSubsetString(given["lines_filter"])
        QgsProject.instance().addMapLayer(layer)
        parameters["LINES"] = layer.id()
    before = {layer.id() for layer in QgsProject.instance().mapLayers().values()}
    feedback = Feedback(given.get("cancel_after_tiles"))
    seen = {}
    try:
        seen["results"] = processing.runAndLoadResults("rillward:check", parameters, feedback=feedback)
        seen["error"] = None
    except QgsProcessingException as e:
        seen["results"], seen["error"] = None, str(e)
    seen["canceled"] = feedback.isCanceled()
    seen.update(feedback.seen)
    seen["layers"] = []
    for node in QgsProject.instance().layerTreeRoot().findLayers():
        layer = node.layer()
        if layer.id() in before:
            continue
        r = layer.renderer()
        seen["layers"].append({"name": layer.name(), "source": layer.source(), "features": layer.featureCount(),
                               "renderer": r.type(),
                               "attr": r.classAttribute() if r.type() == "categorizedSymbol" else None})
    seen["project"] = [(node.layer().name(), node.parent().name()) for node in
                       QgsProject.instance().layerTreeRoot().findLayers()]
    return seen


provider = QgsApplication.processingRegistry().providerById("rillward")
result = {"plugin": {"available": utils.available_plugins, "started": started,
                     "metadata": {k: utils.pluginMetadata("rillward", k) for k in ("name", "hasProcessingProvider")}},
          "provider": provider.name() if provider else None,
          "algorithms": [(a.id(), a.displayName()) for a in provider.algorithms()] if provider else [],
          "dialog": dialog() if provider else [],
          "runs": [run(given) for given in args["runs"]] if provider else []}
print(json.dumps(result))
utils.unloadPlugin("rillward")
app.exitQgis()
