// The page's choice of a download folder that downloads cannot be written into: refused as it
// is chosen, with the reason, and nothing of it stored.

#include "WebJSInterfaceTestSupport.h"

#include "app/utilities/KVFunctionTools.h"
#include "platform/core/UserDefaults.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using kv::test::DirectPage;
using kv::test::RecordingWebServices;

class UnwritableDownloadFolder : public ::testing::Test
{
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        auto &defaults = kv::UserDefaults::standard();
        defaults.remove(KVFunctionTools::kDownloadPathKey);
        defaults.remove(KVFunctionTools::kNeedAccessDownloadPathsKey);
        defaults.remove(KVFunctionTools::kDefaultDownloadStateKey);
    }
    static QString words(const char *key, const QString &path)
    {
        return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QString::fromLatin1(key)).replace(
            QStringLiteral("%@"), path);
    }

    std::shared_ptr<RecordingWebServices> services = std::make_shared<RecordingWebServices>();
    KVWebJSInterface object{services};
    DirectPage page;
};

TEST_F(UnwritableDownloadFolder, IsRefusedAsItIsChosenWithItsReason)
{
    const QString before = KVFunctionTools::downloadPath();
    const QString name = QFileInfo(before).fileName();
    QTemporaryDir disk(kv::test::TestEnvironment::home() + QStringLiteral("/disk-XXXXXX"));
    ASSERT_TRUE(disk.isValid());
    const QString root = QFileInfo(disk.path()).canonicalFilePath();

    // A file lies where the download folder would be made.
    const QString blocked = root + QStringLiteral("/blocked");
    ASSERT_TRUE(QDir().mkpath(blocked));
    QFile inTheWay(blocked + u'/' + name);
    ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    inTheWay.close();
    // Gone between the panel's answer and its use.
    const QString gone = root + QStringLiteral("/gone");
    // A folder that refuses new files; the superuser writes anyway, so only others see it.
    const QString readOnly = root + QStringLiteral("/read-only");
    ASSERT_TRUE(QDir().mkpath(readOnly));
    ASSERT_TRUE(QFile::setPermissions(readOnly, QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    struct Case
    {
        QString chosen;
        QString refusal; // the start of the reply's words
    };
    QList<Case> cases{{blocked, words("DL_Download_Folder_Not_A_Folder", blocked + u'/' + name)},
                      {gone, words("DL_Download_Folder_Missing", gone)}};
    if (::geteuid() != 0)
        cases.append({readOnly, words("DL_Download_Folder_Not_Writable", readOnly)});
    const auto bookmarks = [] { return QDir(KVFunctionTools::bookMarkFolderPath(true)).entryList(QDir::Files).size(); };
    const auto bookmarked = bookmarks();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chosen.toStdString());
        services->panelOk = true;
        services->panelPaths = {c.chosen};
        const QStringList reply = page.call(object, QStringLiteral("getdownloadpath::"), QStringLiteral("{}"));
        ASSERT_EQ(reply.size(), 3);
        EXPECT_EQ(reply[0], QStringLiteral("-1"));
        EXPECT_TRUE(reply[1].startsWith(c.refusal)) << reply[1].toStdString();
        EXPECT_FALSE(c.refusal.startsWith(QStringLiteral("DL_"))) << "the words are in the tables";
        // Nothing stored: downloads still go where they went.
        EXPECT_EQ(KVFunctionTools::downloadPath(), before);
        EXPECT_EQ(bookmarks(), bookmarked);
    }
    QFile::setPermissions(readOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace
