#include "sim/box/SimBoxUploadRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::sim {

namespace {

constexpr qsizetype kKeyBytes = 32;
constexpr qsizetype kSignatureBytes = 16;
// The run's mark, the token's time, the signature of both.
constexpr qsizetype kTokenBytes = 8 + 8 + kSignatureBytes;
// The state file is a few dozen bytes; anything much larger is not one.
constexpr qint64 kMostStateBytes = 4096;
// A start's tokens are counted in the low half of their time.
constexpr int kRunShift = 32;
constexpr quint64 kMostInRun = (quint64(1) << kRunShift) - 1;

quint64 randomMark()
{
    return QRandomGenerator::system()->generate64();
}

QByteArray randomKey()
{
    QByteArray key(kKeyBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(key.data()), kKeyBytes / 4);
    return key;
}

// Compares in a time that does not depend on where they first differ.
bool sameBytes(const QByteArray &one, const QByteArray &other)
{
    if (one.size() != other.size())
        return false;
    unsigned char differ = 0;
    for (qsizetype i = 0; i < one.size(); ++i)
        differ |= static_cast<unsigned char>(one[i] ^ other[i]);
    return differ == 0;
}

// The key and the count of starts a state file holds; none when it holds no such thing, with
// why in `why` (left empty when there is no file at all). Only a plain file of this user's that
// no one else may read or write is taken: a key others could read signs tokens anyone can make.
std::optional<std::pair<QByteArray, quint64>> readState(const QString &path, QString *why)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            *why = errno == ELOOP ? QStringLiteral("it is a symbolic link") : QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    struct stat status {};
    QByteArray text;
    if (::fstat(fd, &status) != 0)
        *why = QString::fromLocal8Bit(std::strerror(errno));
    else if (!S_ISREG(status.st_mode))
        *why = QStringLiteral("it is not a plain file");
    else if (status.st_uid != ::geteuid())
        *why = QStringLiteral("it belongs to another user (uid %1)").arg(status.st_uid);
    else if ((status.st_mode & 077) != 0)
        *why = QStringLiteral("others may read or write it (mode %1, not 0600), so its key may be known")
                   .arg(status.st_mode & 0777, 4, 8, QLatin1Char('0'));
    else if (status.st_size > kMostStateBytes)
        *why = QStringLiteral("it is %1 bytes, far more than a key").arg(qint64(status.st_size));
    if (why->isEmpty()) {
        text.resize(qsizetype(status.st_size) + 1);
        const ssize_t got = ::read(fd, text.data(), size_t(text.size()));
        if (got < 0)
            *why = QString::fromLocal8Bit(std::strerror(errno));
        text.resize(got > 0 ? qsizetype(got) : 0);
    }
    ::close(fd);
    if (!why->isEmpty())
        return std::nullopt;
    const QJsonObject state = QJsonDocument::fromJson(text).object();
    const QByteArray key = QByteArray::fromBase64(state.value(QStringLiteral("key")).toString().toLatin1());
    const qint64 starts = state.value(QStringLiteral("starts")).toInteger(-1);
    if (key.size() != kKeyBytes || starts < 1 || starts >= (qint64(1) << 31)) {
        *why = QStringLiteral("it holds no key this box can read");
        return std::nullopt;
    }
    return std::make_pair(key, quint64(starts));
}

