#pragma once

// The trial's transfer service in a process of its own (this test binary again, told to serve),
// as the client runs it: a quit closes it as the client does, and a kill is a real one, SIGKILL,
// which leaves on the disk exactly what its last writes left. The test speaks to it over its
// local transfer protocol and over a line of control on its standard input: slow its disk, arm a
// write for a reader to meet, hold a landing as it takes its name, flush its journal, quit. Run as the superuser, it gives up the
// capabilities that override files' permissions before it starts (from its bounding set, so the
// program it becomes has none): a folder of mode 0555 or a file of mode 000 then refuses it
// with EACCES, as a user's own client meets them.

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>

#include <algorithm>
#include <functional>
#include <memory>

namespace kv::test::trial {

class TrialService
{
public:
    struct Setup
    {
        QString box;  // the box's storage folder
        QString data; // the service's data folder, where its journal is kept
        QString log;  // where its log lines go
        int stallBytes = 512;
        int stallMs = 5000;
        // Its home's disk cannot move a file without replacing what stands at its name (renameat2's
        // no-replace refused with EINVAL): told to the process by KV_TRIAL_REPLACING_MOVES.
        bool replacingMoves = false;
        int patienceMs = 0; // how long its road waits for a silent box; 0: the road's own
    };

    explicit TrialService(const Setup &setup);
    ~TrialService(); // a service still running is killed
    TrialService(const TrialService &) = delete;
    TrialService &operator=(const TrialService &) = delete;

    bool started() const { return m_port != 0; }
    // Why it did not start.
    const QString &problem() const { return m_problem; }
    quint16 port() const { return m_port; }
    // Whether its process may read and write past files' permissions (the superuser's
    // capabilities to override them, which it drops as it starts where it can): where it may, a
    // folder of mode 0555 or a file of mode 000 stops it no more than a user's own files do.
    bool overridesPermissions() const { return m_overrides; }

    QJsonObject call(const QByteArray &opt, const QJsonObject &body = {}) const;
    QJsonArray rows() const;

    // What its process wrote, as the world sees it: what the kernel counts it passed to write
    // calls (/proc/<pid>/io's wchar: files, pipes and sockets alike), and the part of that the
    // trial itself asked for or keeps apart, each as it reached the trial's side.
    struct Written
    {
        qint64 all = -1;      // -1: its count cannot be read here
        qint64 answered = 0;  // its answers to the trial's calls and lines of control, as they came
        qint64 exchanges = 0; // how many calls and lines of control the trial made
        qint64 log = 0;       // its log file's size
        qint64 notes = 0;     // the size of its notes of the journal (journalNotes)
    };
    Written written() const;

    // Waits until the journal on the disk holds every change made so far.
    bool flushJournal();
    void setSlowUs(int microseconds);
    // As TrialStreams::armMidRead, in the service's process: `size` bytes made from `seed`.
    void armMidRead(const QByteArray &path, qint64 at, qint64 size, quint32 seed);
    // Whether the armed write was done; the arm is taken away.
    bool disarm();
    // Holds the next landing that has taken its name and not yet let its part's name go
    // (SimTransferParts::LandingStep::NameTaken, met only where moves cannot refuse to replace)
    // until letLandingGo(); whether one is held, waited for `ms` at most; and lets it go, the
    // hold taken away.
    void holdLanding();
    bool landingHeld(int ms);
    void letLandingGo();
    // Closes as the client closes it, and waits for its process to end; false when it did not
    // end in order.
    bool quit();
    // SIGKILL, and waits for its process to end.
    void kill();

    // What a life's journal was told to name (SimTransferJournal::setNoteProbe), each by the
    // first change that marked the journal for it ("part:<path>", "partial:<token>\n<box
    // file>"), and the changes its last write on the disk holds: kept beside its data folder
    // line by line as they happen, so a kill loses none, and begun anew by each life.
    struct JournalNotes
    {
        bool read = false;
        quint64 held = 0;
        QHash<QString, quint64> noted;
    };
    static JournalNotes journalNotes(const QString &data);

    // In the process told to serve: whether this is one, and its work until it is told to quit.
    static bool toServe();
    static void serve();

private:
    // A line of control and its answer; empty when none came.
    QByteArray command(const QByteArray &line);
    // The test home its process made, once it ended.
    void removeHome();

    std::unique_ptr<QProcess> m_process;
    QString m_log;
    QString m_notes;
    // What the trial made it answer: each call's and each line's bytes as they came back.
    mutable qint64 m_answered = 0;
    mutable qint64 m_exchanges = 0;
    quint16 m_port = 0;
    bool m_overrides = false;
    QString m_home;
    QString m_problem;
};

// After a restart, the model's tasks of a service take the ids its rows came back under: the rows
// of one task's key (direction, source, destination) go to the tasks of that key in the order
// they were added, as ids grow with the adds. A key that came back more or fewer times than
// `journal` held is told to `fault`; a task none came back for is given id -1.
template <class Task>
void takeBackIds(const QJsonArray &rows, const QList<Task *> &tasks, const QString &how, const QString &journal,
                 const std::function<void(const QString &)> &fault)
{
    QHash<QString, QList<int>> back;
    for (const QJsonValue &value : rows) {
        const QJsonObject row = value.toObject();
        const QString key = QString(QChar(row.value(QStringLiteral("type")).toInt() == 1 ? u'u' : u'd'))
                            + row.value(QStringLiteral("src")).toString() + u'>' + row.value(QStringLiteral("des")).toString();
        back[key].append(row.value(QStringLiteral("id")).toInt());
    }
    QHash<QString, QList<Task *>> had;
    for (Task *task : tasks)
        had[task->key()].append(task);
    for (auto it = had.begin(); it != had.end(); ++it) {
        QList<int> ids = back.take(it.key());
        std::sort(ids.begin(), ids.end());
        if (ids.size() != it.value().size())
            fault(QStringLiteral("after %1, %2 task(s) %3 came back of %4 %5 held")
                      .arg(how)
                      .arg(ids.size())
                      .arg(it.key())
                      .arg(it.value().size())
                      .arg(journal));
        std::sort(it.value().begin(), it.value().end(), [](const Task *one, const Task *other) { return one->id < other->id; });
        for (qsizetype i = 0; i < it.value().size(); ++i) {
            Task *task = it.value().at(i);
            task->id = i < ids.size() ? ids.at(i) : -1;
            task->checkedDone = false;
        }
    }
    for (auto it = back.cbegin(); it != back.cend(); ++it)
        fault(QStringLiteral("after %1, %2 task(s) %3 came back that %4 did not hold").arg(how).arg(it.value().size()).arg(it.key(), journal));
}

} // namespace kv::test::trial
