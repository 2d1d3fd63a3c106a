/*
 * Plays the manager's side of the X session protocol inside the test process, driven by Qt socket
 * notifiers. A connection goes from a listening socket to accept(), which makes a Client, and then
 * to process(), where ICE reads messages and calls back into SessionCallbacks. newClient joins the
 * protocol connection to its Client by comparing ICE connections, and the later callbacks receive
 * that Client as their data. endSession() asks for the shutdown save, and done() answers a
 * finished save with either a completion or the order to die. g_current is how the protocol,
 * registered once, reaches the present manager.
 */
#include "tests/support/gui/StandInSessionManager.h"

#include <QSocketNotifier>

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <cstdlib>

namespace kv::test {

// State of one connection. It stays in m_clients after the connection closes and is deleted only
// by the manager's destructor, because the callbacks and the notifier's lambda hold plain pointers
// to it.
struct StandInSessionManager::Client
{
    StandInSessionManager *manager = nullptr;
    IceConn ice = nullptr;
    // Null until newClient runs, and null again once the connection is closed.
    SmsConn sms = nullptr;
    QSocketNotifier *notifier = nullptr;
    // Not cleared on closing, so clients() tests closed as well.
    bool registered = false;
    bool closed = false;
    // Set while the shutdown save is awaited; it tells that save from the first one after
    // registration.
    bool saving = false;
};

namespace {

// The protocol is registered with ICE once per process; new clients go to the manager alive.
StandInSessionManager *g_current = nullptr;

Bool acceptAnyLocalHost(char *)
{
    return True; // the test's own clients, on this machine
}

} // namespace

// The protocol's callbacks, each with the client it came from.
struct SessionCallbacks
{
    using Client = StandInSessionManager::Client;

    static Status registerClient(SmsConn sms, SmPointer data, char *previousId)
    {
        auto *client = static_cast<Client *>(data);
        // The callback owns this string. It is dropped unread: a client that offers an earlier ID
        // is given a new one all the same.
        std::free(previousId);
        char *id = SmsGenerateClientID(sms);
        // Without an ID the status is 0, the client stays unregistered and no first save is asked
        // for.
        const Status status = id ? SmsRegisterClientReply(sms, id) : 0;
        std::free(id);
        client->registered = status != 0;
        // A new client's first save, as the protocol asks of a manager.
        if (client->registered)
            SmsSaveYourself(sms, SmSaveLocal, False, SmInteractStyleNone, False);
        return status;
    }
    static void interactRequest(SmsConn sms, SmPointer, int) { SmsInteract(sms); }
    static void interactDone(SmsConn, SmPointer, Bool) {}
    // A client's own request for a save or shutdown is ignored; here only endSession() ends the
    // session.
    static void saveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}
    // Granted at once, without waiting for other clients to finish their first phase.
    static void phase2Request(SmsConn sms, SmPointer) { SmsSaveYourselfPhase2(sms); }
    static void saveYourselfDone(SmsConn, SmPointer data, Bool)
    {
        auto *client = static_cast<Client *>(data);
        client->manager->done(client);
    }
    // Runs inside the IceProcessMessages call of process(), which sees closed afterwards and
    // switches the notifier off.
    static void closeConnection(SmsConn sms, SmPointer data, int count, char **reasons)
    {
        auto *client = static_cast<Client *>(data);
        SmFreeReasons(count, reasons);
        // Must be read before SmsCleanUp, which frees sms.
        IceConn ice = SmsGetIceConnection(sms);
        SmsCleanUp(sms);
        client->sms = nullptr;
        // With negotiation left on, ICE could ask the other side first and keep the connection
        // open.
        IceSetShutdownNegotiation(ice, False);
        IceCloseConnection(ice);
        client->ice = nullptr;
        client->closed = true;
    }
    // The array and its properties belong to the callback. Nothing is kept, which is why
    // getProperties answers with an empty list.
    static void setProperties(SmsConn, SmPointer, int count, SmProp **properties)
    {
        for (int i = 0; i < count; ++i)
            SmFreeProperty(properties[i]);
        std::free(properties);
    }
    static void deleteProperties(SmsConn, SmPointer, int count, char **names)
    {
        for (int i = 0; i < count; ++i)
            std::free(names[i]);
        std::free(names);
    }
    static void getProperties(SmsConn sms, SmPointer) { SmsReturnProperties(sms, 0, nullptr); }

    static Status newClient(SmsConn sms, SmPointer, unsigned long *mask, SmsCallbacks *callbacks, char **)
    {
        StandInSessionManager *manager = g_current;
        if (!manager)
            return 0;
        Client *client = nullptr;
        // accept() has already listed the connection, since messages are read only through the
        // notifier it makes. An unknown connection is refused with 0.
        for (Client *known : manager->m_clients)
            if (known->ice == SmsGetIceConnection(sms))
                client = known;
        if (!client)
            return 0;
        client->sms = sms;
        *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask
            | SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask
            | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask
            | SmsGetPropertiesProcMask;
        // SMlib takes a callback only if its bit is in the mask, so the mask and these assignments
        // change together.
        callbacks->register_client = {registerClient, client};
        callbacks->interact_request = {interactRequest, client};
        callbacks->interact_done = {interactDone, client};
        callbacks->save_yourself_request = {saveYourselfRequest, client};
        callbacks->save_yourself_phase2_request = {phase2Request, client};
        callbacks->save_yourself_done = {saveYourselfDone, client};
        callbacks->close_connection = {closeConnection, client};
        callbacks->set_properties = {setProperties, client};
        callbacks->delete_properties = {deleteProperties, client};
        callbacks->get_properties = {getProperties, client};
        return 1;
    }
};

