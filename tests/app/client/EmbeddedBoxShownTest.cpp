// Which box the client shows is said where the user looks, not only on the console: an empty
// box (asked for, or beside another client that holds the kept one), a kept state that was
// damaged, and one taken up in part (with what was left out and how many) are said in the main
// window's Details in the user's language, and to the box's page, which asks the box; another
// account's file in the kept box's folder (as a run with sudo leaves one) is named with its
// owner and the mend.

#include "app/client/KVEmbeddedWorld.h"
#include "config/KVConfig.h"
#include "platform/core/UserDefaults.h"
#include "tests/app/client/ClientHome.h"
#include "tests/support/AddressSanitizer.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace embedded_box_shown_test {
namespace {

using Shown = KVEmbeddedWorld::ShownBox;

class EmbeddedBoxShown : public ::testing::Test
{
protected:
    void SetUp() override { QDir(KVEmbeddedWorld::keptBoxFolder()).removeRecursively(); }
    void TearDown() override
    {
        KVConfig::instance().setValue(QStringLiteral("world/emptyBox"), QStringLiteral("true"));
        kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages"));
        QDir(KVEmbeddedWorld::keptBoxFolder()).removeRecursively();
    }
    static std::unique_ptr<KVEmbeddedWorld> start(bool emptyBox)
    {
        KVConfig::instance().setValue(QStringLiteral("world/emptyBox"), emptyBox ? QStringLiteral("true") : QStringLiteral("false"));
        QString why;
        auto world = KVEmbeddedWorld::start(&why);
        EXPECT_TRUE(world) << why.toStdString();
        return world;
    }
    // What the box answers its page when asked which box it is.
    static QString askedByThePage(KVEmbeddedWorld &world) { return shownToThePage(world).value(QStringLiteral("shown")).toString(); }
    static QJsonObject shownToThePage(KVEmbeddedWorld &world)
    {
        kv::sim::HttpRequest request;
        request.method = "POST";
        request.body = QJsonDocument(QJsonObject{{QStringLiteral("kid"), world.world().box().sourceToken()}}).toJson();
        const kv::sim::HttpResponse answer = world.world().box().handleRest(KVEmbeddedWorld::kShownBoxOperation, request);
        const QJsonObject object = QJsonDocument::fromJson(answer.body).object();
        EXPECT_EQ(object.value(QStringLiteral("error_code")).toInt(-1), 0) << answer.body.toStdString();
        EXPECT_EQ(object.value(QStringLiteral("data"))[QStringLiteral("folder")].toString(), KVEmbeddedWorld::keptBoxFolder());
        return object.value(QStringLiteral("data")).toObject();
    }
    static QString lineIn(KVEmbeddedWorld &world, const char *language)
    {
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QString::fromLatin1(language)});
        return world.shownBoxLine();
    }
};

