/*
 * Drives the texts, folders and pictures that depend on the application's language. The fixture
 * stores a tag under "AppleLanguages" in the user defaults, and the tools then read it to choose a
 * ".lproj" folder, a string table, the wording of a failure and Qt's own translations. Expected
 * values are written out in tables or read from the bundle's tables and the sources themselves.
 * The language, the bundle choice and the kit's variant and environment are shared by the whole
 * process, so what a test changes has to be put back for the next one.
 */
#include "app/utilities/KVFunctionTools.h"

#include "platform/core/UserDefaults.h"
#include "sdk/core/KVHttpURL.h"
#include "sdk/core/KVSDKTools.h"
#include "ui/resources/UIResourceBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// What the first call of the device manager's accessor did, taken before any test runs:
// the kit starts as variant 0 in environment 3 here, so the accessor's choice shows.
struct AccessorStart
{
    // 99 is none of the values the test expects, so a field that SetUp did not fill fails its
    // check.
    quint32 variantAfterFirst = 99;
    quint32 environmentAfterFirst = 99;
    quint32 variantAfterLater = 99;
    quint32 environmentAfterLater = 99;
};
AccessorStart g_accessor;

// The accessor sets variant and environment on its first call in the process only, so the effect
// can be seen once. A test body would see it or miss it depending on which tests ran before;
// googletest runs an environment's SetUp ahead of them all.
class AccessorEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        KVSDKTools::setSdkVersion(0);
        KVSDKTools::setEnvironment(3);
        KVFunctionTools::singleDeviceManager();
        g_accessor.variantAfterFirst = KVSDKTools::getSdkVersion();
        g_accessor.environmentAfterFirst = KVSDKTools::getEnvironment();
        // 2 differs from the 0 that the first call chose. Were the setup repeated by the next
        // call, the environment would read 0 again instead of 2.
        KVSDKTools::setEnvironment(2);
        KVFunctionTools::singleDeviceManager();
        g_accessor.variantAfterLater = KVSDKTools::getSdkVersion();
        g_accessor.environmentAfterLater = KVSDKTools::getEnvironment();
        // Back to the value the first call left, since the tests that follow share this setting.
        KVSDKTools::setEnvironment(0);
    }
};
// Registered while the program's statics are initialised, so it is in place before the tests
// start. Googletest owns the object and deletes it; the variable exists only for the call that
// initialises it.
[[maybe_unused]] const ::testing::Environment *const g_accessorEnvironment =
    ::testing::AddGlobalTestEnvironment(new AccessorEnvironment);

TEST(FunctionToolsAccessor, FirstCallSetsVariantAndEnvironmentOnce)
{
    EXPECT_EQ(g_accessor.variantAfterFirst, 1u);
    EXPECT_EQ(g_accessor.environmentAfterFirst, 0u);
    EXPECT_EQ(g_accessor.variantAfterLater, 1u);
    EXPECT_EQ(g_accessor.environmentAfterLater, 2u); // a later call leaves it alone
    EXPECT_EQ(KVFunctionTools::singleDeviceManager(), KVSDKTools::singleDeviceManager());
}

class FunctionToolsLocalisation : public ::testing::Test
{
protected:
    // Runs after a failed ASSERT too, so a language set by one test does not reach the next.
    void TearDown() override { kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages")); }
    static void useLanguage(const QString &tag)
    {
        // The value is a list, here with a single tag, so no second language stands behind it as a
        // fallback.
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{tag});
    }
    KVFunctionTools &tools = *KVFunctionTools::shareFunctionTools();
};

// A tag is tried whole and then shortened from its end: "zh-Hans-CN" has no folder, "zh-Hans" has
// one and is taken. "zh-Hant-TW" runs out of parts without a match and yields an empty path; the
// fall back to Base belongs to the text lookup, not to this method. A tag that climbs with "../"
// finds nothing either.
TEST_F(FunctionToolsLocalisation, LanguageFolderFromLongestTagToLanguage)
{
    const QString bundle = QStringLiteral(":/") + KVFunctionTools::sourceBundle().name() + u'/';
    const struct
    {
        const char *flag;
        const char *folder; // nullptr: none
    } cases[] = {
        {"zh-Hans", "zh-Hans"},  {"zh-Hans-CN", "zh-Hans"}, {"zh_Hans_CN", "zh_Hans"},
        {"en-GB", "en"},         {"en_US", "en"},           {"en", "en"},
        {"zh-Hant-TW", nullptr}, {"fr", nullptr},           {"", nullptr},
        {"../zh-Hans", nullptr}, {"Base", "Base"},
    };
    for (const auto &c : cases) {
        const QString found = tools.findLanguageBundleFilePathWithLanguageFlag(QString::fromLatin1(c.flag));
        if (!c.folder) {
            EXPECT_TRUE(found.isEmpty()) << c.flag << " -> " << found.toStdString();
            continue;
        }
        // "zh_Hans" is tried as a folder name and does not exist; its language part does not
        // either, so underscores find only what exists under that spelling.
        if (QByteArray(c.folder).contains('_')) {
            EXPECT_TRUE(found.isEmpty()) << c.flag;
            continue;
        }
        EXPECT_EQ(found, bundle + QString::fromLatin1(c.folder) + QStringLiteral(".lproj")) << c.flag;
    }
}

