/*
 * Feeds the photo readers from a TCP socket with blocking calls, each wait limited by the same
 * time-out. connectTo() has to succeed before writeAll() or readSome() can work, and a new
 * connection drops the earlier one first.
 */
#include "media/photo/PhotoSocketStream.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace kv::media {

PhotoSocketStream::PhotoSocketStream(int timeoutMs)
    : m_timeoutMs(timeoutMs)
{
}

PhotoSocketStream::~PhotoSocketStream()
{
    close();
}

bool PhotoSocketStream::isDottedIPv4(const QString &text)
{
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        // Two dots in a row give an empty part. The limit of three digits also keeps toInt() from
        // overflowing.
        if (part.isEmpty() || part.size() > 3)
            return false;
        for (const QChar c : part)
            if (c < u'0' || c > u'9')
                return false;
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

bool PhotoSocketStream::connectTo(const QString &ipAddress, qint64 port)
{
    if (!isDottedIPv4(ipAddress) || port < 1 || port > 65535)
        return false;
    const QHostAddress address(ipAddress);
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    close();
    m_socket = std::make_unique<QTcpSocket>();
    m_socket->connectToHost(address, static_cast<quint16>(port));
    if (!m_socket->waitForConnected(m_timeoutMs)) {
        close();
        return false;
    }
    return true;
}

bool PhotoSocketStream::writeAll(const QByteArray &bytes)
{
    if (!m_socket || m_socket->write(bytes) != bytes.size())
        return false;
    while (m_socket->bytesToWrite() > 0) {
        // The time-out applies to each wait, so a slow but steady write may take longer in total.
        if (!m_socket->waitForBytesWritten(m_timeoutMs))
            return false;
    }
    return true;
}

qint64 PhotoSocketStream::readSome(char *buffer, qint64 count)
{
    // Without a socket even a request for nothing is a failure.
    if (!m_socket || count <= 0)
        return m_socket ? 0 : -1;
    // Bytes already received are handed out first, even after the peer has closed; only an empty
    // buffer on a closed connection reports the end.
    if (m_socket->bytesAvailable() == 0) {
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            return 0;
        if (!m_socket->waitForReadyRead(m_timeoutMs)) {
            // The peer closed: the end of the stream; anything else (a time-out, a reset) fails.
            if (m_socket->bytesAvailable() > 0)
                return m_socket->read(buffer, count);
            return m_socket->error() == QAbstractSocket::RemoteHostClosedError ? 0 : -1;
        }
    }
    return m_socket->read(buffer, count);
}

void PhotoSocketStream::close()
{
    if (!m_socket)
        return;
    // Closes at once and drops unsent bytes instead of waiting for them.
    m_socket->abort();
    m_socket.reset();
}

} // namespace kv::media
