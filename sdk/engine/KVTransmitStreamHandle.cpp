#include "sdk/engine/KVTransmitStreamHandle.h"

#include <mutex>

#include <limits>

KVTransmitStreamHandle::KVTransmitStreamHandle(std::unique_ptr<QFile> file, QByteArray key)
    : m_file(std::move(file))
    , m_key(std::move(key))
{
}

KVTransmitStreamHandle::~KVTransmitStreamHandle()
{
    if (m_file)
        m_file->close();
}

qint64 KVTransmitStreamHandle::read(char *buffer, quint64 length)
{
    if (!buffer)
        return -1;
    if (length == 0)
        return 0;
    const qint64 wanted = static_cast<qint64>(std::min<quint64>(length, std::numeric_limits<qint64>::max()));
    std::lock_guard lock(m_mutex);
    if (m_closed || !m_file || !m_file->isOpen())
        return -1;
    // A failing disk answers -1, never a short 0: the engine must not take an error for
    // the end of the file and finish the upload truncated.
    qint64 total = 0;
    while (total < wanted) {
        const qint64 got = m_file->read(buffer + total, wanted - total);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        total += got;
    }
    return total;
}

void KVTransmitStreamHandle::markClosed()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
}
