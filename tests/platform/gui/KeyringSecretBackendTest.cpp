// The keyring secret store: against a Secret Service started for the test on a private
// session bus, and with no keyring at all.

#include "platform/gui/KeyringSecretBackend.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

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
    kv::test::LogCapture log;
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

// A private session bus with a Secret Service on it, for this process only. Both daemons
// run under one shell that ends them when this process's end closes its input: ended
// earlier, the session bus would take this process down with it, as the keyring library
// ends a process whose session bus goes away.
class SecretService
{
public:
    static SecretService *instance()
    {
        static SecretService *service = new SecretService; // lives until the process ends
        return service;
    }

    bool start(QString *why)
    {
        if (m_started)
            return true;
        const QString folder = QDir::tempPath() + QStringLiteral("/kv-secret-service-") + QString::number(QCoreApplication::applicationPid());
        if (!QDir().mkpath(folder) || !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return fail(why, QStringLiteral("no scratch folder"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), folder);
        environment.insert(QStringLiteral("XDG_DATA_HOME"), folder + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder);
        environment.remove(QStringLiteral("DISPLAY"));
        const QString address = QStringLiteral("unix:path=") + folder + QStringLiteral("/bus");
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        static const char script[] = R"(
dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >/dev/null &
bus=$!
n=0; while [ ! -S "$HOME/bus" ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done
printf test-keyring-password | gnome-keyring-daemon --foreground --components=secrets --unlock >/dev/null &
keyring=$!
read ignored
kill $keyring $bus 2>/dev/null
wait
rm -rf "$HOME"
)";
        m_daemons.setProcessEnvironment(environment);
        m_daemons.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemons.start(QStringLiteral("sh"), {QStringLiteral("-c"), QString::fromLatin1(script)});
        if (!m_daemons.waitForStarted(5000))
            return fail(why, QStringLiteral("sh does not start"));

        // The service is there once its name is on the bus.
        bool registered = false;
        {
            QDBusConnection probe = QDBusConnection::connectToBus(address, QStringLiteral("kv-probe"));
            for (int i = 0; i < 100 && !registered; ++i) {
                registered = probe.isConnected()
                    && probe.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
                if (!registered) {
                    QThread::msleep(100);
                    if (!probe.isConnected()) {
                        QDBusConnection::disconnectFromBus(QStringLiteral("kv-probe"));
                        probe = QDBusConnection::connectToBus(address, QStringLiteral("kv-probe"));
                    }
                }
            }
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("kv-probe"));
        if (!registered)
            return fail(why, QStringLiteral("no Secret Service came up (dbus-daemon, gnome-keyring-daemon)"));
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toLocal8Bit());
        m_started = true;
        return true;
    }

private:
    SecretService() = default;

    static bool fail(QString *why, const QString &reason)
    {
        *why = reason;
        return false;
    }

    QProcess m_daemons;
    bool m_started = false;
};

TEST(KeyringSecretBackendService, SecretsOutliveTheStore)
{
    QString why;
    ASSERT_TRUE(SecretService::instance()->start(&why)) << why.toStdString();
    kv::test::LogCapture log;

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
