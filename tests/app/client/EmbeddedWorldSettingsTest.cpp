// The embedded world knows the application the client signs with: it reads the settings files
// as the client reads its own, the copy built in first and each key of a later file (beside the
// binary, or the one KV_CONFIG names) in its place, so a settings file that names only the keys
// a user changes starts the world with the shipped application.

#include "app/client/KVEmbeddedWorld.h"
#include "config/KVConfig.h"
#include "tests/app/client/ClientHome.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace embedded_world_settings_test {
namespace {

// The settings file built into the binary, reached through Qt's resource prefix ":/". It serves
// twice: as the first file of the lists given to the readers, and through shipped() as the source
// of the expected values, so a changed shipped id or key needs no edit here.
const QString kShipped = QStringLiteral(":/config/kvclient.conf");

// Reads the built-in file with QSettings directly, not through KVConfig or SimWorld, so the
// expected values do not come from the readers being compared. A missing key gives an empty
// string, and so does a value with an unquoted comma, which QSettings reads as a list.
QString shipped(const QString &key)
{
    return QSettings(kShipped, QSettings::IniFormat).value(key).toString();
}

// KV_CONFIG names another file for one test, and names the suite's own again after it.
class NamedSettings
{
public:
    explicit NamedSettings(const QString &file)
        : m_before(qgetenv("KV_CONFIG"))
    {
        qputenv("KV_CONFIG", QFile::encodeName(file));
        // The instance is shared by the whole process, so it is reset on the way in and on the way
        // out, each time after the variable has changed.
        KVConfig::instance().reset();
    }
    ~NamedSettings()
    {
        qputenv("KV_CONFIG", m_before);
        KVConfig::instance().reset();
    }

private:
    // Filled in the initializer list, before the constructor's body overwrites the variable.
    QByteArray m_before;
};

TEST(EmbeddedWorldSettings, AFileOfAFewKeysStartsTheWorldWithTheShippedApplication)
{
    // Without this, two empty strings would compare equal below and the test would pass with
    // nothing built in.
    ASSERT_FALSE(shipped(QStringLiteral("app/id")).isEmpty()) << "no shipped settings built in";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(kv::test::writeInHome(folder, QStringLiteral("kvclient.conf"),
                                      "[world]\nemptyBox=true\nserviceToken=a-token-of-my-own\n"
                                      "[flutter]\nsocket=kv-few-keys\n"));
    // Declared after the folder and before the world, so the world ends first, then the variable
    // is put back, and only then is the file deleted. That holds when an ASSERT returns early too.
    const NamedSettings named(folder.filePath(QStringLiteral("kvclient.conf")));
    QString why;
    const std::unique_ptr<KVEmbeddedWorld> world = KVEmbeddedWorld::start(&why);
    ASSERT_TRUE(world) << why.toStdString();
    const kv::sim::SimWorld::Credentials &application = world->world().credentials();
    EXPECT_EQ(application.appId, shipped(QStringLiteral("app/id")));
    EXPECT_EQ(application.appKey, shipped(QStringLiteral("app/key")));
    EXPECT_EQ(application.signPrefix, shipped(QStringLiteral("app/signPrefix")));
    // Shows that the named file was read at all: the three checks above would also pass had it
    // been ignored.
    EXPECT_EQ(world->serviceToken(), QStringLiteral("a-token-of-my-own"));
}

TEST(EmbeddedWorldSettings, EachKeyOfALaterFileTakesTheEarliersPlace)
{
    struct Case
    {
        const char *name;
        QByteArray beside; // empty: no such file
        QByteArray named;  // empty: no such file
        QString id, key, prefix, shareTest, shareTestKey;
    };
    const QString id = shipped(QStringLiteral("app/id"));
    const QString key = shipped(QStringLiteral("app/key"));
    const QString prefix = shipped(QStringLiteral("app/signPrefix"));
    const QString shareId = shipped(QStringLiteral("shareDownload/testAppId"));
    const QString shareKey = shipped(QStringLiteral("shareDownload/testKey"));
    // In the third case the id is set only beside, so "beside-id" stays; signPrefix is set in
    // both, so the last file's "named" wins over "beside"; the key is in neither and stays the
    // shipped one.
    const QList<Case> cases{
        {"no key of the application", {}, "[world]\nemptyBox=true\n", id, key, prefix, shareId, shareKey},
        {"its own key only", {}, "[app]\nkey=my-key\n", id, QStringLiteral("my-key"), prefix, shareId, shareKey},
        {"beside, then named", "[app]\nid=beside-id\nsignPrefix=beside\n", "[app]\nsignPrefix=named\n",
         QStringLiteral("beside-id"), key, QStringLiteral("named"), shareId, shareKey},
        {"a share application's key only", {}, "[shareDownload]\ntestKey=my-share-key\n", id, key, prefix, shareId,
         QStringLiteral("my-share-key")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        QStringList files{kShipped};
        for (const auto &[name, bytes] : {std::pair{QStringLiteral("beside.conf"), c.beside},
                                          std::pair{QStringLiteral("named.conf"), c.named}}) {
            // The path is listed even when no file is written, so the cases also cover a listed
            // file that does not exist.
            files.append(folder.filePath(name));
            if (!bytes.isEmpty()) {
                ASSERT_TRUE(kv::test::writeInHome(folder, name, bytes));
            }
        }
        const auto application = kv::sim::SimWorld::readCredentials(files);
        ASSERT_TRUE(application);
        EXPECT_EQ(application->appId, c.id);
        EXPECT_EQ(application->appKey, c.key);
        EXPECT_EQ(application->signPrefix, c.prefix);
        // The keys are looked up by application id. In the last case the id comes from the shipped
        // file and the key from the later one, so the two must be paired after the files are
        // merged.
        EXPECT_EQ(application->downloadKeys.value(c.shareTest), c.shareTestKey);
    }
}

TEST(EmbeddedWorldSettings, AWeChatSecretOfALaterFileKeepsTheShippedApplicationsId)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(kv::test::writeInHome(folder, QStringLiteral("named.conf"), "[wechat]\nsecret.test=my-secret\n"));
    const QList<kv::sim::SimWeChat::App> apps =
        kv::sim::SimWorld::readWechatApps({kShipped, folder.filePath(QStringLiteral("named.conf"))});
    // The checks below index the list: the test application comes first, the production one
    // second.
    ASSERT_EQ(apps.size(), 2);
    EXPECT_EQ(apps[0].appId, shipped(QStringLiteral("wechat/appId.test")));
    EXPECT_EQ(apps[0].secret, QStringLiteral("my-secret"));
    EXPECT_EQ(apps[1].appId, shipped(QStringLiteral("wechat/appId.production")));
    EXPECT_EQ(apps[1].secret, shipped(QStringLiteral("wechat/secret.production")));
}

// The world signs with what the client signs with only when both read a value alike: a key
// with a comma, quotes, escapes or a typed-looking value reads one way in both.
TEST(EmbeddedWorldSettings, TheWorldReadsEachValueAsTheClientDoes)
{
    // These are C++ literals: "\\x41" puts a backslash and x41 in the file. No expected reading is
    // listed, since only agreement between the two readers is checked.
    const QList<QByteArray> values{
        "plain-key", "ab,cd", "a, b, c", "\"quoted, with \\\"escapes\\\"\"", "%41%42", "@Variant(\\0\\0\\0\\x7f)",
        "\\x41", "semi;colon", "  blanks around  ",
    };
    for (const QByteArray &value : values) {
        SCOPED_TRACE(value.toStdString());
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(kv::test::writeInHome(folder, QStringLiteral("named.conf"),
                                          "[app]\nkey=" + value + "\n[wechat]\nsecret.test=" + value + "\n"));
        const NamedSettings named(folder.filePath(QStringLiteral("named.conf")));
        const QString client = KVConfig::instance().appKey();
        // Two readers that both came back empty would otherwise count as agreeing.
        ASSERT_FALSE(client.isEmpty());
        const auto application = kv::sim::SimWorld::readCredentials(KVConfig::files());
        ASSERT_TRUE(application);
        EXPECT_EQ(application->appKey.toStdString(), client.toStdString());
        const QList<kv::sim::SimWeChat::App> apps = kv::sim::SimWorld::readWechatApps(KVConfig::files());
        ASSERT_FALSE(apps.isEmpty());
        EXPECT_EQ(apps.first().secret.toStdString(), KVConfig::instance().string(QStringLiteral("wechat/secret.test")).toStdString());
    }
}

// The lists leave out the built-in file, which would supply both keys. They are no file at all, a
// path with no file, and a file with an id but no key.
TEST(EmbeddedWorldSettings, NoApplicationWhereNoFileNamesItsIdAndKey)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(kv::test::writeInHome(folder, QStringLiteral("only-id.conf"), "[app]\nid=an-id\n"));
    for (const QStringList &files : {QStringList{}, QStringList{folder.filePath(QStringLiteral("missing.conf"))},
                                     QStringList{folder.filePath(QStringLiteral("only-id.conf"))}})
        EXPECT_FALSE(kv::sim::SimWorld::readCredentials(files)) << files.join(u' ').toStdString();
}

} // namespace
} // namespace embedded_world_settings_test
