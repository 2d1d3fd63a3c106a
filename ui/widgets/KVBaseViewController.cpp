/*
 * Lays a modal loading overlay and a self-dismissing toast over a widget. The show and hide calls
 * check the thread first: off the main thread they post themselves to it, and the methods ending
 * in Now do the widget work there. The overlay's on/off state is the indicator's animating(),
 * which both its show and hide paths test. A toast runs from showToastNow through a timer to
 * fadeOutToast, and m_toastView stays set for that whole time. Sizes and offsets are kept in
 * members so that resizeEvent can place both again.
 */
#include "ui/widgets/KVBaseViewController.h"

#include "platform/core/MainQueue.h"
#include "ui/widgets/KVTextMeasurer.h"
#include "ui/widgets/KVUnableView.h"
#include "ui/widgets/QMAmazingLoadingView.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

#include <cmath>

namespace {

// The toast's box: black at 70 %, corners of 3 points.
class KVToastBox final : public QWidget
{
public:
    // Clicks pass through the box to whatever lies under it, so a toast does not block the view.
    explicit KVToastBox(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 3, 3);
        painter.fillPath(path, QColor::fromRgbF(0, 0, 0, 0.7f));
    }
};

// Rounds the edges, not the width: x 10.9 with width 20.2 ends at 31.1, giving 10 to 32, 22 wide.
// Rounding the width alone to 21 would cut the right edge.
QRect pixelRect(const QRectF &r)
{
    // Whole pixels that cover the frame.
    const int x = static_cast<int>(std::floor(r.x()));
    const int y = static_cast<int>(std::floor(r.y()));
    return QRect(x, y, static_cast<int>(std::ceil(r.right())) - x, static_cast<int>(std::ceil(r.bottom())) - y);
}

} // namespace

KVBaseViewController::KVBaseViewController(QWidget *parent) : QWidget(parent) {}

KVBaseViewController::~KVBaseViewController() = default;

QMAmazingLoadingView *KVBaseViewController::amazingLoadingView()
{
    if (!m_loadingView) {
        m_loadingView = new QMAmazingLoadingView(2, this);
        m_loadingView->setLoadingTintColor(QColor::fromRgbF(218 / 255.0f, 41 / 255.0f, 28 / 255.0f, 1.0f));
        m_loadingView->setBackgroundTintColor(Qt::transparent);
        // A child that was not hidden explicitly would appear together with its parent's first
        // show.
        m_loadingView->hide();
    }
    return m_loadingView;
}

KVUnableView *KVBaseViewController::amazingDeskView()
{
    if (!m_deskView) {
        m_deskView = new KVUnableView(this);
        m_deskView->hide();
    }
    return m_deskView;
}

void KVBaseViewController::showAmazingLoadingWithMaskViewColor(const QColor &maskColor, double loadingViewSize)
{
    // Resolved before the thread check, so the direct and the posted path carry the same colour.
    const QColor color = maskColor.isValid() ? maskColor : QColor::fromRgbF(0.2f, 0.2f, 0.2f, 0.3f);
    if (!kv::MainQueue::isMainThread()) {
        // The controller may be destroyed before the posted call runs; the pointer then reads null
        // and the call is dropped.
        QPointer<KVBaseViewController> self(this);
        kv::MainQueue::post([self, color, loadingViewSize] {
            if (self)
                self->showOverlayNow(color, loadingViewSize);
        });
        return;
    }
    showOverlayNow(color, loadingViewSize);
}

void KVBaseViewController::showOverlayNow(const QColor &maskColor, double size)
{
    QMAmazingLoadingView *indicator = amazingLoadingView();
    // A second show while the overlay runs changes nothing: the first colour and size stay, and
    // the remembered focus widget is not replaced by the mask.
    if (indicator->animating())
        return;
    if (!std::isfinite(size) || size < 0)
        size = 0;
    KVUnableView *mask = amazingDeskView();
    mask->setGeometry(rect());
    mask->setBackgroundColor(maskColor);
    mask->raise();
    mask->show();
    // The indicator's widget is 10 points larger than the requested size: 40 gives a side of 50.
    // placeIndicator reads this, so it is set first.
    m_indicatorSide = size + 10;
    // The mask starts at the controller's origin, so positions worked out in the controller's
    // coordinates also hold inside it. setParent hides the widget, hence the show() further down.
    indicator->setParent(mask);
    indicator->setSize(size);
    placeIndicator();
    indicator->show();
    indicator->startAnimating();
    // Keys go to the focused widget: the mask takes the focus so nothing under it sees them.
    m_focusBeforeOverlay = QApplication::focusWidget();
    // The previous focus widget has to be recorded before this call, or hideOverlayNow would hand
    // the focus back to the mask.
    mask->setFocus(Qt::OtherFocusReason);
}

void KVBaseViewController::placeIndicator()
{
    if (!m_loadingView || !m_deskView)
        return;
    const double W = width();
    const double H = height();
    const double side = m_indicatorSide;
    // In a 400 by 300 view a side of 50 gives x 175 and y 125.
    m_loadingView->setGeometry(pixelRect(QRectF(W / 2 - side / 2, H / 2 - side / 2, side, side)));
}

