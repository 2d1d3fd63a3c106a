/*
 * Looks up pictures and translated texts in a named folder of Qt resources. For a text, the
 * language list is widened to candidate tags, each tag becomes a table path, and the first table
 * holding the key answers. Parsed tables sit in one process-wide cache keyed by path, shared by
 * all bundle objects and guarded by one mutex. Names are checked segment by segment before they
 * become part of a path, so a lookup cannot climb out of its bundle folder.
 */
#include "ui/resources/UIResourceBundle.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMutex>
#include <QStringDecoder>

#include <optional>

namespace kv {

namespace {

// Tables are read once per bundle and language.
QMutex &tableMutex()
{
    static QMutex mutex;
    return mutex;
}

// The outer key is the table's resource path, which contains the bundle name, so two bundles never
// mix; the inner table maps keys to texts. Use it only with tableMutex() held.
QHash<QString, QHash<QString, QString>> &tableCache()
{
    static QHash<QString, QHash<QString, QString>> cache;
    return cache;
}

// Accepts a single path segment: separators, "." and ".." would let a name reach another folder.
bool isPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(u'/') && !name.contains(u'\\') && !name.contains(QChar(0));
}

QString decode(const QByteArray &data)
{
    // A UTF-16 byte order mark selects that decoder, which takes the byte order from the mark;
    // data without one is read as UTF-8.
    if (data.startsWith("\xFF\xFE") || data.startsWith("\xFE\xFF")) {
        QStringDecoder decoder(QStringDecoder::Utf16);
        return decoder(data);
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    return decoder(data);
}

// Moves i to the next character that matters, or to the end of the text. An unclosed block comment
// swallows the rest.
void skipSpaceAndComments(const QString &text, qsizetype &i)
{
    while (i < text.size()) {
        if (text.at(i).isSpace()) {
            ++i;
        } else if (text.mid(i, 2) == QLatin1String("/*")) {
            const qsizetype end = text.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? text.size() : end + 2;
        } else if (text.mid(i, 2) == QLatin1String("//")) {
            const qsizetype end = text.indexOf(u'\n', i);
            i = end < 0 ? text.size() : end + 1;
        } else {
            return;
        }
    }
}

// A quoted text with the escapes \" \\ \n \t \r; nothing when it is not one.
std::optional<QString> quoted(const QString &text, qsizetype &i)
{
    // Leaves i untouched when there is no opening quote; otherwise i ends just after the closing
    // one, or at the end of the text if that is missing.
    if (i >= text.size() || text.at(i) != u'"')
        return std::nullopt;
    QString out;
    for (++i; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'"') {
            ++i;
            return out;
        }
        if (c == u'\\' && i + 1 < text.size()) {
            const QChar e = text.at(++i);
            out += e == u'n' ? QChar(u'\n') : e == u't' ? QChar(u'\t') : e == u'r' ? QChar(u'\r') : e;
        } else {
            out += c;
        }
    }
    return std::nullopt;
}

} // namespace

UIResourceBundle::UIResourceBundle(const QString &name)
    : m_name(name)
{
}

QString UIResourceBundle::bundleName(qint64 domainType)
{
    return domainType == 1 ? QStringLiteral("KVDeviceManageUISource") : QStringLiteral("KVDeviceManageUISource_Korvi");
}

bool UIResourceBundle::isValid() const
{
    return isPlainName(m_name) && QDir(QStringLiteral(":/") + m_name).exists();
}

QString UIResourceBundle::resourcePath(const QString &relativePath) const
{
    // Splitting keeps empty parts, so "/a", "a//b" and the empty path each contain one and are
    // refused, as is "a/../b".
    const QStringList parts = relativePath.split(u'/');
    if (!isPlainName(m_name) || parts.isEmpty())
        return {};
    for (const QString &part : parts)
        if (!isPlainName(part))
            return {};
    return QStringLiteral(":/") + m_name + u'/' + relativePath;
}

QImage UIResourceBundle::imageNamed(const QString &name) const
{
    // Stricter than resourcePath, which would accept "a/b": a picture name has to be one segment.
    if (!isPlainName(name))
        return {};
    const QString path = resourcePath(name + QStringLiteral("@2x.png"));
    if (path.isEmpty() || !QFile::exists(path))
        return {};
    QImage image(path, "PNG");
    // Qt reads "@2x" as a scale of two; these pictures are drawn at one pixel per point.
    image.setDevicePixelRatio(1.0);
    return image;
}