// The folder is passed with each code, but only the words for 10323 contain it, appended after the
// colon. A code outside the known ones, such as 77, gets the general sentence with its number in
// brackets.
TEST_F(FunctionToolsLocalisation, TheCauseOfAFailedTransferInWords)
{
    const struct
    {
        qint64 code;
        const char *en;
        const char *zh;
    } cases[] = {
        {10320, "box unreachable", "无法连接到设备"},
        {10322, "disk full", "磁盘空间不足"},
        {10323, "folder not writable: /home/ann/Downloads", "文件夹不可写入：/home/ann/Downloads"},
        {10324, "file changed or gone on the box", "设备上的文件已更改或不存在"},
        {10321, "the box refused the request", "设备拒绝了请求"},
        {10325, "not allowed to open this file; choose it again", "无权打开该文件，请重新选择"},
        {10330, "the transfer service was too busy to start it; Retry takes it up again",
         "传输服务繁忙，未能开始该任务；点击“重试”可重新开始"},
        {10326, "the file changed on the box while it was downloaded; Retry takes it up again",
         "下载期间设备上的文件发生了变化；点击“重试”可重新开始"},
        {10327, "the file changed on this computer while it was uploaded; Retry takes it up again",
         "上传期间本机上的文件发生了变化；点击“重试”可重新开始"},
        {10328, "the box did not prove the file; Retry tries it again", "设备未能证明文件完整；点击“重试”可再试一次"},
        {10329, "the box is full; free some space on it, then Retry", "设备存储空间已满；请清理设备上的空间后点击“重试”"},
        {10332, "a file of that name stands where the download must make a folder", "下载需要创建文件夹的位置已有同名文件"},
        {10333, "a folder of that name stands on the box where the upload must put the file",
         "设备上上传文件的位置已有同名文件夹"},
        {10334, "a file of that name stands on the box where the upload must make a folder",
         "设备上上传需要创建文件夹的位置已有同名文件"},
        // One code for a link where a file goes, where a folder is to be made, or at a folder on
        // the way to either: the words fit all three.
        {10335,
         "a link stands on the box where the upload must put a file or make a folder, or on the way there; the box "
         "writes through no link",
         "设备上上传需要放置文件或创建文件夹的位置（或通往该位置的路径上）是链接，设备不会通过链接写入"},
        // A code the client has no words for names no direction: uploads fail too.
        {77, "Transfer failed (77)", "传输失败 (77)"},
    };
    for (const char *language : {"en", "zh-Hans"}) {
        useLanguage(QLatin1String(language));
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.code) + " " + language);
            // The language is a plain C string, so it is wrapped in QByteArray to compare the
            // characters; == on two pointers would compare addresses.
            EXPECT_EQ(tools.transferFailureText(c.code, QStringLiteral("/home/ann/Downloads")),
                      QString::fromUtf8(QByteArray(language) == "en" ? c.en : c.zh));
        }
    }
}

