/*
 * Gathers the kit's stateless helpers (hashes, signatures, JSON and UTF-8 conversion, folders,
 * network checks, transfer source paths) beside a little process-wide state: two atomic settings,
 * a replaceable free-space provider and three log files. JSON writing goes through toJson, which
 * refuses a value as a whole rather than dropping parts of it. Each log file carries its own
 * mutex, and writing, deleting and size checks take it before they touch the file. The two network
 * checks that fetch an address block the calling thread in a local event loop.
 */
#include "sdk/core/KVSDKTools.h"

#include "config/KVConfig.h"
#include "platform/core/Folders.h"
#include "platform/core/ReachabilitySource.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/JsonVariants.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/reachability/DMIPAddressManager.h"
#include "sdk/reachability/DMRealReachabilityMac.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPasswordDigestor>
#include <QThreadPool>
#include <QRandomGenerator>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Both stay 0 until they are set, and 0 is itself a valid version: singleDeviceManager() then
// gives the plain manager.
std::atomic<quint32> g_sdkVersion{0};
std::atomic<quint32> g_environment{0};

// ---- JSON ---------------------------------------------------------------------------

// Converts a dynamic value to JSON; false when some part of it has no JSON form.
bool toJson(const QVariant &value, QJsonValue &out, int depth = 0)
{
    // Bounds the recursion. The outermost value has depth 0, so 512 levels below it still convert
    // and one more makes the whole conversion fail.
    if (depth > 512)
        return false;
    // The stored type decides, not what the value could be converted to: the text "1" stays a text
    // and a true stays a bool.
    switch (value.typeId()) {
    case QMetaType::Nullptr:
        out = QJsonValue(QJsonValue::Null);
        return true;
    case QMetaType::Bool:
        out = value.toBool();
        return true;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
        // Every type in this group fits a signed 64-bit integer, so nothing is lost here; the
        // unsigned 64-bit types need the check below.
        out = value.toLongLong();
        return true;
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        // A number above 2^63 - 1 has no signed 64-bit form and goes out as a double, which keeps
        // about 16 digits: 2^64 - 1 becomes 2^64.
        if (value.toULongLong() > static_cast<quint64>(std::numeric_limits<qint64>::max()))
            out = static_cast<double>(value.toULongLong());
        else
            out = value.toLongLong();
        return true;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // JSON can write neither NaN nor infinity, so such a number fails the conversion instead
        // of turning into null unnoticed.
        if (!std::isfinite(d))
            return false;
        out = d;
        return true;
    }
    case QMetaType::QString:
        out = value.toString();
        return true;
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QJsonObject object;
        // A hash is turned into a map first, so both kinds share one loop and their members are
        // visited in key order.
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            QJsonValue member;
            // One member without a JSON form fails the whole object. `out` is assigned only after
            // the loop, so a failure leaves it as it was.
            if (!toJson(it.value(), member, depth + 1))
                return false;
            object.insert(it.key(), member);
        }
        out = object;
        return true;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray array;
        const QVariantList list = value.toList();
        for (const QVariant &item : list) {
            QJsonValue element;
            if (!toJson(item, element, depth + 1))
                return false;
            array.append(element);
        }
        out = array;
        return true;
    }
    // An invalid QVariant ends here too: an unset member makes the conversion fail, while an
    // explicit nullptr is written as null.
    default:
        return false;
    }
}

// The kit's JSON style: indented, without a line break after the closing bracket.
std::optional<QByteArray> prettyJson(const QVariant &object)
{
    QJsonValue json;
    // A number, text, bool or null converts well enough, but a QJsonDocument holds only an object
    // or an array at its top, so these give nullopt.
    if (!toJson(object, json) || !(json.isObject() || json.isArray()))
        return std::nullopt;
    const QJsonDocument document = json.isObject() ? QJsonDocument(json.toObject()) : QJsonDocument(json.toArray());
    QByteArray bytes = document.toJson(QJsonDocument::Indented);
    while (bytes.endsWith('\n'))
        bytes.chop(1);
    return bytes;
}

// ---- UTF-8 ---------------------------------------------------------------------------

