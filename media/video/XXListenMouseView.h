#pragma once

#include "platform/core/NotificationCenter.h"
#include "platform/core/Scheduler.h"

#include <QWidget>

#include <chrono>
#include <functional>
#include <limits>

class QMouseEvent;

namespace kv::media {

// The transparent overlay over the picture of the video and the music window. It turns
// pointer movement, clicks, key presses, dropped files and idle time into calls of the blocks
// its window controller sets; it knows nothing of playback beyond the "MediaPlayerBegin" and
// "MediaPlayerEnd" notifications. Main thread only.
//
// Keys are watched for the whole application (an application event filter, the local key
// monitor) and passed to keyDownBlock as the key codes the controllers know: 49 space,
// 123-126 left, right, down, up, 24 "=", 27 "-". Volume, media and brightness keys are the
// "system-defined" events: they only refresh the volume display. The idle timer and the idle
// time both read the current kv::Scheduler, so a test's fake clock drives them together.
class XXListenMouseView : public QWidget
{
    Q_OBJECT

public:
    using DragFileBlock = std::function<void(const QString &path)>;
    using KeyDownBlock = std::function<bool(quint16 keyCode)>;
    using VoidBlock = std::function<void()>;
    using HideBarBlock = std::function<void(XXListenMouseView *overlay)>;
    using OneClickedBlock = std::function<void(QMouseEvent *event)>;

    // The control bar's rectangle, in window coordinates from the bottom-left corner: clicks
    // there neither show the bars nor toggle full screen.
    static constexpr double kControlBarWidth = 452;
    static constexpr double kControlBarBottom = 45;
    static constexpr double kControlBarTop = 108;

    explicit XXListenMouseView(QWidget *parent = nullptr);
    ~XXListenMouseView() override;

    void setDragFileBlock(DragFileBlock block) { m_dragFileBlock = std::move(block); }
    void setKeyDownBlock(KeyDownBlock block) { m_keyDownBlock = std::move(block); }
    void setUpdateVolumeBlock(VoidBlock block) { m_updateVolumeBlock = std::move(block); }
    void setHideBarBlock(HideBarBlock block) { m_hideBarBlock = std::move(block); }
    void setShowBarBlock(VoidBlock block) { m_showBarBlock = std::move(block); }
    void setDoubleClicked(VoidBlock block) { m_doubleClicked = std::move(block); }
    void setOneClicked(OneClickedBlock block) { m_oneClicked = std::move(block); }

    bool isEnd() const { return m_isEnd; }
    void setIsEnd(bool end) { m_isEnd = end; }
    bool stopListenBarAction() const { return m_stopListenBarAction; }
    void setStopListenBarAction(bool stop) { m_stopListenBarAction = stop; }
    bool isCursorIn() const { return m_isCursorIn; }
    double latestTime() const { return m_latestTime; }
    bool isTimerRunning() const { return m_timer.isScheduled(); }
    bool isCursorHidden() const { return m_cursorHidden; }
    bool hasMonitor() const { return m_monitorInstalled; }

    // Starts the idle timer if it is not running: one tick at once, then one a second.
    void timer();
    void timerMethed();
    // Activity: shows the pointer, records the time and shows the bars (unless ended or frozen).
    void showBarCallback();
    void removeMonitor();
    // Music mode: the bars hide after 1 s; the pointer never hides.
    void startListenForMusicWindow();
    // Activity without showing the bars.
    void resetListen();

    // The key code the controllers know for a Qt key, or -1.
    static int keyCodeForQtKey(int key);
    // Volume, media and brightness keys.
    static bool isSystemDefinedKey(int key);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void create();
    double now() const;
    bool isOnControlBar(QMouseEvent *event) const;
    void hideCursorUntilMouseMoves();
    void unhideCursor();
    void mediaBegan();
    void mediaEnded();

    DragFileBlock m_dragFileBlock;
    KeyDownBlock m_keyDownBlock;
    VoidBlock m_updateVolumeBlock;
    HideBarBlock m_hideBarBlock;
    VoidBlock m_showBarBlock;
    VoidBlock m_doubleClicked;
    OneClickedBlock m_oneClicked;

    TimerHandle m_timer;
    double m_latestTime = 0; // seconds since 1970 (on the scheduler's clock)
    bool m_isCursorIn = false;
    bool m_isEnd = false;
    bool m_stopListenBarAction = false;
    bool m_cursorHidden = false;
    bool m_monitorInstalled = false;
    bool m_hasLastPress = false;
    quint64 m_lastPressTimestamp = 0;
    QPointF m_lastPressPosition;
    quint64 m_hideBarTime = 2;
    quint64 m_hideCursorTime = 6;
    ObserverToken m_beginObserver;
    ObserverToken m_endObserver;
};

} // namespace kv::media
