/*
 * Follows the default sink of a PulseAudio server and sets its volume and mute. When the context
 * becomes ready, and again on each subscription event, refresh asks for the server info and then
 * for the sink it names, and the callbacks store the answer in a cache. Reads are answered from
 * that cache; writes go through send, wait for an acknowledgement and then update the cache. The
 * state callback only marks a lost connection, and a later read or write makes the new one.
 */
#include "platform/gui/PulseAudioOutput.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kv {

namespace {

// One acknowledgement a writer waits for; shared with the callback, which may come after
// the writer gave up.
struct Waiter
{
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    bool success = false;
};

void ackCallback(pa_context *, int success, void *userdata)
{
    // The callback owns this heap-allocated shared_ptr. Deleting it drops one reference, and the
    // Waiter lives on as long as the writer still holds the other.
    auto *holder = static_cast<std::shared_ptr<Waiter> *>(userdata);
    {
        std::lock_guard lock((*holder)->mutex);
        (*holder)->done = true;
        (*holder)->success = success != 0;
    }
    (*holder)->condition.notify_all();
    delete holder;
}

} // namespace

struct PulseAudioOutput::Impl
{
    QByteArray server;
    int writeTimeoutMs = 500;
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr; // guarded by the loop's lock
    QElapsedTimer sinceConnect;

    // The cache, guarded by `mutex`; written on the loop's thread.
    std::mutex mutex;
    std::condition_variable changed;
    // The failure paths set this too, to wake waiters, so it means a real answer only while
    // `failed` is false.
    bool heard = false;  // the server answered at least once since connecting
    bool failed = false; // the connection is gone
    bool hasSink = false;
    // Server indices start at 0, which callers know as no device, so they see this plus one: sink
    // 0 is device 1.
    quint32 sinkIndex = 0;
    pa_cvolume volume{};
    bool mute = false;

    // ---- on the loop's thread (its lock held)

