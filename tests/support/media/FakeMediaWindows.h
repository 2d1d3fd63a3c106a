/*
 * Declares fakes of the media windows and a factory that doubles as photo downloader and picture
 * file manager. A test gives the factory to the code under test, scripts the answers through its
 * public fields, then reads the log and the state the windows kept. The windows refer to the
 * factory's log, so the factory has to outlive them.
 */
#pragma once

#include "media/common/MediaWindowFactory.h"
#include "tests/support/media/MediaCallLog.h"

#include <memory>

namespace kv::test {

// Recording stand-ins of the media windows. close() says closed() as a real window does.
class FakeMovieWindow : public kv::media::MovieWindow
{
    Q_OBJECT
public:
    explicit FakeMovieWindow(MediaCallLog &log);
    ~FakeMovieWindow() override;

    QList<kv::media::XXFileModelPtr> movies;
    // Stays -1 until the factory or playMovies() sets it, which lets a test tell "never set" from
    // index 0.
    qint64 index = -1;
    // Not owned; whoever sets it must keep it alive for as long as a test calls through it.
    kv::media::XXMoviePlayerDelegate *delegate = nullptr;

    void playMovies(const QList<kv::media::XXFileModelPtr> &movies, qint64 index) override;
    void setPlayerDelegate(kv::media::XXMoviePlayerDelegate *delegate) override;
    void makeKeyAndOrderFront() override;
    void close() override;

private:
    // A reference to a log owned elsewhere, used even in the destructor.
    MediaCallLog &m_log;
};

// Same scheme as the movie fake, with toasts recorded in addition and no delegate.
class FakeMusicWindow : public kv::media::MusicWindow
{
    Q_OBJECT
public:
    explicit FakeMusicWindow(MediaCallLog &log);
    ~FakeMusicWindow() override;

    QList<kv::media::XXFileModelPtr> musics;
    qint64 index = -1;

    void playMusics(const QList<kv::media::XXFileModelPtr> &musics, qint64 index) override;
    void makeKeyAndOrderFront() override;
    void close() override;
    void showToastWithMessage(const QString &message, double offsetFromBottom) override;

private:
    MediaCallLog &m_log;
};

// Keeps only its delegate; index, user name, toast and loading arguments can be read from the log
// alone. Its destruction is not recorded.
class FakePhotoBrowser : public kv::media::PhotoBrowser
{
    Q_OBJECT
public:
    explicit FakePhotoBrowser(MediaCallLog &log);

    kv::media::XXNewPhotoVCDelegate *delegate = nullptr;

    void setPhotoVCDelegate(kv::media::XXNewPhotoVCDelegate *delegate) override;
    void showWithIndex(qint64 index, const QString &userName) override;
    void makeKeyAndOrderFront() override;
    void close() override;
    void showAmazingLoadingWithMaskViewColor(const QColor &maskColor, double loadingViewSize) override;
    void hiddenAmazingLoading() override;
    void showToastWithMessage(const QString &message, double offsetFromBottom) override;

private:
    MediaCallLog &m_log;
};

// The factory; its photo downloader answers the data scripted per key (or an error), its
// picture cache answers `copySucceeds`. Every call of every window lands in `log`.
class FakeMediaWindowFactory : public kv::media::MediaWindowFactory,
                               public kv::media::PhotoDownloader,
                               public kv::media::PhotoFileManager
{
public:
    MediaCallLog log;
    // Points to the most recently created window only. lock() gives null once the code under test
    // has released it, which is how a test can see that a window is gone.
    std::weak_ptr<FakeMovieWindow> lastMovieWindow;
    std::weak_ptr<FakeMusicWindow> lastMusicWindow;
    QHash<QString, QByteArray> pictures; // key -> data; a missing key answers an error
    // Sampled when a copy is requested, not when its callback runs.
    bool copySucceeds = true;

    std::shared_ptr<kv::media::MovieWindow> createMovieWindow(const QList<kv::media::XXFileModelPtr> &movies,
                                                              qint64 index) override;
    std::shared_ptr<kv::media::MusicWindow> createMusicWindow(const QList<kv::media::XXFileModelPtr> &musics,
                                                              qint64 index) override;
    std::shared_ptr<kv::media::PhotoBrowser> createPhotoBrowser() override;
    // The factory returns itself for both helper roles, so their calls share its log and the
    // references stay valid as long as the factory does.
    kv::media::PhotoDownloader &photoDownloader() override { return *this; }
    kv::media::PhotoFileManager &photoFileManager() override { return *this; }

    void downLoadImageWithModel(const kv::media::XXFileModelPtr &model, ProgressBlock progress,
                                CompletionBlock complated) override;
    void cancelAll() override;
    void copyImageDataFromCacheDirToDownloadsDir(const kv::media::XXFileModelPtr &model,
                                                 std::function<void(bool success)> complate) override;
};

} // namespace kv::test
