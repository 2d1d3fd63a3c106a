#pragma once

#include "sim/common/SimHttpServer.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QVariant>

namespace kv::sim {

class SimCloud;

// The cloud's message centre: an inbox per account, named by the access token in the
// query. A token the cloud gave out belongs to the simulated account unless a test ties it
// to another user. Lists are paged (page from 1) and filtered by box when a box id is
// given; marking read, deleting and ignoring change the inbox; push registrations are
// kept per account.
class SimCloudMessages
{
public:
    explicit SimCloudMessages(SimCloud &cloud);

    struct Message
    {
        QString msgId;
        QString deviceId;
        QString title;
        bool read = false;
    };
    void setInbox(const QString &userId, const QList<Message> &messages);
    QList<Message> inbox(const QString &userId) const;
    // Ties an access token (also made known to the cloud) to a user.
    void addAccount(const QString &accessToken, const QString &userId);
    // Push registrations of a user: "regId/alias".
    QStringList pushRegistrations(const QString &userId) const;
    // Ignored "msgId@deviceId" pairs of a user.
    QSet<QString> ignored(const QString &userId) const;

private:
    // The user the request's access token names; "" for none.
    QString userOf(const HttpRequest &request) const;

    SimCloud &m_cloud;
    mutable QMutex m_mutex;
    QHash<QString, QString> m_accounts; // access token -> user id
    QHash<QString, QList<Message>> m_inboxes;
    QHash<QString, QStringList> m_push;
    QHash<QString, QSet<QString>> m_ignored;
};

} // namespace kv::sim
