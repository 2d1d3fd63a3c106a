/*
 * Classifies a file name through the shared type table and supplies the cached date text of an
 * entry.
 */
#include "sdk/core/KVFileInfo.h"

#include "sdk/core/FileTypeTable.h"

quint64 KVFileInfo::acquireFileTypeWithName(const QString &fileName)
{
    const auto match = kv::filetype::match(fileName, kv::filetype::ArchiveRow::With7z);
    if (!match) {
        // The icon is set on this path too, so an object reused for another name does not keep the
        // previous icon.
        defaultCoverImgName = QStringLiteral("file_unknown");
        return 7;
    }
    defaultCoverImgName = match->icon;
    return match->code;
}

QString KVFileInfo::createDateString() const
{
    // Only a null text triggers formatting, so a later change of date does not show once the text
    // is cached. Setting a null text clears the cache; an empty non-null one is kept.
    if (m_createDateString.isNull())
        m_createDateString = fullDateFormatter().stringFromSeconds(static_cast<double>(date));
    return m_createDateString;
}

void KVFileInfo::setCreateDateString(const QString &text)
{
    m_createDateString = text;
}

const kv::DateFormatter &KVFileInfo::fullDateFormatter()
{
    static const kv::DateFormatter formatter(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return formatter;
}

const kv::DateFormatter &KVFileInfo::halfDateFormatter()
{
    static const kv::DateFormatter formatter(QStringLiteral("yyyy-MM-dd"));
    return formatter;
}