// Follows a stored tag to the text shown. A language without a folder, such as "de", gets the text
// of Base, which is English for this key.
TEST_F(FunctionToolsLocalisation, TextsOfTheCurrentLanguage)
{
    const QString key = QStringLiteral("DL_Toast_Device_Connect_Fail");
    const struct
    {
        const char *language;
        QString text;
    } cases[] = {
        {"zh-Hans-CN", QStringLiteral("设备连接失败")},
        {"zh_Hans", QStringLiteral("设备连接失败")}, // the current language is read as a "-" tag
        {"en-AU", QStringLiteral("Could not connect to the device")},
        {"zh-Hant-TW", QStringLiteral("Could not connect to the device")}, // nothing from zh-Hant-TW to zh: Base
        {"de", QStringLiteral("Could not connect to the device")},
    };
    for (const auto &c : cases) {
        useLanguage(QString::fromLatin1(c.language));
        // "zh_Hans" is read back as "zh-Hans" and so reaches the Chinese table, although the
        // folder search on its own finds nothing for the underscore spelling.
        EXPECT_EQ(KVFunctionTools::currentLanguage(), QString::fromLatin1(c.language).replace(u'_', u'-'));
        EXPECT_EQ(tools.localizedStringFromKeyString(key), c.text) << c.language;
    }
    useLanguage(QStringLiteral("zh-Hans"));
    // A key missing from the table comes back unchanged, so the user sees the key and not an empty
    // label.
    EXPECT_EQ(tools.localizedStringFromKeyString(QStringLiteral("DL_No_Such_Key")), QStringLiteral("DL_No_Such_Key"));
    // Null is checked with isNull because QString's == treats a null and an empty string as equal.
    EXPECT_TRUE(tools.localizedStringFromKeyString(QString()).isNull());
    EXPECT_EQ(tools.localizedStringFromKeyString(QStringLiteral("")), QStringLiteral(""));
    // Type 3 is the language part of the current tag alone: "zh-Hans" gives "zh".
    EXPECT_EQ(KVFunctionTools::appInfoWithType(3), QStringLiteral("zh"));
    // The empty size is the one localised size text, and it reads back.
    EXPECT_EQ(KVFunctionTools::formattedFileSize(0), QStringLiteral("0 字节"));
    EXPECT_EQ(KVFunctionTools::antiFormatFileSize(QStringLiteral("0 字节")), 0u);
    useLanguage(QStringLiteral("en-US"));
    EXPECT_EQ(KVFunctionTools::formattedFileSize(0), QStringLiteral("0 KB"));
    useLanguage(QStringLiteral("zh-Hans"));

    // "%s" comes back as "%@", in every table that has such a text.
    const kv::UIResourceBundle bundle = KVFunctionTools::sourceBundle();
    for (const QString &language : {QStringLiteral("zh-Hans"), QStringLiteral("en"), QStringLiteral("Base")}) {
        QFile table(bundle.resourcePath(language + QStringLiteral(".lproj/Localizable.strings")));
        ASSERT_TRUE(table.open(QIODevice::ReadOnly)) << language.toStdString();
        // The table is parsed here as it stands in the bundle, which gives the untouched text to
        // compare with what the tools return.
        const auto entries = kv::UIResourceBundle::parseStrings(table.readAll());
        useLanguage(language);
        for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
            const QString text = tools.localizedStringFromKeyString(it.key());
            EXPECT_FALSE(text.contains(QLatin1String("%s"))) << it.key().toStdString();
            // The value is copied first because replace changes the string it is called on, and
            // the entries are const. A text without "%s" must come back exactly as the table has
            // it.
            EXPECT_EQ(text, QString(it.value()).replace(QLatin1String("%s"), QLatin1String("%@")));
        }
    }
}

