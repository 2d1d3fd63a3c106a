#pragma once

// A second home beside the trial's first: another local account's (or another profile's) home
// on the same machine, against the same box. As the client keeps each home's transfers apart,
// it has its own download folder and its own data folder under it (where the client keeps its
// journal, ".local/share/KorviCloudPro", and the journal's lock beside it), and its own service
// in a process of its own. Its service speaks to the box straight, not over the first home's
// road: a harm of that road excuses only the tasks whose connection carried it, and none of
// this home's connections ever does.
//
// It holds its own model of the tasks added in it, and after every step its rows, its journal,
// its parts and what its downloads landed are held to that model alone: neither shows a task of
// the first home, a kill or a quit of its service loses no more than the journal's window and
// brings every task back once, and what the first home's service does (its kills and quits
// among them) leaves its tasks as they were. Both homes download the same box files into their
// own folders and upload into the same box folder, where the last upload of a name to land
// replaces the one before, as the box does for any two uploads of one name.

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace kv::test::trial {

class TrialService;

class TrialHome
{
public:
    struct World
    {
        QByteArray box;       // the box's storage folder
        QJsonObject init;     // the service's "init", naming the box straight
        // Every content each file of the box had, by its path.
        const QHash<QByteArray, QSet<QByteArray>> *versions = nullptr;
        // Whether a failure's code has words of its own.
        std::function<bool(int code)> worded;
        // Whether content at a box path below /in is what some upload (of either home) could
        // have put there.
        std::function<bool(const QByteArray &path, const QByteArray &content)> uploadedThere;
        // Where the box keeps what it holds of an upload under its token.
        std::function<QByteArray(const QString &token, const QString &boxFile)> partialOf;
        std::function<void(const QString &)> fault;
        std::function<void(const QString &)> note;
    };

    // Its home is `folder`, made with its own files; its service started.
    TrialHome(const QByteArray &folder, const World &world);
    ~TrialHome();
    TrialHome(const TrialHome &) = delete;
    TrialHome &operator=(const TrialHome &) = delete;

    bool ready() const;

    QByteArray folder() const;
    QString log() const;

    // `source`: 0-2 a file (a/x.bin, b/x.bin, a/y.bin; /src/x.bin, /other/x.bin, /src/y.bin),
    // 3 a folder (pics; /src/sub).
    void add(bool upload, int source);
    // `burst` downloads of one byte added, and its service killed at once (or with none, made to
    // quit); the next started over its journal, and what came back checked.
    void restart(bool killed, int burst);

    // Its local disk as slow as the first home's (the machine's disk is one).
    void setSlowUs(int microseconds);

    // Its rows' states by id, to hold against after the first home's service ends a life.
    QHash<int, int> statuses() const;
    // Whether its rows are still those of `before`: none gone, none done undone, none stopped.
    void keptAsTheyWere(const QHash<int, int> &before, const QString &what);

    // The checks after every step.
    void check();
    // Whether a box partial is its: named or owed by its journal as last read, or left by a kill
    // of its service within the journal's window.
    bool holds(const QByteArray &path) const;
    // Reads its journal again, after it wrote every change so far.
    void readJournal();
    // Whether content at the box's `path` below /in is a version of one of its upload sources.
    bool uploadedThere(const QByteArray &path, const QByteArray &content) const;
    // The box files its uploads may be putting in place now (those not seen done before this
    // check, and those of uploads lost unfinished a short while ago).
    QSet<QByteArray> landingTargets();
    // The end: every task started again must end done; then every one deleted, and nothing of
    // its own left.
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kv::test::trial
