/*
 * Runs a second home in the trial: its own files and its own service on the box it shares with the
 * first home, with a model of the tasks it added. Rows, journal, part files and landed contents
 * are compared with that model, and differences are reported as faults to the World. restart()
 * ends the service, judges the journal it left, drops lost tasks from the model and starts the
 * next service. finish() drives the tasks to done, deletes them and looks for leftovers. After a
 * failed start or finish() there is no service, and the calls that need one do nothing.
 */
#include "tests/sim/SimTransferTrialHome.h"

#include "sim/transfer/SimTransferCodes.h"
#include "sim/transfer/SimTransferJournal.h"
#include "sim/transfer/SimTransferParts.h"
#include "tests/sim/SimTransferTrialFiles.h"
#include "tests/sim/SimTransferTrialService.h"
#include "tests/support/Wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace kv::test::trial {

namespace trial_home {

using kv::sim::SimTransferJournal;
using kv::sim::SimTransferParts;

// Its files, relative to its home, with the sizes they are made at (TrialFiles::kSizes), and
// where its uploads and downloads come from.
const char *const kOwnFiles[] = {"a/x.bin", "b/x.bin", "a/y.bin", "pics/p0.bin", "pics/p1.bin"};
// Indexes into kSizes, matched by position with kOwnFiles: 2 is 65543 bytes, 1 is a single byte, 3
// is 1048579 bytes.
constexpr int kOwnSizes[] = {2, 1, 3, 2, 1};
// add() treats slot 3 as the folder task, so the folder has to stay last here and in
// kHomeDownloads.
const char *const kHomeUploads[] = {"a/x.bin", "b/x.bin", "a/y.bin", "pics"};
const char *const kHomeDownloads[] = {"/src/x.bin", "/other/x.bin", "/src/y.bin", "/src/sub"};
const char *const kBurstFile = "/odd/tiny.bin";
// Its seeds, apart from the first home's: no file of it holds what one of the first home's does.
constexpr quint32 kFirstSeed = 0x40000000;
// A leftover made this long before the journal's last write must be named by it.
constexpr qint64 kWindowMarginMs = 1000;
// How long an upload lost unfinished may still land.
constexpr qint64 kLandsLateMs = 30000;

qint64 wallMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString compactRow(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// One acknowledged add as the model remembers it. It outlives the service that accepted it, while
// its id belongs to the current service and is matched anew after a restart.
struct HomeTask
{
    int id = 0;
    // Rises with each add over all services, so restart() can tell a lost tail from a hole in the
    // middle.
    quint64 order = 0;
    bool upload = false;
    bool folderTask = false;
    QString src;
    QString des;
    // Set when the row was first seen done and its files were judged, so they are judged once.
    bool checkedDone = false;
    // Follows checkedDone one landingTargets() call later, so a finished upload's target is still
    // handed out one more time.
    bool seenDone = false;
    QString key() const { return QString(QChar(upload ? u'u' : u'd')) + src + u'>' + des; }
};

// What one reading of the journal and its ".owed" companion said. It is replaced whole, so entries
// of an earlier reading do not linger.
struct HomeJournal
{
    // Leaves out entries in the state "owed", which are no tasks to list; they are still in `all`.
    QHash<int, QJsonObject> entries; // by task number, its first entry
    QList<QJsonObject> all;
    QHash<QByteArray, int> owner;    // part or box partial -> its task's number
    QSet<QByteArray> owed;
    // Stays 0 when the journal could not be opened, and then no leftover is judged older than its
    // last write.
    qint64 writtenMs = 0;
};

} // namespace trial_home

using namespace trial_home;

struct TrialHome::Impl
{
    QByteArray folder;
    World world;
    std::unique_ptr<TrialService> life;
    int lives = 0;
    int slowUs = 0;
    bool ready = false;
    QList<HomeTask> tasks;
    quint64 adds = 0;
    // Filled once by makeHome(); nothing here rewrites these files, so one fingerprint per path is
    // enough.
    QHash<QByteArray, QByteArray> own; // its files' paths -> their one content's fingerprint
    HomeJournal journal;
    // Also takes parts already reported by checkParts(), so one leftover is not reported again at
    // each later check.
    QSet<QByteArray> exempt;            // what a kill left unnamed within the journal's window
    // Box path to the wall-clock time, in ms, until which a lost upload may still put its file
    // there.
    QHash<QByteArray, qint64> landingLate;
    QSet<QByteArray> landed;            // what its done downloads landed, each looked at once