// Every "DL_" key and picture name the application's code asks for has its text in each
// table and its picture in the bundle: the sources are scanned for them.
TEST_F(FunctionToolsLocalisation, EveryKeyAndPictureTheApplicationUsesExists)
{
    // KV_SOURCE_DIR is fixed at compile time, so the source tree has to be at that place when the
    // test runs.
    const QDir root(QStringLiteral(KV_SOURCE_DIR));
    QSet<QString> keys;
    QSet<QString> pictures;
    // Matches a whole literal only, with the quotes directly around the key, and captures the key
    // without them. A key put together at run time is not seen by this scan.
    const QRegularExpression keyPattern(QStringLiteral("\"(DL_[A-Za-z0-9_]+)\""));
    // Finds names written directly inside imageNamed(QStringLiteral("...")). Names built from
    // parts escape it, which is why the file-type covers are added by hand below.
    const QRegularExpression picturePattern(QStringLiteral("imageNamed\\(QStringLiteral\\(\"([^\"]+)\"\\)"));
    for (const char *folder : {"app", "media", "ui/widgets", "sdk"}) {
        QDirIterator it(root.filePath(QString::fromLatin1(folder)), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(file.readAll());
            for (auto match = keyPattern.globalMatch(text); match.hasNext();)
                keys.insert(match.next().captured(1));
            for (auto match = picturePattern.globalMatch(text); match.hasNext();)
                pictures.insert(match.next().captured(1));
        }
    }
    // The file-type covers: every kind's icon and its "_big" cover.
    for (const char *kind : {"folder", "image", "music", "movie", "doc", "xls", "ppt", "pdf", "txt", "apk", "ipa",
                             "psd", "bt", "code", "archive", "unknown"}) {
        // Each kind yields two names: "music" gives "file_music" and "file_music_big".
        pictures.insert(QStringLiteral("file_") + QString::fromLatin1(kind));
        pictures.insert(QStringLiteral("file_%1_big").arg(QString::fromLatin1(kind)));
    }
    const kv::UIResourceBundle bundle = KVFunctionTools::sourceBundle();
    for (const QString &language : {QStringLiteral("zh-Hans"), QStringLiteral("en"), QStringLiteral("Base")}) {
        QFile table(bundle.resourcePath(language + QStringLiteral(".lproj/Localizable.strings")));
        ASSERT_TRUE(table.open(QIODevice::ReadOnly));
        const auto entries = kv::UIResourceBundle::parseStrings(table.readAll());
        for (const QString &key : keys)
            EXPECT_TRUE(entries.contains(key)) << language.toStdString() << " lacks " << key.toStdString();
        // This key has no "DL_" prefix, so the scan cannot pick it up. It is the text of the empty
        // size, and is therefore asked for by name.
        EXPECT_TRUE(entries.contains(QStringLiteral("0 KB"))) << language.toStdString();
    }
    for (const QString &name : pictures) {
        const QImage image = KVFunctionTools::imageNamed(name);
        EXPECT_FALSE(image.isNull()) << name.toStdString();
    }
    // A null, empty or unknown name gives a null image, and so does a path that leads to a real
    // picture by way of "../".
    for (const QString &bad : {QString(), QStringLiteral(""), QStringLiteral("no_such_picture"), QStringLiteral("../images/file_bt")})
        EXPECT_TRUE(KVFunctionTools::imageNamed(bad).isNull()) << bad.toStdString();
    // Both bundles carry the same pictures.
    KVHttpURL::shareInstance()->setDomanType(2);
    // The domain type selects the bundle: 2 gives the Korvi one, 1 the usual one.
    EXPECT_EQ(KVFunctionTools::sourceBundle().name(), QStringLiteral("KVDeviceManageUISource_Korvi"));
    EXPECT_FALSE(KVFunctionTools::imageNamed(QStringLiteral("file_music_big")).isNull());
    // Set back because the domain type sits on a shared instance, and later tests look their texts
    // and pictures up in the bundle it selects.
    KVHttpURL::shareInstance()->setDomanType(1);
    EXPECT_EQ(KVFunctionTools::sourceBundle().name(), QStringLiteral("KVDeviceManageUISource"));
}

// Qt's own texts (the file panels' buttons and labels) and the default locale follow the
// application's language; switching back to English leaves nothing of Chinese behind.
TEST_F(FunctionToolsLocalisation, QtsOwnTextsFollowTheApplicationsLanguage)
{
    // The rows alternate between Chinese and English on purpose: each English row follows a
    // Chinese one, so a translator or locale left installed would show as a Chinese "Cancel".
    const struct
    {
        const char *tag;
        bool translated;
        QLocale::Language language;
        const char *cancel;
    } cases[] = {
        {"zh-Hans-CN", true, QLocale::Chinese, "取消"},
        {"en", false, QLocale::English, "Cancel"},
        {"zh-Hans", true, QLocale::Chinese, "取消"},
        {"en-GB", false, QLocale::English, "Cancel"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        useLanguage(QString::fromLatin1(c.tag));
        EXPECT_EQ(KVFunctionTools::installTranslations(), c.translated);
        EXPECT_EQ(QLocale().language(), c.language);
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString::fromUtf8(c.cancel));
        // translate returns the source text when no installed translator knows it, so "differs
        // from the source" means "translated". This avoids writing down Qt's own Chinese wording.
        EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:") != QStringLiteral("Look in:"), c.translated);
    }
    // TearDown removes only the setting. The installed translators and the default locale stay as
    // they are until installTranslations runs again, so it is called here once the setting is
    // gone.
    kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages"));
    KVFunctionTools::installTranslations();
}

TEST(FunctionToolsApplicationInfo, NameVersionBuildAndOtherTypes)
{
    KVFunctionTools::setApplicationInfo();
    EXPECT_EQ(KVFunctionTools::appInfoWithType(0), QStringLiteral("kvclient"));
    // The version has to be exactly three numbers: "1.2.3" passes, "1.2" and "1.2.3-rc1" do not.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(KVFunctionTools::appInfoWithType(1)).hasMatch())
        << KVFunctionTools::appInfoWithType(1).toStdString();
    EXPECT_FALSE(KVFunctionTools::appInfoWithType(2).isEmpty());
    // Types outside the known range, above or below, give an empty text.
    EXPECT_EQ(KVFunctionTools::appInfoWithType(4), QStringLiteral(""));
    EXPECT_EQ(KVFunctionTools::appInfoWithType(-1), QStringLiteral(""));
}

} // namespace
