#pragma once

#include "sdk/core/KVResponseInfo.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>

// The first-page cache of the kit's paged lists. A list call that succeeds on its first
// page stores the raw "data" dictionary of the answer; its "FromCache" twin answers that
// page again from the cache alone, parsed by the same parser, never touching the network.
//
// Keys: the MD5 (lower-case hex) of a key text made from a per-list format such as
// "%@_%@_cachePathFileListKeyWithParam_%@", filled with the cloud user id, the current box's
// device id and the request's parameter dictionary rendered as compact JSON (keys in
// ascending order, nested dictionaries too), so equal parameter sets give equal keys and a
// change of any parameter, user or box gives another key. Without a user id or a device id
// there is no key: nothing is stored and every read misses.
//
// All reads and writes run on the device manager's serial queue "safeSaveCacheFileQueueKey",
// in the order they were asked for, so a read asked after a write of the same key sees it.
// Completions run on the main queue.
class KVPageCache
{
public:
    // The digest key for a list's format and parameters; a null text when no user id or no
    // current box id is known.
    static QString cacheKeyWithFormat(const QString &format, const QVariantMap &param);
    // The digest key for a key text built by the caller (lists keyed by numbers alone); a
    // null text when the text is null.
    static QString cacheKeyWithText(const QString &keyText);
    // A key format with each "%@" filled by the next argument in turn.
    static QString filledFormat(const QString &format, const QStringList &arguments);
    // The rendering of a parameter dictionary inside the key text.
    static QString renderedParam(const QVariantMap &param);

    // Stores a first page's raw data under the key, later, on the cache queue. A null key
    // stores nothing.
    static void savePage(const QString &key, const QVariantMap &data);

    // Turns a cached data dictionary into the list's answer data.
    using PageParser = std::function<QVariant(const QVariantMap &data)>;
    // Reads the key on the cache queue and answers on the main queue: code 0 with the parsed
    // page, or -10001 with no data for a miss (no entry, an empty text, a text that is not a
    // JSON object, no key).
    static void readPage(const QString &key, PageParser parser, KVResponseBlock completion);

    // Lists whose cached value is not the data dictionary (a raw array of one member of
    // it): store the value as JSON text ("" for an empty list, which reads back as a miss),
    // and read it back as its JSON value, an invalid QVariant for a miss (no key, no entry,
    // an empty or damaged text). The answer is built on the cache queue and handed to the
    // completion on the main queue.
    static void saveValue(const QString &key, const QVariant &value);
    using ValueAnswer = std::function<KVResponseInfoPtr(const QVariant &json)>;
    static void readValue(const QString &key, ValueAnswer answer, KVResponseBlock completion);
    // A cached list: code 0 with the parsed list, or -10001 alone (no message, no data) for
    // a miss or a value that is not a list.
    using ListParser = std::function<QVariant(const QVariantList &list)>;
    static void readList(const QString &key, ListParser parser, KVResponseBlock completion);

    // Whether a request for this start index is the first page, the only one cached.
    static bool isFirstPage(qint64 startIndex) { return startIndex == 0; }
};