// Length of the longest prefix of `bytes` that is complete, valid UTF-8 (no overlong
// forms, no surrogates), found in one pass.
qsizetype validUtf8Prefix(const unsigned char *bytes, qsizetype length)
{
    // `i` stands at the start of a character whenever the loop turns, so returning it at any
    // failure cuts between characters and never inside one.
    qsizetype i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        unsigned char lo = 0x80, hi = 0xBF; // range of the first continuation byte
        // Bytes 80 to BF cannot start a character, and C0 and C1 could only start overlong forms,
        // so all of them fall through to the last branch.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            // After E0 a second byte below A0 would be an overlong form; after ED one above 9F
            // would encode a surrogate (U+D800 to U+DFFF).
            lo = lead == 0xE0 ? 0xA0 : 0x80;
            hi = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
            // U+10FFFF, the last code point.
            lo = lead == 0xF0 ? 0x90 : 0x80;
            hi = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return i;
        }
        // The bytes left include the lead, so a character needs extra + 1 of them. For 61 E2 82
        // the lead E2 is at 1 with extra = 2; two bytes are left, and the result is 1.
        if (length - i <= extra)
            return i;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char c = bytes[i + k];
            // Only the first continuation byte has the narrowed range; the later ones may be
            // anything from 80 to BF.
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF))
                return i;
        }
        i += extra + 1;
    }
    return i;
}

// Unlike the plain conversion, which puts replacement characters in place of bad bytes, this gives
// up on the whole text. Go by `ok`, not by the result: valid empty input can give a null text as
// well.
QString strictUtf8(const QByteArray &bytes, bool *ok)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    *ok = validUtf8Prefix(data, bytes.size()) == bytes.size();
    return *ok ? QString::fromUtf8(bytes) : QString();
}

// ---- folders -------------------------------------------------------------------------

QString ensured(const QString &path)
{
    kv::Folders::ensure(path);
    return path;
}

// A folder of the client's own inside the user's shared cache or documents folder: made with
// its parents, and its top ("korviCloud.…") closed to every other account, since what lies
// there (box file lists, pictures, exported media) is the user's.
QString ensuredOwn(const QString &base, const QString &relative)
{
    const QString path = ensured(base + u'/' + relative);
    // Only the first component is restricted: for "korviCloud.cache/fileList.cache" that is
    // "korviCloud.cache". Other accounts cannot pass through it, so the folders inside need no
    // narrowing of their own.
    kv::Folders::restrictToOwner(base + u'/' + relative.section(u'/', 0, 0));
    return path;
}

// ---- log files -----------------------------------------------------------------------

constexpr qint64 kMaxLogBytes = 10LL * 1024 * 1024;
// At this much free space or less, writeCapped removes the log and drops the line.
constexpr double kMinFreeMiB = 300.0;

// Guards g_freeSpaceProvider, which may be replaced while another thread is writing a log line.
QMutex g_providerMutex;
std::function<qint64()> g_freeSpaceProvider;

// One log in the log folder. The mutex makes it impossible to copy, so it is passed by reference
// and everyone locks the same one.
struct LogFile
{
    const char *name;
    std::mutex mutex; // lines of different threads never interleave
};

// Each log has its own lock, so a slow write to one does not hold up the others.
LogFile g_tutkLog{"TUTK.txt", {}};
LogFile g_userLog{"KorviCloudUserLog.txt", {}};
LogFile g_transmitLog{"KorviCloudTransmit.txt", {}};

// Asks cacheLogDir() on each call, which also makes the folder again if it was removed meanwhile.
QString logPath(const LogFile &log)
{
    return KVSDKTools::cacheLogDir() + u'/' + QString::fromLatin1(log.name);
}

// The caller must hold log.mutex, as for judgeLogSizeLocked. A log that does not exist is no
// error.
void deleteLogLocked(const LogFile &log)
{
    QFile::remove(logPath(log));
}

// Deletes a log of more than 10 MiB (10485760 bytes); one of exactly that size stays. writeCapped
// uses the same limit, so both agree on when a log is too large.
void judgeLogSizeLocked(const LogFile &log)
{
    const QFileInfo info(logPath(log));
    if (info.exists() && !info.isDir() && info.size() > kMaxLogBytes)
        QFile::remove(info.filePath());
}

// Cut before it is redacted, as every log's line: a text of megabytes costs no more than
// its kept part.
QString loggedText(const QString &text)
{
    return kv::Redactor::redactCut(text, kv::SystemLog::kMostChars);
}

// The time is the local one and is not part of the cut, so a shortened text still has its full
// stamp.
QString timestampedLine(const QString &text)
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral("  ")
        + loggedText(text);
}

// For the two development logs only. The file is created when missing, with the account's usual
// permissions, unlike appendPrivateBytes.
bool appendBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    return file.write(bytes) == bytes.size();
}