QString UIResourceBundle::localizedString(const QString &key, const QStringList &languages) const
{
    if (key.isEmpty())
        return key;
    // The order of the candidates decides: a key missing from "zh-Hans" may still be found in "zh"
    // or "Base".
    for (const QString &language : languageCandidates(languages)) {
        const QString path = resourcePath(language + QStringLiteral(".lproj/Localizable.strings"));
        if (path.isEmpty())
            continue;
        // Held until the end of this pass, since the iterators below point into the shared cache
        // and an insertion by another thread could invalidate them.
        QMutexLocker locker(&tableMutex());
        auto it = tableCache().find(path);
        if (it == tableCache().end()) {
            QFile file(path);
            QHash<QString, QString> table;
            // A table that cannot be opened is stored empty, so a missing language costs one
            // attempt only. Reading stops at 4 MiB; entries beyond that are not seen.
            if (file.open(QIODevice::ReadOnly))
                table = parseStrings(file.read(4 * 1024 * 1024));
            it = tableCache().insert(path, table);
        }
        const auto entry = it->constFind(key);
        if (entry != it->constEnd()) {
            // A copy, so the replacement leaves the cached text as it was read.
            QString text = *entry;
            return text.replace(QLatin1String("%s"), QLatin1String("%@"));
        }
    }
    return key;
}

QStringList UIResourceBundle::currentLanguages()
{
    return desktopLanguageOrder(QLocale::system().uiLanguages());
}

QStringList UIResourceBundle::desktopLanguageOrder(const QStringList &uiLanguages)
{
    QStringList ordered = uiLanguages;
    if (ordered.isEmpty())
        return ordered;
    QString first = ordered.constFirst();
    first.replace(u'_', u'-');
    const QStringList parts = first.split(u'-');
    // Chinese is told apart by its script; a first entry without one names it by its
    // script form, which the desktop may list later or not at all.
    if (parts.value(0).compare(QStringLiteral("zh"), Qt::CaseInsensitive) != 0 || (parts.size() > 1 && parts[1].size() == 4))
        return ordered;
    // "zh-CN" gives region CN and so "zh-Hans-CN"; "zh-HK" gives "zh-Hant-HK"; a bare "zh" has no
    // region and becomes "zh-Hans".
    const QString region = parts.size() > 1 ? parts[1].toUpper() : QString();
    const bool traditional = region == QLatin1String("TW") || region == QLatin1String("HK") || region == QLatin1String("MO");
    const QString script = traditional ? QStringLiteral("Hant") : QStringLiteral("Hans");
    const QString named = region.isEmpty() ? QStringLiteral("zh-") + script : QStringLiteral("zh-%1-%2").arg(script, region);
    // Removed first, so a script form listed later moves to the front instead of appearing twice.
    ordered.removeAll(named);
    ordered.prepend(named);
    return ordered;
}

QStringList UIResourceBundle::languageCandidates(const QStringList &languages)
{
    QStringList out;
    // All shorter forms of one language come before the next language: "en-US", "de" gives
    // "en-US", "en", "de", "Base".
    for (QString tag : languages) {
        tag.replace(u'_', u'-');
        while (!tag.isEmpty()) {
            if (isPlainName(tag) && !out.contains(tag))
                out.append(tag);
            const qsizetype dash = tag.lastIndexOf(u'-');
            tag = dash > 0 ? tag.left(dash) : QString();
        }
    }
    // A "Base" passed in by the caller is taken out, so it is tried once and last.
    out.removeAll(QStringLiteral("Base"));
    out.append(QStringLiteral("Base"));
    return out;
}

// A key that occurs twice keeps its last text.
QHash<QString, QString> UIResourceBundle::parseStrings(const QByteArray &data)
{
    QHash<QString, QString> table;
    const QString text = decode(data);
    qsizetype i = 0;
    while (true) {
        skipSpaceAndComments(text, i);
        if (i >= text.size())
            break;
        const qsizetype start = i;
        auto key = quoted(text, i);
        skipSpaceAndComments(text, i);
        // key is tested first because quoted() returns nothing when the entry does not start with
        // a closed quoted text.
        bool ok = key && i < text.size() && text.at(i) == u'=';
        std::optional<QString> value;
        if (ok) {
            ++i;
            skipSpaceAndComments(text, i);
            value = quoted(text, i);
            skipSpaceAndComments(text, i);
            ok = value && i < text.size() && text.at(i) == u';';
        }
        if (ok) {
            ++i;
            table.insert(*key, *value);
            continue;
        }
        // A malformed entry: go on after the next ";" (or stop).
        const qsizetype next = text.indexOf(u';', std::max(i, start + 1));
        // In "a" "b"; "c" = "d"; the first entry lacks its "=", so reading resumes after the first
        // ";" and "c" is still found. After an unclosed quote i is at the end of the text, no ";"
        // follows, and the entries read so far are returned.
        if (next < 0)
            break;
        i = next + 1;
    }
    return table;
}

} // namespace kv
