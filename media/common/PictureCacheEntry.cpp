#include "media/common/PictureCacheEntry.h"

#include "media/common/CrossAssistTool.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <QHash>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>

namespace kv::media {

namespace {

const QString kKind = QStringLiteral("kvclient picture source 1");

// The picture file a record was written with.
struct Identity
{
    quint64 inode = 0;
    quint64 length = 0;
    quint64 written = 0; // modification time in nanoseconds since 1970

    bool operator==(const Identity &) const = default;
};

Identity identityOf(const struct stat &status)
{
    return {static_cast<quint64>(status.st_ino), static_cast<quint64>(status.st_size),
            static_cast<quint64>(status.st_mtim.tv_sec) * 1000000000ULL + static_cast<quint64>(status.st_mtim.tv_nsec)};
}

struct Record
{
    PictureCacheEntry::Source source;
    Identity picture;
};

// Opens a cache file for reading as it lies: a link is not followed, and a FIFO or a device
// at its name does not hold the caller (the open returns at once, and the caller refuses
// what is not a regular file).
int openAsItLies(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    int fd = -1;
    do
        fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    return fd;
}

std::optional<quint64> number(const QJsonObject &object, const char *key)
{
    bool ok = false;
    const quint64 value = object.value(QLatin1String(key)).toString().toULongLong(&ok);
    return ok ? std::optional<quint64>(value) : std::nullopt;
}

// The record beside a picture, when it is a well-formed one of this client's: a regular file
// of this account's, not a link, of bounded length. Anything else is no record.
// A record file as it stands: which file it is and its last change, so a record read once is
// known again by one look at its file.
struct FileStamp
{
    quint64 device = 0;
    quint64 inode = 0;
    quint64 length = 0;
    quint64 changed = 0; // status change time in nanoseconds since 1970
    quint64 written = 0;

    bool operator==(const FileStamp &) const = default;
};

FileStamp stampOf(const struct stat &status)
{
    return {static_cast<quint64>(status.st_dev), static_cast<quint64>(status.st_ino),
            static_cast<quint64>(status.st_size),
            static_cast<quint64>(status.st_ctim.tv_sec) * 1000000000ULL + static_cast<quint64>(status.st_ctim.tv_nsec),
            static_cast<quint64>(status.st_mtim.tv_sec) * 1000000000ULL + static_cast<quint64>(status.st_mtim.tv_nsec)};
}

// What a record file may be: a regular file of this account's of bounded length.
bool acceptableRecordFile(const struct stat &status)
{
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid()
        && status.st_size <= PictureCacheEntry::kMaxRecordBytes;
}

std::optional<Record> parseRecord(const QByteArray &bytes);

bool settled(const struct stat &status)
{
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    const qint64 ageMs = (qint64(now.tv_sec) - qint64(status.st_ctim.tv_sec)) * 1000
        + (qint64(now.tv_nsec) - qint64(status.st_ctim.tv_nsec)) / 1000000;
    return ageMs > PictureCacheEntry::kSettledRecordAgeMs;
}

// The records read so far, each with the stamp of the file it was read from: a hit of a warm
// entry looks at its record file once instead of opening, reading and parsing it. Anything
// that changes the file (a rename into place, a write, a removal) changes or ends the stamp.
class KnownRecords
{
public:
    static KnownRecords &shared()
    {
        static KnownRecords known;
        return known;
    }

    std::optional<Record> lookUp(const QString &path, const FileStamp &stamp)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_records.constFind(path);
        if (it == m_records.constEnd() || it->stamp != stamp)
            return std::nullopt;
        return it->record;
    }
    void remember(const QString &path, const FileStamp &stamp, const Record &record)
    {
        std::lock_guard lock(m_mutex);
        // Bounded: past the bound the memory starts again, each entry read once more.
        if (m_records.size() >= kMaxKnownRecords && !m_records.contains(path))
            m_records.clear();
        m_records.insert(path, {stamp, record});
    }