    QByteArray down() const { return folder + "/Downloads"; }
    QByteArray data() const { return folder + "/.local/share/KorviCloudPro"; }
    QByteArray journalPath() const { return data() + '/' + QFile::encodeName(SimTransferJournal::kJournalName); }
    static QString text(const QByteArray &path) { return QFile::decodeName(path); }
    // A path as the first home's are shown: below the world's folder.
    QString shown(const QByteArray &path) const
    {
        // With the home at /w/second, /w/second/a/x.bin shows as second/a/x.bin.
        const QByteArray top = folder.left(folder.lastIndexOf('/') + 1);
        return TrialFiles::shown(path.startsWith(top) ? path.mid(top.size()) : path);
    }

    void fault(const QString &what) { world.fault(QStringLiteral("in the second home, ") + what); }
    void note(const QString &what) { world.note(QStringLiteral("  second home: ") + what); }

    bool startLife()
    {
        // Counted before the start, so a service that fails to start has its own log too and log()
        // names it.
        ++lives;
        TrialService::Setup setup;
        setup.box = text(world.box);
        setup.data = text(data());
        setup.log = text(folder) + QStringLiteral("/../second-home-service-%1.log").arg(lives);
        life = std::make_unique<TrialService>(setup);
        if (!life->started()) {
            fault(QStringLiteral("the service did not start: ") + life->problem());
            life.reset();
            return false;
        }
        // A new service knows nothing of the delay set on the one before, so it is given again.
        life->setSlowUs(slowUs);
        // An answer without an error_code reads as -1 and counts as refused. The fault is
        // recorded, but the service is kept and the start counts as made.
        if (life->call("init", world.init).value(QStringLiteral("error_code")).toInt(-1) != 0)
            fault(QStringLiteral("init was refused"));
        return true;
    }

    bool makeHome()
    {
        for (const QByteArray &made : QList<QByteArray>{folder + "/a", folder + "/b", folder + "/pics", down(), data()}) {
            if (!QDir().mkpath(text(made)))
                return false;
        }
        quint32 seed = kFirstSeed;
        for (size_t i = 0; i < std::size(kOwnFiles); ++i) {
            // The seed goes up with each file, so files of equal size are still made from
            // different seeds.
            const QByteArray content = TrialFiles::contentOf(TrialFiles::kSizes[kOwnSizes[i]], seed++);
            const QByteArray path = folder + '/' + kOwnFiles[i];
            if (!TrialFiles::writeWhole(path, content))
                return false;
            own.insert(path, TrialFiles::fingerprint(content));
        }
        return true;
    }

    // Adds `sources`, downloads or uploads; their tasks in the model.
    void addAll(bool upload, const QStringList &sources, bool folderTask)
    {
        QJsonArray list;
        // The whole list shares one is_dir flag, so files and folders cannot be mixed in one call.
        for (const QString &source : sources)
            list.append(QJsonObject{{QStringLiteral("path"), source}, {QStringLiteral("is_dir"), folderTask ? 1 : 0}});
        const QString des = upload ? QStringLiteral("/in") : text(down());
        const QJsonObject answer = life->call("add", {{QStringLiteral("task_type"), upload ? 1 : 0},
                                                      {QStringLiteral("des_path"), des},
                                                      {QStringLiteral("task_list"), list}});
        const QJsonArray ids = answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray();
        const int code = answer.value(QStringLiteral("error_code")).toInt(-1);
        // The box serves no links: a download of one is refused as no path of the box.
        const bool boxLink = !upload && std::any_of(sources.cbegin(), sources.cend(), [&](const QString &source) {
            struct stat status{};
            return ::lstat(QByteArray(world.box + QFile::encodeName(source)).constData(), &status) == 0 && S_ISLNK(status.st_mode);
        });
        if (boxLink && code == kv::sim::SimTransferCodes::kBadArgument) {
            note(QStringLiteral("the add was refused: the box's file is a link"));
            return;
        }
        // The ids are paired with the sources by position below, so a count that differs would tie
        // tasks to the wrong source.
        if (code != 0 || ids.size() != list.size()) {
            fault(QStringLiteral("an add was refused: %1").arg(compactRow(answer)));
            return;
        }
        for (qsizetype i = 0; i < ids.size(); ++i) {
            HomeTask task;
            task.id = ids.at(i).toInt();
            task.order = ++adds;
            task.upload = upload;
            task.folderTask = folderTask;
            task.src = sources.at(i);
            task.des = des;
            tasks.append(task);
        }
    }

