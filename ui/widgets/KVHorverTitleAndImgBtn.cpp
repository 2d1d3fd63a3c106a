/*
 * Paints an image and a title over a rounded background and turns a mouse release into a deferred
 * action. paintEvent chooses the title colour and image from isEnable and m_mouseIsIn at each
 * drawing and records where both went. The background takes another route: drawBackgroundColor
 * resolves colour and corner radius into members that paintEvent only reads. A changed background
 * property therefore shows only after drawBackgroundColor or enableSettings has run.
 */
#include "ui/widgets/KVHorverTitleAndImgBtn.h"

#include "ui/widgets/KVImageTools.h"
#include "ui/widgets/KVTextMeasurer.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {
const QString kDefaultTitle = QStringLiteral("按钮");
}

KVHorverTitleAndImgBtn::KVHorverTitleAndImgBtn(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
}

QFont KVHorverTitleAndImgBtn::titleFont() const
{
    return kvSystemFont(titleSize > 0 ? titleSize : 12, boldTitle);
}

void KVHorverTitleAndImgBtn::paintEvent(QPaintEvent *)
{
    const double W = width();
    const double H = height();
    const double E = edgeWidth;
    const double g = destanceOfImgAndTitle;

    // The defaults are written into the properties themselves, so after a drawing the owner reads
    // them back and effectiveWidth counts them.
    if (title.isEmpty())
        title = kDefaultTitle;
    if (normalImage.isNull())
        normalImage = KVImageTools::imageWithColor(KVImageTools::systemRedColor(), QSizeF(40, 40));
    if (!titleColor.isValid())
        titleColor = QColor(Qt::black);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_backgroundColor.alpha() > 0) {
        QPainterPath back;
        back.addRoundedRect(QRectF(rect()), m_appliedCornerRadius, m_appliedCornerRadius);
        painter.fillPath(back, m_backgroundColor);
    }

    const QFont font = titleFont();
    QColor color;
    // Disabled wins over hover, and a state without a colour of its own falls back to titleColor.
    // The image below is chosen the same way.
    if (!isEnable)
        color = disableTitleColor.isValid() ? disableTitleColor : titleColor;
    else if (m_mouseIsIn)
        color = hoverTitleColor.isValid() ? hoverTitleColor : titleColor;
    else
        color = titleColor;
    m_drawnTitleColor = color;

    const QSizeF measured = KVTextMeasurer::current().sizeOfText(title, font);
    const double tw = std::min(measured.width(), W);
    const double th = std::min(measured.height(), H);

    QImage image;
    if (!isEnable)
        image = disableImage.isNull() ? normalImage : disableImage;
    else if (m_mouseIsIn)
        image = horverImage.isNull() ? normalImage : horverImage;
    else
        image = normalImage;
    const QSizeF imageSize = KVImageTools::pointSize(image);
    // The image is shrunk to the button's height but not enlarged, and keeps its proportions: 80
    // by 40 in a button 20 high becomes 40 by 20.
    const double h = std::min(H, imageSize.height());
    const double w = imageSize.height() > 0 ? imageSize.width() * h / imageSize.height() : 0;
    // The title gives way to the image: with W 100, g 5 and w 30, a title 80 wide is cut to 65. If
    // nothing is left, t is zero or negative and the text is skipped below.
    const double t = std::min(tw, W - g - w);

    double imageX = 0;
    double titleX = 0;
    // With W 200, t 60, w 30 and g 10 the group is 100 wide and starts at 50. edgeWidth plays no
    // part when centred.
    const double x0 = (W - (t + w + g)) / 2;
    if (type == 0) {
        if (alignment == 0) {
            imageX = E;
            titleX = E + w + g;
        } else if (alignment == 1) {
            // With the same numbers and E 8, the title starts at 132 and the image at 92.
            imageX = W - t - g - w - E;
            titleX = W - t - E;
        } else {
            imageX = x0;
            titleX = x0 + w + g;
        }
    } else if (type == 1) {
        if (alignment == 0) {
            imageX = E + t + g;
            titleX = E;
        } else if (alignment == 1) {
            imageX = W - w - E;
            titleX = W - w - g - t - E;
        } else {
            imageX = x0 + t + g;
            titleX = x0;
        }
    } else {
        // The background is already painted by now; clearing the rectangles keeps the accessors
        // from reporting an earlier layout.
        m_imageRect = QRectF();
        m_titleRect = QRectF();
        return;
    }
    // Centred vertically, so the same in both directions of the y axis.
    m_imageRect = QRectF(imageX, (H - h) / 2, w, h);
    m_titleRect = QRectF(titleX, (H - th) / 2, t, th);

    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!image.isNull() && w > 0 && h > 0)
        painter.drawImage(m_imageRect, image);
    if (t > 0 && th > 0) {
        painter.setFont(font);
        painter.setPen(color);
        painter.drawText(m_titleRect, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, title);
    }
}

// A title 60 wide, a gap of 10 and a 40 by 40 image in a button 30 high give 60 + 10 + 30 + 2 =
// 102. edgeWidth is not part of the sum, and without a usable image the gap drops out too.
double KVHorverTitleAndImgBtn::effectiveWidth() const
{
    // Measured as it stands: the fallbacks of drawing are not applied here.
    const double tw =
        title.isEmpty() ? 0.0 : std::min(KVTextMeasurer::current().sizeOfText(title, titleFont()).width(), 2000.0);
    const QSizeF imageSize = KVImageTools::pointSize(normalImage);
    if (!normalImage.isNull() && imageSize.height() > 0) {
        const double h = std::min(static_cast<double>(height()), imageSize.height());
        const double w = imageSize.width() * h / imageSize.height();
        return tw + destanceOfImgAndTitle + w + 2;
    }
    return tw + 2;
}

void KVHorverTitleAndImgBtn::drawBackgroundColor()
{
    // There is no fallback between states here: an unset colour for the current state gives a
    // transparent background.
    QColor color;
    if (!isEnable)
        color = disableBackColor;
    else if (m_mouseIsIn)
        color = hoverBackColor;
    else
        color = normalBackColor;
    m_backgroundColor = color.isValid() ? color : QColor(Qt::transparent);
    m_appliedCornerRadius = std::isfinite(cornerRadius) ? cornerRadius : 0;
    update();
}

void KVHorverTitleAndImgBtn::enableSettings()
{
    update();
    drawBackgroundColor();
}

void KVHorverTitleAndImgBtn::resumeOrignStatus()
{
    m_mouseIsIn = false;
    update();
}

void KVHorverTitleAndImgBtn::hoverChanged(bool entered)
{
    // Recorded even while disabled, so a button enabled under the pointer draws its hover state at
    // the next paint.
    m_mouseIsIn = entered;
    if (!isEnable)
        return;
    setCursor(entered ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (hoverTitleColor.isValid() || !horverImage.isNull())
        update();
    // Without a hover colour the background already in use stays, where resolving it again would
    // make it transparent.
    if (hoverBackColor.isValid())
        drawBackgroundColor();
    if (mouseHorverBlock)
        mouseHorverBlock(this, entered);
}

void KVHorverTitleAndImgBtn::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    hoverChanged(true);
}

void KVHorverTitleAndImgBtn::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    hoverChanged(false);
}

void KVHorverTitleAndImgBtn::mousePressEvent(QMouseEvent *event)
{
    // The base handler would ignore the press and pass it on to the parent; accepting it means the
    // release comes here.
    event->accept();
}

void KVHorverTitleAndImgBtn::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    // Read at the release, so a button disabled while held down sends nothing.
    if (isEnable)
        m_deferred.request(m_targetAction, this);
}