    static constexpr qsizetype kMaxKnownRecords = 4096;

private:
    struct Known
    {
        FileStamp stamp;
        Record record;
    };
    std::mutex m_mutex;
    QHash<QString, Known> m_records;
};

std::optional<Record> readRecord(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !acceptableRecordFile(status))
        return std::nullopt;
    if (auto known = KnownRecords::shared().lookUp(path, stampOf(status)))
        return known;
    const int fd = openAsItLies(path);
    if (fd < 0)
        return std::nullopt;
    QByteArray bytes(PictureCacheEntry::kMaxRecordBytes, '\0');
    ssize_t length = -1;
    if (::fstat(fd, &status) == 0 && acceptableRecordFile(status))
        length = ::read(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (length <= 0)
        return std::nullopt;
    bytes.truncate(length);
    auto record = parseRecord(bytes);
    // Remembered with the stamp of the file read, whatever lies at the name by now, once the
    // file has settled: a file system's clock may tick as coarsely as seconds, and a file
    // changed again within the same tick, to the same length, could keep its stamp (a
    // record replaced by a rename may even get its old inode back). A record changed lately
    // is read each time until its last change lies further back than any tick.
    if (record && length == status.st_size && settled(status))
        KnownRecords::shared().remember(path, stampOf(status), *record);
    return record;
}

std::optional<Record> parseRecord(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("kind")).toString() != kKind)
        return std::nullopt;
    const auto size = number(object, "size");
    const auto mtime = number(object, "mtime");
    const auto inode = number(object, "inode");
    const auto pictureLength = number(object, "length");
    const auto written = number(object, "written");
    if (!size || !mtime || !inode || !pictureLength || !written)
        return std::nullopt;
    return Record{{*size, *mtime}, {*inode, *pictureLength, *written}};
}

