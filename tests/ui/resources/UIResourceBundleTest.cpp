/*
 * Tests the resource bundle that supplies pictures and translated texts to the user interface. The
 * picture tests walk one shared name list through both bundles and then try names that must not
 * resolve. The text tests follow a lookup from the desktop's language list through shortened tags
 * to the Base table, and compare the string tables that are shipped. The last test feeds the table
 * parser hand-written data, including broken entries. The tests read real bundle files, so
 * renaming a picture or a text key there also means changing it here.
 */
#include "ui/resources/UIResourceBundle.h"

#include <QFile>
#include <QSet>

#include <gtest/gtest.h>

using kv::UIResourceBundle;

namespace {

// Every picture the media windows name.
const QStringList &pictureNames()
{
    // Built once on first use and kept for the whole run, so returning a reference is fine.
    static const QStringList names = [] {
        // The names are lookup keys, so their odd spellings must match the resources exactly. With
        // the 22 listed here and the groups appended below, the list holds 104 names.
        QStringList out = {
            QStringLiteral("playOverlogo"), QStringLiteral("playDefault"), QStringLiteral("playHover"),
            QStringLiteral("pauseDetault"), QStringLiteral("pauseHover"), QStringLiteral("playBackDefault"),
            QStringLiteral("playBackHover"), QStringLiteral("playForwordDefault"), QStringLiteral("playForwordHover"),
            QStringLiteral("zmDefault"), QStringLiteral("zmHover"), QStringLiteral("yl"), QStringLiteral("yld"),
            QStringLiteral("checkbox_normal"), QStringLiteral("checkbox_s_checked_normal"),
            QStringLiteral("loading_image_fali"), QStringLiteral("music_cover_backImage"),
            QStringLiteral("music_cover_forgroundImage"), QStringLiteral("music_default_cover"),
            QStringLiteral("music_switch_axis"), QStringLiteral("music_switch_swingArm"),
            QStringLiteral("music_list_defalut_icon"),
        };
        // Four kinds times three states give 12 names, from btn_close_normal to btn_stop_pressed.
        for (const char *kind : {"close", "min", "zoom", "stop"})
            for (const char *state : {"normal", "hover", "pressed"})
                out.append(QStringLiteral("btn_%1_%2").arg(QLatin1String(kind), QLatin1String(state)));
        // Each prefix stands for two pictures, the bare name and one ending in "-w".
        for (const char *prefix : {"xh", "dq", "sj", "pre", "next"}) {
            out.append(QLatin1String(prefix));
            out.append(QLatin1String(prefix) + QStringLiteral("-w"));
        }
        // The state is spelled "horver" in the music names but "hover" in the btn_ and picview_
        // names; the two must not be unified here alone.
        for (const char *prefix : {"music_next", "music_previous", "music_start", "music_stop", "music_play_list",
                                   "music_list_mode", "music_random_mode", "music_single_mode", "music_volume",
                                   "music_zero_volume"})
            for (const char *state : {"normal", "horver", "disable"})
                out.append(QStringLiteral("%1_%2").arg(QLatin1String(prefix), QLatin1String(state)));
        // These four have no disabled picture, hence a group of their own.
        for (const char *prefix : {"music_list_start", "music_list_stop", "music_list_delete", "music_list_clean"})
            for (const char *state : {"normal", "horver"})
                out.append(QStringLiteral("%1_%2").arg(QLatin1String(prefix), QLatin1String(state)));
        // An empty suffix means the normal state has no ending: picview_left, picview_left_hover,
        // picview_left_disabled.
        for (const char *prefix : {"picview_delete", "picview_download", "picview_left", "picview_right",
                                   "picview_previous", "picview_next"})
            for (const char *suffix : {"", "_hover", "_disabled"})
                out.append(QLatin1String(prefix) + QLatin1String(suffix));
        for (const char *prefix : {"picview_maxsize", "picview_minisize"})
            for (const char *suffix : {"", "_hover"})
                out.append(QLatin1String(prefix) + QLatin1String(suffix));
        return out;
    }();
    return names;
}

} // namespace

TEST(UIResourceBundle, BundleNamesFollowTheDomainType)
{
    EXPECT_EQ(UIResourceBundle::bundleName(1), QStringLiteral("KVDeviceManageUISource"));
    // Domain type 1 has a bundle of its own; 0 and 2 both give the other name, so 2 shows that the
    // second name is not tied to 0.
    EXPECT_EQ(UIResourceBundle::bundleName(0), QStringLiteral("KVDeviceManageUISource_Korvi"));
    EXPECT_EQ(UIResourceBundle::bundleName(2), QStringLiteral("KVDeviceManageUISource_Korvi"));
    EXPECT_TRUE(UIResourceBundle(UIResourceBundle::bundleName(1)).isValid());
    EXPECT_TRUE(UIResourceBundle(UIResourceBundle::bundleName(0)).isValid());
    // A name with a path step in it is refused, even though the part after "../" is a valid bundle
    // name.
    EXPECT_FALSE(UIResourceBundle(QStringLiteral("../KVDeviceManageUISource")).isValid());
}

