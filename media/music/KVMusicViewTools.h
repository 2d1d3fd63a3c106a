#pragma once

#include <QColor>
#include <QImage>
#include <QString>

class QLabel;
class QWidget;

// Small pieces the music window's bars share: pictures and texts through the shell
// service, plain labels and filled backgrounds. GUI thread only.
namespace kv::media::musicview {

// The shell's picture of that name; a null image without a shell or a picture.
QImage image(const QString &name);
// The current language's text of a "DL_" key; the key itself without a shell.
QString localized(const QString &key);
// A format with one object argument, as the interface's texts use it: the first "%@" takes
// the argument, "%%" is a percent sign, and every other "%" is kept as it stands (a text is
// never read as a format of more arguments than it is given).
QString formatWithObject(const QString &format, const QString &argument);
// A text field that is only shown: plain text (names come from outside), no background.
QLabel *makeLabel(QWidget *parent, double fontSize, const QColor &color, Qt::Alignment alignment);
// The widget's whole area painted with the colour behind its children.
void fillWith(QWidget *widget, const QColor &color);
// A colour from 0..255 components and an alpha 0..1.
QColor rgb(int r, int g, int b, double alpha = 1.0);
QColor white(double alpha);

} // namespace kv::media::musicview