QByteArray recordBytes(const PictureCacheEntry::Source &source, const Identity &picture)
{
    const QJsonObject object{{QStringLiteral("kind"), kKind},
                             {QStringLiteral("size"), QString::number(source.size)},
                             {QStringLiteral("mtime"), QString::number(source.mtime)},
                             {QStringLiteral("inode"), QString::number(picture.inode)},
                             {QStringLiteral("length"), QString::number(picture.length)},
                             {QStringLiteral("written"), QString::number(picture.written)}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Whether an open picture file, as it stands, shows the source.
bool shows(const QString &picturePath, const struct stat &status, const PictureCacheEntry::Source &source,
           PictureCacheEntry::Unrecorded unrecorded)
{
    if (!S_ISREG(status.st_mode))
        return false;
    if (!source.known())
        return true;
    const auto record = readRecord(PictureCacheEntry::recordPathOf(picturePath));
    if (record && record->picture != identityOf(status))
        return false;
    if (record && record->source.known())
        return PictureCacheEntry::agrees(record->source, source);
    // A cache from before records, or a picture stored without knowing its source: only a
    // picture that is the source's own bytes can vouch for itself, by its length.
    return unrecorded == PictureCacheEntry::Unrecorded::WholeSource && source.size != 0
        && static_cast<quint64>(status.st_size) == source.size;
}

// The whole of a regular file open for reading, from its start; empty on a failure. The
// length seen when it was opened is only the first guess: the file is read to its end.
QByteArray readAll(int fd, qint64 expected)
{
    QByteArray data(std::max<qint64>(expected, 0) + 1, Qt::Uninitialized);
    qint64 filled = 0;
    for (;;) {
        if (filled == data.size())
            data.resize(data.size() * 2);
        const ssize_t n = ::read(fd, data.data() + filled, static_cast<size_t>(data.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        filled += n;
    }
    data.truncate(filled);
    return data;
}

// The lock of the writers of one name. Names share a fixed set of locks, so the set stays
// small however many names are written; two names that share one only wait for each other.
std::mutex &writerLockOf(const QString &picturePath)
{
    static std::array<std::mutex, 64> locks;
    return locks[qHash(picturePath) % locks.size()];
}

// Gives a written temporary its final name, replacing what was there.
bool place(QTemporaryFile &temporary, const QString &target)
{
    if (::rename(QFile::encodeName(temporary.fileName()).constData(), QFile::encodeName(target).constData()) != 0)
        return false;
    temporary.setAutoRemove(false);
    return true;
}

} // namespace

PictureCacheEntry::Source PictureCacheEntry::sourceOfLocalFile(const QString &path)
{
    // One stat: this is asked on every hit of a local thumbnail.
    struct stat status {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    return {static_cast<quint64>(status.st_size),
            static_cast<quint64>(status.st_mtim.tv_sec) * 1000ULL + static_cast<quint64>(status.st_mtim.tv_nsec) / 1000000ULL};
}

PictureCacheEntry::Source PictureCacheEntry::sourceOf(const XXFileModel &model)
{
    if (model.diskPath.isEmpty() && !model.path.isEmpty() && !CrossAssistTool::isStream(model.path))
        return sourceOfLocalFile(model.path);
    return {model.fileSize, model.mtime};
}

bool PictureCacheEntry::agrees(const Source &recorded, const Source &asked)
{
    return (asked.size == 0 || asked.size == recorded.size) && (asked.mtime == 0 || asked.mtime == recorded.mtime);
}

QString PictureCacheEntry::recordPathOf(const QString &picturePath)
{
    // Plain text work: this is asked on every hit.
    const qsizetype slash = picturePath.lastIndexOf(u'/');
    if (slash < 0)
        return QStringLiteral("./.") + picturePath + QStringLiteral(".source");
    return QStringView(picturePath).left(slash + 1) + u'.' + QStringView(picturePath).mid(slash + 1)
        + QStringLiteral(".source");
}

bool PictureCacheEntry::holds(const QString &picturePath, const Source &source, Unrecorded unrecorded)
{
    // As the picture lies: a link at its name is no picture of this cache's.
    struct stat status {};
    return !picturePath.isEmpty() && ::lstat(QFile::encodeName(picturePath).constData(), &status) == 0
        && shows(picturePath, status, source, unrecorded);
}

QByteArray PictureCacheEntry::read(const QString &picturePath, const Source &source, Unrecorded unrecorded)
{
    if (picturePath.isEmpty())
        return {};
    const int fd = openAsItLies(picturePath);
    if (fd < 0)
        return {};
    // The identity judged is that of the file read, whatever is renamed into place meanwhile;
    // anything but a regular file is refused before a byte is read.
    struct stat status {};
    QByteArray data;
    if (::fstat(fd, &status) == 0 && shows(picturePath, status, source, unrecorded))
        data = readAll(fd, status.st_size);
    ::close(fd);
    return data.isEmpty() ? QByteArray() : data;
}

bool PictureCacheEntry::rerecord(const QString &picturePath, const Source &from, const Source &to)
{
    if (picturePath.isEmpty())
        return false;
    std::lock_guard serial(writerLockOf(picturePath));
    struct stat status {};
    if (::lstat(QFile::encodeName(picturePath).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    const auto record = readRecord(recordPathOf(picturePath));
    if (!record || record->picture != identityOf(status) || record->source != from)
        return false;
    const QByteArray bytes = recordBytes(to, record->picture);
    QTemporaryFile recordFile(recordPathOf(picturePath) + QStringLiteral(".XXXXXX.part"));
    if (!recordFile.open() || recordFile.write(bytes) != bytes.size() || !recordFile.flush())
        return false;
    recordFile.close();
    return place(recordFile, recordPathOf(picturePath));
}

bool PictureCacheEntry::write(const QString &picturePath, const QByteArray &data, const Source &source)
{
    if (picturePath.isEmpty() || data.isEmpty())
        return false;
    // One writer of a name at a time: two interleaved writers could each put their picture and
    // then the other's record in place, leaving an entry that shows neither picture.
    std::lock_guard serial(writerLockOf(picturePath));
    // Both written in full under temporary names first, so no reader meets half a file.
    QTemporaryFile picture(picturePath + QStringLiteral(".XXXXXX.part"));
    if (!picture.open() || picture.write(data) != data.size() || !picture.flush())
        return false;
    picture.close();
    // Looked at once closed: a network file system may set the time only when the writes
    // reach it.
    struct stat status {};
    if (::stat(QFile::encodeName(picture.fileName()).constData(), &status) != 0)
        return false;
    const QByteArray record = recordBytes(source, identityOf(status));
    QTemporaryFile recordFile(recordPathOf(picturePath) + QStringLiteral(".XXXXXX.part"));
    if (!recordFile.open() || recordFile.write(record) != record.size() || !recordFile.flush())
        return false;
    recordFile.close();
    // The picture goes first: until its record follows, the record beside it names the
    // picture before, so the new one is a miss, never the old one taken for the new.
    return place(picture, picturePath) && place(recordFile, recordPathOf(picturePath));
}

} // namespace kv::media
