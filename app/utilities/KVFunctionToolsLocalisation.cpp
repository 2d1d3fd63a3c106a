/*
 * Chooses the interface language and answers texts, pictures and application details from it. A
 * lookup goes from the current language tag to the closest language folder in the bundle, and that
 * folder's name becomes the table in which the key is sought. Language and bundle are worked out
 * again on each lookup, so a change shows in the next text fetched. Qt's own panels do not follow
 * by themselves: their translators are installed objects held in statics, and the install step
 * must run again after a language change.
 */
#include "app/utilities/KVFunctionTools.h"

#include "platform/core/UserDefaults.h"
#include "sdk/core/KVHttpURL.h"
#include "ui/resources/UIResourceBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>

namespace {

// Shared by the method that stores the build number on the application object and the one that
// reads it back; both must use the same key.
const char kBuildProperty[] = "kvBuildNumber";

// Qt names the file panels' kinds of item under a context its shipped Chinese translations do
// not hold (they carry the texts under a name Qt no longer asks): without these a Chinese
// panel would call every folder "Folder".
class FileKindTranslator : public QTranslator
{
public:
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        static const char *const kChinese[][2] = {
            {"Folder", "文件夹"}, {"Drive", "驱动器"}, {"Shortcut", "快捷方式"}, {"Unknown", "未知"}, {"File", "文件"},
        };
        // A null answer makes Qt ask the next installed translator, so other contexts and unknown
        // words must return null and not an empty text.
        if (qstrcmp(context, "QAbstractFileIconProvider") != 0 || !sourceText)
            return {};
        for (const auto &entry : kChinese) {
            if (qstrcmp(entry[0], sourceText) == 0)
                return QString::fromUtf8(entry[1]);
        }
        return {};
    }
    // No translation file is loaded here, so the base class would report this translator as empty,
    // and Qt's install call answers false for an empty one without announcing a language change.
    bool isEmpty() const override { return false; }
};

} // namespace

kv::UIResourceBundle KVFunctionTools::sourceBundle()
{
    // The bundle follows the current domain type, which is read on each call, so callers should
    // not assume that two calls give the same bundle.
    return kv::UIResourceBundle(kv::UIResourceBundle::bundleName(KVHttpURL::shareInstance()->domanType()));
}

QString KVFunctionTools::currentLanguage()
{
    // The user's own choice for this application first ("AppleLanguages"), then the
    // desktop's interface languages.
    QStringList languages = kv::UserDefaults::standard().value(QStringLiteral("AppleLanguages")).toStringList();
    // A stored list whose first entry is blank counts as no choice. Only the first entry is used
    // later, even if others follow.
    if (languages.isEmpty() || languages.constFirst().trimmed().isEmpty())
        languages = kv::UIResourceBundle::currentLanguages();
    QString first = languages.value(0).trimmed();
    // Tags leave here with hyphens, so "zh_CN" becomes "zh-CN"; the folder search and the
    // translator setup both start from this form.
    first.replace(u'_', u'-');
    return first.isEmpty() ? QStringLiteral("en") : first;
}

// Finds the folder for the closest language by dropping parts from the right: "zh-Hans-CN" is
// tried first, then "zh-Hans", then "zh". Returns a null path when none exists, which the text
// lookup takes as a sign to use the base table.
QString KVFunctionTools::findLanguageBundleFilePathWithLanguageFlag(const QString &flag) const
{
    const kv::UIResourceBundle bundle = sourceBundle();
    const auto folder = [&bundle](const QString &tag) {
        const QString path = bundle.resourcePath(tag + QStringLiteral(".lproj"));
        return !path.isEmpty() && QDir(path).exists() ? path : QString();
    };
    if (flag.isEmpty())
        return {};
    QString found = folder(flag);
    if (!found.isEmpty())
        return found;
    // A hyphen wins if both separators occur. The same separator joins the parts again, so folder
    // names must be spelled with the one the tag uses.
    const QChar separator = flag.contains(u'-') ? u'-' : flag.contains(u'_') ? u'_' : QChar();
    if (separator.isNull())
        return {};
    QStringList parts = flag.split(separator);
    while (parts.size() > 1 && found.isEmpty()) {
        parts.removeLast();
        found = folder(parts.join(separator));
    }
    return found;
}

QString KVFunctionTools::localizedStringFromKeyString(const QString &key) const
{
    if (key.isEmpty())
        return key;
    QString path = findLanguageBundleFilePathWithLanguageFlag(currentLanguage());
    // Used when no folder matches the language. Otherwise the folder name without its suffix is
    // the table, so "zh-Hans.lproj" gives "zh-Hans".
    QString table = QStringLiteral("Base");
    if (!path.isEmpty()) {
        table = QDir(path).dirName();
        table.chop(static_cast<qsizetype>(qstrlen(".lproj")));
    }
    // The bundle turns "%s" into "%@" and answers the key itself when no table has it.
    return sourceBundle().localizedString(key, {table});
}

