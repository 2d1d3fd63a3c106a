#pragma once

#include "platform/flutter/BinaryMessenger.h"
#include "platform/flutter/FlutterFrame.h"

#include <QHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>

#include <memory>

class QLocalSocket;

namespace kv::flutter {

// Offers a messenger to one outside Flutter interface at a time on a local socket in
// "$XDG_RUNTIME_DIR" that only this user may open, in FlutterFrame frames. A second client
// is refused while one is connected; a client that sends a malformed frame is dropped.
// Replies go back to the client that asked, and are dropped once it has gone. Main thread.
class LocalSocketTransport : public QObject
{
    Q_OBJECT
public:
    explicit LocalSocketTransport(std::shared_ptr<BinaryMessenger> messenger, QObject *parent = nullptr);
    ~LocalSocketTransport() override;

    // Listens under the name, one path component in "$XDG_RUNTIME_DIR" (a stale socket of
    // that name is replaced). False, with the reason logged, when the name is not one plain
    // component, the folder is unset or the socket cannot be made.
    bool listen(const QString &name);
    QString fullServerName() const { return m_server.fullServerName(); }
    bool hasClient() const { return bool(m_client); }

    // A transport listening under the setting "flutter/socket", or none when that is empty
    // or cannot be listened at.
    static std::unique_ptr<LocalSocketTransport> startConfigured(std::shared_ptr<BinaryMessenger> messenger);

    // Where a name lives: "$XDG_RUNTIME_DIR/<name>", or nothing for a name that is not one
    // plain path component.
    static QString socketPath(const QString &name);

private:
    void accept();
    void readClient();
    void dropClient();
    void write(const FlutterFrame &frame);

    std::shared_ptr<BinaryMessenger> m_messenger;
    QLocalServer m_server;
    QPointer<QLocalSocket> m_client;
    FlutterFrameReader m_reader;
    quint64 m_generation = 0;
    quint32 m_nextReplyId = 1;
    QHash<quint32, BinaryReply> m_awaiting;
};

} // namespace kv::flutter