// Appends to a kit log, which only its owner may read: created 0600, and narrowed to that
// when an older file is wider. A link in the log's place is not followed. A file already
// larger than `startAgainAbove` starts again with these bytes; its size is read from the
// file opened, so a line costs no look-up of its own.
bool appendPrivateBytes(const QString &path, const QByteArray &bytes, qint64 startAgainAbove)
{
    // With O_APPEND each write goes to the current end, so after the truncation below the bytes
    // land at offset 0 without leaving a hole.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        // The mode given to open() counts only for a file it creates, so an older one is narrowed
        // here: 0644 & 0700 gives 0600.
        if ((status.st_mode & 0077) != 0)
            ::fchmod(fd, status.st_mode & 0700);
        // The size is checked before the new bytes are added, so a log may pass the limit by one
        // line and starts again at the next. If it cannot be emptied the line is given up, which
        // keeps the file from growing on.
        if (S_ISREG(status.st_mode) && status.st_size > startAgainAbove && ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return false;
        }
    }
    qsizetype written = 0;
    while (written < bytes.size()) {
        // write() may take only part of the bytes, so the loop goes on from what was taken. An
        // interrupting signal is retried; any other error, or no progress at all, ends it and the
        // caller gets false.
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    ::close(fd);
    return written == bytes.size();
}

// The bytes free on the volume that holds `folder`, unless a test says otherwise.
qint64 freeBytesIn(const QString &folder)
{
    {
        // The lock is held while the provider runs, so a provider must not set another one or ask
        // for the free space itself.
        QMutexLocker locker(&g_providerMutex);
        if (g_freeSpaceProvider)
            return g_freeSpaceProvider();
    }
    struct statvfs stats {};
    // A volume that cannot be asked counts as full, so writeCapped drops the line.
    if (::statvfs(QFile::encodeName(folder).constData(), &stats) != 0)
        return 0;
    // f_bavail leaves out the blocks reserved for the system. Both factors are widened before
    // multiplying so that the product has 64 bits: 4096 * 76800 = 314572800 bytes, exactly 300
    // MiB, which writeCapped already takes as too little.
    return static_cast<qint64>(static_cast<quint64>(stats.f_frsize) * static_cast<quint64>(stats.f_bavail));
}

// The folder is found once for the whole line: lines are written for every path a
// transfer opens, and each look at the file system costs as much as the writing.
void writeCapped(LogFile &log, const QString &text)
{
    // Held from the space check to the append, so no delete or size check of the same log can come
    // in between.
    std::lock_guard lock(log.mutex);
    const QString folder = KVSDKTools::cacheLogDir();
    const QString path = folder + u'/' + QString::fromLatin1(log.name);
    const double freeMiB = static_cast<double>(freeBytesIn(folder)) / 1048576.0;
    // On a nearly full volume the log gives back its own space instead of taking more.
    if (freeMiB <= kMinFreeMiB) {
        QFile::remove(path);
        return;
    }
    // A folder that cannot be made or a file that cannot be opened drops the line.
    appendPrivateBytes(path, timestampedLine(text).toUtf8() + '\n', kMaxLogBytes);
}

bool versionIsNotRelease()
{
    return QCoreApplication::applicationVersion().split(u'.').size() != 3;
}

// ---- source paths --------------------------------------------------------------------

QString assetIdentifier(const QString &path, const QString &marker)
{
    // As a path operation drops the last component: a trailing "/" is no component.
    QString trimmed = path;
    // Stops at one character, so the root "/" itself is kept.
    while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    const QString withoutLast = slash < 0 ? QString() : trimmed.left(slash);
    const QStringList pieces = withoutLast.split(marker);
    // For "NormalTaskAlbum/AB/L0/001/IMG.jpg" the name is dropped first, then the split gives ""
    // and "AB/L0/001", and the second is the identifier. Without the marker there is one piece,
    // with the marker twice there are three, and both give a null text.
    return pieces.size() == 2 ? pieces.at(1) : QString();
}

} // namespace

// ---- settings ------------------------------------------------------------------------

void KVSDKTools::setSdkVersion(quint32 version) { g_sdkVersion.store(version); }
quint32 KVSDKTools::getSdkVersion() { return g_sdkVersion.load(); }
void KVSDKTools::setEnvironment(quint32 environment) { g_environment.store(environment); }
quint32 KVSDKTools::getEnvironment() { return g_environment.load(); }

