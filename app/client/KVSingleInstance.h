#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

class QLocalSocket;

// One client per user session: the first listens on a local socket only this user may open;
// a later one finds it there, asks it to come forward and leaves. Main thread.
//
// The socket lies in the user's runtime folder; without one, in a folder of the user's own
// in the temporary folder ("kvclient-<uid>", mode 0700, checked for its owner and mode before
// use). Either side trusts the other only when the kernel says it runs as the same user
// (SO_PEERCRED): another account can neither make this client leave nor bring it forward.
// When no trustworthy place exists, the client starts as if it were the first and says why.
class KVSingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit KVSingleInstance(QString name = QStringLiteral("kvclient.instance"), QObject *parent = nullptr);

    // True when another client of this user answered and was asked to reopen (this one
    // should leave); false when this one is the first (it then listens, and `onReopen` runs
    // per request), or when the socket's place or its peer cannot be trusted.
    bool askRunningInstanceToReopen();
    bool listen();
    void setOnReopen(std::function<void()> onReopen) { m_onReopen = std::move(onReopen); }

    // Where the socket lies; empty when no place for it can be trusted (whyNot() says why).
    QString serverPath() const;
    QString whyNot() const { return m_whyNot; }

    // The folder used without a runtime folder, made when missing; empty, with the reason,
    // when it is not a folder of this user's own closed to everybody else.
    static QString privateFolder(QString *why);
    // Whether the process at the other end of a connected local socket runs as this user.
    static bool peerIsSameUser(const QLocalSocket &socket, QString *why);

private:
    QString m_name;
    QLocalServer m_server;
    std::function<void()> m_onReopen;
    mutable QString m_whyNot;
};
