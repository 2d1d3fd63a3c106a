/*
 * Turns a picture, with optional sound, into an MP4 by letting libVLC play it into a transcoding
 * output instead of a screen. makeStillClip blocks its caller while libVLC works on its own
 * threads; onEnded carries the outcome back through an Ended on the caller's stack. The result is
 * judged in order: timeout, reported error, then whether the output file holds anything.
 */
#include "platform/media/StillClip.h"

#include "platform/media/LibVlc.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <vlc/vlc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kv {

namespace {

// Written by libVLC's event thread and awaited by the caller, with the mutex guarding both flags.
struct Ended
{
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool failed = false;
};

void onEnded(const libvlc_event_t *event, void *opaque)
{
    auto *ended = static_cast<Ended *>(opaque);
    std::lock_guard lock(ended->mutex);
    // failed is set before finished under the same lock, so the woken caller sees both. It is
    // never cleared, so a Stopped event after an error does not hide the error.
    if (event->type == libvlc_MediaPlayerEncounteredError)
        ended->failed = true;
    ended->finished = true;
    ended->changed.notify_all();
}

} // namespace

QString makeStillClip(const QString &picture, const QString &sound, double seconds, const QString &out)
{
    // The raw handle outlives the temporary shared_ptr because LibVlc keeps its shared instance
    // for the life of the process.
    libvlc_instance_t *vlc = LibVlc::shared()->handle();
    if (!vlc)
        return QStringLiteral("libVLC did not start");
    libvlc_media_t *medium = libvlc_media_new_path(vlc, QFile::encodeName(picture).constData());
    if (!medium)
        return QStringLiteral("no medium");
    QList<QByteArray> options{":image-duration=" + QByteArray::number(seconds)};
    // A slave input is given as a URL, unlike the picture's plain path, so the sound's path is
    // converted and percent-encoded.
    if (!sound.isEmpty())
        options.append(":input-slave=" + QUrl::fromLocalFile(sound).toEncoded());
    // The audio codec is named only when there is sound: without it the chain begins
    // "#transcode{vcodec=mp4v}", with it "#transcode{vcodec=mp4v,acodec=mp4a}".
    options.append(":sout=#transcode{vcodec=mp4v" + QByteArray(sound.isEmpty() ? "" : ",acodec=mp4a")
                   + "}:std{access=file,mux=mp4,dst='" + QFile::encodeName(out) + "'}");
    for (const QByteArray &option : options)
        libvlc_media_add_option(medium, option.constData());
    libvlc_media_player_t *player = libvlc_media_player_new_from_media(medium);
    // The player holds its own reference to the medium, so ours can go at once, even when no
    // player was made.
    libvlc_media_release(medium);
    if (!player)
        return QStringLiteral("no player");
    Ended ended;
    libvlc_event_manager_t *events = libvlc_media_player_event_manager(player);
    const libvlc_event_type_t ends[] = {libvlc_MediaPlayerEndReached, libvlc_MediaPlayerEncounteredError,
                                        libvlc_MediaPlayerStopped};
    for (libvlc_event_type_t type : ends)
        libvlc_event_attach(events, type, onEnded, &ended);
    libvlc_media_player_play(player);
    bool finished;
    {
        std::unique_lock lock(ended.mutex);
        // The predicate covers an end that came before the wait began as well as spurious
        // wake-ups; the result is false only if 30 s pass without an end.
        finished = ended.changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended.finished; });
    }
    // Detached before the stop below, so the Stopped event it causes is not taken for an outcome,
    // and before ended leaves the stack.
    for (libvlc_event_type_t type : ends)
        libvlc_event_detach(events, type, onEnded, &ended);
    libvlc_media_player_stop(player);
    libvlc_media_player_release(player);
    if (!finished)
        return QStringLiteral("transcoding timed out");
    if (ended.failed)
        return QStringLiteral("transcoding failed");
    // QFileInfo reports size 0 for a file that does not exist, so this catches a missing output as
    // well as an empty one.
    if (QFileInfo(out).size() <= 0)
        return QStringLiteral("nothing written");
    return {};
}

} // namespace kv
