#pragma once

#include <QMutex>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>

namespace kv::test {

// Keeps every Qt message (qDebug to qCritical, from any thread) while it lives: the simulated
// services log through Qt's messages rather than the client's log. One at a time.
class QtMessageCapture
{
public:
    QtMessageCapture()
    {
        {
            QMutexLocker locker(&s_mutex);
            s_lines.clear();
        }
        m_before = qInstallMessageHandler(keep);
    }
    ~QtMessageCapture() { qInstallMessageHandler(m_before); }
    QtMessageCapture(const QtMessageCapture &) = delete;
    QtMessageCapture &operator=(const QtMessageCapture &) = delete;

    // The lines holding every one of the texts.
    static QStringList linesWith(const QStringList &texts)
    {
        QMutexLocker locker(&s_mutex);
        QStringList found;
        for (const QString &line : std::as_const(s_lines)) {
            if (std::all_of(texts.begin(), texts.end(), [&](const QString &text) { return line.contains(text); }))
                found.append(line);
        }
        return found;
    }
    static QStringList linesWith(const QString &text) { return linesWith(QStringList{text}); }
    static qsizetype count(const QStringList &texts) { return linesWith(texts).size(); }

private:
    static void keep(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        QMutexLocker locker(&s_mutex);
        s_lines.append(text);
    }

    static inline QMutex s_mutex;
    static inline QStringList s_lines;
    QtMessageHandler m_before = nullptr;
};

} // namespace kv::test
