#pragma once

#include "media/photo/PhotoByteStream.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class QTcpSocket;

namespace kv::media {

// A blocking TCP connection to the box's file server for the photo readers, used on a
// worker thread (never the GUI thread). Connecting, writing and each read wait at most the
// time-out; the connection is closed once, when the stream goes.
class PhotoSocketStream : public PhotoByteStream
{
public:
    static constexpr int kDefaultTimeoutMs = 6000;

    explicit PhotoSocketStream(int timeoutMs = kDefaultTimeoutMs);
    ~PhotoSocketStream() override;
    PhotoSocketStream(const PhotoSocketStream &) = delete;
    PhotoSocketStream &operator=(const PhotoSocketStream &) = delete;

    // Connects to a dotted IPv4 address and a port from 1 to 65535; false for anything else
    // or when the connection fails.
    bool connectTo(const QString &ipAddress, qint64 port);
    // Connects and sends a request that may be none (an address that gave no request).
    bool ask(const QString &ipAddress, qint64 port, const std::optional<QByteArray> &request)
    {
        return request && connectTo(ipAddress, port) && writeAll(*request);
    }
    // Sends the whole request; false on a short write.
    bool writeAll(const QByteArray &bytes);
    qint64 readSome(char *buffer, qint64 count) override;
    void close();

    // A literal IPv4 address in dotted form, four parts of at most three digits.
    static bool isDottedIPv4(const QString &text);

private:
    int m_timeoutMs;
    std::unique_ptr<QTcpSocket> m_socket;
};

} // namespace kv::media