    // Reads the files as they lie on disk, without asking the service to write first. restart()
    // needs just that once the service is gone; readJournal() flushes before it calls this.
    HomeJournal readJournalFile() const
    {
        HomeJournal read;
        QFile file(text(journalPath()));
        if (!file.open(QIODevice::ReadOnly))
            return read;
        read.writtenMs = QFileInfo(file).lastModified().toMSecsSinceEpoch();
        const SimTransferJournal::Reading reading = SimTransferJournal::read(file.readAll(), SimTransferJournal::kMaxBytes);
        for (const QJsonObject &entry : reading.entries) {
            const int number = entry.value(QStringLiteral("task")).toInt(-1);
            read.all.append(entry);
            // The first entry of a number wins. The part of an owed entry is still recorded below,
            // so it is not taken for a stray.
            if (entry.value(QStringLiteral("state")).toString() != QLatin1String("owed") && !read.entries.contains(number))
                read.entries.insert(number, entry);
            const QString part = entry.value(QStringLiteral("part")).toString();
            if (!part.isEmpty())
                read.owner.insert(QFile::encodeName(part), number);
            const QString token = entry.value(QStringLiteral("up_token")).toString();
            const QString sent = entry.value(QStringLiteral("sent")).toString();
            // The partial's path on the box is worked out from token and sent name together, so an
            // entry with only one of them names no partial.
            if (!token.isEmpty() && !sent.isEmpty())
                read.owner.insert(world.partialOf(token, sent), number);
        }
        QFile owed(text(journalPath()) + QStringLiteral(".owed"));
        if (owed.open(QIODevice::ReadOnly)) {
            // A missing or unreadable list adds nothing: invalid JSON gives an empty array.
            for (const QJsonValue &value : QJsonDocument::fromJson(owed.readAll()).array()) {
                const QJsonObject partial = value.toObject();
                read.owed.insert(world.partialOf(partial.value(QStringLiteral("token")).toString(),
                                                 partial.value(QStringLiteral("file")).toString()));
            }
        }
        return read;
    }

    // Its part files, below its home.
    QList<QByteArray> parts() const
    {
        QList<QByteArray> found;
        for (const QByteArray &path : TrialFiles::filesUnder(folder)) {
            if (path.endsWith(SimTransferParts::kPartSuffix.data()))
                found.append(path);
        }
        return found;
    }

    // Whether an entry of a journal names only what is this home's: an upload from its files, a
    // download into its folder, a part in it.
    bool ownEntry(const QJsonObject &entry) const
    {
        const QByteArray src = QFile::encodeName(entry.value(QStringLiteral("src")).toString());
        const QByteArray des = QFile::encodeName(entry.value(QStringLiteral("des")).toString());
        const QByteArray part = QFile::encodeName(entry.value(QStringLiteral("part")).toString());
        // The added slash keeps a sibling out: /w/second2/x is not under /w/second, though the
        // text starts alike.
        const auto under = [](const QByteArray &path, const QByteArray &top) { return path == top || path.startsWith(QByteArray(top + '/')); };
        if (!part.isEmpty() && !under(part, down()))
            return false;
        // An empty source or target names nothing foreign and passes; a part outside the download
        // folder has already failed above.
        if (entry.value(QStringLiteral("upload")).toBool())
            return src.isEmpty() || under(src, folder);
        return des.isEmpty() || under(des, down());
    }

