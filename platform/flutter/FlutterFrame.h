#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace kv::flutter {

// One frame of the messenger's local socket: a little-endian 32-bit length of what follows,
// then the kind (0 a message, 1 the reply to one), a 32-bit reply id (on a message, 0 asks
// for no reply), a 16-bit length and the channel name in UTF-8, and the payload (the encoded
// message or reply; empty is "no answer").
struct FlutterFrame
{
    enum Kind : quint8 { Message = 0, Reply = 1 };

    static constexpr quint32 kMaxFrameBytes = 16u * 1024 * 1024;
    static constexpr quint16 kMaxChannelBytes = 1024;

    Kind kind = Message;
    quint32 replyId = 0;
    QString channel;
    QByteArray payload;

    QByteArray encode() const;
};

// Reads frames from a byte stream as it arrives. A frame longer than kMaxFrameBytes, an
// unknown kind, a channel name that is too long, empty, not UTF-8 or longer than its frame
// is an error, after which the reader takes nothing more.
class FlutterFrameReader
{
public:
    // The frames completed by these bytes; stops at the first error.
    std::vector<FlutterFrame> feed(const QByteArray &bytes);
    bool failed() const { return !m_error.isEmpty(); }
    const QString &error() const { return m_error; }
    // Bytes of an incomplete frame held back.
    qsizetype buffered() const { return m_buffer.size(); }

private:
    std::optional<FlutterFrame> parse(const QByteArray &body);

    QByteArray m_buffer;
    QString m_error;
};

} // namespace kv::flutter