TEST(UIResourceBundle, EveryPictureTheWindowsNameLoadsInBothBundles)
{
    // 0 and 1 select the two different bundle names, so each picture has to exist in both.
    for (const qint64 domain : {0, 1}) {
        const UIResourceBundle bundle(UIResourceBundle::bundleName(domain));
        for (const QString &name : pictureNames()) {
            SCOPED_TRACE(name.toStdString());
            const QImage image = bundle.imageNamed(name);
            // An assertion, not an expectation: it ends the test at the first picture that fails
            // to load, since the size and pixel checks below need a real image.
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.devicePixelRatio(), 1.0); // points = pixels
            EXPECT_GT(image.width(), 0);
            // Not a blank square: some pixel is drawn.
            bool drawn = false;
            // Both loops also test drawn, so the scan stops at the first pixel that is not fully
            // transparent.
            for (int y = 0; y < image.height() && !drawn; ++y)
                for (int x = 0; x < image.width() && !drawn; ++x)
                    drawn = qAlpha(image.pixel(x, y)) > 0;
            EXPECT_TRUE(drawn);
        }
    }
}

TEST(UIResourceBundle, MissingOrHostileNamesGiveANullImage)
{
    const UIResourceBundle bundle;
    // Covers the null and the empty string, an unknown name, a name with a scale suffix, relative
    // and absolute paths, the dot entries and a file that is not a picture. Each must give a null
    // image.
    for (const QString &name : {QString(), QStringLiteral(""), QStringLiteral("noSuchPicture"),
                                QStringLiteral("playDefault@2x"), QStringLiteral("../images/playDefault"),
                                QStringLiteral("/etc/passwd"), QStringLiteral("."), QStringLiteral(".."),
                                QStringLiteral("zh-Hans.lproj/Localizable")})
        EXPECT_TRUE(bundle.imageNamed(name).isNull()) << name.toStdString();
    // A bundle that does not exist can still be constructed and asked; it answers with null
    // images.
    EXPECT_TRUE(UIResourceBundle(QStringLiteral("NoSuchBundle")).imageNamed(QStringLiteral("playDefault")).isNull());
}

TEST(UIResourceBundle, TextsByLanguageWithShorterTagsThenBase)
{
    const UIResourceBundle bundle;
    const QString key = QStringLiteral("DL_Delete_Success");
    struct Row
    {
        QStringList languages;
        QString text;
    };
    // A tag is shortened until a table matches, so zh-Hans-CN reaches zh-Hans and en-GB reaches
    // en. An underscore works like a hyphen. With fr-FR before zh-Hans, French finds nothing and
    // the second language wins before Base is tried. A tag containing a path step matches no
    // table.
    const std::vector<Row> rows = {
        {{QStringLiteral("zh-Hans-CN")}, QStringLiteral("删除成功")},
        {{QStringLiteral("zh_Hans")}, QStringLiteral("删除成功")},
        {{QStringLiteral("en-GB")}, QStringLiteral("Deleted")},
        {{QStringLiteral("fr-FR"), QStringLiteral("zh-Hans")}, QStringLiteral("删除成功")},
        {{QStringLiteral("fr-FR")}, QStringLiteral("Deleted")}, // Base
        {{}, QStringLiteral("Deleted")},
        {{QStringLiteral("../zh-Hans")}, QStringLiteral("Deleted")},
    };
    for (const Row &row : rows)
        EXPECT_EQ(bundle.localizedString(key, row.languages), row.text) << row.languages.join(u',').toStdString();

    // An unknown key comes back as its own text, so a caller gets something to show and not an
    // empty string.
    EXPECT_EQ(bundle.localizedString(QStringLiteral("DL_No_Such_Key"), {QStringLiteral("en")}),
              QStringLiteral("DL_No_Such_Key"));
    // The placeholder is returned as stored; filling it in is left to the caller.
    EXPECT_EQ(bundle.localizedString(QStringLiteral("DL_Total_Music_Number"), {QStringLiteral("en")}),
              QStringLiteral("%@ songs"));
    // The shorter forms of a tag come directly after it and before the next language, and Base
    // closes the list: two tags become five candidates.
    EXPECT_EQ(UIResourceBundle::languageCandidates({QStringLiteral("zh-Hans-CN"), QStringLiteral("en")}),
              (QStringList{QStringLiteral("zh-Hans-CN"), QStringLiteral("zh-Hans"), QStringLiteral("zh"),
                           QStringLiteral("en"), QStringLiteral("Base")}));
}

