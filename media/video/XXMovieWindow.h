#pragma once

#include <QRect>
#include <QWidget>

#include <optional>

namespace kv::media {

// The video window itself: frameless (the window controller draws its own close, minimise
// and zoom buttons into the title strip), with the window notices its controllers listen
// to. Full screen wraps showFullScreen and showNormal: the will- notice goes out before the
// change, the did- notice after it. Leaving full screen brings back the size, place and
// state (maximised or not) the window had before it, whatever happened on the screen in
// between; where no window manager takes the full-screen state, the window covers the
// screen itself. Main thread only.
class XXMovieWindow : public QWidget
{
    Q_OBJECT

public:
    explicit XXMovieWindow(QWidget *parent = nullptr);
    ~XXMovieWindow() override;

    void toggleFullScreen();
    // Neither maximised nor full screen, as last asked and as the window system last reported:
    // a window manager carries out a change between those states in steps and reports each,
    // so for a moment the window can read as framed while it still covers the screen.
    bool isFramed() const;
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
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void enterFullScreen();
    void leaveFullScreen();

    // What the window was before full screen: its normal frame and whether it was maximised.
    struct Before
    {
        QRect normalGeometry;
        bool maximized = false;
    };
    std::optional<Before> m_beforeFullScreen;
    // The state this program last asked for.
    Qt::WindowStates m_askedState = Qt::WindowNoState;
};

} // namespace kv::media
