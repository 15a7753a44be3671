"""What both algorithms share: the terrain and line-of-sight parameters, the
options they become for harnolt's file helpers, progress and cancelling, and
the style of the loaded result."""

import os

from qgis.core import (
    QgsProcessingAlgorithm,
    QgsProcessingException,
    QgsProcessingParameterBand,
    QgsProcessingParameterDefinition,
    QgsProcessingParameterEnum,
    QgsProcessingParameterNumber,
    QgsProcessingParameterRasterDestination,
    QgsProcessingParameterRasterLayer,
    QgsRasterFileWriter,
)
from qgis.PyQt.QtCore import QCoreApplication
from qgis.PyQt.QtGui import QIcon

from . import package
from .styles import StyleOnLoad

ICON = os.path.join(os.path.dirname(__file__), "icon.svg")

# The order of the METHOD choices; line of sight first, the default.
METHODS = ("los", "walk")

# Defaults of the line of sight's parameters, which the walk does not take.
LOS_DEFAULTS = {
    "OBSERVER_HEIGHT": 2.0,
    "TARGET_HEIGHT": 0.0,
    "CURVATURE": 0.85714,
}
# Optional limits of the view: parameter, option of harnolt, description, help,
# range. Unset, there is no such limit.
LIMITS = (
    ("MAX_DISTANCE", "max_distance", "Maximum distance (metres)",
     "Cells farther from the observer than this ground distance get the out-of-range value. "
     "Empty: no limit.", 0.0, None),
    ("MIN_DISTANCE", "min_distance", "Minimum distance (metres)",
     "Cells nearer to the observer than this ground distance get the out-of-range value.", 0.0, None),
    ("START_ANGLE", "start_angle", "Start of the azimuth sector (degrees)",
     "The sector seen runs clockwise from this azimuth (degrees clockwise from north) to the end "
     "angle, and may wrap through north (300 to 40 is the 100 degrees around north). Give both "
     "ends, or neither.", -360.0, 360.0),
    ("END_ANGLE", "end_angle", "End of the azimuth sector (degrees)",
     "The clockwise end of the azimuth sector; equal ends mean no sector.", -360.0, 360.0),
    ("LOW_PITCH", "low_pitch", "Lowest pitch (degrees)",
     "Target points seen from the eye below this angle above the horizontal (-90 to 90) are out "
     "of range.", -90.0, 90.0),
    ("HIGH_PITCH", "high_pitch", "Highest pitch (degrees)",
     "Target points seen from the eye above this angle above the horizontal (-90 to 90) are out "
     "of range.", -90.0, 90.0),
)


def tr(text):
    return QCoreApplication.translate("harnolt", text)


