/*
 * Paints a one-line title over a colour or gradient with an optional border, and sends its action
 * on a press or on Return. drawTitle and drawBackgroundColor resolve the properties and the mouse
 * and enabled state into m_label and m_background, and paintEvent draws from those snapshots. A
 * plain field such as cornerRadius therefore shows only after the matching method has run again.
 * privateColor carries the title colour from the state handlers to drawTitle. Return arrives
 * through keyPressEvent or through an event filter that watchWindow keeps on the top-level window.
 */
#include "ui/widgets/KVHoverTitleBtn.h"

#include "ui/widgets/KVTextMeasurer.h"

#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

const QString kDefaultTitle = QStringLiteral("按钮");

// Two unset values count as the same and an unset one differs from a set one; the setters use this
// to skip needless redraws.
bool sameBack(const QVariant &a, const QVariant &b)
{
    if (a.isValid() != b.isValid())
        return false;
    return !a.isValid() || a == b;
}

float gradientNumber(const QVariantMap &map, const QString &key)
{
    return map.value(key).toFloat(); // a missing or non-numeric key reads as 0
}

} // namespace

KVHoverTitleBtn::KVHoverTitleBtn(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
    // Fills both snapshots so that the first paint has something to draw from; drawTitle also
    // stores the default title.
    drawBackgroundColor();
    drawTitle();
}

KVHoverTitleBtn::~KVHoverTitleBtn()
{
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
}

QFont KVHoverTitleBtn::titleFont() const
{
    return kvSystemFont(m_titleSize > 0 ? m_titleSize : 12, boldTitle);
}

void KVHoverTitleBtn::setTitle(const QString &title)
{
    // QString compares null and empty as equal, so the null state is checked separately.
    if (title == m_title && title.isNull() == m_title.isNull())
        return;
    m_title = title;
    drawTitle();
    drawBackgroundColor();
}

void KVHoverTitleBtn::setTextAlignment(Qt::Alignment alignment)
{
    if (alignment == m_textAlignment)
        return;
    m_textAlignment = alignment;
    drawTitle();
}

void KVHoverTitleBtn::setTitleSize(double size)
{
    // NaN is not equal even to itself, so the comparison alone would let it through.
    if (size == m_titleSize || std::isnan(size))
        return;
    m_titleSize = size;
    drawTitle();
}

void KVHoverTitleBtn::setTitleColor(const QColor &color)
{
    if (color != m_titleColor)
        m_titleColor = color;
    // Done even when the colour is unchanged, so this call also replaces a hover or disabled
    // colour in use with the normal one.
    privateColor = m_titleColor;
    drawTitle();
}

void KVHoverTitleBtn::setNormalBackColor(const QVariant &back)
{
    if (sameBack(back, m_normalBackColor))
        return;
    m_normalBackColor = back;
    drawBackgroundColor();
}

void KVHoverTitleBtn::setHoverBackColor(const QVariant &back)
{
    if (sameBack(back, m_hoverBackColor))
        return;
    m_hoverBackColor = back;
    drawBackgroundColor();
}

void KVHoverTitleBtn::setDisableBackColor(const QVariant &back)
{
    if (sameBack(back, m_disableBackColor))
        return;
    m_disableBackColor = back;
    drawBackgroundColor();
}

void KVHoverTitleBtn::setAccessEnterKeyDown(bool access)
{
    m_accessEnterKeyDown = access;
    watchWindow();
}

void KVHoverTitleBtn::setIsEnable(bool enable)
{
    m_isEnable = enable;
    drawBackgroundColor();
    // Without a disabled colour privateColor is left alone and the title looks the same in both
    // states.
    if (disableTitleColor.isValid()) {
        privateColor = enable ? m_titleColor : disableTitleColor;
        drawTitle();
    }
}

void KVHoverTitleBtn::drawTitle()
{
    // setTitle calls drawTitle again; that inner run finds the default text, which is not empty,
    // so the recursion ends after one level. This run then goes on with the stored default.
    if (m_title.isEmpty())
        setTitle(kDefaultTitle);
    Label label;
    label.text = m_title;
    label.font = titleFont();
    label.alignment = m_textAlignment;
    if (drawUnderlineWhenHover && m_mouseIsIn) {
        label.underline = true;
        label.underlineColor = hoverTitleColor.isValid() ? hoverTitleColor : m_titleColor;
    }
    // White is used only when no title colour has reached privateColor.
    label.color = privateColor.isValid() ? privateColor : QColor(Qt::white);
    // A measured height of 14.2 becomes 15, which in a button 30 high puts the frame at y 7.5.
    const float th = std::ceil(static_cast<float>(KVTextMeasurer::current().sizeOfText(m_title, label.font).height()));
    // Centred vertically, so the same in both directions of the y axis.
    label.frame = QRectF(0, (height() - th) / 2, width(), th);
    m_label = label;
    update();
}