// Maps a transfer failure code to a localised sentence. The folder matters for code 10323 alone,
// where it replaces the placeholder; other callers may pass an empty one. A new code needs its own
// case here and its key in the language tables, or the user sees the general text followed by the
// number, such as " (999)".
QString KVFunctionTools::transferFailureText(qint64 code, const QString &folder) const
{
    switch (code) {
    case 10320:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Box_Unreachable"));
    case 10321:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Box_Refused"));
    case 10322:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Disk_Full"));
    case 10323:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Folder_Not_Writable"))
            .replace(QStringLiteral("%@"), folder);
    case 10324:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_File_Changed"));
    case 10325:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_No_Access"));
    case 10326:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Box_File_Changed"));
    case 10327:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Local_File_Changed"));
    case 10328:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Box_Unproved"));
    case 10329:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Box_Full"));
    case 10332:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_File_In_The_Way"));
    case 10333:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Folder_In_The_Way"));
    case 10334:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Box_File_In_The_Way"));
    case 10335:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Link_In_The_Way"));
    case 10003:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Bad_Task"));
    case 10202:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_No_Such_File"));
    case 10205:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_No_Such_Space"));
    case 10310:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Open_Failed"));
    case 10311:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Read_Failed"));
    case 10312:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Write_Failed"));
    case 10314:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_No_Details"));
    case 10315:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Size_Changed"));
    case 10316:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Too_Many_Items"));
    case 10317:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Outside_Folder"));
    case 10318:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Nothing_To_Back_Up"));
    case 10330:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Service_Busy"));
    case 10331:
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Stalled"));
    default:
        // Uploads, copies and moves fail too: the words name no direction.
        return localizedStringFromKeyString(QStringLiteral("DL_Transfer_Failed")) + QStringLiteral(" (%1)").arg(code);
    }
}

QImage KVFunctionTools::imageNamed(const QString &name)
{
    return sourceBundle().imageNamed(name);
}

QString KVFunctionTools::appInfoWithType(qint64 type)
{
    switch (type) {
    case 0:
        return QCoreApplication::applicationName();
    case 1:
        return QCoreApplication::applicationVersion();
    case 2:
        // The build number lives on the application object, so without that object the answer is a
        // null text.
        return QCoreApplication::instance() ? QCoreApplication::instance()->property(kBuildProperty).toString()
                                            : QString();
    case 3:
        // "zh-Hans" is cut to "zh", the form the weekday names are chosen by.
        return currentLanguage().left(2);
    default:
        return QStringLiteral("");
    }
}

void KVFunctionTools::setApplicationInfo()
{
    QCoreApplication::setApplicationName(QStringLiteral("kvclient"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV_VERSION_SHORT));
    // Name and version are static in Qt and can be set at any time, but the build number needs the
    // application object. Call this after creating it, or the build number is not stored.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->setProperty(kBuildProperty, QStringLiteral(KV_VERSION_BUILD));
}

bool KVFunctionTools::installTranslations()
{
    // Main thread, with the application object: what was installed before goes first.
    static std::unique_ptr<QTranslator> installed;
    static std::unique_ptr<QTranslator> kinds;
    QCoreApplication *application = QCoreApplication::instance();
    for (auto *translator : {&installed, &kinds}) {
        if (*translator) {
            // Taken out of the application before being deleted, so that Qt is never left holding
            // a dead pointer. This also lets the method run again after a language change without
            // piling up translators.
            if (application)
                QCoreApplication::removeTranslator(translator->get());
            translator->reset();
        }
    }
    QString tag = currentLanguage();
    tag.replace(u'-', u'_');
    const QLocale locale(tag);
    // Set before the application check, so number and date formats follow the language even when
    // the method then returns false.
    QLocale::setDefault(locale);
    if (!application)
        return false;
    if (locale.language() == QLocale::Chinese) {
        // Installed before the "qtbase" translator on purpose: Qt asks the newest translator
        // first, so these words only fill in what "qtbase" lacks. They stay installed even if
        // "qtbase" fails to load and the method returns false.
        kinds = std::make_unique<FileKindTranslator>();
        QCoreApplication::installTranslator(kinds.get());
    }
    auto translator = std::make_unique<QTranslator>();
    // "qtbase" holds the texts of the file and folder panels, the message boxes and the
    // standard buttons.
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        || translator->isEmpty())
        return false;
    QCoreApplication::installTranslator(translator.get());
    // Moving the pointer leaves the translator at the same address, so the one Qt was just given
    // stays valid.
    installed = std::move(translator);
    return true;
}
