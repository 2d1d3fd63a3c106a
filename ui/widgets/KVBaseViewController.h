#pragma once

#include "platform/core/Scheduler.h"

#include <QColor>
#include <QPointer>
#include <QRectF>
#include <QWidget>

class KVUnableView;
class QLabel;
class QMAmazingLoadingView;

// The base of the media windows' controllers: the controller is its own view. It draws two
// kinds of transient interface over itself: a modal loading overlay (a mask that swallows
// input, with a loading indicator in the middle) and a toast (a short message in a dark
// box near the bottom that fades away by itself). Both may be asked for from any thread.
class KVBaseViewController : public QWidget
{
    Q_OBJECT

public:
    static constexpr double kToastMaxTextWidth = 260;
    static constexpr std::chrono::milliseconds kToastShowTime{2000};
    static constexpr int kToastFadeMs = 250;

    explicit KVBaseViewController(QWidget *parent = nullptr);
    ~KVBaseViewController() override;

    // Created on first use.
    QMAmazingLoadingView *amazingLoadingView();
    KVUnableView *amazingDeskView();
    // The toast box while a toast is shown, else nullptr.
    QWidget *toastView() const { return m_toastView.data(); }

    // An invalid colour takes the default mask colour.
    void showAmazingLoadingWithMaskViewColor(const QColor &maskColor, double loadingViewSize);
    void hiddenAmazingLoading();
    void showToastWithMessage(const QString &message, double offsetFromBottom);

    // The toast's box and text frames as laid out, in points from the view's top-left.
    QRectF toastFrame() const { return m_toastFrame; }
    QRectF toastTextFrame() const { return m_toastTextFrame; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void showOverlayNow(const QColor &maskColor, double size);
    void hideOverlayNow();
    void showToastNow(const QString &message, double offsetFromBottom);
    void fadeOutToast();
    void placeToast();
    void placeIndicator();

    QMAmazingLoadingView *m_loadingView = nullptr;
    KVUnableView *m_deskView = nullptr;
    double m_indicatorSide = 0;
    QPointer<QWidget> m_toastView;
    QRectF m_toastFrame;
    QRectF m_toastTextFrame;
    double m_toastOffset = 0;
    QPointer<QWidget> m_focusBeforeOverlay;
    kv::TimerHandle m_toastTimer;
};