def advanced(parameter):
    parameter.setFlags(parameter.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
    return parameter


def with_help(parameter, text):
    parameter.setHelp(tr(text))
    return parameter


class Progress:
    """harnolt's progress(share) callback over QGIS's feedback: the share goes
    to the progress bar, and a cancel in QGIS answers False, which stops the
    run."""

    def __init__(self, feedback):
        self.feedback = feedback

    def __call__(self, share):
        if self.feedback is None:
            return True
        self.feedback.setProgress(100.0 * float(share))
        return not self.feedback.isCanceled()


class HarnoltAlgorithm(QgsProcessingAlgorithm):
    """The parameters and the run that both algorithms share."""

    def tr(self, text):
        return tr(text)

    def icon(self):
        return QIcon(ICON)

    def svgIconPath(self):  # noqa: N802
        return ICON

    def helpUrl(self):  # noqa: N802
        return ""

    def group(self):
        return self.tr("Visibility")

    def groupId(self):  # noqa: N802
        return "visibility"

    def canExecute(self):  # noqa: N802
        why = package.problem()
        return (why is None, why or "")

    # Parameters ------------------------------------------------------------

    def add_terrain(self):
        self.addParameter(with_help(QgsProcessingParameterRasterLayer(
            "INPUT", self.tr("Elevation layer (DEM)")),
            "The terrain: any raster layer GDAL reads (GeoTIFF, VRT, ...), in a projected CRS in "
            "metres for the line of sight, or in degrees (distances are then geodesic where the "
            "package supports it). Its nodata cells never block a sight line."))
        self.addParameter(with_help(QgsProcessingParameterBand(
            "BAND", self.tr("Band"), 1, "INPUT"), "The band that holds the elevations."))

    def add_method(self):
        self.addParameter(with_help(QgsProcessingParameterEnum(
            "METHOD", self.tr("Method"),
            options=[self.tr("Line of sight"), self.tr("Walk (the dialogue's computation)")],
            defaultValue=0),
            "Line of sight: each target is checked against the terrain interpolated where the "
            "sight line crosses the rows and columns of cell centres, with the earth's curvature "
            "and refraction. Walk: harnolt's dialogue's computation, bit for bit; it takes no "
            "heights, curvature or limits (they are ignored, with a warning)."))

    def add_heights(self):
        self.addParameter(with_help(QgsProcessingParameterNumber(
            "OBSERVER_HEIGHT", self.tr("Observer height above the ground (metres)"),
            QgsProcessingParameterNumber.Double, LOS_DEFAULTS["OBSERVER_HEIGHT"]),
            "The eye's height above the observer's cell (line of sight)."))
        self.addParameter(with_help(QgsProcessingParameterNumber(
            "TARGET_HEIGHT", self.tr("Target height above the ground (metres)"),
            QgsProcessingParameterNumber.Double, LOS_DEFAULTS["TARGET_HEIGHT"]),
            "The height above every target cell that must be seen (line of sight)."))
        self.addParameter(advanced(with_help(QgsProcessingParameterNumber(
            "CURVATURE", self.tr("Curvature coefficient"),
            QgsProcessingParameterNumber.Double, LOS_DEFAULTS["CURVATURE"], minValue=0.0),
            "The earth's curvature less refraction: a height at ground distance s is lowered by "
            "C s^2 / (2 x 6371000 m). 0.85714 (1 - 1/7) for standard refraction, 1 for no refraction, 0 for "
            "a flat earth.")))

    def add_limits(self, first_basic=True):
        for index, (name, _, description, text, low, high) in enumerate(LIMITS):
            parameter = QgsProcessingParameterNumber(
                name, self.tr(description), QgsProcessingParameterNumber.Double,
                None, optional=True, minValue=low, maxValue=high if high is not None else 1e300)
            with_help(parameter, text)
            if index > 0 or not first_basic:
                advanced(parameter)
            self.addParameter(parameter)

    def add_threads(self):
        self.addParameter(advanced(with_help(QgsProcessingParameterNumber(
            "THREADS", self.tr("Threads (0: every hardware thread)"),
            QgsProcessingParameterNumber.Integer, 0, minValue=0),
            "How many threads compute; the result is the same for any number.")))

    def add_output(self, description):
        self.addParameter(with_help(QgsProcessingParameterRasterDestination(
            "OUTPUT", self.tr(description)),
            "The result, with the DEM's size, geotransform and CRS (GeoTIFF by default)."))

    # From parameters to harnolt's options ----------------------------------

    def optional_number(self, parameters, name, context):
        value = parameters.get(name)
        if value is None or value == "":
            return None
        return self.parameterAsDouble(parameters, name, context)

    def dem_path(self, parameters, context):
        layer = self.parameterAsRasterLayer(parameters, "INPUT", context)
        if layer is None:
            raise QgsProcessingException(self.tr("The elevation layer cannot be read."))
        if layer.providerType() != "gdal":
            raise QgsProcessingException(self.tr(
                "harnolt reads the DEM through GDAL; {} is a '{}' layer: save it as a GeoTIFF "
                "first.").format(layer.name(), layer.providerType()))
        # A GDAL layer's source is what GDAL opens (a path, or a GDAL name).
        return layer, layer.source().split("|")[0]

    def common_options(self, parameters, context, feedback):
        """The options of harnolt's command line that both algorithms take."""
        options = {
            "band": self.parameterAsInt(parameters, "BAND", context),
            "method": METHODS[self.parameterAsEnum(parameters, "METHOD", context)],
            "overwrite": True,  # QGIS has already asked before replacing a file
        }
        threads = self.parameterAsInt(parameters, "THREADS", context)
        if threads > 0:  # else harnolt's own default, every hardware thread
            options["threads"] = threads
        given = {name: self.parameterAsDouble(parameters, name, context) for name in LOS_DEFAULTS}
        limits = {option: self.optional_number(parameters, name, context)
                  for name, option, *_ in LIMITS}
        if options["method"] == "walk":
            ignored = [name for name, value in given.items() if value != LOS_DEFAULTS[name]]
            ignored += [name for name, option, *_ in LIMITS if limits[option] is not None]
            if ignored:
                feedback.pushWarning(self.tr(
                    "The walk takes no heights, curvature or limits: {} ignored.").format(
                        ", ".join(ignored)))
            return options
        options["observer_height"] = given["OBSERVER_HEIGHT"]
        options["target_height"] = given["TARGET_HEIGHT"]
        options["curvature_coefficient"] = given["CURVATURE"]
        if (limits["start_angle"] is None) != (limits["end_angle"] is None):
            raise QgsProcessingException(self.tr(
                "The azimuth sector needs both its start and its end angle."))
        options.update({option: value for option, value in limits.items() if value is not None})
        return options

    def output_path(self, parameters, context, options):
        output = self.parameterAsOutputLayer(parameters, "OUTPUT", context)
        extension = os.path.splitext(output)[1].lower()
        driver = QgsRasterFileWriter.driverForExtension(extension) if extension else ""
        if driver:
            options["of"] = driver
        return output

    # The run ---------------------------------------------------------------

    def call(self, function, dem, output, options, feedback):
        """Runs one of harnolt's file helpers: progress and cancel through
        QGIS's feedback, any failure as one QgsProcessingException."""
        options = dict(options)
        options["progress"] = Progress(feedback)
        try:
            result = function(dem, output, **options)
        except (Exception, KeyboardInterrupt) as error:  # the package's own errors included
            if feedback is not None and feedback.isCanceled():
                raise QgsProcessingException(self.tr("Cancelled: no result was written.")) from None
            message = str(error) or type(error).__name__
            if not message.startswith("harnolt:"):
                message = "harnolt: " + message
            raise QgsProcessingException(message) from None
        if feedback is not None and feedback.isCanceled():
            raise QgsProcessingException(self.tr("Cancelled: no result was written."))
        if isinstance(result, str) and result:
            feedback.pushInfo(result)
        return result

    def load_package(self):
        try:
            return package.load()
        except package.PackageMissing as error:
            raise QgsProcessingException(str(error)) from None

    def style_on_load(self, context, output, kind, **values):
        if context.willLoadLayerOnCompletion(output):
            details = context.layerToLoadOnCompletionDetails(output)
            details.setPostProcessor(StyleOnLoad.create(kind, values))
