#pragma once

#include <QWidget>

namespace kv::media {

// The video window itself: frameless (the window controller draws its own close, minimise
// and zoom buttons into the title strip), with the window notices its controllers listen
// to. Full screen wraps showFullScreen and showNormal: the will- notice goes out before the
// change, the did- notice after it. Main thread only.
class XXMovieWindow : public QWidget
{
    Q_OBJECT

public:
    explicit XXMovieWindow(QWidget *parent = nullptr);
    ~XXMovieWindow() override;

    void toggleFullScreen();
    // The window that gets the keyboard.
    bool isKeyWindow() const { return isActiveWindow(); }

signals:
    void willClose();
    void willEnterFullScreen();
    void didEnterFullScreen();
    void willExitFullScreen();
    void didExitFullScreen();
    void didResize();

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
};

} // namespace kv::media