// Uses the default text without storing it, unlike drawTitle. A text 52.3 wide gives 62.3, rounded
// up to 63.
double KVHoverTitleBtn::effectiveWidth() const
{
    const QString text = m_title.isEmpty() ? kDefaultTitle : m_title;
    const double w = KVTextMeasurer::current().sizeOfText(text, titleFont()).width();
    return std::ceil(static_cast<float>(w + 10));
}

void KVHoverTitleBtn::drawBackgroundColor()
{
    // Disabled wins over hover. The current state's value is taken as it is: if unset, the fill is
    // transparent and does not fall back to the normal one.
    QVariant back;
    if (!m_isEnable)
        back = m_disableBackColor;
    else if (m_mouseIsIn)
        back = m_hoverBackColor;
    else
        back = m_normalBackColor;
    // The fill ends up as either a QColor or a map, and paintEvent tells them apart by type. The
    // exact type test matters because QVariant can also convert other types, such as strings, to a
    // colour. A value with no map form gives an empty map, which paints no fill.
    BackgroundLayer layer;
    if (!back.isValid())
        layer.fill = QColor(Qt::transparent);
    else if (back.canConvert<QColor>() && back.metaType() == QMetaType::fromType<QColor>())
        layer.fill = back;
    else
        layer.fill = back.toMap();
    layer.cornerRadius = std::isfinite(cornerRadius) ? cornerRadius : 0;
    // While enabled, each state uses its own border colour or has no border; only the disabled
    // state falls back to the normal colour.
    QColor border;
    if (m_isEnable) {
        if (!m_mouseIsIn && normalBorderColor.isValid())
            border = normalBorderColor;
        else if (m_mouseIsIn && horverBorderColor.isValid())
            border = horverBorderColor;
    } else {
        border = disableBorderColor.isValid() ? disableBorderColor : normalBorderColor;
    }
    layer.borderColor = border;
    layer.borderWidth = border.isValid() ? 1 : 0;
    m_background = layer;
    update();
}

void KVHoverTitleBtn::resumeOrignStatus()
{
    m_mouseIsIn = false;
    drawTitle();
    drawBackgroundColor();
}

void KVHoverTitleBtn::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Compares the stored frame with the one the new size needs, so the text is measured again
    // only if the frame moved. The background needs nothing here because paintEvent takes its
    // bounds from rect().
    if (m_label.frame != QRectF(0, (height() - m_label.frame.height()) / 2, width(), m_label.frame.height()))
        drawTitle();
}

void KVHoverTitleBtn::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    QPainterPath path;
    path.addRoundedRect(bounds, m_background.cornerRadius, m_background.cornerRadius);
    if (m_background.fill.metaType() == QMetaType::fromType<QColor>()) {
        painter.fillPath(path, m_background.fill.value<QColor>());
    } else {
        // Qt's y axis runs downwards, so y is flipped: in a button 30 high, start_y 0 lands at 30,
        // the bottom edge, and 1 lands at 0.
        const QVariantMap map = m_background.fill.toMap();
        // Unit coordinates count from the bottom-left corner.
        QLinearGradient gradient(QPointF(gradientNumber(map, QStringLiteral("start_x")) * bounds.width(),
                                         (1 - gradientNumber(map, QStringLiteral("start_y"))) * bounds.height()),
                                 QPointF(gradientNumber(map, QStringLiteral("end_x")) * bounds.width(),
                                         (1 - gradientNumber(map, QStringLiteral("end_y"))) * bounds.height()));
        const QVariantList colors = map.value(QStringLiteral("colors")).toList();
        const QVariantList locations = map.value(QStringLiteral("locations")).toList();
        for (int i = 0; i < colors.size(); ++i) {
            const QColor color = colors.at(i).value<QColor>();
            // Three colours fall at 0, 0.5 and 1; a single one goes to 0, which avoids dividing by
            // zero.
            double at = colors.size() > 1 ? double(i) / (colors.size() - 1) : 0;
            // A given location replaces the even spacing, and colours beyond the end of the list
            // keep theirs: three colours with the single location 0.2 fall at 0.2, 0.5 and 1. The
            // clamp is needed because QGradient rejects positions outside 0 to 1.
            if (i < locations.size())
                at = std::clamp(locations.at(i).toDouble(), 0.0, 1.0);
            gradient.setColorAt(at, color);
        }
        // A gradient without stops would be painted by Qt from black to white.
        if (!colors.isEmpty())
            painter.fillPath(path, gradient);
    }
    if (m_background.borderWidth > 0 && m_background.borderColor.isValid()) {
        QPainterPath border;
        // The pen is centred on the path, so the half-point inset keeps the one-point line inside
        // the widget.
        border.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), m_background.cornerRadius, m_background.cornerRadius);
        painter.strokePath(border, QPen(m_background.borderColor, m_background.borderWidth));
    }
    QFont font = m_label.font;
    // The underline is drawn as a separate line below, since a font's own underline would take the
    // text colour.
    font.setUnderline(false);
    painter.setFont(font);
    painter.setPen(m_label.color);
    const Qt::Alignment horizontal = m_label.alignment & Qt::AlignHorizontal_Mask;
    QRectF drawn;
    // drawn receives the bounds of the text itself, so the underline spans the words and not the
    // whole frame.
    painter.drawText(m_label.frame, int(horizontal | Qt::AlignVCenter | Qt::TextSingleLine), m_label.text, &drawn);
    if (m_label.underline) {
        const double y = drawn.bottom() - 1;
        painter.setPen(QPen(m_label.underlineColor, 1));
        painter.drawLine(QPointF(drawn.left(), y), QPointF(drawn.right(), y));
    }
}

