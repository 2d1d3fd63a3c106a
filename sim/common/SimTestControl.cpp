#include "sim/common/SimTestControl.h"

#include <QDeadlineTimer>
#include <QtGlobal>

#include <algorithm>
#include <chrono>

namespace kv::sim {

SimTestControl::SimTestControl(const QString &eventThreadName)
    : m_events(eventThreadName)
{
}

SimTestControl::~SimTestControl()
{
    QMutexLocker locker(&m_mutex);
    m_closing = true;
    m_blocked.clear();
    m_planned.clear();
    m_blockChanged.wakeAll();
}

// ---------------------------------------------------------------- recording and scripts

namespace {

// About what a recorded value holds: its texts and bytes, and a little for each value.
qint64 recordedSize(const QVariant &value)
{
    constexpr qint64 kValue = 32;
    switch (value.typeId()) {
    case QMetaType::QString:
        return kValue + 2 * qint64(value.toString().size());
    case QMetaType::QByteArray:
        return kValue + qint64(value.toByteArray().size());
    case QMetaType::QVariantList: {
        qint64 size = kValue;
        for (const QVariant &item : value.toList())
            size += recordedSize(item);
        return size;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        qint64 size = kValue;
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            size += kValue + 2 * qint64(it.key().size()) + recordedSize(it.value());
        return size;
    }
    default:
        return kValue;
    }
}

} // namespace

void SimTestControl::record(const QString &operation, const QVariantList &arguments)
{
    const qint64 bytes = recordedSize(QVariant(arguments)) + 2 * qint64(operation.size());
    QMutexLocker locker(&m_mutex);
    m_calls.append({operation, arguments, std::this_thread::get_id()});
    m_callBytes.append(bytes);
    m_recordedBytes += bytes;
    // The newest call is always kept, however large.
    while (m_calls.size() > 1 && (m_calls.size() > kMaxRecordedCalls || m_recordedBytes > kMaxRecordedBytes)) {
        m_recordedBytes -= m_callBytes.takeFirst();
        m_calls.removeFirst();
    }
}

QList<SimCall> SimTestControl::calls() const
{
    QMutexLocker locker(&m_mutex);
    return m_calls;
}

QList<SimCall> SimTestControl::calls(const QString &operation) const
{
    QMutexLocker locker(&m_mutex);
    QList<SimCall> matching;
    for (const SimCall &call : m_calls) {
        if (call.operation == operation)
            matching.append(call);
    }
    return matching;
}

int SimTestControl::callCount(const QString &operation) const
{
    return static_cast<int>(calls(operation).size());
}

void SimTestControl::clearCalls()
{
    QMutexLocker locker(&m_mutex);
    m_calls.clear();
    m_callBytes.clear();
    m_recordedBytes = 0;
}

void SimTestControl::setScript(const QString &operation, std::any script)
{
    QMutexLocker locker(&m_mutex);
    m_scripts.insert(operation, std::move(script));
}

std::optional<std::any> SimTestControl::scriptFor(const QString &operation) const
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_scripts.constFind(operation);
    if (it == m_scripts.constEnd())
        return std::nullopt;
    return *it;
}

void SimTestControl::clearScript(const QString &operation)
{
    QMutexLocker locker(&m_mutex);
    m_scripts.remove(operation);
}

void SimTestControl::scriptShapeMismatch(const QString &operation)
{
    qWarning("simulated engine: the script of %s answers in another shape; simulating instead", qPrintable(operation));
}

// ---------------------------------------------------------------- holding callers

void SimTestControl::block(const QString &operation)
{
    QMutexLocker locker(&m_mutex);
    if (!m_blocked.contains(operation))
        m_blocked.insert(operation, {});
}

void SimTestControl::unblock(const QString &operation)
{
    QMutexLocker locker(&m_mutex);
    m_blocked.remove(operation);
    m_blockChanged.wakeAll();
}

void SimTestControl::unblockAll()
{
    QMutexLocker locker(&m_mutex);
    m_blocked.clear();
    m_blockChanged.wakeAll();
}

void SimTestControl::release(const QString &operation, int count)
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_blocked.find(operation);
    if (it == m_blocked.end())
        return;
    it->permits += count;
    m_blockChanged.wakeAll();
}

int SimTestControl::blockedCount(const QString &operation) const
{
    QMutexLocker locker(&m_mutex);
    return m_blocked.value(operation).waiting;
}

bool SimTestControl::waitForBlocked(const QString &operation, int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker locker(&m_mutex);
    while (m_blocked.value(operation).waiting < count) {
        if (!m_blockChanged.wait(&m_mutex, deadline))
            return m_blocked.value(operation).waiting >= count;
    }
    return true;
}

void SimTestControl::waitWhileBlocked(const QString &operation)
{
    QMutexLocker locker(&m_mutex);
    if (m_closing || !m_blocked.contains(operation))
        return;
    if (m_blocked[operation].permits > 0) {
        --m_blocked[operation].permits;
        return;
    }
    ++m_blocked[operation].waiting;
    m_blockChanged.wakeAll();
    for (;;) {
        m_blockChanged.wait(&m_mutex);
        const auto it = m_blocked.find(operation);
        if (m_closing || it == m_blocked.end())
            return; // unblocked: the hold is gone with its count
        if (it->permits > 0) {
            --it->permits;
            --it->waiting;
            m_blockChanged.wakeAll();
            return;
        }
    }
}

// ---------------------------------------------------------------- events

void SimTestControl::setEventDelivery(EventDelivery delivery)
{
    std::deque<Planned> due;
    {
        QMutexLocker locker(&m_mutex);
        m_delivery = delivery;
        if (delivery == EventDelivery::Immediate)
            due.swap(m_planned);
    }
    dispatch(std::move(due));
}

int SimTestControl::pendingEventCount() const
{
    QMutexLocker locker(&m_mutex);
    return static_cast<int>(m_planned.size());
}

void SimTestControl::deliverEvents()
{
    std::deque<Planned> due;
    {
        QMutexLocker locker(&m_mutex);
        due.swap(m_planned);
    }
    dispatch(std::move(due));
    m_events.sync([] {});
}

std::thread::id SimTestControl::eventThreadId() const
{
    std::thread::id id;
    m_events.sync([&] { id = std::this_thread::get_id(); });
    return id;
}

void SimTestControl::planEvent(qint64 tag, std::function<void()> event, int delayMs)
{
    if (!event)
        return;
    std::deque<Planned> due;
    {
        QMutexLocker locker(&m_mutex);
        if (m_closing)
            return;
        m_planned.push_back({tag, std::move(event), std::max(delayMs, 0)});
        if (m_delivery == EventDelivery::Immediate)
            due.swap(m_planned);
    }
    dispatch(std::move(due));
}

int SimTestControl::dropPlannedEvents(qint64 tag)
{
    QMutexLocker locker(&m_mutex);
    return static_cast<int>(std::erase_if(m_planned, [tag](const Planned &planned) { return planned.tag == tag; }));
}

void SimTestControl::onEventThread(const std::function<void()> &work) const
{
    m_events.sync(work);
}

void SimTestControl::dispatch(std::deque<Planned> events)
{
    for (Planned &planned : events) {
        m_events.async([event = std::move(planned.event), delayMs = planned.delayMs] {
            if (delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            event();
        });
    }
}

} // namespace kv::sim
