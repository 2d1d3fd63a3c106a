/*
 * Gives the music views pictures, texts, labels and colours from one place. Pictures and texts go
 * through the shell service, fetched anew on each call, so a call made without a shell still
 * returns something usable. The rest sets up Qt palettes and colours and keeps no state.
 */
#include "media/music/KVMusicViewTools.h"

#include "media/common/MediaServices.h"
#include "ui/widgets/KVTextMeasurer.h"

#include <QLabel>
#include <QWidget>

namespace kv::media::musicview {

QImage image(const QString &name)
{
    const auto shell = MediaServices::shellServices();
    return shell ? shell->imageNamed(name) : QImage();
}

QString localized(const QString &key)
{
    const auto shell = MediaServices::shellServices();
    return shell ? shell->localizedStringFromKeyString(key) : key;
}

QString formatWithObject(const QString &format, const QString &argument)
{
    QString out;
    out.reserve(format.size() + argument.size());
    bool used = false;
    // One pass over the format, and the argument is appended without being scanned, so a "%@"
    // inside it stays as text. With the argument "A", "5%% %@ %@" gives "5% A %@". A "%" in last
    // place has no next character and is copied.
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c == u'%' && i + 1 < format.size()) {
            const QChar next = format.at(i + 1);
            if (next == u'%') {
                out += u'%';
                ++i;
                continue;
            }
            if (next == u'@' && !used) {
                out += argument;
                used = true;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

QLabel *makeLabel(QWidget *parent, double fontSize, const QColor &color, Qt::Alignment alignment)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(alignment);
    label->setFont(kvSystemFont(fontSize));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setAttribute(Qt::WA_TranslucentBackground);
    return label;
}

void fillWith(QWidget *widget, const QColor &color)
{
    // Both steps are needed: the palette only names the colour, and auto-fill makes Qt paint it.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

QColor rgb(int r, int g, int b, double alpha)
{
    QColor color(r, g, b);
    color.setAlphaF(float(alpha));
    return color;
}

QColor white(double alpha)
{
    return QColor::fromRgbF(1, 1, 1, float(alpha));
}

} // namespace kv::media::musicview
