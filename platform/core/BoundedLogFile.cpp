#include "platform/core/BoundedLogFile.h"

#include "platform/core/Redactor.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

namespace kv {

namespace {

// More shapes folded at once than a burst of any one trouble makes; the oldest goes first.
constexpr size_t kMostBursts = 64;
// The shortest a too-long line is cut to, however small the file.
constexpr qsizetype kLeastLineChars = 1024;

QByteArray stampOf(const QDateTime &at)
{
    return at.toUTC().toString(Qt::ISODateWithMs).toUtf8();
}

} // namespace

BoundedLogFile::BoundedLogFile()
    : BoundedLogFile(Limits())
{
}

BoundedLogFile::BoundedLogFile(Limits limits, Clock clock)
    : m_limits(limits)
    , m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] { return QDateTime::currentDateTimeUtc(); };
}

BoundedLogFile::~BoundedLogFile()
{
    flushFolded();
}

QString BoundedLogFile::shapeOf(QStringView message)
{
    QString shape;
    shape.reserve(message.size());
    qsizetype i = 0;
    while (i < message.size()) {
        if (!message[i].isLetterOrNumber()) {
            shape += message[i++];
            continue;
        }
        qsizetype end = i;
        bool digit = false;
        while (end < message.size() && message[end].isLetterOrNumber()) {
            digit = digit || message[end].isDigit();
            ++end;
        }
        if (digit)
            shape += u'#';
        else
            shape += message.sliced(i, end - i);
        i = end;
    }
    return shape;
}

bool BoundedLogFile::open(const QString &path, QString *why)
{
    QMutexLocker locker(&m_mutex);
    m_path = path;
    QDir().mkpath(QFileInfo(path).path());
    if (!openFileLocked(why))
        return false;
    // A log an earlier run left over the size is moved aside before this run adds to it.
    if (m_size >= m_limits.maxFileBytes)
        rotateLocked();
    return m_file.isOpen();
}

QString BoundedLogFile::path() const
{
    QMutexLocker locker(&m_mutex);
    return m_path;
}

void BoundedLogFile::setLimits(Limits limits)
{
    QMutexLocker locker(&m_mutex);
    m_limits = limits;
}

BoundedLogFile::Limits BoundedLogFile::limits() const
{
    QMutexLocker locker(&m_mutex);
    return m_limits;
}

bool BoundedLogFile::openFileLocked(QString *why)
{
    m_file.close();
    m_file.setFileName(m_path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        if (why)
            *why = m_file.errorString();
        m_size = 0;
        return false;
    }
    m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_size = m_file.size();
    return true;
}

void BoundedLogFile::rotateLocked()
{
    m_file.close();
    const auto aside = [this](int n) -> QString { return m_path + u'.' + QString::number(n); };
    const int kept = std::max(0, m_limits.keptFiles);
    if (kept == 0) {
        QFile::remove(m_path);
    } else {
        QFile::remove(aside(kept));
        for (int n = kept - 1; n >= 1; --n)
            QFile::rename(aside(n), aside(n + 1));
        QFile::rename(m_path, aside(1));
    }
    if (!openFileLocked(nullptr))
        return;
    // Where the file could not be moved aside it starts over rather than grow on.
    if (m_size >= m_limits.maxFileBytes && m_file.resize(0))
        m_size = 0;
}

void BoundedLogFile::writeLocked(const QDateTime &at, const QByteArray &level, const QByteArray &category,
                                 const QString &message)
{
    if (!m_file.isOpen())
        return;
    const qsizetype most = std::max<qsizetype>(kLeastLineChars, qsizetype(m_limits.maxFileBytes / 16));
    QString text = Redactor::redact(message);
    if (text.size() > most)
        text = text.first(most) + QStringLiteral("… (%1 more characters)").arg(text.size() - most);
    const QByteArray line = stampOf(at) + ' ' + level + ' ' + category + ": " + text.toUtf8() + '\n';
    if (m_size > 0 && m_size + line.size() > m_limits.maxFileBytes) {
        rotateLocked();
        if (!m_file.isOpen())
            return;
    }
    const qint64 written = m_file.write(line);
    m_file.flush();
    if (written > 0)
        m_size += written;
}

void BoundedLogFile::writeBurstLocked(const Burst &burst)
{
    writeLocked(burst.lastAt, burst.level, burst.category,
                burst.last
                    + QStringLiteral(" (the last of %1 more lines like it since %2, folded into this one)")
                          .arg(burst.folded)
                          .arg(QString::fromUtf8(stampOf(burst.began))));
}

void BoundedLogFile::write(const QByteArray &level, const QByteArray &category, const QString &message)
{
    const QDateTime now = m_clock();
    const size_t shape = qHashMulti(0, shapeOf(message), level, category);
    QMutexLocker locker(&m_mutex);
    // Bursts whose period is over are written out first, so their counts come before
    // anything later; the list runs newest first. A clock set back ends them too.
    const auto over = [this, &now](const Burst &burst) {
        const qint64 elapsed = burst.began.msecsTo(now);
        return elapsed < 0 || elapsed >= m_limits.foldPeriodMs;
    };
    while (!m_bursts.empty() && over(m_bursts.back())) {
        if (m_bursts.back().folded > 0)
            writeBurstLocked(m_bursts.back());
        m_bursts.pop_back();
    }
    const auto found = std::find_if(m_bursts.begin(), m_bursts.end(),
                                    [shape](const Burst &burst) { return burst.shape == shape; });
    if (found != m_bursts.end()) {
        ++found->folded;
        found->last = message;
        found->lastAt = now;
        return;
    }
    writeLocked(now, level, category, message);
    m_bursts.push_front(Burst{shape, level, category, now, now, QString(), 0});
    if (m_bursts.size() > kMostBursts) {
        if (m_bursts.back().folded > 0)
            writeBurstLocked(m_bursts.back());
        m_bursts.pop_back();
    }
}

void BoundedLogFile::flushFolded()
{
    QMutexLocker locker(&m_mutex);
    // Oldest first, as they began.
    for (auto burst = m_bursts.rbegin(); burst != m_bursts.rend(); ++burst) {
        if (burst->folded > 0)
            writeBurstLocked(*burst);
    }
    m_bursts.clear();
}

} // namespace kv