void KVBaseViewController::hiddenAmazingLoading()
{
    if (!kv::MainQueue::isMainThread()) {
        QPointer<KVBaseViewController> self(this);
        kv::MainQueue::post([self] {
            if (self)
                self->hideOverlayNow();
        });
        return;
    }
    hideOverlayNow();
}

void KVBaseViewController::hideOverlayNow()
{
    // A hide with no overlay running has no effect, so a repeated call does not move the focus.
    if (!m_loadingView || !m_loadingView->animating())
        return;
    m_loadingView->stopAnimating();
    m_loadingView->hide();
    m_deskView->hide();
    // Null if nothing had the focus or if that widget has been deleted since; no focus is handed
    // back then.
    if (m_focusBeforeOverlay)
        m_focusBeforeOverlay->setFocus(Qt::OtherFocusReason);
    m_focusBeforeOverlay.clear();
}

void KVBaseViewController::showToastWithMessage(const QString &message, double offsetFromBottom)
{
    if (!kv::MainQueue::isMainThread()) {
        QPointer<KVBaseViewController> self(this);
        // Message and offset are captured by value, since the caller's string may be gone when the
        // main thread gets here.
        kv::MainQueue::post([self, message, offsetFromBottom] {
            if (self)
                self->showToastNow(message, offsetFromBottom);
        });
        return;
    }
    showToastNow(message, offsetFromBottom);
}

void KVBaseViewController::showToastNow(const QString &message, double offsetFromBottom)
{
    // A message that arrives while a toast is still up, fading included, is dropped and not
    // queued.
    if (m_toastView)
        return;
    const QFont font = kvSystemFont(12);
    const QSizeF measured = KVTextMeasurer::current().sizeOfText(message, font);
    double w = std::isfinite(measured.width()) ? std::max(0.0, measured.width()) : 0;
    double h = std::isfinite(measured.height()) ? std::max(0.0, measured.height()) : 0;
    // Text measured at 600 by 15 takes ceil(600 / 260) = 3 lines, so h becomes 45 and the box 280
    // by 55. The height has to be worked out before w is cut to 260.
    if (w > kToastMaxTextWidth) {
        // The text wraps within 260 points; the height counts the lines the width needs.
        h = h * std::ceil(w / kToastMaxTextWidth);
        w = kToastMaxTextWidth;
    } else {
        w = std::ceil(w);
        h = std::ceil(h);
    }
    m_toastOffset = std::isfinite(offsetFromBottom) ? offsetFromBottom : 0;

    auto *box = new KVToastBox(this);
    m_toastView = box;
    // Only the size counts here; placeToast fills in the position. It needs m_toastView,
    // m_toastOffset and this size set beforehand.
    m_toastFrame = QRectF(0, 0, w + 20, h + 10);
    // The text sits 5 points above the box's bottom edge, which from the top is 5 as well.
    m_toastTextFrame = QRectF(0, 5, w + 20, h);
    placeToast();

    auto *text = new QLabel(box);
    text->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    text->setWordWrap(true);
    text->setFont(font);
    // Without this the label would guess the format and could render markup found in the message.
    text->setTextFormat(Qt::PlainText);
    text->setText(message);
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    text->setPalette(palette);
    text->setAutoFillBackground(false);
    text->setGeometry(pixelRect(m_toastTextFrame));
    box->raise();
    box->show();

    QPointer<KVBaseViewController> self(this);
    m_toastTimer = kv::Timers::after(kToastShowTime, [self] {
        if (self)
            self->fadeOutToast();
    });
}

void KVBaseViewController::placeToast()
{
    if (!m_toastView)
        return;
    const double V = width();
    const double w = m_toastFrame.width();
    // With a 400 by 300 view, a 280 by 55 box and an offset of 40, x is 60 and y is 300 - 40 - 55
    // = 205.
    const double h = m_toastFrame.height();
    // Laid out from the bottom edge: the box's lower edge stays offsetFromBottom above it.
    m_toastFrame = QRectF((V - w) / 2, height() - m_toastOffset - h, w, h);
    m_toastView->setGeometry(pixelRect(m_toastFrame));
}

void KVBaseViewController::fadeOutToast()
{
    QWidget *box = m_toastView.data();
    if (!box)
        return;
    auto *effect = new QGraphicsOpacityEffect(box);
    effect->setOpacity(1.0);
    box->setGraphicsEffect(effect);
    auto *fade = new QPropertyAnimation(effect, "opacity", box);
    fade->setDuration(kToastFadeMs);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    QPointer<KVBaseViewController> self(this);
    connect(fade, &QAbstractAnimation::finished, this, [self, box] {
        if (!self)
            return;
        // Clearing the pointer lets showToastNow accept the next message without waiting for the
        // deferred deletion.
        if (self->m_toastView == box)
            self->m_toastView.clear();
        box->hide();
        // The animation that is emitting this signal is a child of the box, so deleting the box at
        // once would destroy the sender in the middle of its signal.
        box->deleteLater();
    });
    fade->start();
}

void KVBaseViewController::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // isVisibleTo ignores whether the controller itself is on screen, so a shown mask also follows
    // resizes made while the controller is hidden. A hidden mask gets its geometry at the next
    // show.
    if (m_deskView && m_deskView->isVisibleTo(this))
        m_deskView->setGeometry(rect());
    placeIndicator();
    placeToast();
}