KVDeviceManager *KVSDKTools::singleDeviceManager()
{
    // Any other version gives null, so callers must check the result after setting an unfamiliar
    // version.
    switch (getSdkVersion()) {
    case 0:
        return KVDeviceManager::shareDeviceManager();
    case 1:
        return KVDeviceProManager::shareDeviceManager();
    default:
        return nullptr;
    }
}

// ---- hashes --------------------------------------------------------------------------

QString KVSDKTools::md5ForString(const QString &text)
{
    // The hash is over the UTF-8 bytes; a null text hashes like an empty one.
    return md5ForData(text.toUtf8());
}

QString KVSDKTools::md5ForData(const QByteArray &data)
{
    // The result has 32 lower-case hex digits.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QByteArray KVSDKTools::hmacSHA256DataWithSecret(const QString &secret, const QString &content)
{
    // Both are taken as C texts: anything after a zero byte does not count.
    const QByteArray key = secret.toUtf8();
    const QByteArray message = content.toUtf8();
    // Building a QByteArray from a bare pointer measures it up to the first zero byte, which is
    // what cuts both texts. Note the order: hash() takes the message first and the key second, the
    // reverse of this method.
    return QMessageAuthenticationCode::hash(QByteArray(message.constData()), QByteArray(key.constData()),
                                            QCryptographicHash::Sha256);
}

QString KVSDKTools::hmacSHA256StringWithSecret(const QString &secret, const QString &content)
{
    // The digest is keyed material; it is returned, never logged.
    return QString::fromLatin1(hmacSHA256DataWithSecret(secret, content).toHex());
}

QString KVSDKTools::base64EncodeWithData(const QByteArray &data)
{
    return QString::fromLatin1(data.toBase64());
}

QString KVSDKTools::base64EncodeWithString(const QString &text)
{
    // A null text stays null, so "not given" survives the encoding.
    if (text.isNull())
        return {};
    return base64EncodeWithData(text.toUtf8());
}

QString KVSDKTools::base64Dencode(const QString &text)
{
    if (text.isNull())
        return {};
    // Characters outside the standard alphabet are dropped before the strict decoding, so wrapped
    // text works: "SGV", a line break and "sbG8=" give "Hello". The URL-safe "-" and "_" are
    // dropped too, not translated, so a signature from signRequestParaWithAppSecret is no input
    // for this method.
    QByteArray alphabet;
    alphabet.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'+'
            || u == u'/' || u == u'=')
            alphabet.append(static_cast<char>(u));
    }
    const auto decoded = QByteArray::fromBase64Encoding(alphabet, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    bool ok = false;
    const QString result = strictUtf8(*decoded, &ok);
    // Null means that the decoding failed or the bytes are not UTF-8; an input that decodes to
    // nothing gives an empty, non-null text. Callers can tell the two apart with isNull().
    return ok ? (result.isNull() ? QStringLiteral("") : result) : QString();
}

QString KVSDKTools::randomLarge20Less40LengthString()
{
    auto *random = QRandomGenerator::global();
    // The remainder runs from 0 to 20, so the length is 20 to 40 with both ends possible: a draw
    // of 41 leaves 20 and gives 40 digits.
    const int length = static_cast<int>(random->generate() % 21) + 20;
    QString digits;
    digits.reserve(length);
    // Each digit is drawn on its own, so the text may start with 0 and must not be handled as a
    // number.
    for (int i = 0; i < length; ++i)
        digits.append(QChar(u'0' + static_cast<char16_t>(random->generate() % 10)));
    return digits;
}

QString KVSDKTools::uuid()
{
    // 36 characters in upper case, with the hyphens but without braces.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString KVSDKTools::ToHex(quint16 number) const
{
    // The number is split into two hex digits: 200 gives high 12 and low 8, so "C8"; 7 has no high
    // digit and gets a leading zero, "07".
    const int low = number % 16;
    const int high = number / 16;
    auto digit = [](int value) {
        return value >= 10 && value <= 15 ? QString(QChar(u'A' + (value - 10))) : QString::number(value);
    };
    if (high == 0)
        return QStringLiteral("0") + digit(low);
    if (high <= 16)
        return digit(high) + digit(low);
    return QStringLiteral("");
}

QString KVSDKTools::signRequestParaWithAppSecret(const QString &secret, const QString &requestBodyStr,
                                                 qint64 timestamp)
{
    // The timestamp sets the number of rounds, 1 to 99: 1700000000 % 99 is 17, so 18 rounds. A
    // remainder takes the sign of the timestamp, so -5 gives -4 rounds and is refused below.
    const qint64 rounds = timestamp % 99 + 1;
    if (rounds < 1)
        return QStringLiteral("");
    // The order of the parts belongs to the signature, and any other order gives another one. The
    // timestamp enters here as well as in the rounds, so the request must carry exactly the value
    // that was signed.
    const QByteArray password = (KVConfig::instance().signPrefix() + requestBodyStr + secret
                                 + QString::number(timestamp))
                                    .toUtf8();
    // The secret serves twice, inside the password and as the salt. The key is 64 bytes long, and
    // any other length is treated as a failed derivation.
    const QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password, secret.toUtf8(),
                                                              static_cast<int>(rounds), 64);
    if (key.size() != 64)
        return QStringLiteral("");
    // 64 bytes give 88 Base64 characters. Only "+" and "/" are exchanged for their URL-safe forms;
    // the closing "==" stays.
    QString text = QString::fromLatin1(key.toBase64());
    text.replace(u'+', u'-');
    text.replace(u'/', u'_');
    return text;
}

