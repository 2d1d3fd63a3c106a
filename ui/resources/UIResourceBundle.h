#pragma once

#include <QHash>
#include <QImage>
#include <QString>
#include <QStringList>

namespace kv {

// The interface's resource bundle: pictures "<name>@2x.png" (their size in points is their
// size in pixels) and per-language text tables "<tag>.lproj/Localizable.strings" beside
// "Base.lproj", compiled into the program as Qt resources under ":/<bundle name>/". Which
// of the two bundles the interface uses follows the kit's domain type. Thread-safe.
class UIResourceBundle
{
public:
    explicit UIResourceBundle(const QString &name = bundleName(1));

    // "KVDeviceManageUISource" for domain type 1, "KVDeviceManageUISource_Korvi" otherwise.
    static QString bundleName(qint64 domainType);

    const QString &name() const { return m_name; }
    bool isValid() const;
    // ":/<bundle>/<relative path>"; empty for a path that is not one plain relative path.
    QString resourcePath(const QString &relativePath) const;

    // The picture "<name>@2x.png"; a null image when the name is nil, not one plain name or
    // has no picture.
    QImage imageNamed(const QString &name) const;
    // The text of a key in the first language table that has one, trying each language tag,
    // then its shorter forms ("zh-Hans-CN", "zh-Hans", "zh"), then "Base"; every "%s" becomes
    // "%@". A key without text comes back as itself.
    QString localizedString(const QString &key, const QStringList &languages = currentLanguages()) const;

    // The user's interface languages, most preferred first, in the form the tables are named
    // by (desktopLanguageOrder of the desktop's list).
    static QStringList currentLanguages();
    // The desktop's interface languages with Chinese named by its script first, as the tables
    // are ("zh-CN", "zh-Hans-CN", "zh" becomes "zh-Hans-CN", "zh-CN", "zh"; "zh-TW" without a
    // script form gets "zh-Hant-TW" in front); other languages as they come.
    static QStringList desktopLanguageOrder(const QStringList &uiLanguages);
    // The tables tried, in order, for the given languages.
    static QStringList languageCandidates(const QStringList &languages);
    // The "key" = "text"; entries of a strings table; comments and malformed entries are skipped.
    static QHash<QString, QString> parseStrings(const QByteArray &data);

private:
    QString m_name;
};

} // namespace kv