// Written whole to a new file of the user's alone that then takes the name, the folder synced
// after, so a crash leaves the old state or the new one.
bool writeState(const QString &path, const QByteArray &key, quint64 starts, QString *why)
{
    const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("key"), QString::fromLatin1(key.toBase64())},
                                                      {QStringLiteral("starts"), qint64(starts)}})
                                .toJson(QJsonDocument::Compact);
    const QByteArray fresh = QFile::encodeName(path) + ".new-" + QByteArray::number(::getpid());
    ::unlink(fresh.constData());
    const int fd = ::open(fresh.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    if (written) {
        written = ::write(fd, text.constData(), size_t(text.size())) == text.size() && ::fsync(fd) == 0;
        written = ::close(fd) == 0 && written;
        written = written && ::rename(fresh.constData(), QFile::encodeName(path).constData()) == 0;
    }
    if (!written) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(fresh.constData());
        return false;
    }
    const int folder = ::open(QFile::encodeName(QFileInfo(path).path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

} // namespace

SimBoxUploadRegistry::SimBoxUploadRegistry()
    : m_key(randomKey())
{
    beginRun(1);
}

SimBoxUploadRegistry::~SimBoxUploadRegistry() = default;

std::shared_ptr<SimBoxUploadRegistry::Upload> SimBoxUploadRegistry::claim(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    if (m_writing.contains(key))
        return nullptr;
    if (!m_uploads.contains(key)) {
        if (m_uploads.size() >= kMaxUploads) {
            // Uploads nobody writes now make their digest again from their partial when taken up.
            for (auto it = m_uploads.begin(); it != m_uploads.end();) {
                if (!m_writing.contains(it.key()))
                    it = m_uploads.erase(it);
                else
                    ++it;
            }
        }
        m_uploads.insert(key, std::make_shared<Upload>());
    }
    m_writing.insert(key);
    return m_uploads.value(key);
}

void SimBoxUploadRegistry::release(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    m_writing.remove(key);
}

void SimBoxUploadRegistry::forget(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    m_uploads.remove(key);
}

void SimBoxUploadRegistry::beginRun(quint64 run)
{
    m_run = run;
    // Drawn anew whatever the count says: a key file restored from an older copy counts a start
    // the box made already, and its tokens are this run's only by the mark.
    m_mark = randomMark();
    m_nextGiven = run << kRunShift;
    // Nothing taken before this start is remembered: what was given before is taken only with
    // its partial.
    m_floor = m_nextGiven;
    m_taken.clear();
}

void SimBoxUploadRegistry::keepTokensIn(const QString &stateFile)
{
    QMutexLocker locker(&m_mutex);
    // The port started again in this process (the box back on the network): the same start.
    if (stateFile == m_stateFile)
        return;
    m_stateFile = stateFile;
    // A new state file a kill left behind before it took the name: nothing reads it.
    const QFileInfo named(stateFile);
    QDir folder = named.dir();
    for (const QString &left : folder.entryList({named.fileName() + QStringLiteral(".new-*")},
                                                QDir::Files | QDir::Hidden | QDir::System))
        folder.remove(left);
    QString unusable;
    const auto kept = readState(stateFile, &unusable);
    if (!kept && !unusable.isEmpty())
        qWarning("box: the key of upload tokens in %s is not used (%s): a new one is made, and uploads under way "
                 "begin again under new tokens",
                 qUtf8Printable(stateFile), qUtf8Printable(unusable));
    m_key = kept ? kept->first : randomKey();
    beginRun(kept ? kept->second + 1 : 1);
    // A start that cannot write (its disk full) goes on with the key it read: the tokens given
    // before it still hold, and so do its own after the next start. Its count is not written,
    // so the next start may count the same again, which its mark tells apart (as for a copy of
    // the file restored from an older one). A key made now is written once it can be, as
    // tokens are given: those given until then hold while this run lasts.
    QString why;
    m_unkept = !writeState(stateFile, m_key, m_run, &why);
    if (!m_unkept)
        return;
    if (kept)
        qWarning("box: the count of starts cannot be written to %s (%s): the key kept there signs this run's upload "
                 "tokens all the same, and the count is written once it can be",
                 qUtf8Printable(stateFile), qUtf8Printable(why));
    else
        qWarning("box: the key of upload tokens cannot be kept in %s (%s): it is written once it can be, and until "
                 "then the tokens this run gives hold only while it lasts",
                 qUtf8Printable(stateFile), qUtf8Printable(why));
}

QByteArray SimBoxUploadRegistry::signatureOf(const Given &given) const
{
    QByteArray message("upload-token", 12);
    char field[8];
    qToBigEndian(given.mark, field);
    message.append(field, sizeof field);
    qToBigEndian(given.at, field);
    message.append(field, sizeof field);
    return QMessageAuthenticationCode::hash(message, m_key, QCryptographicHash::Sha256).left(kSignatureBytes);
}

QString SimBoxUploadRegistry::giveToken()
{
    QMutexLocker locker(&m_mutex);
    if (m_unkept) {
        // Before the token is given: once written, the key signs every token of this run, the
        // ones given before too, so all of them hold after the next start.
        QString why;
        m_unkept = !writeState(m_stateFile, m_key, m_run, &why);
        if (!m_unkept)
            qInfo("box: the key of upload tokens is kept in %s now", qUtf8Printable(m_stateFile));
    }
    if ((m_nextGiven & kMostInRun) == kMostInRun) {
        // A start's count is spent: the rest of the run gives tokens of a key of its own.
        m_key = randomKey();
        beginRun(m_run + 1);
    }
    const Given given{m_mark, m_nextGiven++};
    QByteArray token(16, Qt::Uninitialized);
    qToBigEndian(given.mark, token.data());
    qToBigEndian(given.at, token.data() + 8);
    token += signatureOf(given);
    return QString::fromLatin1(token.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<SimBoxUploadRegistry::Given> SimBoxUploadRegistry::givenOf(const QString &token) const
{
    if (token.size() != (kTokenBytes * 4 + 2) / 3)
        return std::nullopt;
    const QByteArray text = token.toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    // One token, one form: the bits of the last character past the token's bytes are none.
    if (!decoded || decoded.decoded.size() != kTokenBytes
        || decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) != text)
        return std::nullopt;
    const Given given{qFromBigEndian<quint64>(decoded.decoded.constData()),
                      qFromBigEndian<quint64>(decoded.decoded.constData() + 8)};
    if (!sameBytes(decoded.decoded.mid(16), signatureOf(given)))
        return std::nullopt;
    return given;
}

bool SimBoxUploadRegistry::remembers(const Given &given) const
{
    // This run's (another run may have given the same time, under a key restored from a copy),
    // since the floor and before now: a time ahead of what this run gave is no time it remembers.
    return given.mark == m_mark && given.at >= m_floor && given.at < m_nextGiven;
}

bool SimBoxUploadRegistry::mayTakeLocked(const QString &token, const QString &key, bool partialHeld,
                                         std::optional<Given> *given) const
{
    *given = givenOf(token);
    if (!*given)
        return false;
    if (!remembers(**given))
        return partialHeld;
    // Spent, or the upload of another path: whatever this path holds under it, which no request
    // of the token can have written, lands nothing.
    const auto taken = m_taken.find((*given)->at);
    return taken == m_taken.end() || (!taken->second.spent && taken->second.key == key);
}

bool SimBoxUploadRegistry::mayTake(const QString &token, const QString &key, bool partialHeld) const
{
    QMutexLocker locker(&m_mutex);
    std::optional<Given> given;
    return mayTakeLocked(token, key, partialHeld, &given);
}

bool SimBoxUploadRegistry::take(const QString &token, const QString &key, bool partialHeld)
{
    QMutexLocker locker(&m_mutex);
    std::optional<Given> given;
    if (!mayTakeLocked(token, key, partialHeld, &given))
        return false;
    // A token of before is written only where its partial is, its one path.
    if (remembers(*given) && m_taken.emplace(given->at, Taken{key, false}).second)
        boundTaken();
    return true;
}

void SimBoxUploadRegistry::spend(const QString &token, const QString &key)
{
    QMutexLocker locker(&m_mutex);
    std::optional<Given> given;
    // One not remembered is refused without its partial, which it no longer has.
    if (!mayTakeLocked(token, key, false, &given) || !remembers(*given))
        return;
    if (m_taken.insert_or_assign(given->at, Taken{key, true}).second)
        boundTaken();
}

void SimBoxUploadRegistry::boundTaken()
{
    if (qsizetype(m_taken.size()) <= m_mostSpent)
        return;
    // The oldest quarter is forgotten, and the floor raised past it: every token given at a
    // forgotten time goes with it, so the floor never passes a remembered one.
    qsizetype forget = std::max<qsizetype>(1, m_mostSpent / 4);
    for (; forget > 0 && !m_taken.empty(); --forget) {
        m_floor = std::max(m_floor, m_taken.begin()->first + 1);
        m_taken.erase(m_taken.begin());
    }
}

void SimBoxUploadRegistry::setMostSpentForTests(qsizetype most)
{
    QMutexLocker locker(&m_mutex);
    m_mostSpent = std::max<qsizetype>(1, most);
}

} // namespace kv::sim
