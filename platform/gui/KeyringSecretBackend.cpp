/*
 * Keeps secrets in memory and, as long as the system keyring answers, in the keyring too. write,
 * read and remove deal with the memory copy first and then call run, which performs one QtKeychain
 * job on a shared worker thread and blocks until it has an answer. An Unavailable answer makes
 * giveUpKeyring clear m_keyring, after which memory alone serves. The worker thread starts on
 * first use and is ended by a post routine of the application object.
 */
#include "platform/gui/KeyringSecretBackend.h"

#include "platform/core/SystemLog.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace kv {

namespace {

// The one thread on which the process speaks to the keyring.
QMutex g_threadMutex;
QThread *g_thread = nullptr;
QObject *g_context = nullptr; // lives on g_thread
// Once set it is never cleared, so keyringContext starts no second thread after the first has
// ended.
bool g_ended = false;

void endKeyringThread()
{
    QThread *thread = nullptr;
    {
        // The pointers are taken and cleared under the lock, but the wait below runs without it,
        // so keyringContext is not held up while the thread finishes.
        QMutexLocker locker(&g_threadMutex);
        thread = std::exchange(g_thread, nullptr);
        g_context = nullptr;
        g_ended = true;
    }
    if (!thread)
        return;
    thread->quit();
    thread->wait();
    delete thread;
}

// nullptr once the application object has gone.
QObject *keyringContext()
{
    QMutexLocker locker(&g_threadMutex);
    if (!g_thread && !g_ended) {
        g_thread = new QThread;
        g_thread->setObjectName(QStringLiteral("KeyringSecretBackend"));
        g_context = new QObject;
        g_context->moveToThread(g_thread);
        QObject::connect(g_thread, &QThread::finished, g_context, &QObject::deleteLater);
        g_thread->start();
        qAddPostRoutine(&endKeyringThread);
    }
    return g_context;
}

} // namespace

KeyringSecretBackend::KeyringSecretBackend(QString service, int timeoutMs)
    : m_service(std::move(service))
    , m_timeoutMs(timeoutMs)
{
}

KeyringSecretBackend::~KeyringSecretBackend() = default;

void KeyringSecretBackend::giveUpKeyring(const QString &reason) const
{
    // exchange returns the old value, so when several calls fail at once only the one that flips
    // the flag writes the log line.
    if (m_keyring.exchange(false))
        SystemLog::write(QStringLiteral("secret store: no system keyring answers (") + reason
                         + QStringLiteral("); secrets are kept in memory for this run only"));
}

KeyringSecretBackend::Answer KeyringSecretBackend::run(Operation operation, const QString &key,
                                                       const QByteArray &secret) const
{
    Answer answer;
    // Runs on the keyring thread; its references stay valid because the caller is blocked until it
    // returns.
    const auto work = [&] {
        QKeychain::Job *job = nullptr;
        switch (operation) {
        case Operation::Read:
            job = new QKeychain::ReadPasswordJob(m_service);
            break;
        case Operation::Write: {
            auto *write = new QKeychain::WritePasswordJob(m_service);
            write->setBinaryData(secret);
            job = write;
            break;
        }
        case Operation::Delete:
            job = new QKeychain::DeletePasswordJob(m_service);
            break;
        }
        // The job must outlive its finished signal, since its error and data are read after the
        // loop has ended.
        job->setAutoDelete(false);
        job->setInsecureFallback(false); // never a plain file
        job->setKey(key);
        QEventLoop loop;
        bool finished = false;
        // The loop is the context of this connection, so a job that ends after the time-out no
        // longer reaches these locals.
        QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
            finished = true;
            loop.quit();
        });
        QTimer::singleShot(m_timeoutMs, &loop, &QEventLoop::quit);
        job->start();
        // A job may finish inside start(); quit() on a loop not yet running has no effect, so
        // exec() would then sit out the whole time-out.
        if (!finished)
            loop.exec();
        if (!finished) {
            answer.outcome = Outcome::Unavailable;
            answer.data = QByteArrayLiteral("the keyring did not answer in time");
        } else if (job->error() == QKeychain::NoError) {
            answer.outcome = Outcome::Done;
            if (operation == Operation::Read)
                answer.data = static_cast<QKeychain::ReadPasswordJob *>(job)->binaryData();
        } else if (job->error() == QKeychain::EntryNotFound) {
            answer.outcome = Outcome::NotFound;
        } else {
            answer.outcome = Outcome::Unavailable;
            answer.data = job->errorString().toUtf8();
        }
        // A job that has not finished may still call back: it goes once it is done.
        if (finished)
            delete job;
        else
            QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
    };
    QObject *context = keyringContext();
    // A blocking queued call to the caller's own thread would deadlock. The outcome keeps its
    // default, Unavailable.
    if (!context || QThread::currentThread() == context->thread()) {
        answer.data = QByteArrayLiteral("the keyring thread is not available");
        return answer;
    }
    QMetaObject::invokeMethod(context, work, Qt::BlockingQueuedConnection);
    return answer;
}

bool KeyringSecretBackend::write(const QString &key, const QByteArray &secret)
{
    {
        QMutexLocker locker(&m_mutex);
        m_memory.insert(key, secret);
    }
    if (!m_keyring.load())
        return true;
    const Answer answer = run(Operation::Write, key, secret);
    if (answer.outcome == Outcome::Unavailable)
        giveUpKeyring(QString::fromUtf8(answer.data));
    // The memory copy was stored first, so the write counts as done even when the keyring failed.
    return true;
}

std::optional<QByteArray> KeyringSecretBackend::read(const QString &key) const
{
    {
        QMutexLocker locker(&m_mutex);
        const auto it = m_memory.constFind(key);
        // A key that was written or found once is served from here, without asking the keyring,
        // until it is removed.
        if (it != m_memory.constEnd())
            return *it;
    }
    if (!m_keyring.load())
        return std::nullopt;
    const Answer answer = run(Operation::Read, key, {});
    switch (answer.outcome) {
    case Outcome::Done: {
        QMutexLocker locker(&m_mutex);
        m_memory.insert(key, answer.data);
        return answer.data;
    }
    case Outcome::NotFound:
        return std::nullopt;
    case Outcome::Unavailable:
        giveUpKeyring(QString::fromUtf8(answer.data));
        return std::nullopt;
    }
    return std::nullopt;
}

bool KeyringSecretBackend::remove(const QString &key)
{
    bool removed = false;
    {
        QMutexLocker locker(&m_mutex);
        removed = m_memory.remove(key) > 0;
    }
    if (!m_keyring.load())
        return removed;
    const Answer answer = run(Operation::Delete, key, {});
    if (answer.outcome == Outcome::Unavailable)
        giveUpKeyring(QString::fromUtf8(answer.data));
    // A secret saved by an earlier run and not read since is absent from memory, so the keyring's
    // Done counts as a removal too.
    return removed || answer.outcome == Outcome::Done;
}

} // namespace kv
