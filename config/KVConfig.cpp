#include "config/KVConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>

#include <mutex>

// The defaults are a resource of the static platform library; a static library's resources
// must be registered by hand.
static void registerDefaults()
{
    Q_INIT_RESOURCE(kvconfig);
}

namespace {

// The largest settings file read; a longer one is not the client's.
constexpr qint64 kMaxFileBytes = 1024 * 1024;

// A value as written: surrounding blanks dropped; a value wholly in double quotes loses them
// and reads \\, \", \n, \r and \t inside as escapes. Nothing else is interpreted: no typed
// "@Variant(...)" values, whose decoding would let the file ask for allocations of any size.
QString valueText(const QByteArray &raw)
{
    const QByteArray text = raw.trimmed();
    if (text.size() < 2 || !text.startsWith('"') || !text.endsWith('"'))
        return QString::fromUtf8(text);
    QByteArray out;
    const QByteArray inner = text.sliced(1, text.size() - 2);
    for (qsizetype i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c != '\\' || i + 1 == inner.size()) {
            out += c;
            continue;
        }
        const char escaped = inner[++i];
        switch (escaped) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += escaped; break; // \\ and \" and anything else stand for themselves
        }
    }
    return QString::fromUtf8(out);
}

// The settings file: "[section]" lines, "key=value" lines (read as "section/key"; keys of
// "[General]" and before any section have no prefix), and comment lines that begin with ";"
// or "#". Other lines are skipped.
void readInto(const QString &path, QHash<QString, QString> &values)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (bytes.size() > kMaxFileBytes)
        return;
    QString section;
    for (const QByteArray &raw : bytes.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            const qsizetype close = line.indexOf(']');
            if (close < 0)
                continue;
            section = QString::fromUtf8(line.sliced(1, close - 1).trimmed());
            if (section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0)
                section.clear();
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QString key = QString::fromUtf8(line.first(equals).trimmed());
        if (key.isEmpty())
            continue;
        values.insert(section.isEmpty() ? key : section + u'/' + key, valueText(line.sliced(equals + 1)));
    }
}

} // namespace

KVConfig &KVConfig::instance()
{
    static KVConfig config;
    return config;
}

KVConfig::KVConfig()
{
    load();
}

void KVConfig::load()
{
    QHash<QString, QString> values = read(files());
    QWriteLocker locker(&m_lock);
    m_values = std::move(values);
}

QHash<QString, QString> KVConfig::read(const QStringList &files)
{
    QHash<QString, QString> values;
    for (const QString &file : files)
        readInto(file, values);
    return values;
}

QString KVConfig::string(const QString &key) const
{
    QReadLocker locker(&m_lock);
    return m_values.value(key);
}

double KVConfig::number(const QString &key, double fallback) const
{
    bool ok = false;
    const double value = string(key).toDouble(&ok);
    return ok ? value : fallback;
}

void KVConfig::setValue(const QString &key, const QString &value)
{
    QWriteLocker locker(&m_lock);
    m_values.insert(key, value);
}

void KVConfig::reset()
{
    load();
}

QStringList KVConfig::files()
{
    return files(QString::fromLocal8Bit(qgetenv("KV_CONFIG")));
}

QStringList KVConfig::files(const QString &named)
{
    // The built-in copy is there before it is first named.
    static std::once_flag registered;
    std::call_once(registered, registerDefaults);
    QStringList files{QStringLiteral(":/config/kvclient.conf")};
    if (QCoreApplication::instance())
        files.append(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kvclient.conf")));
    if (!named.isEmpty())
        files.append(named);
    return files;
}
