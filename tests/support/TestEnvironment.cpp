/*
 * Gives the test process a scratch home and clears it away again. Setting up creates the folder,
 * makes it the root of the standard folders and then resets the user defaults. Tearing down resets
 * the defaults while that root still stands, and deletes the folder only after the root has moved
 * off it.
 */
#include "tests/support/TestEnvironment.h"

#include "platform/core/Folders.h"
#include "platform/core/UserDefaults.h"

#include <QDir>

#include <sys/stat.h>

namespace kv::test {

namespace {
QString g_home;
}

void prepareProcessEnvironment()
{
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const QByteArray runtime = QDir::tempPath().toLocal8Bit() + "/kv-test-runtime-" + QByteArray::number(::getuid());
        ::mkdir(runtime.constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", runtime);
    }
}

void TestEnvironment::SetUp()
{
    // The secret scan keeps every test home, to look through the files the tests left.
    const QString kept = qEnvironmentVariable("KV_TEST_KEEP_HOME");
    if (kept.isEmpty()) {
        m_home = std::make_unique<QTemporaryDir>();
    } else {
        QDir().mkpath(kept);
        m_home = std::make_unique<QTemporaryDir>(kept + QStringLiteral("/home-XXXXXX"));
        // Without this, dropping the object in TearDown would delete the folder that is meant to
        // be kept.
        m_home->setAutoRemove(false);
    }
    g_home = m_home->path();
    Folders::setRoot(g_home);
    UserDefaults::resetStandard();
}

void TestEnvironment::TearDown()
{
    UserDefaults::resetStandard();
    Folders::setRoot({});
    m_home.reset();
    g_home.clear();
}

QString TestEnvironment::home()
{
    return g_home;
}

} // namespace kv::test