TEST_F(EmbeddedBoxShown, WhichBoxIsShownIsSaidInBothLanguagesAndToTheBoxsPage)
{
    const QString folder = KVEmbeddedWorld::keptBoxFolder();
    struct Case
    {
        const char *what;
        std::function<void()> before; // arranges the kept box's folder
        bool emptyBox;
        bool second; // a first client holds the kept box meanwhile
        Shown shown;
        const char *code;
        const char *english;
        const char *chinese;
        // What the line and the page's answer count as left out; none for no count.
        const char *englishCount = nullptr;
        const char *chineseCount = nullptr;
        QJsonObject leftOut = {};
    } cases[] = {
        {"the kept box, new", [] {}, false, false, Shown::Kept, "kept", nullptr, nullptr},
        {"an empty box asked for", [] {}, true, false, Shown::EmptyAsked, "emptyAsked",
         "An empty box for this run only, as asked (--empty-box)", "按要求（--empty-box）显示仅供本次运行的空设备"},
        {"a second client", [] {}, false, true, Shown::EmptySecondClient, "secondClient",
         "Another client holds the kept box: this is an empty box for this run only", "另一个客户端正在使用保存的设备"},
        {"a damaged state",
         [&] {
             QDir().mkpath(folder);
             QFile state(folder + QStringLiteral("/box-state.json"));
             if (state.open(QIODevice::WriteOnly))
                 state.write("{\"format\": 1, \"files\": {\"recycle\": [");
         },
         false, false, Shown::KeptSetAside, "setAside", "The kept box's state was damaged and set aside",
         "保存的设备状态已损坏并已移到一旁"},
        {"a state holding more than the box keeps, as an earlier writer left it",
         [&] {
             QDir().mkpath(folder);
             QByteArray links;
             for (int i = 0; i < 1200; ++i)
                 links += (i ? "," : "") + QByteArray(R"({"shareId": )") + QByteArray::number(5000 - i)
                          + R"(, "shareName": "link", "paths": ["/"]})";
             QByteArray marks;
             for (int i = 0; i < 5003; ++i)
                 marks += (i ? "," : "") + QByteArray(R"({"path": "/m)") + QByteArray::number(i) + R"(", "addTime": 1})";
             QFile state(folder + QStringLiteral("/box-state.json"));
             if (state.open(QIODevice::WriteOnly))
                 state.write(R"({"format": 1, "files": {"shares": [)" + links + R"(]}, "userFiles": {"favorites": [)" + marks + "]}}");
         },
         false, false, Shown::KeptInPart, "keptInPart", "The kept box is shown, but part of its kept state was left out",
         "显示的是保存的设备，但其保存的状态有一部分已略过", "200 share links, 3 favourites", "200 个分享链接、3 个收藏",
         QJsonObject{{QStringLiteral("shareLinks"), 200}, {QStringLiteral("favourites"), 3}}},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.what);
        QDir(folder).removeRecursively();
        one.before();
        std::unique_ptr<KVEmbeddedWorld> first;
        if (one.second) {
            first = start(false);
            ASSERT_TRUE(first);
            ASSERT_EQ(first->shownBox(), Shown::Kept);
        }
        const auto world = start(one.emptyBox);
        ASSERT_TRUE(world);
        EXPECT_EQ(world->shownBox(), one.shown);
        const QJsonObject answered = shownToThePage(*world);
        EXPECT_EQ(answered.value(QStringLiteral("shown")).toString(), QLatin1String(one.code));
        EXPECT_EQ(answered.value(QStringLiteral("leftOut")).toObject(), one.leftOut);
        const QString english = lineIn(*world, "en");
        const QString chinese = lineIn(*world, "zh-Hans");
        if (one.englishCount) {
            EXPECT_TRUE(english.contains(QString::fromUtf8(one.englishCount))) << english.toStdString();
            EXPECT_TRUE(chinese.contains(QString::fromUtf8(one.chineseCount))) << chinese.toStdString();
        }
        if (!one.english) {
            EXPECT_TRUE(english.isEmpty()) << english.toStdString();
            EXPECT_TRUE(chinese.isEmpty()) << chinese.toStdString();
            continue;
        }
        EXPECT_TRUE(english.startsWith(QString::fromUtf8(one.english))) << english.toStdString();
        EXPECT_TRUE(chinese.startsWith(QString::fromUtf8(one.chinese))) << chinese.toStdString();
        // An empty box's files go at the quit, and the line says so.
        if (!world->keepsBox()) {
            EXPECT_TRUE(english.contains(QStringLiteral("deleted at the quit"))) << english.toStdString();
            EXPECT_TRUE(chinese.contains(QStringLiteral("退出时放在上面的内容会被删除"))) << chinese.toStdString();
        }
    }
}

// A damaged state set aside takes nothing of the user's files with it: the items the bin held
// are listed in it again, and the words in both languages say so rather than that the bin
// starts anew.
TEST_F(EmbeddedBoxShown, TheDamagedStatesWordsSayTheBinsItemsAreStillThere)
{
    const QString folder = KVEmbeddedWorld::keptBoxFolder();
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/box-storage/.recycle/7")));
    {
        QFile item(folder + QStringLiteral("/box-storage/.recycle/7/old notes.txt"));
        ASSERT_TRUE(item.open(QIODevice::WriteOnly));
        item.write("deleted, not gone");
        QFile state(folder + QStringLiteral("/box-state.json"));
        ASSERT_TRUE(state.open(QIODevice::WriteOnly));
        state.write("{\"format\": 1, \"files\": {\"recycle\": [");
    }
    const auto world = start(false);
    ASSERT_TRUE(world);
    ASSERT_EQ(world->shownBox(), Shown::KeptSetAside);
    const auto bin = world->world().box().state()->files().recycleEntries();
    ASSERT_EQ(bin.size(), 1);
    EXPECT_EQ(bin.first().name, QStringLiteral("old notes.txt"));
    EXPECT_TRUE(world->boxNotices().join(u'\n').contains(QStringLiteral("1 item found in the recycle bin without its entry was "
                                                                         "listed in it again")))
        << world->boxNotices().join(u'\n').toStdString();
    const QString english = lineIn(*world, "en");
    EXPECT_TRUE(english.contains(QStringLiteral("its files are here, and so are the items in its bin"))) << english.toStdString();
    EXPECT_FALSE(english.contains(QStringLiteral("its bin, share links"))) << english.toStdString();
    const QString chinese = lineIn(*world, "zh-Hans");
    EXPECT_TRUE(chinese.contains(QStringLiteral("文件和回收站里的项目都在"))) << chinese.toStdString();
    EXPECT_FALSE(chinese.contains(QStringLiteral("回收站、分享链接"))) << chinese.toStdString();
}

