"""harnolt:viewshed, one observer's viewshed through harnolt.view_file."""

from qgis.core import (
    QgsProcessingException,
    QgsProcessingParameterEnum,
    QgsProcessingParameterNumber,
    QgsProcessingParameterPoint,
)

from .common import HarnoltAlgorithm, advanced, with_help

# The order of the MODE choices.
MODES = ("visibility", "ground", "dem", "angle")


class ViewshedAlgorithm(HarnoltAlgorithm):
    def name(self):
        return "viewshed"

    def displayName(self):  # noqa: N802
        return self.tr("Viewshed")

    def shortHelpString(self):  # noqa: N802
        return self.tr(
            "Which cells of the DEM one observer sees, computed by harnolt.\n\n"
            "The observer is a point in any CRS (it is transformed to the DEM's); the cell "
            "that holds it is the observation cell. By default the line of sight with an eye "
            "2 m above the ground and the earth's curvature with standard refraction; the walk "
            "gives harnolt's dialogue's result bit for bit.\n\n"
            "The result has the DEM's size, geotransform and CRS. Visibility: one byte a cell "
            "(visible 255, hidden 0, out of range 0 by default). The other outputs are Float32, "
            "nodata where there is no value: the least height above the ground at which a "
            "target would be seen (0 where it is seen), that height as an elevation, or the "
            "vertical angle of the target seen from the eye (0 straight down, 90 horizontal, "
            "180 straight up; visible cells only).\n\n"
            "The result is the same as that of `harnolt view` with the same options.")

    def createInstance(self):  # noqa: N802
        return ViewshedAlgorithm()

    def initAlgorithm(self, config=None):  # noqa: N802
        self.add_terrain()
        self.addParameter(with_help(QgsProcessingParameterPoint(
            "OBSERVER", self.tr("Observer location")),
            "The observer, as a point in any CRS; the DEM's cell that holds it is the "
            "observation cell."))
        self.add_method()
        self.addParameter(with_help(QgsProcessingParameterEnum(
            "MODE", self.tr("Output"),
            options=[self.tr("Visibility"),
                     self.tr("Least visible height above the ground"),
                     self.tr("Least visible height as an elevation"),
                     self.tr("Vertical angle (degrees)")],
            defaultValue=0),
            "What each cell of the result holds (line of sight; the walk gives visibility)."))
        self.add_heights()
        self.add_limits()
        for name, description, default in (
                ("VISIBLE_VALUE", "Value of visible cells", 255),
                ("INVISIBLE_VALUE", "Value of hidden cells", 0),
                ("OUT_OF_RANGE_VALUE", "Value of cells out of range", 0)):
            self.addParameter(advanced(with_help(QgsProcessingParameterNumber(
                name, self.tr(description), QgsProcessingParameterNumber.Integer, default,
                minValue=0, maxValue=255), "0 to 255, in the visibility output.")))
        self.addParameter(advanced(with_help(QgsProcessingParameterNumber(
            "NODATA_VALUE", self.tr("Value of the DEM's nodata cells"),
            QgsProcessingParameterNumber.Integer, None, optional=True, minValue=0, maxValue=255),
            "Recorded as the result's nodata value (visibility output). Empty: the DEM's nodata "
            "cells get the hidden value.")))
        self.add_threads()
        self.add_output("Viewshed")

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        harnolt = self.load_package()
        layer, dem = self.dem_path(parameters, context)
        point = self.parameterAsPoint(parameters, "OBSERVER", context, layer.crs())
        options = self.common_options(parameters, context, feedback)
        options["pos"] = (point.x(), point.y())
        mode = MODES[self.parameterAsEnum(parameters, "MODE", context)]
        values = {key: self.parameterAsInt(parameters, name, context) for key, name in (
            ("visible", "VISIBLE_VALUE"), ("invisible", "INVISIBLE_VALUE"),
            ("out_of_range", "OUT_OF_RANGE_VALUE"))}
        if options["method"] == "walk" and mode != "visibility":
            raise QgsProcessingException(self.tr(
                "The walk gives visibility only; choose the line of sight for this output."))
        if mode == "visibility":
            options["visible_value"] = values["visible"]
            options["invisible_value"] = values["invisible"]
            if options["method"] == "los":
                options["out_of_range_value"] = values["out_of_range"]
            nodata = parameters.get("NODATA_VALUE")
            if nodata is not None and nodata != "":
                options["nodata_value"] = self.parameterAsInt(parameters, "NODATA_VALUE", context)
        else:
            options["mode"] = mode
        output = self.output_path(parameters, context, options)
        feedback.pushInfo(self.tr("Observer at {:.3f}, {:.3f} in {}").format(
            point.x(), point.y(), layer.crs().authid() or layer.crs().description()))
        self.call(harnolt.view_file, dem, output, options, feedback)
        self.style_on_load(context, output, mode, **values)
        return {"OUTPUT": output}
