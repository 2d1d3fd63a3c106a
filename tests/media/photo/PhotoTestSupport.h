#pragma once

#include "media/common/XXFileModel.h"
#include "platform/core/PictureCodec.h"
#include "platform/gui/QImagePictureCodec.h"
#include "sim/box/SimBox.h"
#include "sim/box/SimBoxMedia.h"
#include "tests/support/BoxStorageFolder.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace kv::test {

// A PNG of one colour.
inline QByteArray pngBytes(int width, int height, QColor colour = Qt::darkCyan)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A server on 127.0.0.1 that answers every connection with scripted raw bytes, for the
// answers no HTTP server writes: a header without end, a 70,000-byte header, a reset in the
// middle of a body. It keeps the exact bytes of each request it got.
class RawReplyServer
{
public:
    struct Reply
    {
        QByteArray bytes;
        bool reset = false; // end with a TCP reset instead of a close
    };

    explicit RawReplyServer(Reply reply)
        : m_reply(std::move(reply))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t size = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 8) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~RawReplyServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }

    quint16 port() const { return m_port; }
    int connections() const { return m_connections; }
    QByteArray lastRequest() const
    {
        QMutexLocker locker(&m_mutex);
        return m_request;
    }

private:
    void run()
    {
        while (!m_stop) {
            pollfd waiting{m_listener, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                continue;
            ++m_connections;
            QByteArray request;
            char buffer[4096];
            while (!request.contains("\r\n\r\n") && request.size() < 100000) {
                pollfd readable{client, POLLIN, 0};
                if (::poll(&readable, 1, 2000) <= 0)
                    break;
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, n);
            }
            {
                QMutexLocker locker(&m_mutex);
                m_request = request;
            }
            qsizetype sent = 0;
            while (sent < m_reply.bytes.size()) {
                const ssize_t n = ::send(client, m_reply.bytes.constData() + sent, m_reply.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
            if (m_reply.reset) {
                ::usleep(50 * 1000); // the bytes reach the reader before the reset does
                linger hard{1, 0};
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            } else {
                ::shutdown(client, SHUT_WR);
            }
            ::close(client);
        }
    }

    Reply m_reply;
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable QMutex m_mutex;
    QByteArray m_request;
};

// A simulated box on 127.0.0.1 whose storage the test fills, and records of its pictures.
class PhotoBox
{
public:
    // The box makes its thumbnails through the codec the application installs.
    PhotoBox()
        : previousCodec(kv::PictureCodec::installed())
    {
        kv::PictureCodec::install(std::make_shared<kv::QImagePictureCodec>());
        box = std::make_unique<kv::sim::SimBox>(storage.path());
        started = box->start();
    }
    ~PhotoBox()
    {
        box.reset();
        kv::PictureCodec::install(previousCodec);
    }
    PhotoBox(const PhotoBox &) = delete;
    PhotoBox &operator=(const PhotoBox &) = delete;

    void put(const QString &boxPath, const QByteArray &bytes)
    {
        const QString local = storage.path() + boxPath;
        QDir().mkpath(QFileInfo(local).path());
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Sets the file's modification time on the box, in seconds since 1970.
    void setModified(const QString &boxPath, quint64 seconds)
    {
        QFile file(storage.path() + boxPath);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::fromSecsSinceEpoch(qint64(seconds)), QFileDevice::FileModificationTime));
    }

    QString address(const QString &boxPath) const
    {
        return box->http().baseUrl() + kv::sim::SimBoxMedia::fileUri(boxPath);
    }

    // A record of a picture on the box, as the photo window is handed one.
    kv::media::XXFileModelPtr model(const QString &boxPath, qint64 downloadPhotoType = 0) const
    {
        auto model = std::make_shared<kv::media::XXFileModel>();
        model->path = address(boxPath);
        model->diskPath = boxPath;
        model->name = QFileInfo(boxPath).fileName();
        model->fileType = kv::media::kFileTypePhoto;
        model->downloadPhotoType = downloadPhotoType;
        model->ipAddress = QStringLiteral("127.0.0.1");
        model->portValue = box->http().port();
        return model;
    }

    // Body bytes the box sent for answers to the box path, in total.
    qint64 bodyBytesSent(const QString &boxPath) const
    {
        qint64 total = 0;
        for (const auto &sent : box->http().sentBodies())
            if (sent.target.startsWith(kv::sim::SimBoxMedia::fileUri(boxPath)))
                total += sent.bytes;
        return total;
    }
    int requestsFor(const QString &boxPath) const
    {
        return static_cast<int>(box->http().requests(QStringLiteral("/file") + boxPath).size());
    }

    std::shared_ptr<kv::PictureCodec> previousCodec;
    kv::test::BoxStorageFolder storage;
    std::unique_ptr<kv::sim::SimBox> box;
    bool started = false;
};

} // namespace kv::test