// ---- JSON ----------------------------------------------------------------------------

std::optional<QByteArray> KVSDKTools::jsonDictionaryToData(const QVariant &object)
{
    // Gives nullopt for anything but a dictionary or a list, and when some nested part has no JSON
    // form.
    return prettyJson(object);
}

QString KVSDKTools::convertToJSONData(const QVariant &object)
{
    // An empty dictionary or list becomes the empty text instead of a pair of brackets. A failed
    // conversion gives the same empty text, so only the log line tells the two apart.
    const bool emptyContainer = (kv::objc::isDictionary(object) && object.toMap().isEmpty())
        || (kv::objc::isArray(object) && object.toList().isEmpty());
    if (emptyContainer)
        return QStringLiteral("");
    const auto bytes = prettyJson(object);
    if (!bytes) {
        kv::SystemLog::write(QStringLiteral("Got an error: %1").arg(QStringLiteral("the object has no JSON form")));
        return QStringLiteral("");
    }
    return QString::fromUtf8(*bytes).trimmed();
}

QString KVSDKTools::dicToJsonString(const QVariant &object)
{
    // Stricter than convertToJSONData: a list is refused, a failure gives a null text, and an
    // empty dictionary still gives its braces.
    if (!kv::objc::isDictionary(object))
        return {};
    const auto bytes = prettyJson(object);
    return bytes ? QString::fromUtf8(*bytes) : QString();
}

std::optional<QVariantMap> KVSDKTools::jsonDataToDictionary(const QByteArray &data)
{
    if (data.isNull())
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // A valid list is refused too, since the result can only be a dictionary.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return kv::jsonVariantMap(document.object());
}

QVariant KVSDKTools::jsonToDictionary(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // An invalid QVariant stands for a parse error. A good result may be a map or a list, so
    // callers must look at its type before using it.
    if (error.error != QJsonParseError::NoError)
        return {};
    if (document.isObject())
        return document.object().toVariantMap();
    if (document.isArray())
        return document.array().toVariantList();
    return {};
}

QString KVSDKTools::dmFormatChar(const char *bytes)
{
    // A null pointer and an empty text both give an empty, non-null text.
    if (!bytes || *bytes == '\0')
        return QStringLiteral("");
    const qsizetype length = static_cast<qsizetype>(std::strlen(bytes));
    const qsizetype valid = validUtf8Prefix(reinterpret_cast<const unsigned char *>(bytes), length);
    // Null is returned only when the very first character is bad. Otherwise the good start is
    // kept, so a text cut in the middle of a character loses just that character: 61 62 E4 B8
    // gives "ab".
    if (valid == 0)
        return {};
    return QString::fromUtf8(bytes, valid);
}

// ---- folders -------------------------------------------------------------------------

QString KVSDKTools::cacheDirPathForOurIpodFile()
{
    return ensuredOwn(kv::Folders::caches(), QStringLiteral("korviCloud.ipodCache/ipodMedia"));
}

QString KVSDKTools::cacheDirPathForOurLivePhotoFile()
{
    return ensuredOwn(kv::Folders::caches(), QStringLiteral("korviCloud.AlbumLivePhoto/AlbumLivePhoto"));
}

QString KVSDKTools::cacheDirPathForHeadPortraitFile()
{
    return ensuredOwn(kv::Folders::caches(), QStringLiteral("korviCloud.headPortraitCache/headPortrait"));
}

