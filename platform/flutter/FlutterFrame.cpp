/*
 * Turns frames into the bytes sent on the socket and cuts an arriving byte stream back into
 * frames. encode() is the writing side; feed() buffers what arrives and hands each complete body
 * to parse(), which checks and unpacks it. Both reading methods share m_error: once it is set,
 * feed() returns no more frames, so a new stream needs a new reader.
 */
#include "platform/flutter/FlutterFrame.h"

#include <QStringDecoder>
#include <QtEndian>

namespace kv::flutter {

QByteArray FlutterFrame::encode() const
{
    const QByteArray name = channel.toUtf8();
    QByteArray out;
    // Counts what follows the length field: a 2-byte channel name and a 3-byte payload give 1 + 4
    // + 2 + 2 + 3 = 12, so 16 bytes go out.
    const quint32 length = quint32(1 + 4 + 2 + name.size() + payload.size());
    out.reserve(4 + length);
    char header[4];
    qToLittleEndian(length, header);
    out.append(header, 4);
    out.append(char(kind));
    qToLittleEndian(replyId, header);
    out.append(header, 4);
    qToLittleEndian(quint16(name.size()), header);
    out.append(header, 2);
    out.append(name);
    out.append(payload);
    return out;
}

std::vector<FlutterFrame> FlutterFrameReader::feed(const QByteArray &bytes)
{
    std::vector<FlutterFrame> frames;
    if (failed())
        return frames;
    m_buffer.append(bytes);
    qsizetype at = 0;
    while (m_buffer.size() - at >= 4) {
        const quint32 length = qFromLittleEndian<quint32>(m_buffer.constData() + at);
        // Tested before waiting for the body, so an oversized length is refused at once instead of
        // being buffered.
        if (length > FlutterFrame::kMaxFrameBytes) {
            m_error = QStringLiteral("frame of %1 bytes is over the limit").arg(length);
            break;
        }
        if (m_buffer.size() - at - 4 < qsizetype(length))
            break;
        auto frame = parse(m_buffer.mid(at + 4, length));
        if (!frame)
            break;
        frames.push_back(std::move(*frame));
        at += 4 + length;
    }
    // Frames completed before an error are still returned to the caller.
    if (failed())
        m_buffer.clear();
    else
        m_buffer.remove(0, at);
    return frames;
}

std::optional<FlutterFrame> FlutterFrameReader::parse(const QByteArray &body)
{
    if (body.size() < 7) {
        m_error = QStringLiteral("frame too short for its header");
        return std::nullopt;
    }
    FlutterFrame frame;
    const quint8 kind = quint8(body.at(0));
    if (kind > FlutterFrame::Reply) {
        m_error = QStringLiteral("unknown frame kind %1").arg(kind);
        return std::nullopt;
    }
    frame.kind = FlutterFrame::Kind(kind);
    frame.replyId = qFromLittleEndian<quint32>(body.constData() + 1);
    const quint16 nameLength = qFromLittleEndian<quint16>(body.constData() + 5);
    // The check for 7 bytes above keeps body.size() - 7 from going negative. A name that fills the
    // body exactly leaves an empty payload.
    if (nameLength == 0 || nameLength > FlutterFrame::kMaxChannelBytes || nameLength > body.size() - 7) {
        m_error = QStringLiteral("channel name of %1 bytes does not fit").arg(nameLength);
        return std::nullopt;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    frame.channel = utf8(QByteArrayView(body.constData() + 7, nameLength));
    if (utf8.hasError()) {
        m_error = QStringLiteral("channel name is not UTF-8");
        return std::nullopt;
    }
    frame.payload = body.mid(7 + nameLength);
    return frame;
}

} // namespace kv::flutter