StandInSessionManager::StandInSessionManager()
{
    // Outlives the single manager. A failed set-up leaves it false, so the next manager tries
    // again.
    static bool initialized = false;
    char error[256] = {};
    if (!initialized) {
        if (!SmsInitialize("kv-test", "1.0", SessionCallbacks::newClient, nullptr, acceptAnyLocalHost, sizeof error, error)) {
            m_error = QStringLiteral("the session protocol could not be set up: ") + QString::fromLocal8Bit(error);
            return;
        }
        // As a desktop's session manager does: a client whose connection breaks (one that ended
        // without closing it, as a process may) is let go of, rather than ICE's default handler
        // ending this whole process.
        IceSetIOErrorHandler([](IceConn) {});
        initialized = true;
    }
    IceListenObj *listeners = nullptr;
    if (!IceListenForConnections(&m_listenerCount, &listeners, sizeof error, error)) {
        m_error = QStringLiteral("no ICE listener: ") + QString::fromLocal8Bit(error);
        return;
    }
    // Stored before the notifiers exist, because accept() indexes this array.
    m_listeners = listeners;
    for (int i = 0; i < m_listenerCount; ++i) {
        IceSetHostBasedAuthProc(listeners[i], acceptAnyLocalHost);
        auto *notifier = new QSocketNotifier(IceGetListenConnectionNumber(listeners[i]), QSocketNotifier::Read);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this, i] { accept(i); });
        m_listenNotifiers.append(notifier);
    }
    // The list is allocated by ICE and freed here. m_address is filled only after the listeners
    // work, so isListening() is false on both error paths.
    char *ids = IceComposeNetworkIdList(m_listenerCount, listeners);
    m_address = QString::fromLocal8Bit(ids);
    std::free(ids);
    g_current = this;
}

StandInSessionManager::~StandInSessionManager()
{
    // A manager made later may have taken the place already, and must keep it.
    if (g_current == this)
        g_current = nullptr;
    for (Client *client : std::as_const(m_clients)) {
        // The notifier goes before the connection, so that Qt never watches a closed descriptor;
        // the listeners below follow the same order.
        delete client->notifier;
        if (client->sms)
            SmsCleanUp(client->sms);
        if (client->ice) {
            IceSetShutdownNegotiation(client->ice, False);
            IceCloseConnection(client->ice);
        }
        delete client;
    }
    qDeleteAll(m_listenNotifiers);
    if (m_listeners)
        IceFreeListenObjs(m_listenerCount, static_cast<IceListenObj *>(m_listeners));
}

void StandInSessionManager::accept(int listener)
{
    IceAcceptStatus status = IceAcceptFailure;
    // The handshake is not finished at this point; its remaining messages are read by process().
    IceConn ice = IceAcceptConnection(static_cast<IceListenObj *>(m_listeners)[listener], &status);
    if (!ice || status != IceAcceptSuccess)
        return;
    auto *client = new Client;
    client->manager = this;
    client->ice = ice;
    client->notifier = new QSocketNotifier(IceConnectionNumber(ice), QSocketNotifier::Read);
    QObject::connect(client->notifier, &QSocketNotifier::activated, client->notifier, [this, client] { process(client); });
    m_clients.append(client);
}

void StandInSessionManager::process(Client *client)
{
    if (!client->ice)
        return;
    // Reported here as a return value because the handler set in the constructor returns instead
    // of exiting.
    if (IceProcessMessages(client->ice, nullptr, nullptr) == IceProcessMessagesIOError) {
        if (client->sms)
            SmsCleanUp(client->sms);
        client->sms = nullptr;
        IceSetShutdownNegotiation(client->ice, False);
        IceCloseConnection(client->ice);
        client->ice = nullptr;
        client->closed = true;
    }
    // Covers both the broken connection above and a close by callback. The notifier is disabled,
    // not deleted, as its own signal is being delivered.
    if (client->closed)
        client->notifier->setEnabled(false);
}

int StandInSessionManager::clients() const
{
    int count = 0;
    for (const Client *client : m_clients)
        if (client->registered && !client->closed)
            ++count;
    return count;
}

// Returns once the requests are sent. m_ending is never reset, so a manager ends its session once;
// clients not yet registered are passed over.
void StandInSessionManager::endSession()
{
    m_ending = true;
    for (Client *client : std::as_const(m_clients)) {
        if (!client->registered || client->closed || !client->sms)
            continue;
        client->saving = true;
        SmsSaveYourself(client->sms, SmSaveBoth, True, SmInteractStyleNone, False);
    }
}

// Before endSession() a finished save gets only SmsSaveComplete. After it, a client with saving
// set is told to die, and m_toldToDie goes from 0 to 1 for the first.
void StandInSessionManager::done(Client *client)
{
    if (!client->sms)
        return;
    // The first save of a new client ends here too, with the word that the save is complete;
    // only one asked for the session's end leads to its death.
    if (!m_ending || !client->saving) {
        SmsSaveComplete(client->sms);
        return;
    }
    // Cleared so that a repeated answer is not counted twice.
    client->saving = false;
    SmsDie(client->sms);
    ++m_toldToDie;
}

} // namespace kv::test
