#pragma once

#include <QFont>
#include <QSizeF>
#include <QString>

// How big a text is when drawn in a font, in points. The widgets lay their titles and
// toasts out from these sizes; fonts differ between machines, so tests install their own.
class KVTextMeasurer
{
public:
    virtual ~KVTextMeasurer() = default;

    // The size of the text on one line (line breaks in the text start new lines).
    virtual QSizeF sizeOfText(const QString &text, const QFont &font) const;

    static const KVTextMeasurer &current();
    // nullptr restores the measurer that asks the font.
    static void setCurrent(const KVTextMeasurer *measurer);
};

// The system font at a size in points (one point is one device-independent pixel here).
QFont kvSystemFont(double size, bool bold = false);