    // A done row's files, each a whole version of its source.
    void checkLanded(HomeTask &task, const QJsonObject &row)
    {
        if (task.upload) {
            QList<std::pair<QByteArray, QByteArray>> items; // (its file, where on the box)
            const QByteArray source = QFile::encodeName(task.src);
            if (task.folderTask) {
                // Keeps the path below the uploaded folder: pics/p0.bin of this home is expected
                // at /in/pics/p0.bin.
                for (const QByteArray &path : TrialFiles::filesUnder(source))
                    items.append({path, world.box + "/in/" + TrialFiles::lastName(source) + path.mid(source.size())});
            } else {
                items.append({source, world.box + "/in/" + TrialFiles::lastName(source)});
            }
            for (const auto &[file, target] : items) {
                const QByteArray now = TrialFiles::fingerprintOf(target);
                if (now.isEmpty())
                    fault(QStringLiteral("upload %1 is done, and the box holds nothing at %2").arg(task.src, shown(target)));
                else if (now != own.value(file) && !world.uploadedThere(target, now))
                    fault(QStringLiteral("upload %1 is done, and the box's %2 holds %3, which no upload put there")
                              .arg(task.src, shown(target), QString::fromLatin1(now)));
            }
            return;
        }
        // The name comes from the row and not from the source, because a landing may carry an
        // "(n)" that the source lacks.
        const QByteArray landing = down() + '/' + QFile::encodeName(row.value(QStringLiteral("task_name")).toString());
        const QByteArray source = world.box + QFile::encodeName(task.src);
        if (!task.folderTask) {
            const QByteArray now = TrialFiles::fingerprintOf(landing);
            if (now.isEmpty())
                fault(QStringLiteral("download %1 is done, and nothing is at %2").arg(task.src, shown(landing)));
            else if (!world.versions->value(source).contains(now))
                fault(QStringLiteral("download %1 is done, and %2 holds %3, which the box's file never held")
                          .arg(task.src, shown(landing), QString::fromLatin1(now)));
            // Recorded even after a fault, so that finish() does not report the same file again as
            // a stray.
            landed.insert(landing);
            return;
        }
        // A folder: each file it landed is a whole version of the box's file of its name.
        for (const QByteArray &path : TrialFiles::filesUnder(landing)) {
            // Parts inside a landed folder are judged by checkParts(), not as landed content.
            if (path.endsWith(SimTransferParts::kPartSuffix.data()))
                continue;
            const QByteArray now = TrialFiles::fingerprintOf(path);
            const QByteArray relative = path.mid(landing.size());
            // Turns "/a/x(1).bin" into "/a/x.bin". Both names are looked up, since a box file may
            // itself be called x(1).bin; only the last component is stripped, not the folders
            // above it.
            const QByteArray base = relative.left(relative.lastIndexOf('/') + 1) + TrialFiles::baseName(TrialFiles::lastName(relative));
            const QSet<QByteArray> had = world.versions->value(source + relative) + world.versions->value(source + base);
            if (!had.contains(now))
                fault(QStringLiteral("download %1 is done, and %2 holds %3, which the box's file never held")
                          .arg(task.src, shown(path), QString::fromLatin1(now)));
            landed.insert(path);
        }
    }

    // Compares list and model both ways: a row must belong to a task in the model, and a task in
    // the model must have a row. Landed files are judged on the way.
    void checkRows(const QJsonArray &rows)
    {
        QSet<int> listed;
        for (const QJsonValue &value : rows) {
            const QJsonObject row = value.toObject();
            const int id = row.value(QStringLiteral("id")).toInt();
            listed.insert(id);
            auto task = std::find_if(tasks.begin(), tasks.end(), [&](const HomeTask &one) { return one.id == id; });
            const QString words = compactRow(row);
            if (task == tasks.end()) {
                fault(QStringLiteral("a row nobody added in it: %1").arg(words));
                continue;
            }
            const QString src = row.value(QStringLiteral("src")).toString();
            const QString des = row.value(QStringLiteral("des")).toString();
            if (src != task->src || des != task->des)
                fault(QStringLiteral("task %1 (%2) shows as %3 > %4").arg(id).arg(task->key(), src, des));
            // A missing status reads as -1 and ends in the default branch as a fault.
            const int status = row.value(QStringLiteral("status")).toInt(-1);
            const int code = row.value(QStringLiteral("err_no")).toInt(-1);
            switch (status) {
            case 3:
                if (code != 0)
                    fault(QStringLiteral("a done row with a failure's code: %1").arg(words));
                // Judged at the first sight of done, so later changes to the landed file are not
                // held against the task.
                if (!task->checkedDone) {
                    task->checkedDone = true;
                    checkLanded(*task, row);
                }
                break;
            case 4:
                if (!world.worded(code))
                    fault(QStringLiteral("a row failed with a code that has no words: %1").arg(words));
                break;
            case 2:
                fault(QStringLiteral("a row paused though nobody stopped it: %1").arg(words));
                break;
            case 0:
            case 1:
                // Only status 0 is held to code 0; a row in status 1 may carry another code.
                if (status == 0 && code != 0)
                    fault(QStringLiteral("a running row with a failure's code: %1").arg(words));
                break;
            default:
                fault(QStringLiteral("a row in no state: %1").arg(words));
            }
        }
        for (const HomeTask &task : std::as_const(tasks)) {
            if (!listed.contains(task.id))
                fault(QStringLiteral("task %1 (%2) left the list though nobody deleted it").arg(task.id).arg(task.key()));
        }
    }

