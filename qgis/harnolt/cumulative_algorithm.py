"""harnolt:cumulative, many observers' counts through harnolt.cumulative_file."""

import os
import shutil
import tempfile

from qgis.core import (
    QgsFeature,
    QgsFeatureRequest,
    QgsField,
    QgsFields,
    QgsGeometry,
    QgsPointXY,
    QgsProcessing,
    QgsProcessingException,
    QgsProcessingParameterBoolean,
    QgsProcessingParameterFeatureSource,
    QgsProcessingParameterField,
    QgsProcessingParameterNumber,
    QgsProcessingUtils,
    QgsVectorFileWriter,
    QgsWkbTypes,
)
from qgis.PyQt.QtCore import QVariant

from .common import HarnoltAlgorithm, with_help


class CumulativeAlgorithm(HarnoltAlgorithm):
    def name(self):
        return "cumulative"

    def displayName(self):  # noqa: N802
        return self.tr("Cumulative viewshed (many observers)")

    def shortHelpString(self):  # noqa: N802
        return self.tr(
            "How many observers see each cell of the DEM, computed by harnolt.\n\n"
            "The observers are the points of a layer in any CRS (transformed to the DEM's), "
            "each with its own height and radius when fields are chosen (the values below "
            "otherwise), or a grid of observers every N cells. Points outside the DEM or on "
            "its nodata cells are skipped, and the log says how many.\n\n"
            "The result has the DEM's size, geotransform and CRS: the count of observers that "
            "see each cell (UInt16, or UInt32 beyond 65535 observers), or with the share "
            "option, Float32 from 0 to 1: that count over the observers whose range covers "
            "the cell. The DEM's nodata cells are nodata.\n\n"
            "The result is the same as that of `harnolt cumulative` with the same options.")

    def createInstance(self):  # noqa: N802
        return CumulativeAlgorithm()

    def initAlgorithm(self, config=None):  # noqa: N802
        self.add_terrain()
        self.addParameter(with_help(QgsProcessingParameterFeatureSource(
            "OBSERVERS", self.tr("Observer points"), [QgsProcessing.TypeVectorPoint],
            optional=True),
            "The observers, a point layer in any CRS (multipoints: every point). Give this "
            "layer or a spacing, not both."))
        for name, description, text in (
                ("HEIGHT_FIELD", "Observer height field",
                 "Each observer's height above the ground (metres); empty values and no field: "
                 "the observer height below."),
                ("RADIUS_FIELD", "Radius field",
                 "Each observer's maximum distance (metres); empty values and no field: the "
                 "maximum distance below.")):
            self.addParameter(with_help(QgsProcessingParameterField(
                name, self.tr(description), None, "OBSERVERS",
                QgsProcessingParameterField.Numeric, optional=True), text))
        self.addParameter(with_help(QgsProcessingParameterNumber(
            "SPACING", self.tr("Or: an observer every N cells"),
            QgsProcessingParameterNumber.Integer, None, optional=True, minValue=1),
            "A grid of observers every N cells in both directions, placed as GDAL's "
            "cumulative viewshed places them, nodata cells skipped. Instead of a layer."))
        self.add_method()
        self.add_heights()
        self.add_limits()
        self.addParameter(with_help(QgsProcessingParameterBoolean(
            "SHARE", self.tr("Share of the covering observers instead of the count"), False),
            "Float32 from 0 to 1: the count over the number of observers whose range and "
            "limits cover the cell."))
        self.add_threads()
        self.add_output("Cumulative viewshed")

    def export_observers(self, parameters, context, feedback, layer, path):
        """The observer points in the DEM's CRS, with their height and radius,
        as a GeoPackage for harnolt's reader: QGIS transforms them with the
        project's transformation settings, and any layer QGIS opens works."""
        source = self.parameterAsSource(parameters, "OBSERVERS", context)
        chosen = [(self.parameterAsString(parameters, name, context), field)
                  for name, field in (("HEIGHT_FIELD", "height"), ("RADIUS_FIELD", "radius"))]
        chosen = [(name, field) for name, field in chosen if name]
        fields = QgsFields()
        for _, field in chosen:
            fields.append(QgsField(field, QVariant.Double))
        save = QgsVectorFileWriter.SaveVectorOptions()
        save.driverName = "GPKG"
        save.layerName = "observers"
        writer = QgsVectorFileWriter.create(path, fields, QgsWkbTypes.Point, layer.crs(),
                                            context.transformContext(), save)
        if writer.hasError() != QgsVectorFileWriter.NoError:
            raise QgsProcessingException(self.tr("Cannot write the observers to {}: {}").format(
                path, writer.errorMessage()))
        request = QgsFeatureRequest().setDestinationCrs(layer.crs(), context.transformContext())
        band = self.parameterAsInt(parameters, "BAND", context)
        extent, provider = layer.extent(), layer.dataProvider()
        written, outside, on_nodata = 0, 0, 0
        for feature in source.getFeatures(request):
            if feedback.isCanceled():
                break
            geometry = feature.geometry()
            if geometry.isNull() or geometry.isEmpty():
                continue
            attributes = []
            for name, _ in chosen:
                value = feature[name]
                attributes.append(None if value is None or value == "" or
                                  (hasattr(value, "isNull") and value.isNull()) else float(value))
            for part in geometry.constParts():
                # Counted only to tell the user: the command skips such points itself.
                where = QgsPointXY(part.x(), part.y())
                if not extent.contains(where):
                    outside += 1
                elif not provider.sample(where, band)[1]:
                    on_nodata += 1
                out = QgsFeature(fields)
                out.setGeometry(QgsGeometry(part.clone()))
                out.setAttributes(attributes)
                writer.addFeature(out)
                written += 1
        del writer  # closes the file
        if written == 0:
            raise QgsProcessingException(self.tr("The observer layer has no point."))
        feedback.pushInfo(self.tr("{} observer points, in {}").format(
            written, layer.crs().authid() or layer.crs().description()))
        if outside or on_nodata:
            feedback.pushWarning(self.tr(
                "{} of them outside the DEM and {} on its nodata cells: skipped.").format(
                    outside, on_nodata))
        return path, [field for _, field in chosen]

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        harnolt = self.load_package()
        layer, dem = self.dem_path(parameters, context)
        options = self.common_options(parameters, context, feedback)
        has_layer = parameters.get("OBSERVERS") not in (None, "")
        spacing = parameters.get("SPACING")
        has_spacing = spacing is not None and spacing != ""
        if has_layer == has_spacing:
            raise QgsProcessingException(self.tr(
                "Give the observers as a point layer or as a spacing in cells, not both."
                if has_layer else
                "The observers are missing: give a point layer or a spacing in cells."))
        share = self.parameterAsBoolean(parameters, "SHARE", context)
        if share:
            options["share"] = True
        output = self.output_path(parameters, context, options)
        folder = None
        try:
            if has_layer:
                # A folder of its own: QGIS may run several algorithms at once.
                folder = tempfile.mkdtemp(prefix="harnolt_", dir=QgsProcessingUtils.tempFolder())
                path, fields = self.export_observers(parameters, context, feedback, layer,
                                                     os.path.join(folder, "observers.gpkg"))
                options["observers"] = path
                for field in fields:
                    options[field + "_field"] = field
            else:
                options["observer_spacing"] = self.parameterAsInt(parameters, "SPACING", context)
            self.call(harnolt.cumulative_file, dem, output, options, feedback)
        finally:
            if folder:
                shutil.rmtree(folder, ignore_errors=True)
        self.style_on_load(context, output, "share" if share else "count")
        return {"OUTPUT": output}