    static void stateCallback(pa_context *context, void *userdata)
    {
        auto *d = static_cast<Impl *>(userdata);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            // Subscribing comes before the first refresh, so a change made after that question
            // still raises an event and a new refresh.
            pa_context_set_subscribe_callback(context, &Impl::subscribeCallback, d);
            if (pa_operation *op = pa_context_subscribe(
                    context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
                    nullptr, nullptr))
                pa_operation_unref(op);
            d->refresh(context);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            std::lock_guard lock(d->mutex);
            d->failed = true;
            d->heard = true;
            d->hasSink = false;
            d->changed.notify_all();
            break;
        }
        default:
            break;
        }
    }

    static void subscribeCallback(pa_context *context, pa_subscription_event_type_t, uint32_t, void *userdata)
    {
        // The kind and index of the event are ignored: a new default sink and a new volume both
        // lead to the same full question.
        static_cast<Impl *>(userdata)->refresh(context);
    }

    void refresh(pa_context *context)
    {
        // Dropping the reference does not cancel the operation; its callback still comes.
        if (pa_operation *op = pa_context_get_server_info(context, &Impl::serverInfoCallback, this))
            pa_operation_unref(op);
    }

    static void serverInfoCallback(pa_context *context, const pa_server_info *info, void *userdata)
    {
        auto *d = static_cast<Impl *>(userdata);
        if (!info || !info->default_sink_name || !*info->default_sink_name) {
            // A server without a default sink has still answered, so readDefaultOutputDevice then
            // succeeds with device 0.
            std::lock_guard lock(d->mutex);
            d->hasSink = false;
            d->heard = true;
            d->changed.notify_all();
            return;
        }
        if (pa_operation *op = pa_context_get_sink_info_by_name(context, info->default_sink_name,
                                                                &Impl::sinkInfoCallback, d))
            pa_operation_unref(op);
    }

    static void sinkInfoCallback(pa_context *, const pa_sink_info *info, int eol, void *userdata)
    {
        auto *d = static_cast<Impl *>(userdata);
        std::lock_guard lock(d->mutex);
        // The server sends the sink first and then a closing call without info. `heard` is set
        // only on the closing call, when the sink's fields are already in place.
        if (info) {
            d->hasSink = true;
            d->sinkIndex = info->index;
            d->volume = info->volume;
            d->mute = info->mute != 0;
            return;
        }
        if (eol < 0) // the default sink went away between the two questions
            d->hasSink = false;
        d->heard = true;
        d->changed.notify_all();
    }

    // ---- on callers' threads

    void connect()
    {
        pa_threaded_mainloop_lock(loop);
        if (context) {
            // The callbacks come off first, because disconnecting moves the context to its
            // terminated state and would call stateCallback.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        {
            // The loop's lock is taken before `mutex`, the same order as in the callbacks, which
            // run with the loop's lock held. Taking them the other way round could deadlock.
            std::lock_guard lock(mutex);
            heard = false;
            failed = false;
            hasSink = false;
        }
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "kvclient");
        pa_context_set_state_callback(context, &Impl::stateCallback, this);
        // An empty server name lets the library choose its default server, and the flag keeps it
        // from starting one. A refusal at once is recorded just as stateCallback records a later
        // failure.
        if (pa_context_connect(context, server.isEmpty() ? nullptr : server.constData(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0) {
            std::lock_guard lock(mutex);
            failed = true;
            heard = true;
        }
        sinceConnect.start();
        pa_threaded_mainloop_unlock(loop);
    }

    // A lost server is asked again, at most once a second.
    void reconnectIfLost()
    {
        {
            // This scope must end before connect(), which locks the same non-recursive mutex.
            std::lock_guard lock(mutex);
            if (!failed)
                return;
        }
        // The second counts from the last attempt, not from the loss: a connection that fails
        // after 300 ms is tried again by the first call at least 700 ms later.
        if (sinceConnect.isValid() && sinceConnect.elapsed() < 1000)
            return;
        connect();
    }

    // The cached sink when `device` names it.
    bool sinkFor(quint32 device, quint32 *index)
    {
        reconnectIfLost();
        std::lock_guard lock(mutex);
        // An id from an earlier default sink fails here: when sink 5 has replaced sink 3, device 4
        // no longer equals 5 + 1.
        if (!hasSink || device == 0 || device != sinkIndex + 1)
            return false;
        *index = sinkIndex;
        return true;
    }

    // Starts one write with the loop's lock held and waits at most `writeTimeoutMs` for the
    // server's acknowledgement. `start` gets the context and the callback's user data.
    bool send(const std::function<pa_operation *(pa_context *, void *)> &start)
    {
        auto waiter = std::make_shared<Waiter>();
        // The second reference is for ackCallback, which deletes it. If no operation starts, no
        // callback comes and it is deleted below.
        auto *holder = new std::shared_ptr<Waiter>(waiter);
        pa_threaded_mainloop_lock(loop);
        pa_operation *op = context ? start(context, holder) : nullptr;
        // The lock is released before the wait, as the loop's thread needs it to deliver the
        // acknowledgement.
        pa_threaded_mainloop_unlock(loop);
        if (!op) {
            delete holder;
            return false;
        }
        pa_operation_unref(op);
        std::unique_lock lock(waiter->mutex);
        // The predicate covers an acknowledgement that arrived before the wait began as well as
        // spurious wake-ups. After a time-out `done` is still false, and so is the result.
        waiter->condition.wait_for(lock, std::chrono::milliseconds(writeTimeoutMs), [&] { return waiter->done; });
        return waiter->done && waiter->success;
    }
};

PulseAudioOutput::PulseAudioOutput(const QByteArray &server, int writeTimeoutMs)
    : d(std::make_unique<Impl>())
{
    d->server = server;
    d->writeTimeoutMs = writeTimeoutMs;
    d->loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(d->loop);
    d->connect();
}

PulseAudioOutput::~PulseAudioOutput()
{
    pa_threaded_mainloop_lock(d->loop);
    if (d->context) {
        pa_context_set_state_callback(d->context, nullptr, nullptr);
        pa_context_set_subscribe_callback(d->context, nullptr, nullptr);
        pa_context_disconnect(d->context);
        pa_context_unref(d->context);
        d->context = nullptr;
    }
    pa_threaded_mainloop_unlock(d->loop);
    // Stopping joins the loop's thread, so it must come after the unlock, or that thread could
    // wait for the lock for ever.
    pa_threaded_mainloop_stop(d->loop);
    pa_threaded_mainloop_free(d->loop);
}