    // Its journal, written whole: every task listed, each by its own, and nothing of another home.
    void checkJournal(const QJsonArray &rows)
    {
        // The rows were fetched before this flush. Nothing adds or deletes a task of this home in
        // between, so both should name the same numbers.
        readJournal();
        QSet<int> listed;
        for (const QJsonValue &value : rows)
            listed.insert(value.toObject().value(QStringLiteral("id")).toInt());
        for (const int id : std::as_const(listed)) {
            if (!journal.entries.contains(id))
                fault(QStringLiteral("its journal, written whole, does not name its task %1 (%2)").arg(id).arg(shown(journalPath())));
        }
        for (auto it = journal.entries.cbegin(); it != journal.entries.cend(); ++it) {
            if (!listed.contains(it.key()))
                fault(QStringLiteral("its journal names task %1, which its list does not: %2").arg(it.key()).arg(compactRow(*it)));
        }
        // Goes over `all` and not `entries`, so owed entries and repeated numbers are checked for
        // foreign paths too.
        for (const QJsonObject &entry : std::as_const(journal.all)) {
            if (!ownEntry(entry))
                fault(QStringLiteral("its journal names what is not this home's: %1").arg(compactRow(entry)));
        }
    }

    void readJournal()
    {
        // The flush makes the file reflect what the service holds now; without a service the file
        // is read as it was left.
        if (life)
            life->flushJournal();
        journal = readJournalFile();
    }

    // No part is left below its home that no listed, unfinished task of it holds.
    void checkParts(bool untilEmpty)
    {
        // Refilled by `left` on each poll together with the journal, so that a part is judged
        // against the rows of about the same moment.
        QHash<int, int> statusOf;
        const auto left = [&] {
            readJournal();
            statusOf.clear();
            for (const QJsonValue &value : life->rows())
                statusOf.insert(value.toObject().value(QStringLiteral("id")).toInt(), value.toObject().value(QStringLiteral("status")).toInt());
            QList<QByteArray> found;
            for (const QByteArray &path : parts()) {
                if (exempt.contains(path) || journal.owed.contains(path))
                    continue;
                const auto owner = journal.owner.constFind(path);
                // A part is accepted while its task is listed and not done; status 3 must have
                // none left. With untilEmpty even an owned part counts as left behind.
                if (!untilEmpty && owner != journal.owner.cend() && statusOf.contains(*owner) && statusOf.value(*owner) != 3)
                    continue;
                found.append(path);
            }
            return found;
        };
        // A running service may still be clearing up, so it gets up to 20 seconds before leftovers
        // are reported.
        if (left().isEmpty() || kv::test::waitUntil([&] { return left().isEmpty(); }, 20000))
            return;
        // Looks once more after the wait, so a part that vanished at the last moment brings no
        // fault.
        for (const QByteArray &path : left()) {
            const auto owner = journal.owner.constFind(path);
            fault(QStringLiteral("a part is left behind: %1 (%2)")
                      .arg(shown(path), owner == journal.owner.cend() ? QStringLiteral("no task of it names it")
                                                                       : QStringLiteral("its task %1").arg(*owner)));
            exempt.insert(path);
        }
    }