QString KVSDKTools::cacheLogDir()
{
    // The logs tell what the user did and with which box: only the user may look in. The
    // folder is looked at once when it is there (every log line asks for it), made when not.
    const QString path = kv::Folders::caches() + QStringLiteral("/korviCloud.logCache");
    struct stat status {};
    const QByteArray native = QFile::encodeName(path);
    // In the usual case the single stat() above is all that is needed. After making the folder it
    // is asked again, because the permission check below needs its fresh mode.
    if (::stat(native.constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        kv::Folders::ensure(path);
        if (::stat(native.constData(), &status) != 0)
            return path;
    }
    // chmod() runs only when group or others have some access, for example 0755, which becomes
    // 0700.
    if (S_ISDIR(status.st_mode) && (status.st_mode & 0077) != 0)
        ::chmod(native.constData(), status.st_mode & 0700);
    return path;
}

QString KVSDKTools::cacheFileDBFolderPath()
{
    return ensuredOwn(kv::Folders::caches(), QStringLiteral("korviCloud.cache/fileList.cache"));
}

QString KVSDKTools::documentDirPathForOurApplicaton()
{
    return ensuredOwn(kv::Folders::documents(), QStringLiteral("korviCloud.document"));
}

QString KVSDKTools::downloadFileDirPath()
{
    // The name is appended without a separator: the folder sits beside the document
    // folder as "korviCloud.documentkorviDownload", where existing downloads already are.
    return ensured(documentDirPathForOurApplicaton() + QStringLiteral("korviDownload"));
}

QString KVSDKTools::cacheDirPath()
{
    return kv::Folders::preferencePanes();
}

// ---- network checks ------------------------------------------------------------------

bool KVSDKTools::isNetworkCanUse()
{
    const QUrl url(KVConfig::instance().string(QStringLiteral("network/checkUrl")));
    // The setting is in seconds and may have a fraction; its default of 3.0 gives 3000 ms.
    const int timeoutMs = static_cast<int>(KVConfig::instance().number(QStringLiteral("network/checkTimeout"), 3.0) * 1000);

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // An answer from a cache would make a dead network look alive.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // This limit starts anew whenever bytes arrive, so the single-shot timer below is what bounds
    // the whole exchange.
    request.setTransferTimeout(timeoutMs);
    QNetworkReply *reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // abort() makes the reply emit finished, which ends the loop. With the loop as its context the
    // timer dies with it, so it cannot reach the reply after this method returns.
    QTimer::singleShot(timeoutMs, &loop, [reply] { reply->abort(); });
    // A reply that has already finished does not emit the signal again, and the loop would then
    // wait for nothing. While it runs, other events of this thread are handled too, so callers
    // must expect re-entry.
    if (!reply->isFinished())
        loop.exec();
    // Any HTTP answer, whatever its status, shows the network carries traffic; only a
    // failure to get one (no route, refused, timed out) means it does not.
    const bool ok = reply->error() == QNetworkReply::NoError
                    || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    reply->deleteLater();
    if (!ok)
        kv::SystemLog::write(QStringLiteral("网络不可用"));
    return ok;
}

bool KVSDKTools::determineIsIpv6()
{
    const QByteArray host = KVConfig::instance().string(QStringLiteral("network/ipv6ProbeHost")).toUtf8();
    addrinfo *result = nullptr;
    // Without hints the list holds addresses of every family the resolver returns.
    const int error = ::getaddrinfo(host.constData(), nullptr, nullptr, &result);
    if (error != 0) {
        kv::SystemLog::write(QStringLiteral("error in getaddrinfo:%1").arg(error));
        return false;
    }
    QByteArray lastIpv4;
    QByteArray lastIpv6;
    for (addrinfo *entry = result; entry; entry = entry->ai_next) {
        char name[1025] = {};
        // Flags of 0 ask for a host name and fall back to the numeric address when there is none.
        // An entry that fails is skipped and counts for neither family.
        const int nameError = ::getnameinfo(entry->ai_addr, entry->ai_addrlen, name, sizeof name, nullptr, 0, 0);
        if (nameError != 0) {
            kv::SystemLog::write(QStringLiteral("error in getnameifno: %1").arg(QString::fromUtf8(gai_strerror(nameError))));
            continue;
        }
        kv::SystemLog::write(QStringLiteral("hostname: %1 ").arg(QString::fromUtf8(name)));
        if (entry->ai_family == AF_INET)
            lastIpv4 = QByteArray(name).left(127);
        else if (entry->ai_family == AF_INET6)
            lastIpv6 = QByteArray(name).left(127);
    }
    ::freeaddrinfo(result);
    // One IPv6 entry is enough; IPv4 entries beside it do not change the answer.
    return !lastIpv6.isEmpty();
}

bool KVSDKTools::networkEnabled()
{
    // Runs on a pool thread because it can block for seconds. Its finding only goes to the log and
    // has no part in the value returned here.
    QThreadPool::globalInstance()->start([] { ipv6AbnormalDetection(); });

    sockaddr_in zero {};
    zero.sin_family = AF_INET;
    const kv::ReachabilityTargetPtr target =
        kv::ReachabilitySource::current().createWithAddress(reinterpret_cast<const sockaddr *>(&zero));
    quint32 flags = 0;
    if (!target || !target->getFlags(flags)) {
        kv::SystemLog::write(QStringLiteral("Error. Could not recover network reachability flags"));
        return false;
    }
    // A network that can be reached only after a connection is set up, such as one dialled on
    // demand, does not count as usable.
    return (flags & kv::ReachabilityFlag::Reachable) && !(flags & kv::ReachabilityFlag::ConnectionRequired);
}

void KVSDKTools::ipv6AbnormalDetection()
{
    const auto watcher = DMRealReachabilityMac::reachabilityToInternet();
    // Goes on only when the watcher reports no network although the probe host has an IPv6
    // address. The name lookup comes last because it can block.
    if (!watcher || watcher->reachable() || !determineIsIpv6())
        return;
    const QUrl url(KVConfig::instance().string(QStringLiteral("network/ipv6ProbePicture")));
    const int timeoutMs = static_cast<int>(KVConfig::instance().number(QStringLiteral("network/checkTimeout"), 3.0) * 1000);
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    QNetworkReply *reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    // Stricter than isNetworkCanUse: an HTTP error status counts as a failure here, and an empty
    // body does too, so the log line is written only when content really came through.
    const bool arrived = reply->error() == QNetworkReply::NoError && !reply->readAll().isEmpty();
    reply->deleteLater();
    if (arrived)
        kv::SystemLog::write(QStringLiteral("mac_ipv6下RealReachability检测到无网络, 实际却能连通, 上报异常"));
}

QString KVSDKTools::deviceIp()
{
    return DMIPAddressManager::getGatewayIPAddress();
}

// ---- transfer source paths -----------------------------------------------------------

bool KVSDKTools::srcPathIsNormalTaskAssetSource(const QString &path)
{
    // Tests the beginning only; whether an identifier can be read from the path is settled by
    // normalTaskAssetIdentifierWithSrcPath, which gives a null text if not.
    return path.startsWith(QStringLiteral("NormalTaskAlbum"));
}

QString KVSDKTools::srcPathWithNormalTaskAssetIdentifier(const QString &identifier, const QString &assetName)
{
    if (identifier.isEmpty())
        return {};
    // Both values are filled in by one arg() call, so a "%2" inside the identifier stays as it is.
    // The reader drops just the last component, so the asset name must hold no "/".
    return QStringLiteral("NormalTaskAlbum/%1/%2").arg(identifier, kv::objc::description(assetName));
}

QString KVSDKTools::normalTaskAssetIdentifierWithSrcPath(const QString &path)
{
    return assetIdentifier(path, QStringLiteral("NormalTaskAlbum/"));
}

bool KVSDKTools::srcPathIsBackupTaskAssetSource(const QString &path)
{
    return path.startsWith(QStringLiteral("BackupTaskAlbum"));
}

QString KVSDKTools::srcPathWithBackupTaskAssetIdentifier(const QString &identifier, const QString &assetName)
{
    if (identifier.isEmpty())
        return {};
    // Same layout as for normal tasks; the differing first component is what tells the two kinds
    // apart in srcPathToIdentify.
    return QStringLiteral("BackupTaskAlbum/%1/%2").arg(identifier, kv::objc::description(assetName));
}

QString KVSDKTools::backupTaskAssetIdentifierWithSrcPath(const QString &path)
{
    return assetIdentifier(path, QStringLiteral("BackupTaskAlbum/"));
}

bool KVSDKTools::srcPathIsNormalTaskMediaSource(const QString &path)
{
    return path.startsWith(QStringLiteral("ipod-library"));
}

QString KVSDKTools::srcPathWithNormalTaskMediaIdentifier(const QString &identifier, const QString &assetName,
                                                         qint64 releaseTime)
{
    if (identifier.isEmpty())
        return {};
    // Has no marker of its own in front: the identifier itself must begin with "ipod-library" for
    // srcPathIsNormalTaskMediaSource to know the path again.
    return QStringLiteral("%1/%2/%3").arg(identifier, QString::number(releaseTime), kv::objc::description(assetName));
}

QString KVSDKTools::normalTaskMediaIdentifierWithSrcPath(const QString &path)
{
    const qsizetype last = path.lastIndexOf(u'/');
    if (last < 0)
        return {};
    // A start position of -1 would mean the last character and search the whole path again, hence
    // the case for a slash at 0.
    const qsizetype secondLast = last == 0 ? -1 : path.lastIndexOf(u'/', last - 1);
    return path.left(secondLast < 0 ? last : secondLast);
}

QString KVSDKTools::srcPathToIdentify(const QString &path)
{
    // Media paths are not handled here and give the empty text, like any unknown path. An album
    // path without a readable identifier gives a null text instead.
    if (srcPathIsNormalTaskAssetSource(path))
        return normalTaskAssetIdentifierWithSrcPath(path);
    if (srcPathIsBackupTaskAssetSource(path))
        return backupTaskAssetIdentifierWithSrcPath(path);
    return QStringLiteral("");
}

// ---- log files -----------------------------------------------------------------------

void KVSDKTools::writeTutkInfoToDownloadDir(const QString &text) { writeCapped(g_tutkLog, text); }
// Like its two neighbours, this writes to cacheLogDir(), not to the download folder.
void KVSDKTools::writeFileToDownloadDir(const QString &text) { writeCapped(g_userLog, text); }
void KVSDKTools::writeTransmitFileToDownloadDir(const QString &text) { writeCapped(g_transmitLog, text); }

void KVSDKTools::deleteTutkFileToDownloadDir()
{
    // The same lock as writeCapped takes, so the file never goes away in the middle of a line; the
    // next line creates it again.
    std::lock_guard lock(g_tutkLog.mutex);
    deleteLogLocked(g_tutkLog);
}

void KVSDKTools::deleteFileToDownloadDir()
{
    std::lock_guard lock(g_userLog.mutex);
    deleteLogLocked(g_userLog);
}

void KVSDKTools::deleteTransmitFileToDownloadDir()
{
    std::lock_guard lock(g_transmitLog.mutex);
    deleteLogLocked(g_transmitLog);
}

void KVSDKTools::judgeTutkFileDownloadDirLogSize()
{
    // Checks the size without writing anything, so an oversized log goes even if no further line
    // comes.
    std::lock_guard lock(g_tutkLog.mutex);
    judgeLogSizeLocked(g_tutkLog);
}

void KVSDKTools::judgeFileDownloadDirLogSize()
{
    std::lock_guard lock(g_userLog.mutex);
    judgeLogSizeLocked(g_userLog);
}

void KVSDKTools::judgeTransmitFileDownloadDirLogSize()
{
    std::lock_guard lock(g_transmitLog.mutex);
    judgeLogSizeLocked(g_transmitLog);
}

qint64 KVSDKTools::freeDiskSpaceInBytes()
{
    // The volume that holds the logs is the one that fills up when they grow.
    return freeBytesIn(cacheLogDir());
}

void KVSDKTools::setFreeDiskSpaceProvider(std::function<qint64()> provider)
{
    // Waits for a provider call in progress, so the old provider is no longer running inside
    // freeBytesIn once this returns. An empty function brings back the real figure of the volume.
    QMutexLocker locker(&g_providerMutex);
    g_freeSpaceProvider = std::move(provider);
}

void KVSDKTools::writeLogToDeskTop(const QString &text)
{
    if (!versionIsNotRelease())
        return;
    // Shared by all callers of this method, so their entries follow one another whole.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // Entries carry no time and are set apart by a blank line. Neither a size limit nor a
    // free-space check applies here.
    appendBytes(ensured(kv::Folders::desktop()) + QStringLiteral("/log.txt"), (loggedText(text) + QStringLiteral("\n\n")).toUtf8());
}

void KVSDKTools::writeCustomInfo(const QString &fileName, const QString &text)
{
    if (!versionIsNotRelease())
        return;
    // One lock serves every file name, so writes to different files wait for each other as well.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // The extension is added here, so `fileName` comes without it: "sync" gives "sync.txt" in the
    // download folder.
    appendBytes(QStringLiteral("%1/%2.txt").arg(downloadFileDirPath(), fileName),
                timestampedLine(text).toUtf8() + '\n');
}