void KVHoverTitleBtn::enterEvent(QEnterEvent *event)
{
    event->accept();
    // Set before the redraws below, since drawTitle and drawBackgroundColor both read it.
    m_mouseIsIn = true;
    if (m_isEnable) {
        setCursor(Qt::PointingHandCursor);
        privateColor = hoverTitleColor.isValid() ? hoverTitleColor : m_titleColor;
    } else if (disableTitleColor.isValid()) {
        // Without a disabled colour the title keeps the colour it has rather than turning
        // white.
        privateColor = disableTitleColor;
    }
    // With neither a hover colour nor an underline the label is not rebuilt; the background is
    // resolved again either way.
    if (hoverTitleColor.isValid() || drawUnderlineWhenHover)
        drawTitle();
    drawBackgroundColor();
}

void KVHoverTitleBtn::leaveEvent(QEvent *event)
{
    event->accept();
    m_mouseIsIn = false;
    if (m_isEnable) {
        setCursor(Qt::ArrowCursor);
        privateColor = m_titleColor;
    } else if (disableTitleColor.isValid()) {
        privateColor = disableTitleColor;
    }
    if (hoverTitleColor.isValid() || drawUnderlineWhenHover)
        drawTitle();
    drawBackgroundColor();
}

void KVHoverTitleBtn::mousePressEvent(QMouseEvent *event)
{
    QWidget::mousePressEvent(event);
    // The base handler ignores the event, so accepting it has to come second.
    event->accept();
    if (m_isEnable)
        m_deferred.request(m_targetAction, this);
}

void KVHoverTitleBtn::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
}

bool KVHoverTitleBtn::performKeyEquivalent(QKeyEvent *event)
{
    if (!event || event->text() != QStringLiteral("\r") || !m_accessEnterKeyDown)
        return false;
    // With nowhere to send the action the key is not consumed, and the caller passes it on.
    if (!m_targetAction.target || m_targetAction.action.isEmpty())
        return false;
    // Sent at once and whatever isEnable says, as the key has always done.
    m_targetAction.send(this);
    return true;
}

void KVHoverTitleBtn::keyPressEvent(QKeyEvent *event)
{
    if (performKeyEquivalent(event))
        event->accept();
    else
        QWidget::keyPressEvent(event);
}

void KVHoverTitleBtn::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The button may have been given another parent since the last check, so the window is looked
    // up again at each show.
    watchWindow();
}

void KVHoverTitleBtn::watchWindow()
{
    QWidget *top = window();
    // A button that is its own window gets its keys through keyPressEvent and needs no filter.
    if (top == this)
        top = nullptr;
    if (m_watchedWindow && m_watchedWindow != top)
        m_watchedWindow->removeEventFilter(this);
    m_watchedWindow = (m_accessEnterKeyDown && top) ? top : nullptr;
    // Installing the same filter twice does not double it: Qt moves the existing entry, so
    // repeated calls are harmless to the key handling.
    if (m_watchedWindow)
        m_watchedWindow->installEventFilter(this);
}

bool KVHoverTitleBtn::eventFilter(QObject *watched, QEvent *event)
{
    // An unaccepted key press climbs from the focused widget to its window, so the filter sees
    // Return only if no widget on the way has taken it.
    if (watched == m_watchedWindow && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (performKeyEquivalent(key)) {
            key->accept();
            // Stops the event here, or the window would handle the same key press as well.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