    void restart(bool killed, int burst)
    {
        const QString how = killed ? QStringLiteral("a kill") : QStringLiteral("a quit");
        if (killed) {
            // The burst goes in right before the kill and without a flush, so acknowledged adds
            // may be caught before the journal is written.
            if (burst > 0)
                addAll(false, QStringList(burst, QLatin1String(kBurstFile)), false);
            life->kill();
        } else if (!life->quit()) {
            fault(QStringLiteral("its service did not quit in order"));
        }
        life.reset();
        // Read only after the service has ended, so the file is what the next service will find.
        const HomeJournal left = readJournalFile();
        QList<const HomeTask *> lost;
        for (const HomeTask &task : std::as_const(tasks)) {
            if (!left.entries.contains(task.id))
                lost.append(&task);
        }
        if (!lost.isEmpty()) {
            // An orderly quit may lose nothing; a kill may lose at most kMostUnwrittenAdds
            // acknowledged tasks.
            if (!killed || lost.size() > SimTransferJournal::kMostUnwrittenAdds)
                fault(QStringLiteral("after %1 of its service, %2 task(s) are not in its journal, the first %3 (%4)")
                          .arg(how)
                          .arg(lost.size())
                          .arg(lost.first()->id)
                          .arg(lost.first()->key()));
            for (const HomeTask &task : std::as_const(tasks)) {
                // Losses have to be the newest adds: if the seventh is missing, the eighth must be
                // missing too. lost.first() is the oldest loss because `tasks` keeps the order of
                // adding.
                if (task.order > lost.first()->order && left.entries.contains(task.id))
                    fault(QStringLiteral("after %1, task %2 is lost though task %3, added after it, is in its journal")
                              .arg(how)
                              .arg(lost.first()->id)
                              .arg(task.id));
            }
            note(QStringLiteral("%1 lost %2 acknowledged task(s)").arg(how).arg(lost.size()));
        }
        for (auto it = left.entries.cbegin(); it != left.entries.cend(); ++it) {
            // The ids still are those of the ended service here, so they can be compared with the
            // journal's numbers directly.
            if (std::none_of(tasks.cbegin(), tasks.cend(), [&](const HomeTask &task) { return task.id == it.key(); }))
                fault(QStringLiteral("after %1, its journal names task %2 (%3), which it never had")
                          .arg(how)
                          .arg(it.key())
                          .arg(compactRow(*it)));
        }
        // What the kill left unnamed: only what was told to the journal after its last write.
        if (killed) {
            const TrialService::JournalNotes notes = TrialService::journalNotes(text(data()));
            QHash<QByteArray, quint64> noted;
            for (auto it = notes.noted.cbegin(); it != notes.noted.cend(); ++it) {
                if (it.key().startsWith(QLatin1String("part:")))
                    noted.insert(QFile::encodeName(it.key().mid(5)), it.value());
                else if (const qsizetype cut = it.key().indexOf(u'\n'); it.key().startsWith(QLatin1String("partial:")) && cut > 0)
                    noted.insert(world.partialOf(it.key().mid(8, cut - 8), it.key().mid(cut + 1)), it.value());
            }
            QList<QByteArray> leftovers = parts();
            for (auto it = noted.cbegin(); it != noted.cend(); ++it) {
                // parts() looks only below this home, so partials on the box are added from the
                // notes, provided they still exist.
                if (!it.key().startsWith(folder) && TrialFiles::exists(it.key()))
                    leftovers.append(it.key()); // a box partial its service was told of
            }
            for (const QByteArray &leftover : std::as_const(leftovers)) {
                if (left.owner.contains(leftover) || left.owed.contains(leftover) || exempt.contains(leftover))
                    continue;
                const auto change = noted.constFind(leftover);
                // If the last write held changes up to 15, a leftover told at change 12 had to be
                // named. One told at 16, or not at all, is judged by its age instead.
                if (change != noted.cend() && *change <= notes.held) {
                    fault(QStringLiteral("the kill left %1, which its journal was told of at its change %2, though its last "
                                         "write holds the changes up to %3 and does not name it")
                              .arg(shown(leftover))
                              .arg(*change)
                              .arg(notes.held));
                } else if (TrialFiles::madeMs(leftover) < left.writtenMs - kWindowMarginMs) {
                    fault(QStringLiteral("the kill left %1, made %2 ms before its journal's last write, which does not name it")
                              .arg(shown(leftover))
                              .arg(left.writtenMs - TrialFiles::madeMs(leftover)));
                } else {
                    note(QStringLiteral("the kill left %1 unnamed, after its journal's last write").arg(shown(leftover)));
                }
                // Fault or note, the leftover is settled here; checkParts() and later restarts
                // pass over it.
                exempt.insert(leftover);
            }
        }
        // Has to run before the lost tasks leave the model, as their sources give the box paths to
        // watch.
        for (const HomeTask &task : std::as_const(tasks)) {
            if (!left.entries.contains(task.id) && task.upload && !task.seenDone)
                landingLate.insert(world.box + "/in/" + TrialFiles::lastName(QFile::encodeName(task.src)), wallMs() + kLandsLateMs);
        }
        // The next service cannot know these tasks; kept in the model, they would be reported as
        // having left the list.
        tasks.removeIf([&](const HomeTask &task) { return !left.entries.contains(task.id); });
        if (!startLife())
            return;
        // Every task its journal held comes back, once.
        QList<HomeTask *> held;
        // Pointers into `tasks`, valid only while the list does not change, so the removal waits
        // until the ids are matched.
        for (HomeTask &task : tasks)
            held.append(&task);
        takeBackIds(life->rows(), held, how, QStringLiteral("its journal"), [&](const QString &what) { fault(what); });
        // A task left with a negative id after the matching has no row to follow, so it is dropped
        // and later checks do not report it again.
        tasks.removeIf([](const HomeTask &task) { return task.id < 0; });
    }
};

TrialHome::TrialHome(const QByteArray &folder, const World &world)
    : d(std::make_unique<Impl>())
{
    d->folder = folder;
    d->world = world;
    // The service starts only when the folders and files could be made.
    d->ready = d->makeHome() && d->startLife();
    if (!d->ready && d->life == nullptr)
        d->world.note(QStringLiteral("  the second home could not be made"));
}

TrialHome::~TrialHome() = default;

bool TrialHome::ready() const
{
    // Turns false again after finish() or when a restart fails, since both leave no service.
    return d->ready && d->life;
}

QByteArray TrialHome::folder() const
{
    return d->folder;
}

QString TrialHome::log() const
{
    // Must be built like the log path in startLife(), with the number of the latest start.
    return Impl::text(d->folder) + QStringLiteral("/../second-home-service-%1.log").arg(d->lives);
}

void TrialHome::add(bool upload, int source)
{
    if (!d->life)
        return;
    // Source 7 gives slot 3, the folder. The number must not be negative, since the remainder
    // would then index before the list.
    const int slot = source % 4;
    const QString path = upload ? Impl::text(d->folder) + u'/' + QLatin1String(kHomeUploads[slot]) : QString(QLatin1String(kHomeDownloads[slot]));
    d->addAll(upload, {path}, slot == 3);
}

void TrialHome::restart(bool killed, int burst)
{
    if (d->life)
        d->restart(killed, burst);
}

void TrialHome::setSlowUs(int microseconds)
{
    // Remembered even without a service, so the next one starts with it.
    d->slowUs = microseconds;
    if (d->life)
        d->life->setSlowUs(microseconds);
}

QHash<int, int> TrialHome::statuses() const
{
    QHash<int, int> found;
    if (!d->life)
        return found;
    for (const QJsonValue &value : d->life->rows())
        found.insert(value.toObject().value(QStringLiteral("id")).toInt(), value.toObject().value(QStringLiteral("status")).toInt());
    return found;
}

// Compares by task id, so `before` has to come from the same service: a restart in between would
// make the numbers incomparable.
void TrialHome::keptAsTheyWere(const QHash<int, int> &before, const QString &what)
{
    const QHash<int, int> now = statuses();
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!now.contains(it.key()))
            d->fault(QStringLiteral("%1, its task %2 is no longer listed").arg(what).arg(it.key()));
        else if ((it.value() == 3 || it.value() == 2) && now.value(it.key()) != it.value())
            d->fault(QStringLiteral("%1, its task %2 was %3 and is %4 now").arg(what).arg(it.key()).arg(it.value()).arg(now.value(it.key())));
    }
}

