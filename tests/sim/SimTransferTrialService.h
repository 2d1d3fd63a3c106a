#pragma once

// The trial's transfer service in a process of its own (this test binary again, told to serve),
// as the client runs it: a quit closes it as the client does, and a kill is a real one, SIGKILL,
// which leaves on the disk exactly what its last writes left. The test speaks to it over its
// local transfer protocol and over a line of control on its standard input: slow its disk, arm a
// write for a reader to meet, flush its journal, quit. Run as the superuser, it gives up the
// capabilities that override files' permissions before it starts (from its bounding set, so the
// program it becomes has none): a folder of mode 0555 or a file of mode 000 then refuses it
// with EACCES, as a user's own client meets them.

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>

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

    // Waits until the journal on the disk holds every change made so far.
    bool flushJournal();
    void setSlowUs(int microseconds);
    // As TrialStreams::armMidRead, in the service's process: `size` bytes made from `seed`.
    void armMidRead(const QByteArray &path, qint64 at, qint64 size, quint32 seed);
    // Whether the armed write was done; the arm is taken away.
    bool disarm();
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
    quint16 m_port = 0;
    bool m_overrides = false;
    QString m_home;
    QString m_problem;
};

} // namespace kv::test::trial
