/*
 * Builds layers and paths for the loading animations. The add functions create a layer, hand it to
 * the parent and return a pointer the parent owns, so callers can go on configuring it but must
 * not delete it.
 */
#include "ui/widgets/QMLayerHelper.h"

#include "platform/core/SystemLog.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

QRectF QMLayerHelper::initializerFrameWithSize(QSizeF size, QSizeF desk)
{
    // Nothing is clamped: a size larger than the desk gets a negative origin, so 200 in 60 starts
    // at -70 and overhangs equally on both sides.
    return QRectF((desk.width() - size.width()) / 2, (desk.height() - size.height()) / 2, size.width(), size.height());
}

QMLayer *QMLayerHelper::addReplicatorLayerWithFrame(const QRectF &frame, QMLayer &layer)
{
    auto replicator = std::make_unique<QMLayer>(QMLayer::Kind::Replicator);
    replicator->setFrame(frame);
    return layer.addSublayer(std::move(replicator));
}

QMLayer *QMLayerHelper::addTextLayerWithText(const QString &text, QMLayer &layer)
{
    auto textLayer = std::make_unique<QMLayer>(QMLayer::Kind::Text);
    const QScreen *screen = QGuiApplication::primaryScreen();
    // There may be no primary screen, in which case the scale falls back to 1.
    textLayer->contentsScale = screen ? screen->devicePixelRatio() : 1.0;
    textLayer->fontName = QStringLiteral("Arial-ItalicMT");
    textLayer->fontSize = 28;
    textLayer->setFrame(QRectF(47, 85, 100, 40));
    textLayer->string = text;
    textLayer->alignmentMode = "center";
    textLayer->foregroundColor = QColor(Qt::black);
    return layer.addSublayer(std::move(textLayer));
}

QPainterPath QMLayerHelper::CGPathFromPath(const QPainterPath &path)
{
    QPainterPath out;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        switch (e.type) {
        case QPainterPath::MoveToElement:
            out.moveTo(e);
            break;
        case QPainterPath::LineToElement:
            out.lineTo(e);
            break;
        case QPainterPath::CurveToElement:
            // The bounds test comes first so that a curve cut off at the end of the path is not
            // read past. When the test fails, control falls into the logging branch, and a data
            // element left behind is logged in its own turn.
            if (i + 2 < path.elementCount() && path.elementAt(i + 1).type == QPainterPath::CurveToDataElement
                && path.elementAt(i + 2).type == QPainterPath::CurveToDataElement) {
                out.cubicTo(e, path.elementAt(i + 1), path.elementAt(i + 2));
                i += 2;
                break;
            }
            [[fallthrough]];
        default:
            kv::SystemLog::write(QStringLiteral("QMLayerHelper: Invalid NSBezierPathElement"));
            break;
        }
    }
    return out;
}

// Starts at the rightmost point and goes through the lowest, leftmost and highest back to the
// start. For centre (50, 50) and radius 10 that is (60, 50), (50, 40), (40, 50), (50, 60), (60,
// 50). The four segments make qmPointAlongPath() reach (50, 40) at fraction 0.25, and since both
// ends meet, a repeated run has no jump.
QPainterPath QMLayerHelper::clockwiseCirclePath(QPointF c, double r)
{
    // A quarter circle as a cubic: control points at k·r along the tangents.
    const double k = 0.5522847498307936 * r;
    QPainterPath path;
    path.moveTo(c.x() + r, c.y());
    path.cubicTo(c.x() + r, c.y() - k, c.x() + k, c.y() - r, c.x(), c.y() - r);
    path.cubicTo(c.x() - k, c.y() - r, c.x() - r, c.y() - k, c.x() - r, c.y());
    path.cubicTo(c.x() - r, c.y() + k, c.x() - k, c.y() + r, c.x(), c.y() + r);
    path.cubicTo(c.x() + k, c.y() + r, c.x() + r, c.y() + k, c.x() + r, c.y());
    return path;
}
