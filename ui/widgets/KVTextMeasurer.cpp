/*
 * Measures text through a replaceable global measurer and builds fonts from the application's
 * font. The installed measurer is not owned: it must live until another one, or nullptr, is set.
 */
#include "ui/widgets/KVTextMeasurer.h"

#include <QApplication>
#include <QFontMetricsF>

#include <atomic>
#include <cmath>

namespace {
std::atomic<const KVTextMeasurer *> g_current{nullptr};
}

QSizeF KVTextMeasurer::sizeOfText(const QString &text, const QFont &font) const
{
    if (text.isEmpty())
        return {};
    return QFontMetricsF(font).size(0, text);
}

const KVTextMeasurer &KVTextMeasurer::current()
{
    static const KVTextMeasurer fontMeasurer;
    const KVTextMeasurer *installed = g_current.load();
    return installed ? *installed : fontMeasurer;
}

void KVTextMeasurer::setCurrent(const KVTextMeasurer *measurer)
{
    g_current.store(measurer);
}

QFont kvSystemFont(double size, bool bold)
{
    QFont font = QApplication::font();
    const double points = (std::isfinite(size) && size > 0) ? size : 12.0;
    // Unusable sizes have become 12 by now; 0.3 rounds to 0 and is raised to 1, since a pixel size
    // must be positive.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(points))));
    font.setBold(bold);
    return font;
}
