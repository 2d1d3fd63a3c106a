#pragma once

#include <QMetaObject>
#include <QObject>

#include <future>
#include <mutex>
#include <type_traits>

namespace kv::sim {

// Runs `call` on the thread of `context` and waits for its answer, as a blocking queued call
// does. The hand-over both ways goes through a standard mutex and promise rather than Qt's
// own event queue and semaphore, which a data-race checker cannot see into: the simulators
// start and stop their threads in every test, and their hand-overs must not read as races.
// Never call it from the thread of `context` itself: it would wait for ever.
template<typename Call>
auto callOnThreadOf(QObject *context, Call &&call) -> std::invoke_result_t<Call &>
{
    using Answer = std::invoke_result_t<Call &>;
    std::mutex posted;
    std::promise<Answer> done;
    std::future<Answer> answer = done.get_future();
    {
        const std::lock_guard<std::mutex> lock(posted);
        QMetaObject::invokeMethod(
            context,
            [&] {
                { const std::lock_guard<std::mutex> wait(posted); }
                if constexpr (std::is_void_v<Answer>) {
                    call();
                    done.set_value();
                } else {
                    done.set_value(call());
                }
            },
            Qt::QueuedConnection);
    }
    return answer.get();
}

} // namespace kv::sim
