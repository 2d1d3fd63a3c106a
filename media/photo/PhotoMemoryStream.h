#pragma once

#include "media/photo/PhotoByteStream.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

namespace kv::media {

// Bytes held in memory as a stream, handed out at most `step` at a time (0: as many as
// asked), so readers meet short reads as a socket gives them.
class PhotoMemoryStream : public PhotoByteStream
{
public:
    explicit PhotoMemoryStream(QByteArray bytes, qint64 step = 0)
        : m_bytes(std::move(bytes))
        , m_step(step)
    {
    }

    qint64 readSome(char *buffer, qint64 count) override
    {
        qint64 n = std::min<qint64>(count, m_bytes.size() - m_offset);
        if (m_step > 0)
            n = std::min(n, m_step);
        if (n <= 0)
            return 0;
        std::memcpy(buffer, m_bytes.constData() + m_offset, static_cast<size_t>(n));
        m_offset += n;
        return n;
    }
    qint64 consumed() const { return m_offset; }

private:
    QByteArray m_bytes;
    qint64 m_step = 0;
    qint64 m_offset = 0;
};

} // namespace kv::media
