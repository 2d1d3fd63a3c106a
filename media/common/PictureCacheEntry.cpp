#include "media/common/PictureCacheEntry.h"

#include "media/common/CrossAssistTool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::optional<quint64> number(const QJsonObject &object, const char *key)
{
    bool ok = false;
    const quint64 value = object.value(QLatin1String(key)).toString().toULongLong(&ok);
    return ok ? std::optional<quint64>(value) : std::nullopt;
}

// The record beside a picture, when it is a well-formed one of this client's: a regular file
// of this account's, not a link, of bounded length. Anything else is no record.
std::optional<Record> readRecord(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    QByteArray bytes(PictureCacheEntry::kMaxRecordBytes, '\0');
    ssize_t length = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()
        && status.st_size <= PictureCacheEntry::kMaxRecordBytes)
        length = ::read(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (length <= 0)
        return std::nullopt;
    bytes.truncate(length);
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
    if (const auto record = readRecord(PictureCacheEntry::recordPathOf(picturePath)))
        return record->picture == identityOf(status) && record->source == source;
    // A cache from before records: only a picture that is the source's own bytes can vouch
    // for itself, by its length.
    return unrecorded == PictureCacheEntry::Unrecorded::WholeSource && source.size != 0
        && static_cast<quint64>(status.st_size) == source.size;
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
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile())
        return {};
    return {static_cast<quint64>(info.size()), static_cast<quint64>(info.lastModified().toMSecsSinceEpoch())};
}

PictureCacheEntry::Source PictureCacheEntry::sourceOf(const XXFileModel &model)
{
    if (model.diskPath.isEmpty() && !model.path.isEmpty() && !CrossAssistTool::isStream(model.path))
        return sourceOfLocalFile(model.path);
    return {model.fileSize, model.mtime};
}

QString PictureCacheEntry::recordPathOf(const QString &picturePath)
{
    const QFileInfo picture(picturePath);
    return picture.path() + QStringLiteral("/.") + picture.fileName() + QStringLiteral(".source");
}

bool PictureCacheEntry::holds(const QString &picturePath, const Source &source, Unrecorded unrecorded)
{
    struct stat status {};
    return !picturePath.isEmpty() && ::stat(QFile::encodeName(picturePath).constData(), &status) == 0
        && shows(picturePath, status, source, unrecorded);
}

QByteArray PictureCacheEntry::read(const QString &picturePath, const Source &source, Unrecorded unrecorded)
{
    if (picturePath.isEmpty())
        return {};
    QFile file(picturePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The identity judged is that of the file read, whatever is renamed into place meanwhile.
    struct stat status {};
    if (::fstat(file.handle(), &status) != 0 || !shows(picturePath, status, source, unrecorded))
        return {};
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError || data.isEmpty())
        return {};
    return data;
}

bool PictureCacheEntry::write(const QString &picturePath, const QByteArray &data, const Source &source)
{
    if (picturePath.isEmpty() || data.isEmpty())
        return false;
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
