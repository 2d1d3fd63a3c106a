#pragma once

#include <QByteArray>
#include <QFile>
#include <mutex>

#include <memory>

// One open read of a local file that the peer engine streams from. The engine may read and
// close one stream from different threads at once, so the handle is shared: the handle
// map holds one reference and every read in progress holds another. A close takes the
// handle out of the map; the file itself closes when the last reference goes, so a close
// can never free what a running read still uses. Reads of one handle take turns.
class KVTransmitStreamHandle
{
public:
    // Takes an opened file; `key` is the stream key handed to the engine.
    KVTransmitStreamHandle(std::unique_ptr<QFile> file, QByteArray key);
    ~KVTransmitStreamHandle(); // closes the file

    KVTransmitStreamHandle(const KVTransmitStreamHandle &) = delete;
    KVTransmitStreamHandle &operator=(const KVTransmitStreamHandle &) = delete;

    // Reads up to `length` bytes from where the last read stopped into `buffer`: the
    // number read, 0 at the end of the file, -1 when the file cannot be read or the
    // stream was closed.
    qint64 read(char *buffer, quint64 length);

    // Marks the stream closed once it has left the handle map: later reads answer -1 even
    // through a reference still held elsewhere.
    void markClosed();

    // The key as NUL-terminated UTF-8; readable for as long as the handle lives.
    const char *key() const { return m_key.constData(); }

private:
    std::mutex m_mutex; // one read at a time
    std::unique_ptr<QFile> m_file;
    bool m_closed = false;
    const QByteArray m_key;
};

using KVTransmitStreamHandlePtr = std::shared_ptr<KVTransmitStreamHandle>;