// kvclient run by another account (root plays the one that left its files, as sudo does):
// each file of root's that keeps it from the kept box, or from the box's state, is named with
// its owner and the command that mends it, never blamed on another client.
class ForeignKeptFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
#if defined(KV_ADDRESS_SANITIZER)
        GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
        m_user = ::getpwnam("nobody");
        if (::geteuid() != 0 || !m_user)
            GTEST_SKIP() << "needs root, to leave files of another account and to run the client as a second one";
        {
            // The client must be reachable by that account: a checkout inside a private folder
            // (a home of 0700) is not, and then there is no second account's run to look at.
            QProcess probe;
            const uid_t uid = m_user->pw_uid;
            const gid_t gid = m_user->pw_gid;
            probe.setChildProcessModifier([uid, gid] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                    ::_exit(120);
            });
            probe.start(QStringLiteral("/usr/bin/test"), {QStringLiteral("-x"), QStringLiteral(KV_CLIENT_BINARY)});
            if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
                GTEST_SKIP() << "another account cannot reach the client's binary in this checkout";
        }
        ASSERT_TRUE(m_root.isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(m_root.path()).constData(), 0755), 0);
        const quint16 ports = kv::test::freePortRun(13);
        ASSERT_NE(ports, 0);
        // The kept box wanted, as the shipped settings ask.
        const QByteArray settings = kv::test::embeddedWorldSettings(QStringLiteral(KV_SOURCE_CONFIG), ports)
                                        .replace("\nemptyBox=true", "\nemptyBox=false");
        ASSERT_FALSE(settings.isEmpty());
        ASSERT_TRUE(kv::test::writeInHome(m_root, QStringLiteral("kvclient.conf"), settings));
        ASSERT_TRUE(QDir(home()).mkpath(QStringLiteral("data/kvclient/box")));
        ASSERT_TRUE(QDir(home()).mkpath(QStringLiteral("runtime")));
        QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("%1:%2").arg(m_user->pw_uid).arg(m_user->pw_gid), home()});
        for (const QString &folder : QStringList{home(), home() + QStringLiteral("/runtime"), keptFolder()})
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    }
    void TearDown() override
    {
        if (m_client.state() != QProcess::NotRunning) {
            m_client.kill();
            m_client.waitForFinished(5000);
        }
    }
    QString home() const { return m_root.filePath(QStringLiteral("home")); }
    QString keptFolder() const { return home() + QStringLiteral("/data/kvclient/box"); }

    // A file of root's, for root alone, as a run with sudo leaves it.
    static bool leaveRootsFile(const QString &path, const QByteArray &bytes)
    {
        QFile::remove(path);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
        ::close(fd);
        return written;
    }

    // Starts the client as the other account; what it printed once `said` is there (or the
    // hang guard ran out).
    QString runUntil(const QString &said)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KV_CONFIG"), m_root.filePath(QStringLiteral("kvclient.conf")));
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home() + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/config"));
        for (const char *name : {"XDG_STATE_HOME", "XDG_CACHE_HOME", "KV_VERBOSE", "KV_AUTOPILOT",
                                 "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
        m_client.setProcessEnvironment(env);
        const uid_t uid = m_user->pw_uid;
        const gid_t gid = m_user->pw_gid;
        m_client.setChildProcessModifier([uid, gid] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(120);
        });
        m_client.start(QStringLiteral(KV_CLIENT_BINARY), {});
        EXPECT_TRUE(m_client.waitForStarted(10000));
        QByteArray output;
        kv::test::waitUntil([&] { return output.append(m_client.readAllStandardOutput()).contains(said.toUtf8()); }, 60000);
        m_client.terminate();
        m_client.waitForFinished(30000);
        output.append(m_client.readAllStandardOutput());
        return QString::fromUtf8(output);
    }

    const passwd *m_user = nullptr;
    QTemporaryDir m_root;
    QProcess m_client;
};

TEST_F(ForeignKeptFiles, AreNamedWithTheirOwnerAndTheMend)
{
    const QString chown = QStringLiteral("chown %1 ").arg(QString::fromLocal8Bit(m_user->pw_name));
    // The kept box's lock, root's: the run has an empty box of its own and says why.
    const QString lock = keptFolder() + QStringLiteral("/box.lock");
    ASSERT_TRUE(leaveRootsFile(lock, {}));
    QString said = runUntil(chown + lock);
    for (const QString &part : QStringList{lock + QStringLiteral(" is owned by user root (0)"), QStringLiteral("sudo"),
                                           chown + lock, QStringLiteral("empty box of its own")})
        EXPECT_TRUE(said.contains(part)) << part.toStdString() << " in:\n" << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("another client"))) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("process 0"))) << said.toStdString();
    ASSERT_TRUE(QFile::remove(lock));

    // The box's state, root's: the box starts with its files and says how to get its state back.
    const QString state = keptFolder() + QStringLiteral("/box-state.json");
    ASSERT_TRUE(leaveRootsFile(state, "{\"format\": 1}"));
    said = runUntil(chown + state);
    for (const QString &part : QStringList{state + QStringLiteral(" is owned by user root (0)"), chown + state})
        EXPECT_TRUE(said.contains(part)) << part.toStdString() << " in:\n" << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("another client"))) << said.toStdString();
    // Left as it is, for the user to mend.
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(state).constData(), &status), 0);
    EXPECT_EQ(status.st_uid, uid_t(0));
}

} // namespace
} // namespace embedded_box_shown_test
