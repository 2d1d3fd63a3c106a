/*
 * Turns an identifier into a button drawn purely from pictures. Construction looks the identifier
 * up in a table and loads its pictures. After that the pointer handlers and setMyEnabled change
 * the state and call setCurrentImg, which picks the matching picture and asks for a repaint.
 * paintEvent draws whatever was picked last, so a new state shows only once setCurrentImg has run.
 */
#include "media/photo/XXPhotoBtn.h"

#include "media/video/XXPlayerBtn.h"

#include <QMouseEvent>
#include <QPainter>

namespace kv::media {

namespace {

// A row fills either normal or base, not both. The disabled picture's name is built from base, so
// a row with hasDisabled set needs one.
struct Kind
{
    const char *identifier;
    qint64 type;
    const char *normal; // null: the hover picture three times, then the base name
    const char *base;
    // True for types 3 to 8, the same range setCurrentImg tests by number; a new kind with a
    // disabled picture needs both places changed.
    bool hasDisabled;
};

// Window buttons have their own pressed picture; the bar's buttons repeat their hover picture.
constexpr Kind kKinds[] = {
    {"CloseButton", 0, "btn_close", nullptr, false},
    {"MiniButton", 1, "btn_min", nullptr, false},
    {"ZoomButton", 2, "btn_zoom", nullptr, false},
    {"picview_previous", 3, nullptr, "picview_previous", true},
    {"picview_next", 4, nullptr, "picview_next", true},
    {"picview_left", 5, nullptr, "picview_left", true},
    {"picview_right", 6, nullptr, "picview_right", true},
    {"picview_download", 7, nullptr, "picview_download", true},
    {"picview_delete", 8, nullptr, "picview_delete", true},
    {"picview_maxsize", 9, nullptr, "picview_maxsize", false},
};

QList<QImage> hoverSet(const QString &base)
{
    const QImage hover = XXPlayerBtn::imageNamed(base + QLatin1String("_hover"));
    return {hover, hover, hover, XXPlayerBtn::imageNamed(base)};
}

} // namespace

XXPhotoBtn::XXPhotoBtn(const QString &identifier, QWidget *parent) : QAbstractButton(parent), m_identifier(identifier)
{
    setObjectName(identifier);
    setFocusPolicy(Qt::NoFocus); // never takes the keyboard
    setAttribute(Qt::WA_Hover);
    awakeFromNib();
}

// setMyEnabled runs before any picture is loaded; the bounds check in setCurrentImg lets that
// pass, and createUI then picks the first real picture.
void XXPhotoBtn::awakeFromNib()
{
    setMyEnabled(true);
    createUI();
}

void XXPhotoBtn::createUI()
{
    m_mouseState = 3;
    for (const Kind &kind : kKinds) {
        if (m_identifier != QLatin1String(kind.identifier))
            continue;
        m_btnType = kind.type;
        if (kind.normal) {
            const QString n = QLatin1String(kind.normal);
            m_mouseStateImgs = {XXPlayerBtn::imageNamed(n + QLatin1String("_hover")),
                                XXPlayerBtn::imageNamed(n + QLatin1String("_pressed")),
                                XXPlayerBtn::imageNamed(n + QLatin1String("_hover")),
                                XXPlayerBtn::imageNamed(n + QLatin1String("_normal"))};
        } else {
            m_mouseStateImgs = hoverSet(QLatin1String(kind.base));
        }
        if (kind.hasDisabled)
            m_disabledImg = XXPlayerBtn::imageNamed(QLatin1String(kind.base) + QLatin1String("_disabled"));
        break;
    }
    setCurrentImg();
}

// While disabled, types 3 to 8 show their disabled picture whatever m_mouseState says, and the
// other types keep the picture they had.
void XXPhotoBtn::setCurrentImg()
{
    if (m_myEnabled) {
        if (m_mouseState >= 0 && m_mouseState < m_mouseStateImgs.size())
            m_currentImage = m_mouseStateImgs.at(int(m_mouseState));
    } else if (m_btnType >= 3 && m_btnType <= 8) {
        m_currentImage = m_disabledImg;
    }
    update();
}

void XXPhotoBtn::setMyEnabled(bool enabled)
{
    m_myEnabled = enabled;
    setEnabled(enabled);
    setCurrentImg();
}

void XXPhotoBtn::setIsFullScreen(bool fullScreen)
{
    if (m_btnType != 9)
        return;
    // m_mouseState is left alone, so a button under the pointer goes straight to the hover picture
    // of the new set.
    m_mouseStateImgs = hoverSet(QLatin1String(fullScreen ? "picview_minisize" : "picview_maxsize"));
    setCurrentImg();
}

void XXPhotoBtn::paintEvent(QPaintEvent *)
{
    // An identifier that matches no row of kKinds leaves this null, and the button paints nothing.
    if (m_currentImage.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(rect()), m_currentImage);
}

void XXPhotoBtn::enterEvent(QEnterEvent *event)
{
    QAbstractButton::enterEvent(event);
    m_mouseState = 0;
    setCurrentImg();
}

void XXPhotoBtn::leaveEvent(QEvent *event)
{
    QAbstractButton::leaveEvent(event);
    m_mouseState = 3;
    setCurrentImg();
}

void XXPhotoBtn::mousePressEvent(QMouseEvent *event)
{
    QAbstractButton::mousePressEvent(event);
    m_mouseState = 1;
    setCurrentImg();
}

void XXPhotoBtn::mouseReleaseEvent(QMouseEvent *event)
{
    QAbstractButton::mouseReleaseEvent(event); // sends the click first
    // Set after the click, so click handlers still run with state 1. An arrow disabled by its own
    // handler goes on showing its disabled picture.
    m_mouseState = 2;
    setCurrentImg();
}

QSize XXPhotoBtn::sizeHint() const
{
    return QSize(30, 30);
}

} // namespace kv::media