bool PulseAudioOutput::waitUntilReady(int timeoutMs)
{
    std::unique_lock lock(d->mutex);
    // A failed connection also sets `heard`, hence the second condition; the wait then goes on
    // until the time-out.
    return d->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return d->heard && !d->failed; });
}

bool PulseAudioOutput::readDefaultOutputDevice(quint32 *device)
{
    d->reconnectIfLost();
    std::lock_guard lock(d->mutex);
    // False means that nothing is known yet or the connection is lost, as opposed to true with
    // device 0 for no sink.
    if (d->failed || !d->heard)
        return false;
    *device = d->hasSink ? d->sinkIndex + 1 : 0;
    return true;
}

bool PulseAudioOutput::hasProperty(quint32 device, Property)
{
    // Every sink has a volume (in software where its hardware has none) and a mute switch.
    quint32 index = 0;
    return d->sinkFor(device, &index);
}

bool PulseAudioOutput::isPropertySettable(quint32 device, Property, bool *settable)
{
    quint32 index = 0;
    if (!d->sinkFor(device, &index))
        return false;
    *settable = true;
    return true;
}

bool PulseAudioOutput::readVolume(quint32 device, float *volume)
{
    quint32 index = 0;
    if (!d->sinkFor(device, &index))
        return false;
    std::lock_guard lock(d->mutex);
    // The average runs over the channels: two at 65536 and 32768 give 49152, which is 0.75 of
    // PA_VOLUME_NORM (65536).
    if (!pa_cvolume_valid(&d->volume))
        return false;
    *volume = static_cast<float>(static_cast<double>(pa_cvolume_avg(&d->volume)) / PA_VOLUME_NORM);
    return true;
}

bool PulseAudioOutput::readMute(quint32 device, bool *muted)
{
    quint32 index = 0;
    if (!d->sinkFor(device, &index))
        return false;
    std::lock_guard lock(d->mutex);
    *muted = d->mute;
    return true;
}

bool PulseAudioOutput::writeVolume(quint32 device, float volume)
{
    quint32 index = 0;
    // NaN and infinity are refused before the rounding below, which has no meaningful result for
    // them.
    if (!std::isfinite(volume) || volume < 0 || !d->sinkFor(device, &index))
        return false;
    pa_cvolume target{};
    {
        std::lock_guard lock(d->mutex);
        // The cached volume supplies the channel count that the server expects for this sink.
        target = d->volume;
    }
    if (!pa_cvolume_valid(&target))
        return false;
    const auto level = static_cast<pa_volume_t>(std::lround(static_cast<double>(volume) * PA_VOLUME_NORM));
    // Each channel gets the same level, for example 32768 for a volume of 0.5.
    pa_cvolume_set(&target, target.channels, level);
    if (!d->send([&](pa_context *context, void *holder) {
            return pa_context_set_sink_volume_by_index(context, index, &target, &ackCallback, holder);
        }))
        return false;
    // Updating the cache here lets a read right after the write see the new value without waiting
    // for the server's event. If the default sink changed meanwhile, the cache describes another
    // sink and is left alone.
    std::lock_guard lock(d->mutex);
    if (d->hasSink && d->sinkIndex == index)
        d->volume = target;
    return true;
}

bool PulseAudioOutput::writeMute(quint32 device, bool muted)
{
    quint32 index = 0;
    if (!d->sinkFor(device, &index))
        return false;
    if (!d->send([&](pa_context *context, void *holder) {
            return pa_context_set_sink_mute_by_index(context, index, muted ? 1 : 0, &ackCallback, holder);
        }))
        return false;
    // As in writeVolume, the cache takes the new state only while it still describes the sink that
    // was written.
    std::lock_guard lock(d->mutex);
    if (d->hasSink && d->sinkIndex == index)
        d->mute = muted;
    return true;
}

} // namespace kv
