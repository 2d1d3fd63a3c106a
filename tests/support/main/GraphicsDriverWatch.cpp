#include "tests/support/main/GraphicsDriverWatch.h"

#include <QFile>
#include <QRegularExpression>

namespace kv::test {

// Looks after each test, while whatever the test loaded is still mapped: a GL driver stays
// loaded until the display that loaded it is closed, which is at the application object's end.
class GraphicsDriverWatch::AfterEachTest : public ::testing::EmptyTestEventListener
{
public:
    explicit AfterEachTest(GraphicsDriverWatch *watch)
        : m_watch(watch)
    {
    }

    void OnTestEnd(const ::testing::TestInfo &test) override
    {
        m_watch->look(QStringLiteral("after ") + QString::fromUtf8(test.test_suite_name()) + u'.'
                      + QString::fromUtf8(test.name()));
    }

private:
    GraphicsDriverWatch *m_watch;
};

void GraphicsDriverWatch::keepGlOut()
{
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    qputenv("QT_QPA_OFFSCREEN_NO_GLX", "1");
}

bool GraphicsDriverWatch::isDriver(const QString &path)
{
    static const QRegularExpression driver(QStringLiteral(
        "/dri/[^/]+_(dri|drv_video)\\.so"                 // Mesa's GL and VA-API drivers
        "|/libgallium[^/]*\\.so"                          // Mesa's drivers in one library
        "|/lib(GLX|EGL)_[^/]+\\.so"                       // GLX and EGL vendor libraries
        "|/vdpau/libvdpau_(?![^/]*_plugin\\.so)[^/]+\\.so" // VDPAU drivers, not libVLC's filters
        "|/libvulkan_[^/]+\\.so"                          // Vulkan drivers
        "|/libnvidia-[^/]+\\.so"));                       // a vendor's own GL stack
    return driver.match(path).hasMatch();
}

QStringList GraphicsDriverWatch::loadedDrivers()
{
    QStringList drivers;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly | QIODevice::Text))
        return drivers;
    // Read whole first: a read line by line from a file the kernel makes as it is read can
    // tear a line when the mappings change meanwhile.
    const QByteArray all = maps.readAll();
    for (const QByteArray &line : all.split('\n')) {
        // address perms offset dev inode path: the path starts at the first '/'.
        const qsizetype slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QString path = QString::fromLocal8Bit(line.mid(slash));
        if (isDriver(path) && !drivers.contains(path))
            drivers.append(path);
    }
    return drivers;
}

void GraphicsDriverWatch::SetUp()
{
    if (!m_listening) {
        // The listeners own what they are given.
        ::testing::UnitTest::GetInstance()->listeners().Append(new AfterEachTest(this));
        m_listening = true;
    }
    look(QStringLiteral("at the application's start"));
}

void GraphicsDriverWatch::TearDown()
{
    look(QStringLiteral("at the end"));
    if (!m_findings.isEmpty()) {
        ADD_FAILURE() << "a graphics driver was loaded in a test binary built with the sanitizers, where "
                         "nothing may make a GL context (see GraphicsDriverWatch.h):\n  "
                      << m_findings.join(QStringLiteral("\n  ")).toStdString();
    }
}

void GraphicsDriverWatch::look(const QString &when)
{
    for (const QString &driver : loadedDrivers()) {
        if (m_seen.contains(driver))
            continue;
        m_seen.append(driver);
        m_findings.append(driver + QStringLiteral(" (first seen ") + when + u')');
    }
}

} // namespace kv::test