// Shortening alone turns zh-CN into zh and never into zh-Hans, the name of the Chinese table's
// folder. Putting a tag with the script in front closes that gap.
TEST(UIResourceBundle, ChineseDesktopsAreNamedByScriptFirst)
{
    const struct
    {
        QStringList desktop;
        QStringList ordered;
    } cases[] = {
        {{QStringLiteral("zh-CN"), QStringLiteral("zh-Hans-CN"), QStringLiteral("zh")},
         {QStringLiteral("zh-Hans-CN"), QStringLiteral("zh-CN"), QStringLiteral("zh")}},
        {{QStringLiteral("zh_CN")}, {QStringLiteral("zh-Hans-CN"), QStringLiteral("zh_CN")}},
        {{QStringLiteral("zh-TW"), QStringLiteral("zh")}, {QStringLiteral("zh-Hant-TW"), QStringLiteral("zh-TW"), QStringLiteral("zh")}},
        {{QStringLiteral("zh")}, {QStringLiteral("zh-Hans"), QStringLiteral("zh")}},
        {{QStringLiteral("zh-Hans-CN"), QStringLiteral("en")}, {QStringLiteral("zh-Hans-CN"), QStringLiteral("en")}},
        {{QStringLiteral("en-US"), QStringLiteral("zh-CN")}, {QStringLiteral("en-US"), QStringLiteral("zh-CN")}},
        {{QStringLiteral("C")}, {QStringLiteral("C")}},
        {{}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.desktop.join(u',').toStdString());
        EXPECT_EQ(UIResourceBundle::desktopLanguageOrder(c.desktop), c.ordered);
    }
    // A Chinese desktop gets the Chinese table, the C locale the English one.
    const UIResourceBundle bundle;
    // Both steps together: zh-CN leads to zh-Hans-CN in front, which shortens to zh-Hans, where
    // the Chinese text is found.
    EXPECT_EQ(bundle.localizedString(QStringLiteral("DL_Try_Again"),
                                     UIResourceBundle::desktopLanguageOrder({QStringLiteral("zh-CN"), QStringLiteral("zh")})),
              QStringLiteral("重试"));
    EXPECT_EQ(bundle.localizedString(QStringLiteral("DL_Try_Again"), UIResourceBundle::desktopLanguageOrder({QStringLiteral("C")})),
              QStringLiteral("Try again"));
}

TEST(UIResourceBundle, EveryTextKeyHasChineseAndEnglish)
{
    const UIResourceBundle bundle;
    QFile zh(bundle.resourcePath(QStringLiteral("zh-Hans.lproj/Localizable.strings")));
    QFile en(bundle.resourcePath(QStringLiteral("en.lproj/Localizable.strings")));
    QFile base(bundle.resourcePath(QStringLiteral("Base.lproj/Localizable.strings")));
    // Without these assertions a file that cannot be opened would be read as an empty table.
    ASSERT_TRUE(zh.open(QIODevice::ReadOnly));
    ASSERT_TRUE(en.open(QIODevice::ReadOnly));
    ASSERT_TRUE(base.open(QIODevice::ReadOnly));
    const auto zhTable = UIResourceBundle::parseStrings(zh.readAll());
    const auto enTable = UIResourceBundle::parseStrings(en.readAll());
    const auto baseTable = UIResourceBundle::parseStrings(base.readAll());
    // A lower bound, because three empty tables would pass the key comparisons below.
    EXPECT_GE(zhTable.size(), 38);
    // Compared as sets, so a key missing on either side fails; the order of entries does not
    // matter.
    EXPECT_EQ(QSet<QString>(zhTable.keyBegin(), zhTable.keyEnd()), QSet<QString>(enTable.keyBegin(), enTable.keyEnd()));
    EXPECT_EQ(QSet<QString>(baseTable.keyBegin(), baseTable.keyEnd()), QSet<QString>(enTable.keyBegin(), enTable.keyEnd()));
    // Equal texts are taken as a missing translation, so a new key whose text is the same in both
    // languages would fail here.
    for (auto it = zhTable.cbegin(); it != zhTable.cend(); ++it)
        EXPECT_NE(it.value(), enTable.value(it.key())) << it.key().toStdString();
}

TEST(StringsTable, ParsesEscapesCommentsAndSkipsBrokenEntries)
{
    const QByteArray data = "/* a comment */\n"
                            "\"plain\" = \"text\";\n"
                            "// a line comment\n"
                            "\"escaped\" = \"say \\\"hi\\\"\\n\\\\\";\n"
                            "\"broken\" = missing quotes;\n"
                            "\"after\"=\"still read\";\n"
                            "\"unterminated\" = \"no end";
    const auto table = UIResourceBundle::parseStrings(data);
    EXPECT_EQ(table.value(QStringLiteral("plain")), QStringLiteral("text"));
    EXPECT_EQ(table.value(QStringLiteral("escaped")), QStringLiteral("say \"hi\"\n\\"));
    EXPECT_EQ(table.value(QStringLiteral("after")), QStringLiteral("still read"));
    EXPECT_FALSE(table.contains(QStringLiteral("broken")));
    EXPECT_FALSE(table.contains(QStringLiteral("unterminated")));
    EXPECT_TRUE(UIResourceBundle::parseStrings(QByteArray()).isEmpty());
    // The explicit length of 4 keeps the final zero byte in the data. The input opens a quote that
    // never closes and holds bytes that are not valid UTF-8.
    EXPECT_TRUE(UIResourceBundle::parseStrings(QByteArray("\"\xff\xfe\x00", 4)).isEmpty());
}
