// kvclient as a process whose home takes no file (mounted read-only, as a locked-down or full
// account gives it): one line says that the log cannot be written, because the home is
// read-only (not that some file is missing), and where the details go instead, and the details (the world's, the engine's and every request's lines) never pour
// onto the console, also while the Flutter interface signs in and lists the boxes.

#include "tests/app/client/ClientHome.h"
#include "tests/app/client/ClientSession.h"
#include "tests/support/AddressSanitizer.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const QString kToken = QStringLiteral("unwritable-home-token");
const QString kSocketName = QStringLiteral("kv-unwritable-home-flutter");

class ClientUnwritableHome : public ::testing::Test
{
protected:
    void SetUp() override
    {
#if defined(KV_ADDRESS_SANITIZER)
        GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
        ASSERT_TRUE(m_root.isValid());
        const quint16 ports = kv::test::freePortRun(13);
        ASSERT_NE(ports, 0);
        QString settings = QString::fromUtf8(kv::test::embeddedWorldSettings(QStringLiteral(KV_SOURCE_CONFIG), ports));
        ASSERT_FALSE(settings.isEmpty());
        settings.replace(QStringLiteral("\nserviceToken=\n"), QStringLiteral("\nserviceToken=") + kToken + u'\n');
        settings.replace(QStringLiteral("\nsocket=\n"), QStringLiteral("\nsocket=") + kSocketName + u'\n');
        QFile file(m_root.filePath(QStringLiteral("kvclient.conf")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(settings.toUtf8());
        file.close();
        QDir(m_root.path()).mkpath(QStringLiteral("home"));
        QDir(m_root.path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(runtime(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KV_CONFIG"), m_root.filePath(QStringLiteral("kvclient.conf")));
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
        // Everything of the user's under the home.
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "KV_VERBOSE",
                                 "KV_AUTOPILOT", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    }
    void TearDown() override
    {
        if (m_client.state() != QProcess::NotRunning) {
            m_client.kill();
            m_client.waitForFinished(5000);
        }
    }

    QString home() const { return m_root.filePath(QStringLiteral("home")); }
    QString runtime() const { return m_root.filePath(QStringLiteral("runtime")); }

    QJsonObject flutterCall(const QString &method, const QJsonObject &arguments, int timeoutMs = 30000)
    {
        return kv::test::flutterCall(env, kSocketName, method, arguments, timeoutMs);
    }

    QTemporaryDir m_root;
    QProcessEnvironment env;
    QProcess m_client;
};

TEST_F(ClientUnwritableHome, OneLineSaysWhereTheDetailsGoAndNothingPoursOntoTheConsole)
{
    kv::test::ReadOnlyFolder readOnly(home());
    ASSERT_TRUE(readOnly.ready()) << "needs root's read-only mount or a user's permissions";
    m_client.setProcessEnvironment(env);
    m_client.start(QStringLiteral(KV_CLIENT_BINARY), {});
    ASSERT_TRUE(m_client.waitForStarted(10000));
    QByteArray output;
    QByteArray errors;
    const auto drain = [&] {
        output += m_client.readAllStandardOutput();
        errors += m_client.readAllStandardError();
    };
    ASSERT_TRUE(kv::test::waitUntil([&] {
        drain();
        return output.contains("Flutter socket");
    }, 60000)) << output.toStdString() << errors.right(4000).toStdString();

    // The interface signs in and lists the boxes: requests whose lines are details.
    flutterCall(QStringLiteral("access_token"), {{QStringLiteral("token"), kToken}, {QStringLiteral("environment"), 1}}, 1000);
    const QJsonObject list = flutterCall(QStringLiteral("nas_list"), {{QStringLiteral("token"), kToken}});
    EXPECT_EQ(list[QStringLiteral("result")][QStringLiteral("deviceList")].toArray().size(), 1)
        << QJsonDocument(list).toJson().toStdString();
    m_client.terminate();
    ASSERT_TRUE(m_client.waitForFinished(30000));
    drain();
    EXPECT_EQ(m_client.exitCode(), 0);

    const QString log = home() + QStringLiteral("/.local/state/kvclient/kvclient.log");
    const QString instead = runtime() + QStringLiteral("/kvclient/kvclient.log");
    const QStringList lines = QString::fromUtf8(errors).split(u'\n', Qt::SkipEmptyParts)
                              + QString::fromUtf8(output).split(u'\n', Qt::SkipEmptyParts);
    QStringList said;
    QStringList details;
    for (const QString &line : lines) {
        if (line.contains(QStringLiteral("cannot be written")))
            said << line;
        // The client's own lines, and the world's addresses under its heading.
        else if (!line.startsWith(QStringLiteral("kvclient: ")) && !line.startsWith(QStringLiteral("  ")))
            details << line;
    }
    ASSERT_EQ(said.size(), 1) << errors.toStdString();
    EXPECT_TRUE(said[0].contains(log)) << said[0].toStdString();
    // The cause, in the system's words: the folder that took no new entry is the home itself.
    EXPECT_TRUE(said[0].contains(QStringLiteral("(the folder ") + home() + QStringLiteral(" is read-only: ")))
        << said[0].toStdString();
    EXPECT_FALSE(said[0].contains(QStringLiteral("No such file"))) << said[0].toStdString();
    EXPECT_TRUE(said[0].contains(QStringLiteral("details in ") + instead)) << said[0].toStdString();
    EXPECT_TRUE(details.isEmpty()) << details.size() << " lines of details, first: " << details.value(0).toStdString();
    // The details went there instead, into a file and a folder the user's alone.
    QFile kept(instead);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_GT(kept.size(), 0);
    const auto modeOf = [](const QString &name) {
        struct stat status {};
        return ::stat(QFile::encodeName(name).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
    };
    EXPECT_EQ(modeOf(instead), 0600);
    EXPECT_EQ(modeOf(QFileInfo(instead).path()), 0700);
}

} // namespace
