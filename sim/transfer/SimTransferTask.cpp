#include "sim/transfer/SimTransferTask.h"

#include <QDateTime>

#include <algorithm>

namespace kv::sim {

QVariantMap SimTransferTask::dictionary() const
{
    QVariantMap d = info;
    d.insert(QStringLiteral("taskId"), taskId);
    d.insert(QStringLiteral("taskType"), taskType);
    d.insert(QStringLiteral("taskStatus"), status);
    d.insert(QStringLiteral("errorCode"), errorCode);
    d.insert(QStringLiteral("total_bytes"), totalBytes);
    d.insert(QStringLiteral("completed_bytes"), completedBytes);
    d.insert(QStringLiteral("add_time"), addTime);
    d.insert(QStringLiteral("completed_time"), completedTime);
    d.insert(QStringLiteral("total_fileCount"), std::max(totalFiles, 1));
    d.insert(QStringLiteral("completed_fileCount"), status == Finished ? std::max(completedFiles, 1) : completedFiles);
    if (!errList.isEmpty())
        d.insert(QStringLiteral("errList"), errList);
    return d;
}

QVariantMap SimTransferTask::row() const
{
    static const qint32 rowStatus[] = {1, 0, 2, 3, 4}; // waiting, running, paused, finished, failed
    const QString src = info.value(QStringLiteral("srcPath")).toString();
    QVariantMap row{
        {QStringLiteral("id"), taskId},
        // A download names the file as it landed (a name already taken gives "name(1).ext").
        {QStringLiteral("task_name"),
         landedName.isEmpty() ? src.section(u'/', -1, -1, QString::SectionSkipEmpty) : landedName},
        {QStringLiteral("src"), src},
        {QStringLiteral("des"), info.value(QStringLiteral("desPath"))},
        {QStringLiteral("is_dir"), info.value(QStringLiteral("sourceFileIsDir")).toBool() ? 1 : 0},
        {QStringLiteral("status"), rowStatus[std::clamp(status, 0, 4)]},
        {QStringLiteral("err_no"), errorCode},
        {QStringLiteral("type"), info.value(QStringLiteral("serviceType"))},
        {QStringLiteral("completed_size"), shownCompleted()},
        {QStringLiteral("total_size"), shownTotal()},
        {QStringLiteral("completed_files"), completedFiles},
        {QStringLiteral("total_files"), totalFiles},
        {QStringLiteral("completed_date"), completedTime},
        {QStringLiteral("speed"), speed()},
        {QStringLiteral("err_list"), errList},
    };
    // Links inside an uploaded folder are never followed: the row says which it left, and why.
    if (!leftLinks.isEmpty())
        row.insert(QStringLiteral("left_links"), leftLinks);
    if (leftLinksMore > 0)
        row.insert(QStringLiteral("left_links_more"), leftLinksMore);
    // Stopped when the client quit and not run since: the page says why it waits.
    if (pausedAtQuit && status == Paused)
        row.insert(QStringLiteral("paused_at_quit"), 1);
    // Going on from byte 0 again: the page says why its bar went back.
    if (beganAgain != 0 && status == Running)
        row.insert(QStringLiteral("began_again"), beganAgain);
    // Nothing moves while the box is slow to answer: the page says what the row waits for.
    if (waitingForBox && status == Running)
        row.insert(QStringLiteral("waiting_box"), 1);
    return row;
}

void SimTransferTask::startSpeedWindow()
{
    speedMarkMs = QDateTime::currentMSecsSinceEpoch();
    speedMarkBytes = carriedBytes;
    lastSpeed = 0;
}

quint32 SimTransferTask::speed() const
{
    if (status != Running)
        return 0;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 elapsed = now - speedMarkMs;
    const quint64 moved = carriedBytes >= speedMarkBytes ? carriedBytes - speedMarkBytes : 0;
    if (elapsed >= 1000) {
        lastSpeed = moved * 1000 / quint64(elapsed);
        speedMarkMs = now;
        speedMarkBytes = carriedBytes;
    } else if (lastSpeed == 0 && elapsed >= kFirstSpeedWindowMs) {
        // The first window of a run: what has moved so far, at its rate, once it is long enough
        // to say one (the first piece read is on its way, not yet carried, for a while).
        return quint32(std::min<quint64>(moved * 1000 / quint64(elapsed), 0xffffffffu));
    }
    return quint32(std::min<quint64>(lastSpeed, 0xffffffffu));
}

} // namespace kv::sim
