// The keyring secret store: against a Secret Service started for the test on a private
// session bus, and with no keyring at all.

#include "platform/core/SystemLog.h"
#include "platform/gui/KeyringSecretBackend.h"
#include "tests/support/TestEnvironment.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// Lines of the system log while it lives.
class LogLines
{
public:
    LogLines()
    {
        kv::SystemLog::setSink([this](const QString &line) {
            QMutexLocker locker(&m_mutex);
            m_lines << line;
        });
    }
    ~LogLines() { kv::SystemLog::setSink({}); }
    QStringList lines() const
    {
        QMutexLocker locker(&m_mutex);
        return m_lines;
    }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};

// Whether any file under the folder holds the bytes.
bool anyFileHolds(const QString &folder, const QByteArray &bytes)
{
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(bytes))
            return true;
    }
    return false;
}

// Runs in its own process (see tests/CMakeLists.txt): the session bus of a process is
// chosen once, at its first use.
TEST(KeyringSecretBackendAlone, WithoutKeyringSecretsStayInMemoryAndItSaysSoOnce)
{
    QTemporaryDir scratch;
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + scratch.path().toLocal8Bit() + "/no-bus");
    LogLines log;
    {
        kv::KeyringSecretBackend store(QStringLiteral("kvclient-test"), 5000);
        EXPECT_TRUE(store.write(QStringLiteral("a"), "secret-one-in-memory"));
        EXPECT_FALSE(store.usesKeyring());
        EXPECT_TRUE(store.write(QStringLiteral("b"), "secret-two-in-memory"));
        EXPECT_EQ(store.read(QStringLiteral("a")), QByteArray("secret-one-in-memory"));
        EXPECT_EQ(store.readText(QStringLiteral("b")), QStringLiteral("secret-two-in-memory"));
        EXPECT_FALSE(store.read(QStringLiteral("missing")));
        EXPECT_TRUE(store.remove(QStringLiteral("a")));
        EXPECT_FALSE(store.read(QStringLiteral("a")));
        EXPECT_FALSE(store.remove(QStringLiteral("a")));
    }
    EXPECT_EQ(log.lines().filter(QStringLiteral("no system keyring")).size(), 1);
    for (const QString &folder : QStringList{kv::test::TestEnvironment::home(), QDir::homePath() + QStringLiteral("/.local/share/keyrings")})
        EXPECT_FALSE(anyFileHolds(folder, "secret-two-in-memory")) << folder.toStdString();
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A private session bus with a Secret Service on it, for this process only.
class SecretService
{
public:
    bool start(QString *why)
    {
        if (!m_folder.isValid())
            return fail(why, QStringLiteral("no scratch folder"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_folder.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_folder.path() + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_folder.path() + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.path());
        environment.remove(QStringLiteral("DISPLAY"));

        m_bus.setProcessEnvironment(environment);
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                    QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1"),
                                                    QStringLiteral("--address=unix:path=") + m_folder.path()
                                                        + QStringLiteral("/bus")});
        if (!m_bus.waitForStarted(5000))
            return fail(why, QStringLiteral("dbus-daemon does not start"));
        QByteArray address;
        while (!address.contains('\n') && m_bus.waitForReadyRead(5000))
            address += m_bus.readAllStandardOutput();
        address = address.trimmed();
        if (address.isEmpty())
            return fail(why, QStringLiteral("dbus-daemon gave no address"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(address));

        m_keyring.setProcessEnvironment(environment);
        m_keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"), QStringLiteral("--unlock")});
        if (!m_keyring.waitForStarted(5000))
            return fail(why, QStringLiteral("gnome-keyring-daemon does not start"));
        m_keyring.write("test-keyring-password");
        m_keyring.waitForBytesWritten(5000); // it waits for the password's end before it serves
        m_keyring.closeWriteChannel();
        // The service is there once its name is on the bus.
        bool registered = false;
        {
            QDBusConnection probe = QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("kv-probe"));
            for (int i = 0; i < 100 && probe.isConnected() && !registered; ++i) {
                registered = probe.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
                if (!registered)
                    QThread::msleep(100);
            }
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("kv-probe"));
        if (!registered)
            return fail(why, QStringLiteral("gnome-keyring-daemon did not come up"));
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        return true;
    }

    ~SecretService()
    {
        for (QProcess *process : {&m_keyring, &m_bus}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    static bool fail(QString *why, const QString &reason)
    {
        *why = reason;
        return false;
    }

    QTemporaryDir m_folder;
    QProcess m_bus;
    QProcess m_keyring;
};

TEST(KeyringSecretBackendService, SecretsOutliveTheStore)
{
    SecretService service;
    QString why;
    ASSERT_TRUE(service.start(&why)) << why.toStdString();
    LogLines log;

    const QByteArray secret("token \x00\xff with binary", 20);
    {
        kv::KeyringSecretBackend store(QStringLiteral("kvclient-test"));
        EXPECT_TRUE(store.write(QStringLiteral("KVCloudAccountModel/138/accessToken"), secret));
        EXPECT_TRUE(store.usesKeyring()) << log.lines().join(u'\n').toStdString();
        EXPECT_TRUE(store.write(QStringLiteral("other"), "second"));
    }
    {
        // A new store knows nothing in memory: what it reads comes from the keyring.
        kv::KeyringSecretBackend store(QStringLiteral("kvclient-test"));
        EXPECT_EQ(store.read(QStringLiteral("KVCloudAccountModel/138/accessToken")), secret);
        EXPECT_FALSE(store.read(QStringLiteral("never-written")));
        EXPECT_TRUE(store.remove(QStringLiteral("other")));
        EXPECT_TRUE(store.usesKeyring());
    }
    {
        kv::KeyringSecretBackend store(QStringLiteral("kvclient-test"));
        EXPECT_FALSE(store.read(QStringLiteral("other")));
        // Another service's items are apart.
        kv::KeyringSecretBackend stranger(QStringLiteral("kvclient-other"));
        EXPECT_FALSE(stranger.read(QStringLiteral("KVCloudAccountModel/138/accessToken")));
    }
    EXPECT_TRUE(log.lines().filter(QStringLiteral("no system keyring")).isEmpty()) << log.lines().join(u'\n').toStdString();
}

} // namespace