void TrialHome::check()
{
    if (!d->life)
        return;
    // One snapshot serves the row and journal checks, so both judge the same list; checkParts()
    // fetches its own because it polls.
    const QJsonArray rows = d->life->rows();
    d->checkRows(rows);
    d->checkJournal(rows);
    d->checkParts(false);
}

bool TrialHome::holds(const QByteArray &path) const
{
    // Answers from the last reading of the journal, so readJournal() has to come first when the
    // present state matters.
    return d->journal.owner.contains(path) || d->journal.owed.contains(path) || d->exempt.contains(path);
}

void TrialHome::readJournal()
{
    d->readJournal();
}

bool TrialHome::uploadedThere(const QByteArray &path, const QByteArray &content) const
{
    // Cuts the box path and the 4 characters of "/in/", so `path` must lie in that folder.
    const QByteArray relative = path.mid(d->world.box.size() + 4);
    for (const char *file : kOwnFiles) {
        const QByteArray source = d->folder + '/' + file;
        // A name with a slash came from the folder upload and must match whole, as in pics/p0.bin.
        // A plain name matches by last component: x.bin may be a/x.bin or b/x.bin, and the content
        // decides.
        const bool there = relative.contains('/') ? QByteArray(file) == relative : TrialFiles::lastName(source) == relative
                                                                                      && !QByteArray(file).startsWith("pics/");
        if (there && d->own.value(source) == content)
            return true;
    }
    return false;
}

