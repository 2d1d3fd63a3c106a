#pragma once

#include "media/common/MusicWindow.h"
#include "media/music/KVMusicListBar.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace kv::media {

class XXMusicController;
class XXPlayerBtn;

// The music window itself: frameless, its own close, minimise and zoom buttons at the left
// of a 46-point strip across the top, moved by a press and drag on its background. It says
// that it is about to close on the default centre (kWindowWillCloseNotification).
class XXMusicWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kButtonStripHeight = 46;

    XXMusicWindow();
    ~XXMusicWindow() override;

    void setContentViewController(QWidget *content);
    QWidget *contentViewController() const { return m_content.data(); }
    // The strip that holds the window buttons, over the content.
    QWidget *buttonStrip() const { return m_buttonStrip; }
    XXPlayerBtn *closeButton() const { return m_closeButton; }
    XXPlayerBtn *miniaturizeButton() const { return m_miniButton; }
    XXPlayerBtn *zoomButton() const { return m_zoomButton; }
    // Lays the strip over the top edge and centres each button in it.
    void windowResize();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> m_content;
    QWidget *m_buttonStrip = nullptr;
    XXPlayerBtn *m_closeButton = nullptr;
    XXPlayerBtn *m_miniButton = nullptr;
    XXPlayerBtn *m_zoomButton = nullptr;
    bool m_pressed = false;
    bool m_moving = false;
    QPointF m_pressGlobal;
    QPoint m_pressWindowPos;
};

// The window controller the facade opens with a list of music and a start index, and hands
// later lists to while it is open. It owns the window and its content controller; when the
// window closes, the controller stops playback and the window says closed(), so its holder
// lets it go.
class XXMusicWindowController : public MusicWindow
{
    Q_OBJECT

public:
    XXMusicWindowController(const QList<XXFileModelPtr> &musics, qint64 index);
    ~XXMusicWindowController() override;

    QList<XXFileModelPtr> myMusics() const { return m_myMusics; }
    qint64 playIndex() const { return m_playIndex; }
    // Loads the window on first use.
    XXMusicWindow *window();
    XXMusicController *musicController();

    void playMusics(const QList<XXFileModelPtr> &musics, qint64 index) override;
    void makeKeyAndOrderFront() override;
    void close() override;
    void showToastWithMessage(const QString &message, double offsetFromBottom) override;

private:
    void windowDidLoad();
    void settingWindow();

    QList<XXFileModelPtr> m_myMusics;
    qint64 m_playIndex = 0;
    std::unique_ptr<XXMusicWindow> m_window;
    XXMusicController *m_musicCtr = nullptr;
};

} // namespace kv::media
