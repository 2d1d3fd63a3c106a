/*
 * Test doubles for the movie, music and photo windows and for the factory that makes them, so
 * tests can check what was asked of the media layer without real windows. The factory owns one
 * call log and hands it by reference to the windows it creates, so their entries and its own form
 * a single ordered sequence. Methods write their log entry first and only then store state, emit a
 * signal or queue an answer. Download and copy results go back through the main queue instead of
 * being called directly, so a test must let that queue run before it expects a callback.
 */
#include "tests/support/media/FakeMediaWindows.h"

#include "platform/core/MainQueue.h"

namespace kv::test {

namespace {

QStringList names(const QList<kv::media::XXFileModelPtr> &models)
{
    QStringList out;
    // A null model still takes a place in the result, so the logged names keep the positions of
    // the list they came from.
    for (const auto &model : models)
        out.append(model ? model->name : QStringLiteral("(null)"));
    return out;
}

} // namespace

FakeMovieWindow::FakeMovieWindow(MediaCallLog &log)
    : m_log(log)
{
}

FakeMovieWindow::~FakeMovieWindow()
{
    // Written through a reference to the factory's log, so that log must outlive the window,
    // whoever holds the last pointer to it.
    m_log.record(QStringLiteral("movie.destroyed"));
}

void FakeMovieWindow::playMovies(const QList<kv::media::XXFileModelPtr> &list, qint64 at)
{
    // The index goes before the names: index 1 with models a and b gives the arguments "1", "a",
    // "b".
    m_log.record(QStringLiteral("movie.playMovies"), QStringList{QString::number(at)} + names(list));
    // The parameters are called list and at because movies and index here are the public fields
    // that tests read.
    movies = list;
    index = at;
}

void FakeMovieWindow::setPlayerDelegate(kv::media::XXMoviePlayerDelegate *playerDelegate)
{
    m_log.record(QStringLiteral("movie.setPlayerDelegate"));
    // Kept as a plain pointer and not owned; the log entry does not tell a null delegate from a
    // real one.
    delegate = playerDelegate;
}

void FakeMovieWindow::makeKeyAndOrderFront()
{
    m_log.record(QStringLiteral("movie.makeKeyAndOrderFront"));
}

void FakeMovieWindow::close()
{
    m_log.record(QStringLiteral("movie.close"));
    // Emitted last on purpose: a directly connected slot may drop the last shared pointer and
    // destroy this window, so no member may be touched afterwards. The log then reads movie.close
    // before movie.destroyed.
    emit closed();
}

FakeMusicWindow::FakeMusicWindow(MediaCallLog &log)
    : m_log(log)
{
}

FakeMusicWindow::~FakeMusicWindow()
{
    m_log.record(QStringLiteral("music.destroyed"));
}

void FakeMusicWindow::playMusics(const QList<kv::media::XXFileModelPtr> &list, qint64 at)
{
    m_log.record(QStringLiteral("music.playMusics"), QStringList{QString::number(at)} + names(list));
    musics = list;
    index = at;
}

void FakeMusicWindow::makeKeyAndOrderFront()
{
    m_log.record(QStringLiteral("music.makeKeyAndOrderFront"));
}

void FakeMusicWindow::showToastWithMessage(const QString &message, double offsetFromBottom)
{
    // QString::number writes a double in its shortest form up to six significant digits, so an
    // offset of 20.0 is logged as "20".
    m_log.record(QStringLiteral("music.showToastWithMessage"), {message, QString::number(offsetFromBottom)});
}

void FakeMusicWindow::close()
{
    m_log.record(QStringLiteral("music.close"));
    emit closed();
}

FakePhotoBrowser::FakePhotoBrowser(MediaCallLog &log)
    : m_log(log)
{
}

void FakePhotoBrowser::setPhotoVCDelegate(kv::media::XXNewPhotoVCDelegate *photoDelegate)
{
    m_log.record(QStringLiteral("photo.setPhotoVCDelegate"));
    delegate = photoDelegate;
}

void FakePhotoBrowser::showWithIndex(qint64 index, const QString &userName)
{
    m_log.record(QStringLiteral("photo.showWithIndex"), {QString::number(index), userName});
}

void FakePhotoBrowser::makeKeyAndOrderFront()
{
    m_log.record(QStringLiteral("photo.makeKeyAndOrderFront"));
}

void FakePhotoBrowser::close()
{
    // Records only; no signal follows, unlike close() of the movie and music fakes.
    m_log.record(QStringLiteral("photo.close"));
}

void FakePhotoBrowser::showAmazingLoadingWithMaskViewColor(const QColor &maskColor, double loadingViewSize)
{
    // HexArgb keeps the alpha in the text, so opaque black is logged as "#ff000000". The logged
    // operation name is shorter than the method name, and lookups by name must use the logged one.
    m_log.record(QStringLiteral("photo.showAmazingLoading"),
                 {maskColor.name(QColor::HexArgb), QString::number(loadingViewSize)});
}

void FakePhotoBrowser::hiddenAmazingLoading()
{
    m_log.record(QStringLiteral("photo.hiddenAmazingLoading"));
}

void FakePhotoBrowser::showToastWithMessage(const QString &message, double offsetFromBottom)
{
    m_log.record(QStringLiteral("photo.showToast"), {message, QString::number(offsetFromBottom)});
}

std::shared_ptr<kv::media::MovieWindow>
FakeMediaWindowFactory::createMovieWindow(const QList<kv::media::XXFileModelPtr> &movies, qint64 index)
{
    log.record(QStringLiteral("createMovieWindow"), QStringList{QString::number(index)} + names(movies));
    auto window = std::make_shared<FakeMovieWindow>(log);
    // The fields are set directly and not through playMovies(), so creating a window adds no
    // movie.playMovies entry to the log.
    window->movies = movies;
    window->index = index;
    // Only a weak pointer is kept, so the fake dies, and logs it, as soon as the code under test
    // lets go of it.
    lastMovieWindow = window;
    return window;
}

std::shared_ptr<kv::media::MusicWindow>
FakeMediaWindowFactory::createMusicWindow(const QList<kv::media::XXFileModelPtr> &musics, qint64 index)
{
    log.record(QStringLiteral("createMusicWindow"), QStringList{QString::number(index)} + names(musics));
    auto window = std::make_shared<FakeMusicWindow>(log);
    window->musics = musics;
    window->index = index;
    lastMusicWindow = window;
    return window;
}

std::shared_ptr<kv::media::PhotoBrowser> FakeMediaWindowFactory::createPhotoBrowser()
{
    log.record(QStringLiteral("createPhotoBrowser"));
    return std::make_shared<FakePhotoBrowser>(log);
}

void FakeMediaWindowFactory::downLoadImageWithModel(const kv::media::XXFileModelPtr &model, ProgressBlock progress,
                                                    CompletionBlock complated)
{
    // The key is the model's path, or its diskPath when the path is empty, or an empty string for
    // a null model. The same key is logged, looked up in pictures and passed to the completion.
    const QString key = model && !model->path.isEmpty() ? model->path : model ? model->diskPath : QString();
    log.record(QStringLiteral("photoDownloader.downLoadImageWithModel"), {key});
    const auto it = pictures.constFind(key);
    const QByteArray data = it == pictures.constEnd() ? QByteArray() : *it;
    // The lambda holds copies of data and key and does not capture this, so changing pictures or
    // destroying the factory after the call does not affect the answer.
    kv::MainQueue::post([progress = std::move(progress), complated = std::move(complated), data, key] {
        if (progress)
            progress(1.0);
        std::optional<kv::Error> error;
        // A picture scripted with empty data counts as a failure just like a missing key. Progress
        // has already reported 1.0 by then in both cases.
        if (data.isEmpty())
            error = kv::Error{QStringLiteral("FakePhotoDownloader"), 404, {}};
        if (complated)
            complated(data, error, key);
    });
}

void FakeMediaWindowFactory::cancelAll()
{
    // Records only; answers already posted are still delivered.
    log.record(QStringLiteral("photoDownloader.cancelAll"));
}

void FakeMediaWindowFactory::copyImageDataFromCacheDirToDownloadsDir(const kv::media::XXFileModelPtr &model,
                                                                     std::function<void(bool success)> complate)
{
    log.record(QStringLiteral("photoFileManager.copyImageDataFromCacheDirToDownloadsDir"),
               {model ? model->diskPath : QStringLiteral("(null)")});
    // Read at the time of the call, so a test may change copySucceeds for the next copy without
    // altering an answer still in the queue.
    const bool success = copySucceeds;
    kv::MainQueue::post([complate = std::move(complate), success] {
        if (complate)
            complate(success);
    });
}

} // namespace kv::test
