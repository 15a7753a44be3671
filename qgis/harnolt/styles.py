"""Styles of the results as QGIS loads them: visible cells in one colour over
transparency, counts, shares and the float modes on a colour ramp."""

from qgis.core import (
    QgsColorRampShader,
    QgsPalettedRasterRenderer,
    QgsProcessingLayerPostProcessorInterface,
    QgsRasterBandStats,
    QgsRasterLayer,
    QgsRasterShader,
    QgsRasterTransparency,
    QgsSingleBandPseudoColorRenderer,
    QgsStyle,
)
from qgis.PyQt.QtGui import QColor

VISIBLE_COLOUR = QColor(242, 140, 40)  # orange, which stands out over grey relief
OPACITY = 0.75


def style_visibility(layer, visible, invisible, out_of_range):
    """Visible cells in VISIBLE_COLOUR, every other value transparent."""
    hidden = QColor(0, 0, 0, 0)
    classes = [QgsPalettedRasterRenderer.Class(visible, VISIBLE_COLOUR, "visible")]
    for value, label in ((invisible, "hidden"), (out_of_range, "out of range")):
        if value != visible and all(c.value != value for c in classes):
            classes.append(QgsPalettedRasterRenderer.Class(value, hidden, label))
    layer.setRenderer(QgsPalettedRasterRenderer(layer.dataProvider(), 1, classes))
    layer.setOpacity(OPACITY)


def style_ramp(layer, ramp_name, transparent_zero, low=None):
    """A continuous ramp over the band's range (from LOW when given); zero (no
    observer) transparent for counts and shares, so that the relief shows
    where nothing sees."""
    provider = layer.dataProvider()
    stats = provider.bandStatistics(1, QgsRasterBandStats.Min | QgsRasterBandStats.Max)
    high = stats.maximumValue
    low = stats.minimumValue if low is None else low
    if not high > low:
        high = low + 1.0
    ramp = QgsStyle.defaultStyle().colorRamp(ramp_name)
    shader_function = QgsColorRampShader(low, high, ramp)
    shader_function.setColorRampType(QgsColorRampShader.Interpolated)
    shader_function.classifyColorRamp(5, 1, layer.extent(), provider)
    shader = QgsRasterShader()
    shader.setRasterShaderFunction(shader_function)
    renderer = QgsSingleBandPseudoColorRenderer(provider, 1, shader)
    renderer.setClassificationMin(low)
    renderer.setClassificationMax(high)
    if transparent_zero:
        transparency = QgsRasterTransparency()
        pixel = QgsRasterTransparency.TransparentSingleValuePixel()
        pixel.min, pixel.max, pixel.percentTransparent = 0.0, 0.0, 100.0
        transparency.setTransparentSingleValuePixelList([pixel])
        renderer.setRasterTransparency(transparency)
    layer.setRenderer(renderer)
    layer.setOpacity(OPACITY)


def apply(layer, kind, values):
    if kind == "visibility":
        style_visibility(layer, values.get("visible", 255), values.get("invisible", 0),
                         values.get("out_of_range", 0))
    elif kind == "count":
        style_ramp(layer, "Viridis", transparent_zero=True, low=1.0)
    elif kind == "share":
        style_ramp(layer, "Viridis", transparent_zero=True, low=0.0)
    else:  # ground, dem, angle
        style_ramp(layer, "Spectral", transparent_zero=False)
    layer.triggerRepaint()


class StyleOnLoad(QgsProcessingLayerPostProcessorInterface):
    """Applies the style when Processing loads the result into the project."""

    # Processing keeps only a C++ pointer to the post-processor: keep the
    # Python object alive, or it is collected before the layer loads.
    _alive = []

    def __init__(self, kind, values):
        super().__init__()
        self.kind = kind
        self.values = values

    @classmethod
    def create(cls, kind, values):
        instance = cls(kind, values)
        cls._alive.append(instance)
        return instance

    def postProcessLayer(self, layer, context, feedback):  # noqa: N802
        if isinstance(layer, QgsRasterLayer) and layer.isValid():
            apply(layer, self.kind, self.values)
