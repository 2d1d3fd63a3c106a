#pragma once

#include <QList>
#include <QString>

#include <memory>

class QSocketNotifier;

namespace kv::test {

// A stand-in desktop session manager (the X session management protocol over ICE, as a
// desktop's session manager speaks it): clients started with SESSION_MANAGER set to address()
// register with it, and endSession() ends the session as a logout does: every client is asked
// to save for a shutdown, and told to die once it says it is done. One at a time per process.
class StandInSessionManager
{
public:
    StandInSessionManager();
    ~StandInSessionManager();
    StandInSessionManager(const StandInSessionManager &) = delete;
    StandInSessionManager &operator=(const StandInSessionManager &) = delete;

    bool isListening() const { return !m_address.isEmpty(); }
    const QString &error() const { return m_error; }
    // What SESSION_MANAGER names it by.
    const QString &address() const { return m_address; }

    // Clients registered and still connected.
    int clients() const;
    // Clients told to die.
    int toldToDie() const { return m_toldToDie; }
    // Ends the session: a save for a shutdown asked of every client, each told to die once its
    // save is done. The answers come as the event loop runs.
    void endSession();

    struct Client;

private:
    friend struct SessionCallbacks;
    void accept(int listener);
    void process(Client *client);
    void done(Client *client);

    int m_listenerCount = 0;
    void *m_listeners = nullptr; // IceListenObj *
    QList<QSocketNotifier *> m_listenNotifiers;
    QList<Client *> m_clients;
    QString m_address;
    QString m_error;
    bool m_ending = false;
    int m_toldToDie = 0;
};

} // namespace kv::test
