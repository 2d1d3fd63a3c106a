/*
 * Turns a share time into display text; the formatter is built on first use.
 */
#include "sdk/core/KVLinkShareFile.h"

#include "sdk/core/DateFormatter.h"

QString KVLinkShareFile::fommaterWithTime(quint64 time)
{
    static const kv::DateFormatter formatter(QStringLiteral("yyyy-MM-dd HH:mm"));
    return formatter.stringFromSeconds(static_cast<double>(time));
}
