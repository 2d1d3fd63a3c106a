/*
 * Turns an identifier into a kind of button with its four-image set, then keeps one of those
 * images on show. Construction runs awakeFromNib and createUI, which fill the type, the image set
 * and the state. Later calls swap the set or change the slot and finish in setCurrentImage, the
 * one place that picks the image and asks for a repaint. sizeHint and paintEvent read just that
 * picked image, so a change to the set or slot has no effect on screen until setCurrentImage has
 * run.
 */
#include "media/video/XXPlayerBtn.h"

#include "media/common/MediaNotifications.h"
#include "media/common/MediaServices.h"
#include "platform/core/MainQueue.h"

#include <QPainter>
#include <QPointer>

namespace kv::media {

namespace {

struct Kind
{
    const char *identifier;
    qint64 type;
    const char *images[4];
};

// The images fill slots 0 to 3; the first four kinds have no separate pressed picture and repeat
// the hover one. The methods below test the type numbers as literals, so they cannot be renumbered
// here alone.
const Kind kKinds[] = {
    {"PlayOrPauseBytton", 0, {"playDefault", "playHover", "playHover", "playHover"}},
    {"previousMovie", 1, {"playBackDefault", "playBackHover", "playBackHover", "playBackHover"}},
    {"nextMovie", 2, {"playForwordDefault", "playForwordHover", "playForwordHover", "playForwordHover"}},
    {"subTitleOrPlayType", 3, {"zmDefault", "zmHover", "zmHover", "zmHover"}},
    {"StopButton", 4, {"btn_stop_normal", "btn_stop_hover", "btn_stop_hover", "btn_stop_pressed"}},
    {"CloseButton", 5, {"btn_close_normal", "btn_close_hover", "btn_close_hover", "btn_close_pressed"}},
    {"MiniButton", 6, {"btn_min_normal", "btn_min_hover", "btn_min_hover", "btn_min_pressed"}},
    {"ZoomButton", 7, {"btn_zoom_normal", "btn_zoom_hover", "btn_zoom_hover", "btn_zoom_pressed"}},
};

QList<QImage> imagesOf(const char *const (&names)[4])
{
    QList<QImage> images;
    for (const char *name : names)
        images << XXPlayerBtn::imageNamed(QString::fromLatin1(name));
    return images;
}

} // namespace

XXPlayerBtn::XXPlayerBtn(const QString &identifier, QWidget *parent) : QAbstractButton(parent), m_identifier(identifier)
{
    setObjectName(identifier);
    awakeFromNib();
}

XXPlayerBtn::~XXPlayerBtn() = default;

QImage XXPlayerBtn::imageNamed(const QString &name)
{
    // Without shell services the result is a null image, which paintEvent skips and sizeHint
    // replaces with 24 x 24.
    const auto shell = MediaServices::shellServices();
    return shell ? shell->imageNamed(name) : QImage();
}

QList<QImage> XXPlayerBtn::imageSet(const QString &normal, const QString &hover)
{
    const QImage hoverImage = imageNamed(hover);
    return {imageNamed(normal), hoverImage, hoverImage, hoverImage};
}

void XXPlayerBtn::awakeFromNib()
{
    m_playerIsFullScreen = false;
    createUI();
}

void XXPlayerBtn::createUI()
{
    const Kind *kind = &kKinds[0]; // an unknown identifier makes a play/pause button
    for (const Kind &k : kKinds) {
        if (m_identifier == QLatin1String(k.identifier))
            kind = &k;
    }
    m_mbType = kind->type;
    m_mouseImages = imagesOf(kind->images);
    m_mStat = 0;
    if (m_mbType == 0) {
        // Index 0 holds the play images and index 1 the pause images; changePlayOrPauseImage
        // relies on this order.
        m_stateImages = {m_mouseImages, imageSet(QStringLiteral("pauseDetault"), QStringLiteral("pauseHover"))};
        // Observed for the button's whole life; the observation ends with the button.
        QPointer<XXPlayerBtn> self(this);
        m_beginObserver = NotificationCenter::defaultCenter().observe(
            kMediaPlayerBegin, [self](const Notification &) {
                auto change = [self] {
                    if (self)
                        self->changePlayOrPauseImage(true);
                };
                // Widgets may be touched only on the GUI thread, so a notification from elsewhere
                // is posted there. The pointer is tested inside the posted call, as the button may
                // be gone by then.
                if (MainQueue::isMainThread())
                    change();
                else
                    MainQueue::post(change);
            });
    }
    setAttribute(Qt::WA_Hover);
    setCurrentImage();
}

void XXPlayerBtn::setCurrentImage()
{
    // Disabling overrides the state without losing it: with m_mStat 0 slot 1 is shown, and
    // enabling brings slot 0 back. A state outside 0 to 3 gives a null image, not a bad index.
    const qsizetype slot = m_disable ? 1 : m_mStat;
    m_currentImage = slot >= 0 && slot < m_mouseImages.size() ? m_mouseImages.at(slot) : QImage();
    update();
}

void XXPlayerBtn::setDisable(bool disable)
{
    m_disable = disable;
    setCurrentImage();
}

void XXPlayerBtn::changePlayOrPauseImage(bool playing)
{
    if (m_mbType != 0 || m_stateImages.size() < 2)
        return;
    m_mouseImages = m_stateImages.at(playing ? 1 : 0);
    setCurrentImage();
}

void XXPlayerBtn::setCurrntStat(qint64 stat)
{
    m_mStat = stat;
    setCurrentImage();
}

void XXPlayerBtn::choisePlayTypeWithModel(qint64 playType)
{
    if (m_mbType != 3)
        return;
    switch (playType) {
    case 0:
        m_mouseImages = imageSet(QStringLiteral("xh-w"), QStringLiteral("xh"));
        break;
    case 1:
        m_mouseImages = imageSet(QStringLiteral("dq-w"), QStringLiteral("dq"));
        break;
    case 2:
        m_mouseImages = imageSet(QStringLiteral("sj-w"), QStringLiteral("sj"));
        break;
    // An unlisted play type keeps the images already set.
    default:
        break;
    }
    setCurrentImage();
}

void XXPlayerBtn::choiseToPlayMusicBtn()
{
    if (m_mbType == 1)
        m_mouseImages = imageSet(QStringLiteral("pre-w"), QStringLiteral("pre"));
    else if (m_mbType == 2)
        m_mouseImages = imageSet(QStringLiteral("next-w"), QStringLiteral("next"));
    setCurrentImage();
}

void XXPlayerBtn::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    // The hover look follows the pointer only in the active window.
    if (!isActiveWindow())
        return;
    m_mStat = 1;
    setCurrentImage();
}

void XXPlayerBtn::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    // Reset without asking for the active window, so the hover look does not stay behind when the
    // window lost focus under the pointer.
    m_mStat = 0;
    setCurrentImage();
}

QSize XXPlayerBtn::sizeHint() const
{
    if (m_currentImage.isNull())
        return {24, 24};
    // Pixels become points: a 52 x 52 image with ratio 2 asks for 26 x 26.
    return (QSizeF(m_currentImage.size()) / m_currentImage.devicePixelRatio()).toSize();
}

void XXPlayerBtn::paintEvent(QPaintEvent *)
{
    if (m_currentImage.isNull())
        return;
    // The image at its size in points, scaled down proportionally to fit, centred; no pressed look.
    QSizeF size = QSizeF(m_currentImage.size()) / m_currentImage.devicePixelRatio();
    // boundedTo prevents enlargement. A 40 x 20 image in a 26 x 26 button is bounded to 26 x 20,
    // then scaled to 26 x 13 and drawn 6.5 below the top.
    size = size.scaled(QSizeF(this->size()).boundedTo(size), Qt::KeepAspectRatio);
    const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_currentImage);
}

} // namespace kv::media
