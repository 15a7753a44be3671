"""The plugin inside a real QGIS application (offscreen): QGIS's progress
bar and cancel, the style of the loaded results drawn by QGIS's renderer,
and the message bar when the package is missing."""

import os
import sys
import time

import numpy as np
import pytest

import qgis_support as qs

PACKAGE_PATH = os.environ.get("HARNOLT_PYTHONPATH", "")
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from qgis.core import (  # noqa: E402
    Qgis,
    QgsApplication,
    QgsMapRendererSequentialJob,
    QgsMapSettings,
    QgsProcessingContext,
    QgsProcessingException,
    QgsProcessingFeedback,
    QgsProcessingAlgRunnerTask,
    QgsProcessingOutputLayerDefinition,
    QgsProject,
    QgsRasterLayer,
)
from qgis.gui import QgsMessageBar  # noqa: E402
from qgis.PyQt.QtCore import QSize  # noqa: E402
from qgis.PyQt.QtGui import QColor  # noqa: E402


@pytest.fixture(scope="module")
def plugin(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("inqgis"))
    application = QgsApplication([], True)
    application.initQgis()
    plugins = os.path.join(root, "plugins")
    zip_path = os.path.join(root, "harnolt_qgis.zip")
    import subprocess
    subprocess.run([sys.executable, qs.ZIP_SCRIPT, zip_path], check=True,
                   stdout=subprocess.DEVNULL)
    qs.install_from_zip(zip_path, plugins)
    sys.path[:0] = [p for p in (plugins, PACKAGE_PATH) if p]
    from harnolt_qgis.plugin import HarnoltPlugin
    loaded = HarnoltPlugin(None)
    loaded.initProcessing()
    yield {"root": root, "plugin": loaded, "class": HarnoltPlugin}
    loaded.unload()
    application.exitQgis()


def algorithm(name):
    return QgsApplication.processingRegistry().createAlgorithmById(name)


def run(name, parameters, feedback=None, context=None):
    context = context or QgsProcessingContext()
    feedback = feedback or QgsProcessingFeedback()
    results, ok = algorithm(name).run(parameters, context, feedback)
    return results, ok, context


def observer(cell):
    return "{!r},{!r} [EPSG:{}]".format(*qs.cell_centre(*cell), qs.UTM)


class Recording(QgsProcessingFeedback):
    """Records the progress bar's values; cancels at the first when asked."""

    def __init__(self, cancel_at_first=False):
        super().__init__()
        self.values = []
        self.cancel_at_first = cancel_at_first
        self.progressChanged.connect(self.changed)

    def changed(self, value):
        self.values.append(value)
        if self.cancel_at_first:
            self.cancel()


@pytest.fixture(scope="module")
def large_dem(plugin):
    # Large enough that a run reports progress many times before it ends.
    return qs.write_dem(os.path.join(plugin["root"], "large.tif"), qs.terrain(1500, 1500))


def test_progress_reaches_the_bar_and_cancel_stops_the_run(plugin, large_dem):
    done = os.path.join(plugin["root"], "progress.tif")
    feedback = Recording()
    results, ok, _ = run("harnolt:viewshed", {
        "INPUT": large_dem, "BAND": 1, "OBSERVER": observer((750, 750)),
        "CURVATURE": 0, "OUTPUT": done}, feedback)
    assert ok and os.path.exists(done)
    assert len(feedback.values) >= 3
    assert feedback.values == sorted(feedback.values)
    assert feedback.values[-1] == pytest.approx(100.0)

    cancelled = os.path.join(plugin["root"], "cancelled.tif")
    feedback = Recording(cancel_at_first=True)
    with pytest.raises(QgsProcessingException, match="Cancelled"):
        algorithm("harnolt:viewshed").run({
            "INPUT": large_dem, "BAND": 1, "OBSERVER": observer((750, 750)),
            "CURVATURE": 0, "OUTPUT": cancelled}, QgsProcessingContext(), feedback,
            catchExceptions=False)
    assert feedback.values and feedback.values[0] < 100
    assert not os.path.exists(cancelled)
    assert [name for name in os.listdir(plugin["root"]) if name.startswith("cancelled")] == []


def test_a_run_on_qgis_task_thread_as_the_dialog_starts_it(plugin):
    # The dialog runs an algorithm as a task on another thread, with the
    # feedback and the context made in the main one.
    dem = qs.write_dem(os.path.join(plugin["root"], "task.tif"), qs.terrain(90, 120))
    outputs = {where: os.path.join(plugin["root"], "task_{}.tif".format(where))
               for where in ("thread", "main")}
    parameters = {"INPUT": dem, "BAND": 1, "OBSERVER": observer((45, 60))}
    context, feedback = QgsProcessingContext(), Recording()
    task = QgsProcessingAlgRunnerTask(algorithm("harnolt:viewshed"),
                                      dict(parameters, OUTPUT=outputs["thread"]), context, feedback)
    finished = {}
    task.executed.connect(lambda ok, results: finished.update(ok=ok))
    QgsApplication.taskManager().addTask(task)
    for _ in range(600):
        if finished:
            break
        QgsApplication.processEvents()
        time.sleep(0.05)
    assert finished.get("ok"), feedback.values
    assert feedback.values and feedback.values[-1] == pytest.approx(100.0)
    _, ok, _ = run("harnolt:viewshed", dict(parameters, OUTPUT=outputs["main"]))
    assert ok
    assert np.array_equal(qs.raster(outputs["thread"])["cells"], qs.raster(outputs["main"])["cells"])


