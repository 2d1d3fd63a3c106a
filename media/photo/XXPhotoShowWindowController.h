#pragma once

#include "media/common/PhotoBrowser.h"

#include <QPointer>
#include <QWidget>

namespace kv::media {

class XXNewPhotoController;
class XXPhotoBtn;
class XXPhotoDownloader;

// The dark, frameless photo window: black at 0.8 over a translucent background, the content
// reaching under its own close, minimise and zoom buttons. Full screen sends will- and
// did- notices around the switch; closing hides it (it lives as long as the application).
class XXPhotoShowWindow : public QWidget
{
    Q_OBJECT
public:
    explicit XXPhotoShowWindow(QWidget *parent = nullptr);

    Q_INVOKABLE void toggleFullScreen();
    XXPhotoBtn *closeButton() const { return m_close; }
    XXPhotoBtn *miniButton() const { return m_mini; }
    XXPhotoBtn *zoomButton() const { return m_zoom; }
    void placeButtons();
    // The view that fills the window at every size.
    void setContentView(QWidget *content);

Q_SIGNALS:
    void willClose();
    void willEnterFullScreen();
    void didEnterFullScreen();
    void willExitFullScreen();
    void didExitFullScreen();

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    XXPhotoBtn *m_close = nullptr;
    XXPhotoBtn *m_mini = nullptr;
    XXPhotoBtn *m_zoom = nullptr;
    QPointer<QWidget> m_content;
};

// The photo browser the facade holds: one window with one viewer for the application.
class XXPhotoShowWindowController : public PhotoBrowser
{
    Q_OBJECT
public:
    explicit XXPhotoShowWindowController(XXPhotoDownloader *downloader = nullptr, QObject *parent = nullptr);
    ~XXPhotoShowWindowController() override;

    XXPhotoShowWindow *window() const { return m_window; }
    XXNewPhotoController *contentViewController() const { return m_controller; }

    void setPhotoVCDelegate(XXNewPhotoVCDelegate *delegate) override;
    void showWithIndex(qint64 index, const QString &userName) override;
    void makeKeyAndOrderFront() override;
    void close() override;
    void showAmazingLoadingWithMaskViewColor(const QColor &maskColor, double loadingViewSize) override;
    void hiddenAmazingLoading() override;
    void showToastWithMessage(const QString &message, double offsetFromBottom) override;

private:
    QPointer<XXPhotoShowWindow> m_window;
    XXNewPhotoController *m_controller = nullptr;
};

} // namespace kv::media
