#include "platform/core/SystemLog.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QRegularExpression>

namespace kv {

namespace {

Q_LOGGING_CATEGORY(lcKv, "kv")

// A secret's name stands alone (not inside a longer word), or ends a compound such as
// userPassword or srcToken.
const QString kSecretName = QStringLiteral(
    "(?<![A-Za-z0-9_-])(?:[A-Za-z0-9_]*(?:password|token|secret)[A-Za-z0-9_]*|kid|ak|pwd|verifyCode|ssig|"
    "X-API-SIGN|appKey|app_key)(?![A-Za-z0-9_-])");
const QString kValue = QStringLiteral("(\"(?:[^\"\\\\]|\\\\.)*\"|[^&\\s\"',;}\\]]+)");

const QRegularExpression &quotedMember()
{
    static const QRegularExpression re(QStringLiteral("(\"") + kSecretName + QStringLiteral("\"\\s*:\\s*)") + kValue,
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &barePair()
{
    static const QRegularExpression re(QStringLiteral("(") + kSecretName + QStringLiteral("\\s*[=:]\\s*)") + kValue,
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

QString replaceValues(const QString &text, const QRegularExpression &re)
{
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(text).mid(last, match.capturedStart(2) - last);
        out += match.capturedView(2).startsWith(u'"') ? QStringLiteral("\"***\"") : QStringLiteral("***");
        last = match.capturedEnd(2);
    }
    if (last == 0)
        return text;
    out += QStringView(text).mid(last);
    return out;
}

QMutex g_sinkMutex;
SystemLog::Sink g_sink;

} // namespace

QString Redactor::redact(const QString &line)
{
    return replaceValues(replaceValues(line, quotedMember()), barePair());
}

void SystemLog::write(const QString &line)
{
    const QString safe = Redactor::redact(line);
    Sink sink;
    {
        QMutexLocker locker(&g_sinkMutex);
        sink = g_sink;
    }
    if (sink)
        sink(safe);
    else
        qCInfo(lcKv).noquote() << safe;
}

void SystemLog::setSink(Sink sink)
{
    QMutexLocker locker(&g_sinkMutex);
    g_sink = std::move(sink);
}

} // namespace kv