def render(layer, size):
    """The layer drawn by QGIS at one pixel a cell, as an RGBA array."""
    settings = QgsMapSettings()
    settings.setLayers([layer])
    settings.setDestinationCrs(layer.crs())
    settings.setExtent(layer.extent())
    settings.setOutputSize(QSize(size[1], size[0]))
    settings.setBackgroundColor(QColor(0, 0, 0, 0))
    job = QgsMapRendererSequentialJob(settings)
    job.start()
    job.waitForFinished()
    image = job.renderedImage().convertToFormat(5)  # QImage.Format_ARGB32
    pointer = image.constBits()
    pointer.setsize(image.byteCount())
    argb = np.frombuffer(pointer, np.uint8).reshape(size[0], image.bytesPerLine() // 4, 4)
    return argb[:, :size[1], :].copy()  # B, G, R, A on a little-endian machine


def loaded_with_style(context, path, feedback):
    """The result as Processing loads it: its post-processor applied."""
    details = context.layerToLoadOnCompletionDetails(path)
    layer = QgsRasterLayer(path, "result")
    assert layer.isValid()
    assert details.postProcessor() is not None, "no style on load"
    details.postProcessor().postProcessLayer(layer, context, feedback)
    return layer


# What the drawn result shows: a cell is drawn (alpha above 0) exactly where
# its value is the one that matters and not nodata (the DEM's nodata block is
# nodata in the counts), in more than one colour for ramps.
STYLE_CASES = [
    ("visible cells in a colour, the rest transparent", "harnolt:viewshed",
     {"OBSERVER": observer((45, 60))}, lambda cells: cells == 255, 1),
    ("counts on a ramp, cells no one sees transparent", "harnolt:cumulative",
     {"SPACING": 20, "MAX_DISTANCE": 900}, lambda cells: cells > 0, 3),
]


@pytest.mark.parametrize("title,name,parameters,drawn,colours", STYLE_CASES,
                         ids=[case[0] for case in STYLE_CASES])
def test_results_load_with_their_style(plugin, title, name, parameters, drawn, colours):
    program = os.environ.get("HARNOLT_PROGRAM", "harnolt")
    if name == "harnolt:cumulative" and not qs.harnolt_has(program, "cumulative"):
        pytest.skip("this build's harnolt has no cumulative command")
    dem = qs.write_dem(os.path.join(plugin["root"], "small.tif"), qs.terrain(90, 120))
    path = os.path.join(plugin["root"], name.split(":")[1] + "_styled.tif")
    context = QgsProcessingContext()
    context.setProject(QgsProject.instance())
    feedback = QgsProcessingFeedback()
    output = QgsProcessingOutputLayerDefinition(path, QgsProject.instance())
    results, ok = algorithm(name).run(dict(INPUT=dem, BAND=1, OUTPUT=output, **parameters),
                                      context, feedback)
    assert ok
    layer = loaded_with_style(context, path, feedback)
    cells = qs.raster(path)["cells"]
    pixels = render(layer, cells.shape)
    shown = pixels[:, :, 3] > 0
    assert 0 < shown.mean() < 1
    nodata = qs.raster(path)["nodata"]
    expected = drawn(cells) & (cells != nodata if nodata is not None else True)
    assert np.array_equal(shown, expected), np.argwhere(shown != expected)[:5]
    distinct = {tuple(p) for p in pixels[shown][:, :3]}
    assert len(distinct) >= colours


def test_missing_package_shows_in_the_message_bar(plugin, monkeypatch):
    class Interface:
        def __init__(self):
            self.bar = QgsMessageBar()

        def messageBar(self):  # noqa: N802
            return self.bar

    monkeypatch.setitem(sys.modules, "harnolt", None)  # import harnolt now fails
    interface = Interface()
    # The algorithms refuse to run, with the same words as the bar.
    can, why = algorithm("harnolt:viewshed").canExecute()
    assert not can and "harnolt's Python package is not installed" in why
    second = plugin["class"](interface)
    plugin["plugin"].unload()
    try:
        second.initGui()
        items = interface.bar.items()
        assert len(items) == 1
        assert items[0].level() == Qgis.Critical
        assert "pip install --no-build-isolation" in items[0].text()
        assert QgsApplication.processingRegistry().providerById("harnolt") is not None
    finally:
        second.unload()
        plugin["plugin"].initProcessing()