// Box paths where an upload of this home may put a file about now. Calling it changes state:
// expired entries go, and uploads found done are marked as seen.
QSet<QByteArray> TrialHome::landingTargets()
{
    QSet<QByteArray> targets;
    for (auto it = d->landingLate.begin(); it != d->landingLate.end();) {
        if (it.value() < wallMs()) {
            // erase returns the next element, so the iterator moves on in the other branch only.
            it = d->landingLate.erase(it);
        } else {
            targets.insert(it.key());
            ++it;
        }
    }
    for (HomeTask &task : d->tasks) {
        if (task.upload && !task.seenDone)
            targets.insert(d->world.box + "/in/" + TrialFiles::lastName(QFile::encodeName(task.src)));
        // Comes after the insertion: the first call after a row was seen done still names its
        // target, the one after that does not.
        task.seenDone = task.seenDone || task.checkedDone;
    }
    return targets;
}

void TrialHome::finish()
{
    if (!d->life)
        return;
    setSlowUs(0);
    // On a world whose harms were all taken back, every task started again ends done.
    for (int round = 0; round < 3; ++round) {
        const QJsonArray rows = d->life->rows();
        // An empty list passes as well, so a home without tasks goes straight on.
        if (std::all_of(rows.begin(), rows.end(), [](const QJsonValue &row) { return row.toObject().value(QStringLiteral("status")).toInt() == 3; }))
            break;
        d->life->call("retry", {{QStringLiteral("task_list"), QJsonArray{}}});
        kv::test::waitUntil([&] {
            const QJsonArray now = d->life->rows();
            return std::all_of(now.begin(), now.end(), [](const QJsonValue &row) {
                const int status = row.toObject().value(QStringLiteral("status")).toInt();
                // Failed and paused rows end the wait too, since they would not move without the
                // next retry. A wait that runs out is not reported here; the status check after
                // the rounds does that.
                return status == 2 || status == 3 || status == 4;
            });
        }, 120000);
    }
    const QJsonArray rows = d->life->rows();
    // Also fills `landed`, which the look through the download folder below depends on.
    d->checkRows(rows);
    for (const QJsonValue &row : rows) {
        if (row.toObject().value(QStringLiteral("status")).toInt() != 3)
            d->fault(QStringLiteral("on a clean road, started again, a task does not end done: %1").arg(compactRow(row.toObject())));
    }
    d->checkJournal(rows);
    // What its downloads landed stays as it landed; nothing else is in its folder.
    for (const QByteArray &path : TrialFiles::filesUnder(d->down())) {
        if (d->landed.contains(path) || path.endsWith(SimTransferParts::kPartSuffix.data()))
            continue;
        // A download of one byte a kill lost from the journal may have landed before the kill.
        if (TrialFiles::baseName(TrialFiles::lastName(path)) == TrialFiles::lastName(kBurstFile)
            && d->world.versions->value(d->world.box + kBurstFile).contains(TrialFiles::fingerprintOf(path)))
            continue;
        d->fault(QStringLiteral("its download folder holds %1, which none of its done downloads landed").arg(d->shown(path)));
    }
    // What its uploads put in place since the box's files were last looked at is theirs.
    for (const HomeTask &task : std::as_const(d->tasks)) {
        // Moves the unfinished watch into landingLate before the tasks are cleared, so
        // landingTargets() still names these paths for 30 seconds.
        if (task.upload && !task.seenDone)
            d->landingLate.insert(d->world.box + "/in/" + TrialFiles::lastName(QFile::encodeName(task.src)), wallMs() + kLandsLateMs);
    }
    // The empty list stands for every task: the check below expects the journal to name none
    // afterwards.
    d->life->call("del", {{QStringLiteral("task_list"), QJsonArray{}}});
    d->tasks.clear();
    d->life->call("init", d->world.init);
    // With no task left, nothing excuses a part, so owned ones count as well; only exempt and owed
    // paths are passed over.
    d->checkParts(true);
    d->readJournal();
    if (!d->journal.entries.isEmpty())
        d->fault(QStringLiteral("with every task deleted, its journal still names %1 task(s)").arg(d->journal.entries.size()));
    if (!d->life->quit())
        d->fault(QStringLiteral("its service did not quit in order"));
    // Without a service the home is no longer ready, and check(), add() and restart() do nothing
    // from here on.
    d->life.reset();
}

} // namespace kv::test::trial
