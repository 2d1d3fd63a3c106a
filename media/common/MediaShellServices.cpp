#include "media/common/MediaShellServices.h"

#include <QCryptographicHash>
#include <QDir>

namespace kv::media {

QString MediaShellServices::safeComponent(const QString &text)
{
    // Letters, digits, '-' and '_' stay as they are; every other character is written as
    // "%XX" per UTF-8 byte, so the mapping stays one to one and never makes "." or "..".
    QString out;
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
            || byte == '-' || byte == '_')
            out += QLatin1Char(c);
        else
            out += QStringLiteral("%%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
    }
    // An empty identifier still gets a folder of its own, distinct from every other.
    if (out.isEmpty())
        return QStringLiteral("%");
    // A name longer than a file system takes becomes its hash; '%' never starts a plain one.
    if (out.size() > 200)
        return QStringLiteral("%%")
            + QString::fromLatin1(QCryptographicHash::hash(utf8, QCryptographicHash::Sha256).toHex());
    return out;
}

QString MediaShellServices::tierFolderPath(const QString &appDataArea, const QString &deviceId,
                                           const QString &userId, const QString &tierName)
{
    return QDir(appDataArea).filePath(safeComponent(deviceId) + u'/' + safeComponent(userId) + u'/' + tierName);
}

} // namespace kv::media
