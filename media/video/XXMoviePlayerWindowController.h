#pragma once

#include "media/common/MovieWindow.h"

#include <QPoint>
#include <QPointer>

#include <array>
#include <optional>
#include <memory>

namespace kv::media {

class XXMovieWindow;
class XXMoviePlayerController;
class XXPlayerBtn;

// The video window as the facade holds it: the frameless window, its own close, minimise
// and zoom buttons centred in the 35-point title strip, and the player controller as its
// content. When the window has closed and the controller let go of playback it says
// closed(); its holder releases it on a later turn. Main thread only.
class XXMoviePlayerWindowController : public MovieWindow
{
    Q_OBJECT

public:
    static constexpr int kDefaultWidth = 960;
    static constexpr int kDefaultHeight = 600;
    static constexpr int kTitleStripHeight = 35;
    static constexpr int kButtonsLeft = 12;
    static constexpr int kButtonSpacing = 8;

    // Makes the window and its controller and starts playing movies[index].
    XXMoviePlayerWindowController(const QList<XXFileModelPtr> &movies, qint64 index, QObject *parent = nullptr);
    ~XXMoviePlayerWindowController() override;

    // The window and its controller as a shared instance, as the holder keeps them.
    static std::shared_ptr<XXMoviePlayerWindowController> initWithMovies(const QList<XXFileModelPtr> &movies,
                                                                         qint64 index);

    void playMovies(const QList<XXFileModelPtr> &movies, qint64 index) override;
    void setPlayerDelegate(XXMoviePlayerDelegate *delegate) override;
    XXMoviePlayerDelegate *playerDelegate() const { return nullptr; }
    void makeKeyAndOrderFront() override;
    void close() override;

    XXMovieWindow *window() const { return m_window.get(); }
    XXMoviePlayerController *playerController() const { return m_playerController; }
    const QList<XXFileModelPtr> &myMovies() const { return m_myMovies; }
    qint64 playIndex() const { return m_playIndex; }

    // The strip that holds the window buttons (full width, 35 high, at the top) and the
    // buttons: close, miniaturise, zoom.
    QWidget *buttonContainer() const { return m_buttonContainer; }
    XXPlayerBtn *closeButton() const { return m_buttons[0]; }
    XXPlayerBtn *miniaturizeButton() const { return m_buttons[1]; }
    XXPlayerBtn *zoomButton() const { return m_buttons[2]; }

    void windowResize();
    void hideWindowButton(bool hide);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void settingWindow();

    std::unique_ptr<XXMovieWindow> m_window;
    QPointer<XXMoviePlayerController> m_playerController;
    QList<XXFileModelPtr> m_myMovies;
    qint64 m_playIndex = 0;
    QWidget *m_buttonContainer = nullptr;
    std::array<XXPlayerBtn *, 3> m_buttons{};
    // Where the pointer holds the window while the title strip drags it without a window manager.
    std::optional<QPoint> m_dragOffset;
};

} // namespace kv::media
