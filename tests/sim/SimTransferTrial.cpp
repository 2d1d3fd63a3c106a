#include "tests/sim/SimTransferTrial.h"

#include "sim/box/SimBoxFiles.h"
#include "sim/box/SimBoxPrivatePort.h"
#include "sim/box/SimBoxState.h"
#include "sim/box/SimBoxTransferConnection.h"
#include "sim/transfer/SimBoxRoad.h"
#include "sim/transfer/SimTransferCodes.h"
#include "sim/transfer/SimTransferJournal.h"
#include "sim/transfer/SimTransferModule.h"
#include "sim/transfer/SimTransferParts.h"
#include "tests/sim/SimTransferTrialDisk.h"
#include "tests/sim/SimTransferTrialFiles.h"
#include "tests/sim/SimTransferTrialHome.h"
#include "tests/sim/SimTransferTrialPage.h"
#include "tests/sim/SimTransferTrialRoad.h"
#include "tests/sim/SimTransferTrialService.h"
#include "tests/sim/SimTransferTrialStreams.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/TaskCall.h"
#include "tests/support/Wait.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

namespace kv::test::trial {

using kv::sim::SimTransferCodes;
using kv::sim::SimTransferJournal;
using kv::sim::SimTransferModule;
using kv::sim::SimTransferParts;

namespace trial_world {

// ---- the second client's log, kept quietly: its last lines go into a failure's report (the
// service's own are in its process's log file).

struct LogRing
{
    QMutex mutex;
    std::deque<QString> lines;
    static constexpr size_t kKept = 40;
};

LogRing &logRing()
{
    static LogRing ring;
    return ring;
}

void keepLine(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker locker(&logRing().mutex);
    logRing().lines.push_back(text);
    while (logRing().lines.size() > LogRing::kKept)
        logRing().lines.pop_front();
}

// ---- what the steps choose among

constexpr int kLives[] = {0, 100, 300, 600};       // ms a second client lives
constexpr int kBursts[] = {0, 1, 3, 20};           // downloads added just before a kill
constexpr int kKillDelays[] = {0, 5, 50, 300};     // ms from them to the kill
constexpr int kWaits[] = {0, 40, 160, 400};        // ms a wait takes
constexpr int kSlowUs[] = {0, 300, 1500, 6000};    // µs each chunk of the road waits (the disk four times that)
// The slownesses a step may name; the trial draws all but the last, which rows alone play (a
// disk as slow as a card's or a share's, every file of a folder a write of the journal's own).
constexpr int kSlownesses = 4;
// A leftover made this long before the journal's last write must be named by it.
constexpr qint64 kJournalMarginMs = 1000;
// How long a box file's writer leaves it empty and closed in a truncate-and-write, and how long
// the box leaves an empty version untouched before it calls it settled.
constexpr qint64 kEmptyClosedMs = 600;
constexpr qint64 kBoxEmptySettlesMs = 1000;
// A run moving nothing this long is a fault (its stall limit fails it long before).
constexpr qint64 kMostStillMs = 30000;

// The local files (0-4) and the box's (5-9) the trial writes, relative to home and the box.
const char *const kFiles[] = {"a/x.bin", "b/x.bin", "a/y.bin", "pics/p0.bin", "pics/p1.bin",
                              "src/x.bin", "other/x.bin", "src/y.bin", "src/sub/q0.bin", "src/sub/q1.bin"};
constexpr int kInitialSize[] = {3, 2, 4, 2, 1, 4, 3, 2, 3, 0};

// Upload sources (relative to home) and download sources (box paths); the last two of each folders.
const char *const kUploads[] = {"a/x.bin", "b/x.bin", "a/y.bin", "pics", "odd"};
const char *const kDownloads[] = {"/src/x.bin", "/other/x.bin", "/src/y.bin", "/src/sub", "/odd"};
// The trees (Act::Tree), each a folder of its name in the home and on the box.
const char *const kTreeNames[] = {"many", "deep", "long", "links"};
constexpr int kTreeSlot = 5; // a task's slot: kTreeSlot + the tree
constexpr int kManyFiles = 1000;
constexpr int kDeepLevels = 100;
// What a download of the tree of many files, run alone, may have its service write besides the
// files it lands (its process's count of bytes passed to write calls, less what the trial itself
// had it write or keeps apart: its answers, its log, the journal's notes, what the road took to
// the box): for each file, a journal that grows with the files landed, each write adding those
// placed since the last, not the list so far (one that wrote the whole list at every write cost
// the download on the rows' slowest disk, a write every file or two, some 4.9 kB a file, against
// 0.8 kB mended; on the slowness drawn, a write every few files, 2.5-3 kB against 0.6-1.1; fast,
// fewer writes hide it); what each call of the trial's wakes its threads to write besides its
// answer (48 bytes measured); and what a run writes whatever its files (its journal written
// whole now and then, the task's last entries).
constexpr qint64 kWrittenPerFile = 2048;
constexpr qint64 kWrittenPerExchange = 128;
constexpr qint64 kWrittenAnyRun = 256 * 1024;
// How often a settle asks for the rows while such a download is judged: as fast as the service
// answers, the calls of a slowed download's settle would have it write more than its journal.
constexpr unsigned long kJudgedPollMs = 10;
// The longest absolute path the long tree's file has, on any side, moved or not: near the limit
// of 4,095 bytes a path may have, with room for the few bytes of a numbered copy's "(1)" only
// when its name gives up as many.
constexpr qsizetype kLongPath = 4088;
// The links of the tree of links, with why an upload of it leaves each.
const std::pair<const char *, const char *> kLinks[] = {
    {"dangling", "nowhere"}, {"self", "loop"}, {"loop-a", "loop"}, {"loop-b", "loop"}, {"outside", "outside"}, {"inside", "inside"},
};

// What a kill's burst of adds downloads: a file of one byte.
const char *const kBurstSource = "/odd/tiny.bin";

// What the odd folders hold, alike on both sides: tiny and empty files, names with a space, a
// line break, bytes that are not UTF-8, and one of the 255 bytes a name may have.
struct OddFile
{
    QByteArray name;
    int size = 0;
};

const QList<OddFile> &oddFiles()
{
    static const QList<OddFile> files = {
        {"tiny.bin", 1},
        {"empty.bin", 0},
        {"with space.bin", 3000},
        {"new\nline.bin", 20},
        {"not-utf8-\xff\xfe.bin", 40},
        {QByteArray(251, 'n') + ".bin", 10},
        {"deeper/tiny.bin", 1},
        {"deeper/empty.bin", 0},
    };
    return files;
}

bool isUtf8(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// Faults of the service already known and being mended: the trial notes them and goes on.
enum class Known {
    None,
    CutAtHead,       // a download whose box file shrank as the box began its answer fails 10320, never asked again
    // A fault once known and since mended is no value here: it fails every world that meets it.
};

const char *knownName(Known known)
{
    switch (known) {
    case Known::None: return "";
    case Known::CutAtHead: return "a download whose box file shrank as its answer began fails 10320";
    }
    return "";
}

// What was done to a task while it ran, that may fail it.
enum class Harm {
    RoadRequest,   // a field dropped from a request
    RoadAnswer,    // a field dropped from an answer
    RoadFlipTo,    // a byte flipped on the way to the box
    RoadFlipFrom,  // a byte flipped on the way from it
    RoadCut,       // a connection cut
    RoadHold,      // connects held
    Slow,          // a slow road and disk
    SourceChanged, // its source (a file of it) written
    SourceGone,    // its source (a file of it) removed, moved, cut short, or made a link or a folder
    FolderFull,    // the download folder's disk full
    FolderClosed,  // the download folder read-only
    FolderGone,    // the download folder removed or renamed away
    BoxFull,       // the box's storage full
    Restarted,     // the service quit or was killed while it ran
    RoadReplay,    // requests sent to the box once more
    SourceIdle,    // a download's box file written, cut, removed or replaced while it was stopped or failed
    BoxRestarted,  // the box quit and started again while it ran
    SourceUnreadable, // a file of an upload's source made mode 000
    BoxMoved,      // the box's storage moved, a link left at its name, while it ran
    RoadStall,     // its connection stopped part way, silent while it stayed open
};

// The codes a row may fail with for what was done to it: each names its cause in words.
QSet<int> codesOf(Harm harm, bool upload)
{
    using C = SimTransferCodes;
    switch (harm) {
    case Harm::RoadRequest:
        return {C::kBoxRefused, C::kBoxUnproved, C::kRoadFailed};
    case Harm::RoadAnswer:
        return {C::kBoxUnproved, C::kRoadFailed, C::kBoxRefused};
    case Harm::RoadFlipTo:
        // A byte flipped in a request's head may leave the box waiting for bytes that never
        // come (a length made larger): the service waits its patience with a silent box (15 s),
        // and the trial's stall span (5 s) ends first.
        return {C::kLocalFileChanged, C::kBoxRefused, C::kRoadFailed, C::kBoxUnproved, C::kStalled};
    case Harm::RoadFlipFrom:
        return {C::kBoxFileChanged, C::kRoadFailed, C::kBoxRefused, C::kBoxUnproved, C::kSourceGone};
    case Harm::RoadCut:
        return {C::kRoadFailed};
    case Harm::RoadHold:
    case Harm::Slow:
        return {C::kRoadFailed, C::kStalled};
    case Harm::SourceChanged:
        // An upload's file that gives more or fewer bytes than described as it is read is
        // another version than the one noted before its first byte: it is read again from its
        // first byte, or fails as a file that changed, never as a file unlike its description.
        return upload ? QSet<int>{C::kLocalFileChanged, C::kChildInfoFailed}
                      : QSet<int>{C::kBoxFileChanged, C::kSourceGone, C::kSizeMismatch};
    case Harm::SourceGone:
        // Cut short, removed or moved as it is read, an upload's file is another version too
        // (its size, or no file at its name): the same words as one written.
        // An upload whose file became a folder, or back, meets on the box what it was before:
        // the folder an upload made of it stands where the file must go, or the file it put
        // there where the folder must be made.
        return upload ? QSet<int>{C::kNoSuchFile,      C::kStreamOpenFailed, C::kStreamReadFailed,
                                  C::kChildInfoFailed, C::kLocalFileChanged, C::kBoxRefused,
                                  C::kFolderInTheWay,  C::kBoxFileInTheWay}
                      // A box file that became a link the box refuses to serve; one that became a
                      // folder, where the file a download landed of it stands in the folder's way.
                      : QSet<int>{C::kSourceGone, C::kNoSuchFile, C::kBoxFileChanged, C::kSizeMismatch, C::kBoxRefused,
                                  C::kFileInTheWay};
    case Harm::FolderFull:
        return {C::kDiskFull};
    case Harm::FolderClosed:
    case Harm::FolderGone:
        return {C::kFolderNotWritable};
    case Harm::BoxFull:
        return upload ? QSet<int>{C::kBoxFull} : QSet<int>{};
    case Harm::Restarted:
    case Harm::RoadReplay:
        return {};
    case Harm::SourceIdle:
        // Taken up again, it meets another version than its part's: begun afresh, or gone.
        return {C::kSourceGone, C::kNoSuchFile, C::kSizeMismatch, C::kBoxFileChanged};
    case Harm::BoxRestarted:
        // Its connection broken: asked again of the box started anew, an upload under its token
        // (the box still holds its partial), a download from its part.
        return {C::kRoadFailed};
    case Harm::SourceUnreadable:
        return upload ? QSet<int>{C::kPermissionRefused, C::kStreamOpenFailed, C::kStreamReadFailed} : QSet<int>{};
    case Harm::BoxMoved:
        // A request between the storage's move and the link at its name finds no storage there.
        return upload ? QSet<int>{C::kBoxRefused, C::kRoadFailed} : QSet<int>{C::kNoSuchFile, C::kSourceGone, C::kRoadFailed};
    case Harm::RoadStall:
        // Its run moves nothing: the service's stall span fails it, or the road's own patience.
        // Only the task whose connection stopped: the others move meanwhile.
        return {C::kStalled, C::kRoadFailed};
    }
    return {};
}

// The codes a task may end with: each has words of its own (the client's failure texts, and the
// box page's, are checked against the service's codes by their own tests).
const QSet<int> &wordedCodes()
{
    using C = SimTransferCodes;
    static const QSet<int> codes = {
        C::kBadArgument,      C::kNoSuchFile,       C::kStreamOpenFailed, C::kStreamReadFailed, C::kWriteFailed,
        C::kChildInfoFailed,  C::kSizeMismatch,     C::kTreeTooLarge,     C::kRefusedTarget,    C::kNoSuchBucket,
        C::kNoSuchAssets,     C::kNoWorker,         C::kStalled,          C::kRoadFailed,       C::kBoxRefused,
        C::kDiskFull,         C::kFolderNotWritable, C::kSourceGone,      C::kPermissionRefused, C::kBoxFileChanged,
        C::kLocalFileChanged, C::kBoxUnproved,      C::kBoxFull,          C::kFileInTheWay,     C::kFolderInTheWay,
        C::kBoxFileInTheWay,  C::kLinkInTheWay,
    };
    return codes;
}

// A task of the model: what the user added, in the service's life it now belongs to.
struct Task
{
    int id = 0;
    quint64 order = 0; // when it was added, among all the adds of the world
    bool upload = false;
    int slot = 0; // of kUploads or kDownloads; -1: a kill's burst
    // Added as a folder ("is_dir"): the service keeps a task's kind from its add, whatever its
    // source becomes, so a task of one file has that one file for its item for good.
    bool folderTask = false;
    bool second = false;   // the second client's
    bool stopped = false;  // stopped by the user and not started since
    bool checkedDone = false;
    bool seenDone = false; // done before the step now played
    bool checkedLandedBeside = false; // failed only for names no text names: its other files looked at
    QString src; // as the service names it: a local path (UTF-8) or a box path
    QString des;
    QSet<Harm> harms; // what was done to it since it last began
    // What earlier runs did that may still be in the part they left (a byte flipped on the road,
    // the source written as it was sent): the run taking the part up finds its digest differs.
    QSet<Harm> partHarms;
    qint64 movedAtMs = 0; // when its bytes last moved, or it began
    int folderEpoch = 0;  // the download folder's removals and renamings away when it began
    // A folder's download: what stood in the download folder as it was added, none of which it
    // may join (it lands beside such a folder as the first free "name(1)").
    QStringList standingAtAdd;
    qint64 lastDone = -1;
    int toldFailure = 0; // the failure's code the story last told of it
    QString wordsJudged; // the failed row whose words on the box's page were last judged
    QString key() const { return QString(QChar(upload ? u'u' : u'd')) + src + u'>' + des; }
};

// What the journal on the disk names: each task's part files and box partial, and the box
// partials the service owes.
struct Journal
{
    QHash<int, QJsonObject> entries;          // by task number (a folder download's first entry)
    QHash<QByteArray, int> owner;             // part file or box partial -> its task's number
    QSet<QByteArray> owed;                    // box partials the service still has to drop
    QList<int> order;                         // task numbers, in the order written
    qint64 writtenMs = 0;                     // when the file was last written
    bool readable = false;
};

// The second client on the same home: a service in this process, over the same data folder,
// which another holds, so it runs without the journal.
struct SecondLife
{
    SecondLife(const std::shared_ptr<kv::sim::SimBoxState> &box, const QString &boxFolder, const QString &data)
        : module(box)
    {
        module.setBoxFolder(boxFolder);
        module.setStallLimit({512, 5000});
        port = module.holdServerPort();
        started = port != 0 && module.initHttpServer(port, data) == 0;
    }

    QJsonObject call(const QByteArray &opt, const QJsonObject &body = {}) { return kv::test::taskCall(port, opt, body); }

    QJsonArray rows()
    {
        return call("get_list").value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray();
    }

    SimTransferModule module;
    quint16 port = 0;
    bool started = false;
};

QJsonObject rowOf(const QJsonArray &rows, int id)
{
    for (const QJsonValue &row : rows) {
        if (row.toObject().value(QStringLiteral("id")).toInt() == id)
            return row.toObject();
    }
    return {};
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The state of the download folder.
enum class FolderState { Plain, Full, ReadOnly, Removed, Away, Unwritable, Linked, NoInodes };

} // namespace trial_world

using namespace trial_world;

const std::vector<StepKind> &stepKinds()
{
    // The weights: steps that make work (adds, writes, harms) come most often, those that end
    // a life or wait for every task least, so a sequence of thirty steps does many things
    // before it is over. The pairs whose values combine: a burst of adds and how soon the kill
    // follows it; the file written and how (a box file or a local one, taken up or read as it
    // changes), how and to what size; a road's fault and its place (a field, a byte, how long
    // it holds) and on how many connections; a second client's direction and its source.
    static const std::vector<StepKind> kinds = {
        {Act::Upload, "Upload", 6, {{"source", 5}}, {}},
        {Act::Download, "Download", 6, {{"source", 5}}, {}},
        {Act::Stop, "Stop", 3, {{"task", 4}}, {}},
        {Act::Start, "Start", 3, {{"task", 4}}, {}},
        {Act::Delete, "Delete", 3, {{"task", 4}}, {}},
        {Act::Quit, "Quit", 1, {}, {}},
        {Act::Kill, "Kill", 2, {{"adds", 4}, {"delay", 4}}, {{0, 1}}},
        {Act::Write, "Write", 8, {{"file", 10}, {"how", kWriteKinds}, {"size", 5}}, {{0, 1}, {1, 2}}},
        {Act::Road, "Road", 4, {{"fault", 8}, {"place", TrialRoad::kPlaceCount}, {"times", 3}}, {{0, 1}, {0, 2}}},
        {Act::Second, "Second", 2, {{"direction", 2}, {"source", 5}, {"life", 4}}, {{0, 1}}},
        {Act::Settle, "Settle", 2, {}, {}},
        {Act::Wait, "Wait", 3, {{"span", 4}}, {}},
        {Act::Slow, "Slow", 2, {{"how", kSlownesses - 1}}, {}}, // the slowest is the rows' own
        {Act::Folder, "Folder", 3, {{"harm", kFolderHarms}}, {}},
        {Act::BoxDisk, "BoxDisk", 2, {{"harm", kBoxHarmsDrawn}}, {}},
        {Act::Tree, "Tree", 1, {{"tree", kTrees}, {"direction", 2}}, {{0, 1}}},
        {Act::Home, "Home", 1, {{"does", 4}, {"source", 4}}, {}},
    };
    return kinds;
}

namespace trial_world {

// What the steps so far left standing that decides what a harm must be followed by to be met.
struct Course
{
    QSet<int> written;   // the files (of kFiles) a step wrote
    bool boxFull = false;
    bool folderHarmed = false; // the download folder full, read-only, removed or renamed away
    int slowness = 0;
    int replayAt = -1; // the step of a replay whose upload no settle has let land yet

    void after(const Action &action, int at)
    {
        const int a = std::abs(action.a);
        switch (action.act) {
        case Act::Write: written.insert(a % 10); break;
        case Act::BoxDisk:
            boxFull = a % kBoxHarms == 0 || (boxFull && a % kBoxHarms != 1);
            break;
        case Act::Folder: folderHarmed = a % kFolderSteps != kFolderBack; break;
        case Act::Slow: slowness = a % kSlownesses; break;
        case Act::Settle: replayAt = -1; break;
        case Act::Road:
            if (RoadFault(a % kRoadFaults) == RoadFault::Replay)
                replayAt = at;
            break;
        default: break;
        }
    }

    // Whether `next` may take away the upload a replay waits for before it lands: a delete may
    // take it off the list, a replay armed anew drops what the first kept.
    bool endsTheReplay(const Action &next) const
    {
        return replayAt >= 0
               && (next.act == Act::Delete
                   || (next.act == Act::Road && RoadFault(std::abs(next.a) % kRoadFaults) == RoadFault::Replay));
    }
};

// The step that writes `file` anew, whole at once, at the size kSizes[size].
Action rewritten(int file, int size)
{
    return {Act::Write, file, int(WriteKind::RenameOver), size};
}

// The largest file's index in TrialFiles::kSizes.
constexpr int kLargest = 4;
// The upload a replay keeps: the smallest file, b/x.bin, at its first size.
constexpr int kReplayedFile = 1;
constexpr int kReplayedSize = 2;
// The download a dropped "Range" or "If-Range" waits for: /src/x.bin, the largest box file, so
// slowed it is still under way at the quit that cuts it off.
constexpr int kTakenUpFile = 5;
// The slowness, and the wait after its add, that leave it mid-way at the quit (a download of 3
// MiB takes most of a second at that slowness).
constexpr int kTakenUpSlowness = 2;
constexpr int kTakenUpWait = 2;

// The steps a harm is followed by so that a connection meets it, given what the steps before it
// left; none when it needs none.
// - A flip or a cut at a late place: a transfer of the largest file the way the harm goes, that
//   file written anew at the largest size first when an earlier step wrote it.
// - A replay keeps the requests of the next upload to land: an upload of b/x.bin, the box given
//   room first when an earlier step filled it, the file written anew when one wrote it.
// - A dropped "Range" or "If-Range", or an answer's "Content-Range", is met only by a download
//   taken up from its part: a slowed
//   download of /src/x.bin that a quit cuts off mid-way, the next life taking it up; the
//   download folder put back first when an earlier step harmed it, the file written anew when
//   one wrote it, and the slowness drawn before put back after.
std::vector<Action> followOf(const Action &action, const Course &course)
{
    if (action.act != Act::Road)
        return {};
    const int place = std::abs(action.b) % TrialRoad::kPlaceCount;
    std::vector<Action> follow;
    switch (RoadFault(std::abs(action.a) % kRoadFaults)) {
    case RoadFault::FlipToBox:
    case RoadFault::CutToBox:
    case RoadFault::FlipFromBox:
    case RoadFault::CutFromBox: {
        if (place < kFirstLatePlace)
            return {};
        const bool toBox = RoadFault(std::abs(action.a) % kRoadFaults) == RoadFault::FlipToBox
                           || RoadFault(std::abs(action.a) % kRoadFaults) == RoadFault::CutToBox;
        const int file = toBox ? 2 : kTakenUpFile;
        if (course.written.contains(file))
            follow.push_back(rewritten(file, kLargest));
        follow.push_back(toBox ? Action{Act::Upload, 2, 0, 0} : Action{Act::Download, 0, 0, 0});
        return follow;
    }
    case RoadFault::Replay:
        if (course.boxFull)
            follow.push_back({Act::BoxDisk, 1, 0, 0});
        if (course.written.contains(kReplayedFile))
            follow.push_back(rewritten(kReplayedFile, kReplayedSize));
        follow.push_back({Act::Upload, kReplayedFile, 0, 0});
        return follow;
    case RoadFault::DropRequestField:
    case RoadFault::DropAnswerField: {
        const bool request = RoadFault(std::abs(action.a) % kRoadFaults) == RoadFault::DropRequestField;
        const QByteArray field = request ? TrialRoad::kRequestFields.at(place % TrialRoad::kRequestFields.size())
                                         : TrialRoad::kAnswerFields.at(place % TrialRoad::kAnswerFields.size());
        if (request ? field != "Range" && field != "If-Range" : field != "Content-Range")
            return {};
        if (course.folderHarmed)
            follow.push_back({Act::Folder, kFolderBack, 0, 0});
        if (course.written.contains(kTakenUpFile))
            follow.push_back(rewritten(kTakenUpFile, kLargest));
        if (course.slowness != kTakenUpSlowness)
            follow.push_back({Act::Slow, kTakenUpSlowness, 0, 0});
        follow.push_back({Act::Download, 0, 0, 0});
        follow.push_back({Act::Wait, kTakenUpWait, 0, 0});
        follow.push_back({Act::Quit, 0, 0, 0});
        if (course.slowness != kTakenUpSlowness)
            follow.push_back({Act::Slow, course.slowness, 0, 0});
        return follow;
    }
    default:
        return {};
    }
}

bool sameStep(const Action &one, const Action &other)
{
    return one.act == other.act && one.a == other.a && one.b == other.b && one.c == other.c;
}

} // namespace trial_world

std::vector<Action> followedToTheirPlaces(const std::vector<Action> &drawn, std::vector<size_t> *drawnAt)
{
    std::vector<Action> played;
    if (drawnAt)
        drawnAt->clear();
    Course course;
    const auto play = [&](const Action &action) {
        played.push_back(action);
        course.after(action, int(played.size()) - 1);
    };
    for (const Action &action : drawn) {
        if (course.endsTheReplay(action))
            play({Act::Settle, 0, 0, 0});
        if (drawnAt)
            drawnAt->push_back(played.size());
        play(action);
        for (const Action &follow : followOf(action, course))
            play(follow);
    }
    return played;
}

std::vector<std::string> unreachedPlaces(const std::vector<Action> &actions)
{
    std::vector<std::string> unreached;
    Course course;
    const auto note = [&](size_t at) {
        std::ostringstream text;
        text << "step " << at << ' ' << actions[at];
        unreached.push_back(text.str());
    };
    for (size_t at = 0; at < actions.size(); ++at) {
        if (course.endsTheReplay(actions[at]))
            note(size_t(std::exchange(course.replayAt, -1)));
        course.after(actions[at], int(at));
        const std::vector<Action> follow = followOf(actions[at], course);
        // What follows is played as the course goes on: its own steps (a write, a box given
        // room) are part of it.
        bool followed = at + follow.size() < actions.size();
        for (size_t i = 0; followed && i < follow.size(); ++i)
            followed = sameStep(actions[at + 1 + i], follow[i]);
        if (!followed) {
            note(at);
            if (course.replayAt == int(at))
                course.replayAt = -1;
        }
    }
    return unreached;
}

const StepKind &stepKind(Act act)
{
    return stepKinds().at(static_cast<size_t>(act));
}

std::ostream &operator<<(std::ostream &os, const Action &action)
{
    return os << "{Act::" << stepKind(action.act).name << ", " << action.a << ", " << action.b << ", " << action.c << '}';
}

std::string sequenceText(const std::vector<Action> &actions)
{
    std::ostringstream text;
    text << '{';
    for (size_t i = 0; i < actions.size(); ++i)
        text << (i ? ", " : "") << actions[i];
    text << '}';
    return text.str();
}

struct TrialWorld::Impl
{
    QTemporaryDir root;
    std::unique_ptr<TrialDisk> downDisk;
    std::unique_ptr<TrialDisk> boxDisk;
    std::shared_ptr<kv::sim::SimBoxState> boxState = std::make_shared<kv::sim::SimBoxState>();
    kv::sim::SimBoxPrivatePort privatePort;
    std::unique_ptr<TrialRoad> road;
    // Each step given: -1 not played (no service to play it to), 0 played, else the road's arm
    // it was, played once that arm did its harm.
    std::vector<int> stepArms;
    std::unique_ptr<TrialService> life;
    std::unique_ptr<SecondLife> second;
    std::unique_ptr<TrialHome> otherHome; // a second home beside the first, once a step made it
    QtMessageHandler before = nullptr;
    bool isReady = false;
    int lives = 0;

    QList<Task> tasks; // the main life's and the second client's, in the order added
    quint64 adds = 0;
    QHash<QByteArray, QSet<QByteArray>> versions; // every content a file had, by its path
    QHash<QByteArray, QByteArray> current;        // what the user last left at each file ("": nothing)
    QHash<QByteArray, QByteArray> fixed;          // the user's files no task may touch
    QHash<QByteArray, QByteArray> landed;         // what done downloads landed, as they landed
    QSet<QByteArray> exempt;                      // parts and partials a kill left unnamed in its window
    quint64 journalHeld = 0;                      // the changes the killed life's last journal write held
    struct Former
    {
        QString words;             // what became of the task it was named by
        bool folderHarmed = false; // deleted while its folder was away or read-only
    };
    QHash<QByteArray, Former> formerOwner;        // a leftover -> what became of its task
    QSet<Known> knownMet;
    Journal journal;                              // as last read
    qint64 logRead = 0;                           // how much of the service's log was read
    QHash<QByteArray, QByteArray> boxIdentities;  // the box's files below /in, as last seen
    // The box's files an upload landed in as the user copied the storage onto another disk: the
    // copy took the file as it stood before, and what landed went with the storage left behind.
    // By the name, what the copy holds there.
    QHash<QByteArray, QByteArray> lostToCopy;
    QHash<QByteArray, qint64> landingLate;        // where uploads gone unfinished may still land, until when
    // What harmed the digests of tasks taken out of the model, until when: a run deleted just as
    // it found its part unlike the box's file says so in the log after its task is gone.
    struct Gone
    {
        QString src;
        bool upload = false;
        QSet<Harm> harms;
        qint64 untilMs = 0;
        QSet<QByteArray> parts; // the names of its parts as the journal last named them
    };
    QList<Gone> gone;
    QSet<std::pair<QString, QString>> namedUploads; // every token a journal named, with its box file
    FolderState folder = FolderState::Plain;
    bool boxFull = false;
    bool storageMoved = false; // the box's storage moved, a link at its name
    std::unique_ptr<TrialDisk> ownDisk; // the disk of its own the box's storage is moved onto, mounted at its name
    QSet<int> treesMade;       // the trees (kTreeNames) made on both sides
    // A download of the tree of many files added with nothing else under way in its life, and
    // what its service had written then: judged by what the service wrote once its row is seen
    // done, unless a step other than a settle, a wait or a change of pace came between (the
    // bytes of other transfers are not told apart from its own).
    struct Costed
    {
        int id = -1;
        int life = 0;
        TrialService::Written at;
        qint64 roadTook = 0;
    };
    std::optional<Costed> costed;
    int folderEpoch = 0;      // how many times the user removed it or renamed it away
    int slowness = 0;
    int folderDownloads = 0; // downloads of the folder /src/sub added, in all lives and clients
    bool folderLinked = false; // the download folder was a link once (Act::Folder 6)
    QSet<QString> partsToldUnderTheLink; // said once each
    bool strict = false;
    QString awaited; // a known fault that fails the world all the same
    StallRule stall;  // the service's rule for a stalled run, when not the trial's own
    bool replacingMoves = false; // the home's disk cannot move without replacing (every life's)
    // The box's disk slow to read for the heads of the partials it held at a step
    // BoxDisk kSlowHeadProof: the lengths it proves slowly, and how many proofs were slowed (on
    // the box's hashing workers) and told in the story so far.
    struct SlowProof
    {
        QSet<qint64> lengths;
        int proofMs = 0;
        std::atomic<int> proved{0};
        int told = 0;
    };
    std::shared_ptr<SlowProof> slowProof;
    quint32 nextSeed = 1;
    QStringList faults;
    QStringList steps;

    // ---- where things are

    QByteArray rootPath() const { return QFile::encodeName(root.path()); }
    QByteArray home() const { return rootPath() + "/home"; }
    QByteArray downDiskPath() const { return rootPath() + "/dl"; }
    QByteArray down() const { return downDiskPath() + "/down"; }
    QByteArray away() const { return downDiskPath() + "/away"; }
    // Where the download folder is moved to, a link left at its name.
    QByteArray linkedAway() const { return downDiskPath() + "/moved"; }
    // Where the box's storage is moved to, a link left at its name.
    QByteArray boxMoved() const { return boxDiskPath() + "/moved"; }
    QByteArray boxDiskPath() const { return rootPath() + "/bx"; }
    QByteArray box() const { return boxDiskPath() + "/box"; }
    // Where the box keeps unfinished uploads: beside its storage, or inside it when the storage is
    // a disk of its own (SimBoxTransferConnection::partialFolder()).
    QByteArray boxPartials() const { return ownDisk ? QByteArray(box() + '/' + kv::sim::SimBoxFiles::kPartialsInside) : QByteArray(box() + ".partial"); }
    static bool isBoxPartial(const QByteArray &path) { return path.contains(".partial/") || path.contains("/.box-partials/"); }
    // Where the client keeps its journal: under the home, as each home's client keeps its own.
    QByteArray data() const { return home() + "/.local/share/KorviCloudPro"; }
    QByteArray otherHomePath() const { return rootPath() + "/home2"; }
    QByteArray scratch() const { return rootPath() + "/scratch"; }
    QByteArray journalPath() const { return data() + '/' + QFile::encodeName(SimTransferJournal::kJournalName); }
    QByteArray filePath(int index) const
    {
        return (index < 5 ? home() : box()) + '/' + QByteArray(kFiles[index % 10]);
    }
    static QString text(const QByteArray &path) { return QFile::decodeName(path); }
    QString shown(const QByteArray &path) const
    {
        QByteArray relative = path;
        if (path.startsWith(rootPath()))
            relative = path.mid(rootPath().size() + 1);
        return TrialFiles::shown(relative);
    }

    // A fault already known and being mended is noted in the story and let be, so the trial goes
    // on finding others, unless the world is strict.
    void fault(const QString &what, Known known = Known::None)
    {
        if (excused(known)) {
            knownMet.insert(known);
            const QString note = QStringLiteral("  known, not mended yet: ") + what;
            if (!steps.contains(note))
                steps.append(note);
            return;
        }
        if (!faults.contains(what))
            faults.append(what);
    }

    // Whether a fault already known is let be here.
    bool excused(Known known) const
    {
        return known != Known::None && !strict && awaited != QLatin1String(knownName(known));
    }

    QJsonObject initBody() const
    {
        return {{QStringLiteral("user_id"), QStringLiteral("ann")}, {QStringLiteral("device_id"), QStringLiteral("box1")},
                {QStringLiteral("platform"), 2}, {QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                {QStringLiteral("port"), road->port()}, {QStringLiteral("kid"), QStringLiteral("box-token")},
                {QStringLiteral("strategy"), 2}};
    }

    // ---- the world made

    bool setUp()
    {
        if (!root.isValid())
            return false;
        // KV_TRIAL_KEEP=1 keeps each world's folder, its logs and journal, to be looked at.
        root.setAutoRemove(!qEnvironmentVariableIsSet("KV_TRIAL_KEEP"));
        // Disks of their own, where they can be made: the download folder's and the box's fill up
        // for real. A few hundred MiB each, never held in memory but for what is written.
        downDisk = std::make_unique<TrialDisk>(downDiskPath(), 256LL * 1024 * 1024);
        boxDisk = std::make_unique<TrialDisk>(boxDiskPath(), 256LL * 1024 * 1024);
        const QList<QByteArray> folders = {home() + "/a", home() + "/b", home() + "/pics", home() + "/odd/deeper", down(),
                                           box() + "/src/sub", box() + "/other", box() + "/in", box() + "/odd/deeper",
                                           data(), scratch()};
        for (const QByteArray &folder : folders) {
            if (!QDir().mkpath(text(folder)))
                return false;
        }
        for (int i = 0; i < 10; ++i)
            writeNew(filePath(i), TrialFiles::kSizes[kInitialSize[i]]);
        for (const OddFile &odd : oddFiles()) {
            for (const QByteArray &side : QList<QByteArray>{home() + "/odd/", box() + "/odd/"}) {
                const QByteArray content = TrialFiles::contentOf(odd.size, nextSeed++);
                if (!TrialFiles::writeWhole(side + odd.name, content))
                    return false;
                versions[side + odd.name].insert(TrialFiles::fingerprint(content));
                current[side + odd.name] = TrialFiles::fingerprint(content);
            }
        }
        // The user's own files beside where transfers land: a download of x.bin lands as
        // x(1).bin, and an upload of y.bin replaces the box's y.bin, which the user asked for.
        const std::pair<QByteArray, QByteArray> own[] = {
            {down() + "/x.bin", "the user's own x.bin"},
            {down() + "/keep.txt", "kept"},
            {box() + "/in/keep.txt", "kept on the box"},
        };
        for (const auto &[path, content] : own) {
            if (!TrialFiles::writeWhole(path, content))
                return false;
            fixed.insert(path, TrialFiles::fingerprint(content));
        }
        const QByteArray boxY = "the box's own y.bin";
        if (!TrialFiles::writeWhole(box() + "/in/y.bin", boxY))
            return false;
        versions[box() + "/in/y.bin"].insert(TrialFiles::fingerprint(boxY));

        TrialStreams::install();
        boxState->files().setStorageRoot(text(box()));
        privatePort.setStorage({boxState, [] { return QStringLiteral("box-token"); }});
        if (!privatePort.start(QHostAddress::LocalHost))
            return false;
        road = std::make_unique<TrialRoad>(privatePort.port());
        if (road->port() == 0)
            return false;
        return startLife();
    }

    bool startLife()
    {
        ++lives;
        logRead = 0;
        TrialService::Setup setup;
        setup.box = text(box());
        setup.data = text(data());
        setup.log = root.filePath(QStringLiteral("service-%1.log").arg(lives));
        if (stall.spanMs > 0)
            setup.stallMs = stall.spanMs;
        if (stall.bytesPerSecond > 0)
            setup.stallBytes = stall.bytesPerSecond;
        setup.replacingMoves = replacingMoves;
        setup.patienceMs = stall.patienceMs;
        life = std::make_unique<TrialService>(setup);
        if (!life->started()) {
            fault(QStringLiteral("the service did not start: ") + life->problem());
            life.reset();
            return false;
        }
        life->setSlowUs(kSlowUs[slowness] * 4);
        if (life->call("init", initBody()).value(QStringLiteral("error_code")).toInt(-1) != 0)
            fault(QStringLiteral("init was refused"));
        return true;
    }

    // ---- the user's writes

    // A new file of `size` bytes at `path`, written whole; its content, or none when it could not be.
    std::optional<QByteArray> writeNew(const QByteArray &path, qint64 size)
    {
        const QByteArray content = TrialFiles::contentOf(size, nextSeed++);
        if (!TrialFiles::writeWhole(path, content))
            return std::nullopt;
        record(path, content);
        return content;
    }

    // The user removes what is at `path`, a folder with all it holds.
    void userRemoves(const QByteArray &path)
    {
        TrialFiles::removeAll(path);
        for (auto it = current.begin(); it != current.end(); ++it) {
            if (it.key() == path || it.key().startsWith(QByteArray(path + '/')))
                it.value().clear();
        }
    }

    void record(const QByteArray &path, const QByteArray &content)
    {
        versions[path].insert(TrialFiles::fingerprint(content));
        current[path] = TrialFiles::fingerprint(content);
    }

    // The tasks whose source holds `path`: uploads of a local file, downloads of a box file.
    QList<Task *> tasksReading(const QByteArray &path)
    {
        QList<Task *> found;
        for (Task &task : tasks) {
            const QByteArray source = task.upload ? QFile::encodeName(task.src) : box() + QFile::encodeName(task.src);
            if (path == source || path.startsWith(QByteArray(source + '/')))
                found.append(&task);
        }
        return found;
    }

    void write(int index, WriteKind kind, int sizeChoice)
    {
        const QByteArray path = filePath(index);
        const qint64 newSize = TrialFiles::kSizes[sizeChoice % 5];
        const bool local = index < 5;
        struct stat before{};
        const bool plain = ::lstat(path.constData(), &before) == 0 && S_ISREG(before.st_mode);
        const Harm harm = kind == WriteKind::Unreadable ? Harm::SourceUnreadable
                          : kind >= WriteKind::Truncate ? Harm::SourceGone
                                                        : Harm::SourceChanged;
        // A download that does not run meets the change only as it is taken up again, of the
        // version its part was begun from, which the box no longer has.
        const QJsonArray rows = local ? QJsonArray() : life->rows();
        for (Task *task : tasksReading(path)) {
            // The box reads its files as the superuser it runs as here: a mode of 000 stops only
            // the service's reads, of local files.
            if (!local && plain && kind == WriteKind::Unreadable)
                continue;
            const int status = rowOf(rows, task->id).value(QStringLiteral("status")).toInt(-1);
            const bool idle = !local && !task->second && (status == 2 || status == 4);
            task->harms.insert(idle ? Harm::SourceIdle : plain ? harm : Harm::SourceGone);
            // Taken up again, a download whose box file went (or became a link or a folder)
            // meets what is there now.
            if (idle && harm == Harm::SourceGone)
                task->harms.insert(Harm::SourceGone);
        }
        // What is not a plain file now (gone, a link, a folder) the user writes afresh first.
        if (!plain && kind != WriteKind::Delete && kind != WriteKind::RenameAway) {
            userRemoves(path);
            if (!writeNew(path, newSize))
                return;
            if (kind < WriteKind::Truncate)
                return;
            ::lstat(path.constData(), &before);
        }
        switch (kind) {
        case WriteKind::InPlace:
        case WriteKind::InPlaceTimesBack:
        case WriteKind::SameTick: {
            const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0)
                return;
            const QByteArray first = TrialFiles::contentOf(before.st_size, nextSeed++);
            TrialFiles::writeAt(fd, first, 0);
            record(path, first);
            if (kind == WriteKind::SameTick) {
                const QByteArray next = TrialFiles::contentOf(before.st_size, nextSeed++);
                TrialFiles::writeAt(fd, next, 0);
                record(path, next);
            }
            if (kind != WriteKind::InPlace) {
                const struct timespec times[2] = {before.st_atim, before.st_mtim};
                ::futimens(fd, times);
            }
            ::close(fd);
            break;
        }
        case WriteKind::MidRead: {
            const quint32 seed = nextSeed++;
            const QByteArray content = TrialFiles::contentOf(before.st_size, seed);
            // Met by the service's read of it (only the service's process reads local files as
            // the client does; the box's files are read by the box) while an upload of it runs.
            const bool read = local && std::any_of(tasks.cbegin(), tasks.cend(), [&](const Task &task) {
                return task.upload && !task.second && (QFile::encodeName(task.src) == path
                                                       || path.startsWith(QByteArray(QFile::encodeName(task.src) + '/')));
            });
            if (read) {
                life->armMidRead(path, std::min<qint64>(before.st_size / 2, 64 * 1024), before.st_size, seed);
                versions[path].insert(TrialFiles::fingerprint(content));
                kv::test::waitUntil([&] { return TrialFiles::fingerprintOf(path) == TrialFiles::fingerprint(content); }, 1500);
                if (life->disarm())
                    record(path, content);
                else
                    steps.append(QStringLiteral("  no read of it reached its middle"));
                break;
            }
            const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0)
                return;
            TrialFiles::writeAt(fd, content, 0);
            record(path, content);
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ::futimens(fd, times);
            ::close(fd);
            break;
        }
        case WriteKind::TruncateWrite: {
            QElapsedTimer emptyFor;
            emptyFor.start();
            int fd = ::open(path.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0)
                return;
            // Between the cut and the write the file is empty for a moment: a version never
            // settled, which no transfer may take for the file (never recorded as one of its
            // versions, so a done row or a landed file holding it is a fault). A box file's
            // writer empties it, closes it and writes it a while later, as a program saving in
            // two goes: nothing holds the file open through its empty moment, and only the
            // box's rule that an empty version settles once left alone a second keeps a
            // download from taking that moment for the file.
            if (!local) {
                ::close(fd);
                QThread::msleep(static_cast<unsigned long>(kEmptyClosedMs));
                fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
                if (fd < 0)
                    return;
            }
            const QByteArray content = TrialFiles::contentOf(newSize, nextSeed++);
            TrialFiles::writeAt(fd, content, 0);
            ::close(fd);
            // A machine that held the writer past the box's second made the empty file a
            // version the box may rightly hand out.
            if (emptyFor.elapsed() >= kBoxEmptySettlesMs)
                record(path, QByteArray());
            record(path, content);
            break;
        }
        case WriteKind::RenameOver: {
            const QByteArray next = scratch() + "/next";
            const QByteArray content = TrialFiles::contentOf(newSize, nextSeed++);
            if (!TrialFiles::writeWhole(next, content) || ::rename(next.constData(), path.constData()) != 0)
                return;
            record(path, content);
            break;
        }
        case WriteKind::Truncate: {
            QFile file(text(path));
            if (!file.open(QIODevice::ReadWrite))
                return;
            const QByteArray head = file.read(file.size() / 2);
            if (!file.resize(head.size()))
                return;
            record(path, head);
            break;
        }
        case WriteKind::Delete:
            userRemoves(path);
            current[path] = QByteArray();
            break;
        case WriteKind::RenameAway: {
            const QByteArray moved = path + ".moved";
            userRemoves(moved);
            if (::rename(path.constData(), moved.constData()) != 0)
                break;
            // What was at the name, and below it, is now at the other.
            const QList<QByteArray> keys = current.keys();
            for (const QByteArray &key : keys) {
                if (key == path || key.startsWith(QByteArray(path + '/'))) {
                    const QByteArray to = moved + key.mid(path.size());
                    current[to] = current.value(key);
                    versions[to] += versions.value(key);
                    current[key] = QByteArray();
                }
            }
            break;
        }
        case WriteKind::Link: {
            const QByteArray target = scratch() + "/linked-" + QByteArray::number(nextSeed);
            const QByteArray content = TrialFiles::contentOf(newSize, nextSeed++);
            if (!TrialFiles::writeWhole(target, content))
                return;
            userRemoves(path);
            if (::symlink(target.constData(), path.constData()) != 0)
                return;
            // Read through the link, the name holds the linked file's bytes.
            record(path, content);
            break;
        }
        case WriteKind::Unreadable:
            // Its bytes as they are, its mode 000.
            TrialDisk::makeUnreadable(path);
            break;
        case WriteKind::Folder: {
            userRemoves(path);
            if (::mkdir(path.constData(), 0755) != 0)
                return;
            current[path] = QByteArray();
            writeNew(path + "/inner.bin", TrialFiles::kSizes[1]);
            break;
        }
        }
    }

    // ---- the download folder and the box's disk

    void setFolder(int harm)
    {
        // One harm at a time: the one before is taken back first.
        restoreFolder();
        for (Task &task : tasks) {
            if (!task.upload)
                task.harms.insert(harm == 0 || harm == 7                             ? Harm::FolderFull
                                  : harm == 1 || harm == 5 || harm == kFolderAtLanding ? Harm::FolderClosed
                                                                                     : Harm::FolderGone);
        }
        switch (harm) {
        case 0:
            if (downDisk->fill())
                folder = FolderState::Full;
            else
                steps.append(QStringLiteral("  the download folder has no disk of its own here: ") + downDisk->problem());
            break;
        case 1:
            if (TrialDisk::makeReadOnly(down()))
                folder = FolderState::ReadOnly;
            else
                steps.append(QStringLiteral("  the download folder could not be made read-only here"));
            break;
        case 2:
            ++folderEpoch;
            TrialFiles::removeAll(down());
            // The user removed it, and all it held.
            for (auto *files : {&fixed, &landed}) {
                for (auto it = files->begin(); it != files->end();)
                    it = it.key().startsWith(QByteArray(down() + '/')) ? files->erase(it) : std::next(it);
            }
            folder = FolderState::Removed;
            break;
        case 3:
            ++folderEpoch;
            if (::rename(down().constData(), away().constData()) == 0)
                folder = FolderState::Away;
            break;
        case 5:
            // A folder the user made read-only by its mode, which the service meets as EACCES
            // (the superuser's service drops its capability to override it as it starts).
            if (TrialDisk::makeUnwritable(down())) {
                folder = FolderState::Unwritable;
                if (life->overridesPermissions())
                    steps.append(QStringLiteral("  the service may write past the folder's mode here"));
            }
            break;
        case 6:
            // Moved elsewhere on its disk and a link left at its name, as a user moves a
            // "~/Downloads": what stands at its name is the same folder, through the link.
            if (::rename(down().constData(), linkedAway().constData()) == 0) {
                if (::symlink("moved", down().constData()) == 0) {
                    folder = FolderState::Linked;
                    folderLinked = true;
                } else {
                    ::rename(linkedAway().constData(), down().constData());
                }
            }
            break;
        case kFolderAtLanding:
            closeAtLanding();
            break;
        case 7:
            if (downDisk->fillInodes())
                folder = FolderState::NoInodes;
            else
                steps.append(QStringLiteral("  the download folder has no disk of its own here: ") + downDisk->problem());
            break;
        default:
            break;
        }
    }

    // A download of /src/x.bin (landing as x(1).bin beside the user's x.bin), its landing held
    // the moment it has taken its name and not yet let its part's name go, which only a home that
    // cannot move without replacing has (a second link takes the name first): the folder is made
    // mode 0555 there, as a user might, then the landing let go. Its part's name cannot go then,
    // nor the name it took: what stands at that name must be the whole file, never an empty one,
    // and Retry, the folder writable again, lands it.
    void closeAtLanding()
    {
        if (!replacingMoves)
            steps.append(QStringLiteral("  the home moves without replacing here: no landing takes its name first"));
        life->holdLanding();
        add(false, 0, false);
        for (Task &task : tasks) {
            if (!task.upload)
                task.harms.insert(Harm::FolderClosed);
        }
        const int id = tasks.isEmpty() ? -1 : tasks.constLast().id;
        // Until a landing is held, or the download ends otherwise (a hang guard only).
        bool held = false;
        QElapsedTimer waited;
        waited.start();
        while (!held && waited.elapsed() < 60000) {
            held = life->landingHeld(200);
            const int status = rowOf(life->rows(), id).value(QStringLiteral("status")).toInt(-1);
            if (!held && status != 0 && status != 1)
                break;
        }
        if (TrialDisk::makeUnwritable(down())) {
            folder = FolderState::Unwritable;
            if (life->overridesPermissions())
                steps.append(QStringLiteral("  the service may write past the folder's mode here"));
        }
        life->letLandingGo();
        steps.append(held ? QStringLiteral("  its landing was held as it took its name")
                          : QStringLiteral("  no landing took its name before the folder was made read-only"));
    }

    void restoreFolder()
    {
        switch (folder) {
        case FolderState::Plain:
            return;
        case FolderState::Full:
            downDisk->room();
            break;
        case FolderState::ReadOnly:
            TrialDisk::makeWritable(down());
            break;
        case FolderState::Removed:
            ::mkdir(down().constData(), 0755);
            break;
        case FolderState::Away:
            ::rename(away().constData(), down().constData());
            break;
        case FolderState::Unwritable:
            TrialDisk::makeUsable(down());
            break;
        case FolderState::Linked:
            // The real folder put back at its name: for a moment nothing is there.
            for (Task &task : tasks) {
                if (!task.upload)
                    task.harms.insert(Harm::FolderGone);
            }
            ::unlink(down().constData());
            ::rename(linkedAway().constData(), down().constData());
            break;
        case FolderState::NoInodes:
            downDisk->room();
            break;
        }
        folder = FolderState::Plain;
    }

    void setBoxDisk(bool full)
    {
        if (!full) {
            if (boxFull)
                (ownDisk ? ownDisk : boxDisk)->room();
            boxFull = false;
            return;
        }
        if ((ownDisk ? ownDisk : boxDisk)->fill()) {
            boxFull = true;
            for (Task &task : tasks) {
                if (task.upload)
                    task.harms.insert(Harm::BoxFull);
            }
        } else {
            steps.append(QStringLiteral("  the box has no disk of its own here: ") + boxDisk->problem());
        }
    }

    // The tree `tree` (kTreeNames) made on both sides, the first time it is asked for: on a full
    // box, given room while it is made.
    bool makeTree(int tree)
    {
        if (treesMade.contains(tree))
            return true;
        const bool full = boxFull;
        if (full)
            setBoxDisk(false);
        const bool made = makeTreeOnBothSides(tree);
        if (full)
            setBoxDisk(true);
        return made;
    }

    bool makeTreeOnBothSides(int tree)
    {
        const QByteArray name = kTreeNames[tree];
        QList<std::pair<QByteArray, qint64>> files; // relative to the tree, with a size
        switch (tree) {
        case 0:
            for (int i = 0; i < kManyFiles; ++i)
                files.append({"f" + QByteArray::number(i).rightJustified(4, '0') + ".bin", 1 + i % 3});
            break;
        case 1: {
            QByteArray folder;
            for (int level = 0; level < kDeepLevels; ++level) {
                files.append({folder + "f.bin", 1});
                folder += "d/";
            }
            break;
        }
        case 2: {
            // Every place the file is, as the longest of them has it: in the box's /in (its
            // storage moved too), in the download folder (renamed away, moved), in the home.
            const qsizetype longest = std::max({home().size(), box().size() + 3, boxMoved().size() + 3, down().size(),
                                                away().size(), linkedAway().size()})
                                      + 1 + name.size() + 1;
            // A short name, whose part's name (17 bytes longer) is within the limit on a name while
            // the part's whole path is over the limit on a path; and a name of 250 bytes a few
            // folders up, whose part's name the limit on a name asks shorter too.
            const QByteArray file = "f.bin";
            QByteArray folders;
            for (qsizetype left = kLongPath - longest - file.size(); left > 1;) {
                const qsizetype step = std::min<qsizetype>(200, left - 1);
                folders += QByteArray(step, 'l') + '/';
                left -= step + 1;
            }
            files.append({folders + file, 3000});
            const QByteArray longName = QByteArray(246, 'f') + ".bin";
            QByteArray upper = folders;
            while (!upper.isEmpty() && upper.size() + longName.size() > folders.size() + file.size())
                upper = upper.left(upper.lastIndexOf('/', upper.size() - 2) + 1);
            files.append({upper + longName, 20});
            break;
        }
        default:
            files.append({"in.bin", 2});
            files.append({"sub/deeper.bin", 1});
            break;
        }
        for (const QByteArray &side : {home(), box()}) {
            const QByteArray root = side + '/' + name;
            for (const auto &[relative, size] : std::as_const(files)) {
                const QByteArray path = root + '/' + relative;
                if (!QDir().mkpath(text(path.left(path.lastIndexOf('/')))) || !writeNew(path, size)) {
                    fault(QStringLiteral("the tree %1 could not be made at %2").arg(QLatin1String(name), shown(path)));
                    return false;
                }
            }
            if (tree == 3) {
                // A link to nowhere, to itself, two round a loop, to a folder outside, to a file inside.
                const std::pair<const char *, const char *> targets[] = {
                    {"dangling", "nowhere-at-all"}, {"self", "self"}, {"loop-a", "loop-b"}, {"loop-b", "loop-a"},
                    {"outside", "../a"}, {"inside", "in.bin"}};
                for (const auto &[link, target] : targets) {
                    if (::symlink(target, QByteArray(root + '/' + link).constData()) != 0) {
                        fault(QStringLiteral("the link %1 could not be made").arg(QLatin1String(link)));
                        return false;
                    }
                }
            }
        }
        treesMade.insert(tree);
        return true;
    }

    // The box quits and starts again on the same storage and the same key of its tokens, on the
    // same port, while transfers may be under way: each is asked again of the box started anew.
    // Then the road delivers the requests of the last upload it put in place once more, to the
    // new start: that token is spent whatever start gave it, so nothing is put in place again
    // (checkBoxFilesReplaced).
    void restartBox()
    {
        for (Task &task : tasks)
            task.harms.insert(Harm::BoxRestarted);
        const quint16 port = privatePort.port();
        privatePort.stop();
        boxState = std::make_shared<kv::sim::SimBoxState>();
        boxState->files().setStorageRoot(text(box()));
        slowHeadProofs(); // its disk as slow as it was
        privatePort.setStorage({boxState, [] { return QStringLiteral("box-token"); }});
        if (!privatePort.start(QHostAddress::LocalHost, port)) {
            fault(QStringLiteral("the box did not start again on its port %1").arg(port));
            return;
        }
        if (!road->sendLastLandedAgain())
            steps.append(QStringLiteral("  no upload landed since the box's last start: nothing sent again"));
    }

    // The box's storage copied onto a disk of its own, which is then mounted at its name, as a
    // user gives the box a disk; or, there already, copied back onto the box's disk. Its files are
    // other files then (a stopped download's part is of another version); the unfinished uploads
    // beside the storage can no longer be put in place, and the box drops them at their end or its
    // next start: left to it.
    void storageOnItsOwnDisk()
    {
        if (storageMoved)
            moveStorage();
        setBoxDisk(false);
        for (Task &task : tasks) {
            task.harms.insert(Harm::BoxMoved);
            if (!task.upload)
                task.harms += {Harm::SourceIdle, Harm::SourceChanged};
        }
        // Where the copy is made: mounted there, then moved to the storage's name; or on the box's
        // disk, then renamed to it.
        const QByteArray copy = ownDisk ? QByteArray(boxDiskPath() + "/storage-back") : QByteArray(rootPath() + "/storage-own");
        if (!ownDisk) {
            auto disk = std::make_unique<TrialDisk>(copy, 256LL * 1024 * 1024);
            if (!disk->mounted()) {
                steps.append(QStringLiteral("  no disk of its own for the box's storage here: ") + disk->problem());
                return;
            }
            if (!TrialFiles::copyTree(box(), copy, {kv::sim::SimBoxFiles::kPartialsInside})) {
                fault(QStringLiteral("the box's storage could not be copied onto a disk of its own"));
                return;
            }
            // The disk is mounted over the storage's folder, never at a name standing empty a
            // moment (the box, running, would make its folders there, under the disk to come);
            // the folder beneath, reached through a handle on it, is emptied once the copy is
            // judged.
            const int beneath = ::open(box().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (beneath < 0 || !disk->moveTo(box())) {
                if (beneath >= 0)
                    ::close(beneath);
                fault(QStringLiteral("the box's disk of its own could not be mounted at its name"));
                return;
            }
            const QByteArray old = "/proc/self/fd/" + QByteArray::number(beneath);
            noteWhatTheCopyLost(old, box());
            for (const QByteArray &name : TrialFiles::namesIn(old))
                TrialFiles::removeAll(old + '/' + name);
            ::close(beneath);
            ownDisk = std::move(disk);
            for (const QByteArray &partial : TrialFiles::filesUnder(box() + ".partial")) {
                exempt.insert(partial);
                steps.append(QStringLiteral("  %1 stays beside a storage on a disk of its own, the box's to drop").arg(shown(partial)));
            }
        } else {
            TrialFiles::removeAll(copy);
            if (!TrialFiles::copyTree(box(), copy, {kv::sim::SimBoxFiles::kPartialsInside})) {
                fault(QStringLiteral("the box's storage could not be copied back from its disk"));
                return;
            }
            noteWhatTheCopyLost(box(), copy);
            ownDisk.reset();
            // The storage's name is the empty folder the disk was mounted over until the copy
            // takes it: what the box put there meanwhile is set aside, a landing the move lost.
            for (int attempt = 0; attempt < 100 && ::rename(copy.constData(), box().constData()) != 0; ++attempt) {
                const QByteArray aside = boxDiskPath() + "/storage-aside";
                if (::rename(box().constData(), aside.constData()) != 0)
                    continue;
                noteWhatTheCopyLost(aside, copy);
                TrialFiles::removeAll(aside);
            }
            struct stat left{};
            if (::lstat(copy.constData(), &left) == 0)
                fault(QStringLiteral("the box's storage could not be put back at its name from its copy"));
        }
        // Put in place by the user's copy, not by an upload.
        boxIdentities = boxIdentitiesNow();
    }

    // Each file below /in of the storage left behind that its copy holds otherwise: an upload put
    // it in place after the copy had taken it (the box's answer is a landing the user's copy then
    // lost, no fault of the box or the service).
    void noteWhatTheCopyLost(const QByteArray &left, const QByteArray &copy)
    {
        const QByteArray in = left + "/in";
        for (const QByteArray &path : TrialFiles::filesUnder(in)) {
            const QByteArray relative = path.mid(left.size());
            const QByteArray copied = TrialFiles::fingerprintOf(copy + relative);
            if (copied == TrialFiles::fingerprintOf(path))
                continue;
            lostToCopy.insert(box() + relative, copied);
            steps.append(QStringLiteral("  %1 landed as the storage was copied, the copy holding what stood before")
                             .arg(shown(box() + relative)));
        }
    }

    // The box's storage moved elsewhere on its disk and a link left at its name, as a user moves
    // it while the box runs; or, moved already, put back at its name.
    void moveStorage()
    {
        // A disk mounted at its name is not moved: taken back first.
        if (ownDisk)
            storageOnItsOwnDisk();
        for (Task &task : tasks)
            task.harms.insert(Harm::BoxMoved);
        if (storageMoved) {
            ::unlink(box().constData());
            ::rename(boxMoved().constData(), box().constData());
            storageMoved = false;
            return;
        }
        // The link is made first under another name: the storage is away only between the two
        // renames.
        const QByteArray link = boxDiskPath() + "/link";
        ::unlink(link.constData());
        if (::symlink("moved", link.constData()) != 0)
            return;
        if (::rename(box().constData(), boxMoved().constData()) != 0) {
            ::unlink(link.constData());
            return;
        }
        if (::rename(link.constData(), box().constData()) != 0) {
            ::rename(boxMoved().constData(), box().constData());
            return;
        }
        storageMoved = true;
    }

    // ---- the tasks

    // What an add of these sources is answered with: the tasks' numbers, or none when refused.
    std::optional<QJsonArray> addAll(bool upload, const QJsonArray &sources, bool isSecond)
    {
        const QJsonObject body{{QStringLiteral("task_type"), upload ? 1 : 0},
                               {QStringLiteral("des_path"), upload ? QStringLiteral("/in") : text(down())},
                               {QStringLiteral("task_list"), sources}};
        const QJsonObject answer = isSecond ? second->call("add", body) : life->call("add", body);
        const QJsonArray ids = answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray();
        const int code = answer.value(QStringLiteral("error_code")).toInt(-1);
        // A download into a folder that is not there is refused, in words that say so.
        const bool noFolder = !upload && (folder == FolderState::Removed || folder == FolderState::Away);
        if (noFolder && code == SimTransferCodes::kFolderNotWritable) {
            steps.append(QStringLiteral("  the add was refused: the folder is not there"));
            return std::nullopt;
        }
        // The box serves no links: a download of one is refused as no path of the box.
        const bool boxLink = !upload && std::any_of(sources.begin(), sources.end(), [&](const QJsonValue &source) {
            return isLink(box() + QFile::encodeName(source.toObject().value(QStringLiteral("path")).toString()));
        });
        if (boxLink && code == SimTransferCodes::kBadArgument) {
            steps.append(QStringLiteral("  the add was refused: the box's file is a link"));
            return std::nullopt;
        }
        if (code != 0 || ids.size() != sources.size()) {
            fault(QStringLiteral("an add was refused: %1").arg(compact(answer)));
            return std::nullopt;
        }
        return ids;
    }

    // `slot`: of kUploads or kDownloads (0-4), or kTreeSlot + a tree.
    void add(bool upload, int slot, bool isSecond)
    {
        Task task;
        task.upload = upload;
        task.slot = slot;
        task.folderTask = slot >= 3;
        task.second = isSecond;
        if (slot >= kTreeSlot) {
            const QLatin1String name(kTreeNames[(slot - kTreeSlot) % kTrees]);
            task.src = upload ? QString(text(home()) + u'/' + name) : QString(u'/' + name);
        } else {
            task.src = upload ? text(home()) + u'/' + QLatin1String(kUploads[slot]) : QString(QLatin1String(kDownloads[slot]));
        }
        task.des = upload ? QStringLiteral("/in") : text(down());
        if (!upload && slot == 3)
            ++folderDownloads;
        if (!upload && task.folderTask)
            task.standingAtAdd = QDir(text(down())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        std::optional<Costed> costing;
        if (!upload && !isSecond && slot == kTreeSlot)
            costing = costFromHere();
        const auto ids = addAll(upload, {QJsonObject{{QStringLiteral("path"), task.src}, {QStringLiteral("is_dir"), task.folderTask ? 1 : 0}}},
                                isSecond);
        if (!ids)
            return;
        task.id = ids->at(0).toInt();
        if (costing) {
            costing->id = task.id;
            costed = costing;
        }
        began(task);
        tasks.append(task);
    }

    // ---- what a folder's download has its service write

    // What the service has written so far, to judge a download added now by: none unless no
    // task of its life is under way and no harm waits on the road (whose retries would write too).
    std::optional<Costed> costFromHere()
    {
        if (!allSettled(life->rows()) || road->placeArmed() || road->replayWaits())
            return std::nullopt;
        Costed from{-1, lives, life->written(), road->takenIn()};
        if (from.at.all < 0) {
            steps.append(QStringLiteral("  what the service writes cannot be read here (/proc/<pid>/io): the download is not judged by it"));
            return std::nullopt;
        }
        return from;
    }

    // The download of the tree of many files is done: what its service wrote since it was added,
    // less the files' bytes and what the trial had it write, is within what landed allows.
    void judgeWritten(const Costed &from)
    {
        const TrialService::Written now = life->written();
        if (now.all < 0)
            return;
        qint64 landed = 0;
        for (int i = 0; i < kManyFiles; ++i)
            landed += 1 + i % 3; // as makeTreeOnBothSides() writes them
        const qint64 answered = now.answered - from.at.answered;
        const qint64 logged = now.log - from.at.log;
        const qint64 noted = now.notes - from.at.notes;
        const qint64 roadTook = road->takenIn() - from.roadTook;
        const qint64 exchanges = now.exchanges - from.at.exchanges;
        const qint64 cost = now.all - from.at.all - landed - answered - logged - noted - roadTook;
        const qint64 allowed = kManyFiles * kWrittenPerFile + exchanges * kWrittenPerExchange + kWrittenAnyRun;
        const QString words = QStringLiteral("the download of %1 files had its service write %2 bytes besides their %3 (%4 a file), "
                                             "%5 allowed; besides them its answers to %6 calls took %7, its log %8, the "
                                             "journal's notes %9, the road to the box %10")
                                  .arg(kManyFiles)
                                  .arg(cost)
                                  .arg(landed)
                                  .arg(cost / kManyFiles)
                                  .arg(allowed)
                                  .arg(exchanges)
                                  .arg(answered)
                                  .arg(logged)
                                  .arg(noted)
                                  .arg(roadTook);
        steps.append(QStringLiteral("  ") + words);
        if (cost > allowed)
            fault(QStringLiteral("more written than the files landed allow: ") + words);
    }

    // What was done to it so far no longer counts: it begins again.
    void began(Task &task)
    {
        // What the log said of its last run is judged by what was done to that run: a road that
        // flipped its bytes explains their digests differing, though the run now begun is clean.
        if (task.order) {
            noteRoad();
            checkDigestWords();
        }
        // Tried again, a folder's download passes over the files an earlier run put in place:
        // those the user removed since stay removed.
        if (!task.order)
            task.folderEpoch = folderEpoch;
        task.order = task.order ? task.order : ++adds;
        task.partHarms += task.harms & digestHarms(task.upload);
        task.harms.clear();
        task.movedAtMs = nowMs();
        task.lastDone = -1;
        // What stays as it is harms it from its start.
        if (!task.upload) {
            if (folder == FolderState::Full || folder == FolderState::NoInodes)
                task.harms.insert(Harm::FolderFull);
            if (folder == FolderState::ReadOnly || folder == FolderState::Unwritable)
                task.harms.insert(Harm::FolderClosed);
            if (folder == FolderState::Removed || folder == FolderState::Away)
                task.harms.insert(Harm::FolderGone);
        } else if (boxFull) {
            task.harms.insert(Harm::BoxFull);
        }
        if (slowness > 0)
            task.harms.insert(Harm::Slow);
        const QByteArray source = task.upload ? QFile::encodeName(task.src) : box() + QFile::encodeName(task.src);
        for (auto it = current.cbegin(); it != current.cend(); ++it) {
            if ((it.key() == source || it.key().startsWith(QByteArray(source + '/'))) && it.value().isEmpty())
                task.harms.insert(Harm::SourceGone);
        }
        if (!TrialFiles::exists(source))
            task.harms.insert(Harm::SourceGone);
        if (task.upload && unreadableBelow(source))
            task.harms.insert(Harm::SourceUnreadable);
        // The box serves no links: a download whose file became one is refused at its run.
        if (!task.upload && isLink(source))
            task.harms.insert(Harm::SourceGone);
    }

    // Takes tasks out of the model. An upload deleted or lost unfinished may still land a while
    // after: its last request may be on the road, or the box still proving what it holds.
    template <typename Which>
    void forgetTasks(Which which)
    {
        for (const Task &task : std::as_const(tasks)) {
            if (which(task) && task.upload && !task.seenDone) {
                for (const QByteArray &target : targetsOf(task))
                    landingLate.insert(target, nowMs() + kMostStillMs);
            }
            const QSet<Harm> digestHarmed = (task.harms | task.partHarms) & digestHarms(task.upload);
            if (which(task) && !task.second && !digestHarmed.isEmpty()) {
                Gone was{task.src, task.upload, digestHarmed, nowMs() + kMostStillMs, {}};
                // By name: a part's name is drawn at random for its task.
                for (auto it = journal.owner.cbegin(); it != journal.owner.cend(); ++it) {
                    if (it.value() == task.id)
                        was.parts.insert(QFileInfo(QFile::decodeName(it.key())).fileName().toUtf8());
                }
                gone.append(was);
            }
        }
        tasks.removeIf(which);
    }

    // The main life's tasks in the model, in the order added.
    QList<Task *> mainTasks()
    {
        QList<Task *> found;
        for (Task &task : tasks) {
            if (!task.second)
                found.append(&task);
        }
        return found;
    }

    void stop(int which)
    {
        const QList<Task *> listed = mainTasks();
        if (listed.isEmpty())
            return;
        Task *task = listed.at(which % listed.size());
        life->call("stop", {{QStringLiteral("task_list"), QJsonArray{task->id}}});
        const int status = rowOf(life->rows(), task->id).value(QStringLiteral("status")).toInt(-1);
        // A finished or failed task has nothing to stop.
        task->stopped = status == 2;
    }

    void start(int which)
    {
        const QList<Task *> listed = mainTasks();
        if (listed.isEmpty())
            return;
        Task *task = listed.at(which % listed.size());
        const int status = rowOf(life->rows(), task->id).value(QStringLiteral("status")).toInt(-1);
        if (status == 4) {
            began(*task);
            life->call("retry", {{QStringLiteral("task_list"), QJsonArray{task->id}}});
        } else if (status == 2) {
            began(*task);
            // Taken once the stopped run has wound down.
            const bool taken = kv::test::waitUntil(
                [&] {
                    life->call("start", {{QStringLiteral("task_list"), QJsonArray{task->id}}});
                    return rowOf(life->rows(), task->id).value(QStringLiteral("status")).toInt(-1) != 2;
                },
                30000);
            if (!taken)
                fault(QStringLiteral("task %1 stays stopped after start").arg(task->id));
        }
        task->stopped = false;
    }

    void remove(int which)
    {
        const QList<Task *> listed = mainTasks();
        if (listed.isEmpty())
            return;
        const int id = listed.at(which % listed.size())->id;
        // What it holds, known by name as the journal names it now.
        readJournal(true);
        const bool folderHarmed = folder == FolderState::Away || folder == FolderState::ReadOnly || folder == FolderState::Unwritable;
        const Former why{QStringLiteral("task %1 (%2) was deleted%3")
                             .arg(id)
                             .arg(listed.at(which % listed.size())->key(),
                                  folderHarmed ? QStringLiteral(" while its folder was away or read-only") : QString()),
                         folderHarmed};
        for (auto it = journal.owner.cbegin(); it != journal.owner.cend(); ++it) {
            if (it.value() == id)
                formerOwner.insert(it.key(), why);
        }
        life->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        forgetTasks([&](const Task &task) { return !task.second && task.id == id; });
        if (!rowOf(life->rows(), id).isEmpty())
            fault(QStringLiteral("task %1 is still listed after its delete").arg(id));
    }

    // ---- the journal, as the service left it on the disk

    // Reads it (after the service wrote every change so far, with `flush`).
    void readJournal(bool flush)
    {
        if (flush && life)
            life->flushJournal();
        journal = readJournalFile();
        for (const QJsonObject &entry : std::as_const(journal.entries)) {
            const QString token = entry.value(QStringLiteral("up_token")).toString();
            const QString sent = entry.value(QStringLiteral("sent")).toString();
            if (!token.isEmpty() && !sent.isEmpty())
                namedUploads.insert({token, sent});
        }
    }

    Journal readJournalFile() const
    {
        Journal read;
        QFile file(text(journalPath()));
        if (!file.open(QIODevice::ReadOnly))
            return read;
        read.readable = true;
        read.writtenMs = QFileInfo(file).lastModified().toMSecsSinceEpoch();
        const SimTransferJournal::Reading reading = SimTransferJournal::read(file.readAll(), SimTransferJournal::kMaxBytes);
        for (const QJsonObject &entry : reading.entries) {
            const int number = entry.value(QStringLiteral("task")).toInt(-1);
            if (entry.value(QStringLiteral("state")).toString() != QLatin1String("owed") && !read.entries.contains(number)) {
                read.entries.insert(number, entry);
                read.order.append(number);
            }
            const QString part = entry.value(QStringLiteral("part")).toString();
            if (!part.isEmpty())
                read.owner.insert(QFile::encodeName(part), number);
            const QString token = entry.value(QStringLiteral("up_token")).toString();
            const QString sent = entry.value(QStringLiteral("sent")).toString();
            if (!token.isEmpty() && !sent.isEmpty())
                read.owner.insert(partialOf(token, sent), number);
        }
        QFile owed(text(journalPath()) + QStringLiteral(".owed"));
        if (owed.open(QIODevice::ReadOnly)) {
            for (const QJsonValue &value : QJsonDocument::fromJson(owed.readAll()).array()) {
                const QJsonObject partial = value.toObject();
                read.owed.insert(partialOf(partial.value(QStringLiteral("token")).toString(),
                                           partial.value(QStringLiteral("file")).toString()));
            }
        }
        return read;
    }

    // A byte the road flipped in the token or the box file of an upload's request line has the
    // box answer of another upload than the one meant: it may keep what the request sent under a
    // name its sender never named, or answer a drop that dropped nothing, or refuse a token it
    // holds a partial under as one it does not know, and the sender, told so, leaves that partial
    // behind. The road's doing, named by no task, left for the box to sweep as it sweeps any stale
    // partial.
    void exemptRoadsPartials()
    {
        for (const auto &[token, boxFile] : road->flippedUploads()) {
            const QByteArray partial = partialOf(token, boxFile);
            if (!exempt.contains(partial) && TrialFiles::exists(partial)) {
                exempt.insert(partial);
                steps.append(QStringLiteral("  the road's flip in a request about %1 of %2 leaves it to the box")
                                 .arg(shown(partial), TrialFiles::shown(QFile::encodeName(boxFile))));
            }
        }
    }

    // Which box file a box partial holds, by the uploads the road carried (", of /in/x.bin"), for
    // a fault's words; empty when none.
    QString boxFileOf(const QByteArray &partial) const
    {
        for (const auto &[token, boxFile] : road->uploads()) {
            if (partialOf(token, boxFile) == partial)
                return QStringLiteral(", of %1").arg(TrialFiles::shown(QFile::encodeName(boxFile)));
        }
        return {};
    }

    // Where the box keeps what it holds of an upload under its token.
    QByteArray partialOf(const QString &token, const QString &boxFile) const
    {
        const QByteArray name = token.toUtf8() + '\n' + QDir::cleanPath(boxFile).toUtf8();
        return boxPartials() + '/' + QCryptographicHash::hash(name, QCryptographicHash::Sha1).toHex();
    }

    // ---- a quit and a kill

    // The part files and box partials there are now.
    QList<QByteArray> leftovers() const
    {
        QList<QByteArray> found;
        for (const QByteArray &folder : {home(), downDiskPath()}) {
            for (const QByteArray &path : TrialFiles::filesUnder(folder)) {
                if (path.endsWith(SimTransferParts::kPartSuffix.data()))
                    found.append(path);
            }
        }
        found += TrialFiles::filesUnder(box() + ".partial");
        found += TrialFiles::filesUnder(box() + '/' + kv::sim::SimBoxFiles::kPartialsInside);
        return found;
    }

    // A part its service could not remove, its task deleted while the download folder was away or
    // read-only: owed to a later try. Only a part: the box's partials are the box's to drop
    // whatever the download folder is, and excused with it they would hide a partial the service
    // forgot.
    bool owedForItsFolder(const QByteArray &at) const
    {
        return !isBoxPartial(at) && formerOwner.value(at).folderHarmed;
    }

    // Where a leftover would be named: a part in the folder renamed away, at its name in the folder.
    QByteArray namedAt(const QByteArray &path) const
    {
        if (folder == FolderState::Away && path.startsWith(QByteArray(away() + '/')))
            return down() + path.mid(away().size());
        if (folder == FolderState::Linked && path.startsWith(QByteArray(linkedAway() + '/')))
            return down() + path.mid(linkedAway().size());
        return path;
    }

    // What the life's journal was told to name, each by the change that marked it (its
    // process's notes, as the kill left them), and the changes its last write holds, in
    // `journalHeld`: a leftover told of at a change that write holds is one it must name.
    QHash<QByteArray, quint64> notedByTheJournal()
    {
        const TrialService::JournalNotes notes = TrialService::journalNotes(text(data()));
        journalHeld = notes.held;
        QHash<QByteArray, quint64> noted;
        for (auto it = notes.noted.cbegin(); it != notes.noted.cend(); ++it) {
            if (it.key().startsWith(QLatin1String("part:")))
                noted.insert(QFile::encodeName(it.key().mid(5)), it.value());
            else if (const qsizetype cut = it.key().indexOf(u'\n'); it.key().startsWith(QLatin1String("partial:")) && cut > 0)
                noted.insert(partialOf(it.key().mid(8, cut - 8), it.key().mid(cut + 1)), it.value());
        }
        return noted;
    }

    // Ends the main life and starts the next; with `killed`, a kill. Then checks that what the
    // journal on the disk held comes back, and what it lost is only what its window may lose.
    void restart(bool killed, int burst, int delayMs)
    {
        const QHash<int, int> otherRows = otherHome ? otherHome->statuses() : QHash<int, int>();
        for (Task &task : tasks) {
            if (!task.second)
                task.harms.insert(Harm::Restarted);
        }
        const QString how = killed ? QStringLiteral("a kill") : QStringLiteral("a quit");
        if (killed) {
            // Adds after the journal's last flush, answered: the service promises to lose at most
            // SimTransferJournal::kMostUnwrittenAdds of them, however soon the kill comes.
            if (burst > 0) {
                QJsonArray sources;
                for (int i = 0; i < burst; ++i)
                    sources.append(QJsonObject{{QStringLiteral("path"), QLatin1String(kBurstSource)}, {QStringLiteral("is_dir"), 0}});
                if (const auto ids = addAll(false, sources, false)) {
                    for (const QJsonValue &id : *ids) {
                        Task task;
                        task.id = id.toInt();
                        task.slot = -1;
                        task.src = QLatin1String(kBurstSource);
                        task.des = text(down());
                        began(task);
                        tasks.append(task);
                    }
                }
            }
            if (delayMs > 0)
                QThread::msleep(static_cast<unsigned long>(delayMs));
            life->kill();
            // What the service sent just before it died may still be on the road: the box has
            // heard all of it (a partial it makes of it is made now) before what the kill left
            // is looked at.
            if (!kv::test::waitUntil([&] { return !road->carrying(); }, 5000))
                steps.append(QStringLiteral("  the road still carries the killed service's connections 5 s later"));
        } else if (!life->quit()) {
            fault(QStringLiteral("the service did not quit in order"));
        }
        life.reset();
        // The journal as the life left it.
        const Journal left = readJournalFile();
        // Lost: tasks it does not name. A journal is a snapshot of every task there was when it
        // was written: those lost are the last added, and no more than its window.
        QList<Task *> lost;
        for (Task *task : mainTasks()) {
            if (!left.entries.contains(task->id))
                lost.append(task);
        }
        if (!lost.isEmpty()) {
            if (!killed)
                fault(QStringLiteral("after a quit, %1 task(s) are not in the journal, the first %2 (%3)")
                          .arg(lost.size())
                          .arg(lost.first()->id)
                          .arg(lost.first()->key()));
            if (lost.size() > SimTransferJournal::kMostUnwrittenAdds)
                fault(QStringLiteral("a kill lost %1 acknowledged task(s), more than the journal's window of %2")
                          .arg(lost.size())
                          .arg(SimTransferJournal::kMostUnwrittenAdds));
            const quint64 firstLost = lost.first()->order;
            for (Task *task : mainTasks()) {
                if (task->order > firstLost && left.entries.contains(task->id))
                    fault(QStringLiteral("after %1, task %2 (%3) is lost though task %4, added after it, is in the journal")
                              .arg(how)
                              .arg(lost.first()->id)
                              .arg(lost.first()->key())
                              .arg(task->id));
            }
            if (killed)
                steps.append(QStringLiteral("  the kill lost %1 acknowledged task(s), within the journal's window").arg(lost.size()));
        }
        // A task the model no longer holds (deleted before the last flush) is not written down.
        QSet<int> modelled;
        for (Task *task : mainTasks())
            modelled.insert(task->id);
        for (auto it = left.entries.cbegin(); it != left.entries.cend(); ++it) {
            if (!modelled.contains(it.key()))
                fault(QStringLiteral("after %1, the journal names task %2 (%3), which was deleted")
                          .arg(how)
                          .arg(it.key())
                          .arg(it.value().value(QStringLiteral("src")).toString()));
        }
        // What it left unnamed: only what was noted after the journal's last write, by the
        // life's own count of the changes that marked its journal (the notes its process kept),
        // and nothing made long before that write. Noted at the name it has in the folder, so
        // it is the same leftover once the folder was renamed away (a later kill's journal could
        // never have named it).
        if (killed) {
            exemptRoadsPartials();
            if (otherHome)
                otherHome->readJournal();
            const QHash<QByteArray, quint64> noted = notedByTheJournal();
            for (const QByteArray &leftover : leftovers()) {
                const QByteArray at = namedAt(leftover);
                if (left.owner.contains(at) || left.owed.contains(at) || exempt.contains(leftover) || exempt.contains(at)
                    || owedForItsFolder(at) || othersHold(leftover))
                    continue;
                const qint64 made = TrialFiles::madeMs(leftover);
                if (const auto change = noted.constFind(at); change != noted.cend() && *change <= journalHeld) {
                    fault(QStringLiteral("the kill left %1, which the journal was told of at its change %2, though its last "
                                         "write holds the changes up to %3 and does not name it")
                              .arg(shown(leftover))
                              .arg(*change)
                              .arg(journalHeld));
                    exempt.insert(at);
                } else if (made >= left.writtenMs - kJournalMarginMs) {
                    exempt.insert(at);
                    const auto change = noted.constFind(at);
                    steps.append(QStringLiteral("  the kill left %1 unnamed, %2")
                                     .arg(shown(leftover),
                                          change == noted.cend()
                                              ? QStringLiteral("never told to the journal")
                                              : QStringLiteral("told to the journal at its change %1, after its last write (%2)")
                                                    .arg(*change)
                                                    .arg(journalHeld)));
                } else {
                    fault(QStringLiteral("the kill left %1, made %2 ms before the journal's last write, which does not name it")
                              .arg(shown(leftover))
                              .arg(left.writtenMs - made));
                    exempt.insert(at);
                }
            }
        }
        forgetTasks([&](const Task &task) { return !task.second && !left.entries.contains(task.id); });
        // Its own stop written down: it comes back stopped.
        for (Task *task : mainTasks()) {
            const QString state = left.entries.value(task->id).value(QStringLiteral("state")).toString();
            if (task->stopped && state != QLatin1String("paused") && state != QLatin1String("done"))
                fault(QStringLiteral("after %1, task %2 (%3), stopped by the user, is written down as \"%4\"")
                          .arg(how)
                          .arg(task->id)
                          .arg(task->key(), state));
        }
        if (!startLife())
            return;
        if (otherHome)
            otherHome->keptAsTheyWere(otherRows, QStringLiteral("after %1 of the first home's service").arg(how));
        // Every task the journal held comes back, once, in the order they were added.
        takeBackIds(life->rows(), mainTasks(), how, QStringLiteral("the journal"), [&](const QString &what) { fault(what); });
        forgetTasks([](const Task &task) { return !task.second && task.id < 0; });
    }

    // ---- the second client on the same home

    void secondClient(bool upload, int slot, int lifeMs)
    {
        const QList<QByteArray> before = leftovers();
        const bool armed = road->armed();
        const int harmsBefore = road->harmsDone();
        second = std::make_unique<SecondLife>(boxState, text(box()), text(data()));
        if (!second->started) {
            fault(QStringLiteral("a second client did not start"));
            second.reset();
            return;
        }
        second->call("init", initBody());
        add(upload, slot % 5, true);
        const int id = tasks.isEmpty() || !tasks.constLast().second ? -1 : tasks.constLast().id;
        kv::test::waitUntil(
            [&] {
                const int status = rowOf(second->rows(), id).value(QStringLiteral("status")).toInt(-1);
                return status == 3 || status == 4 || status < 0;
            },
            lifeMs);
        const QJsonArray rows = second->rows();
        noteRoad();
        checkRows(rows, true);
        second.reset();
        // A second client runs without a journal: as it quits it asks the box to drop what the
        // box holds of its unfinished uploads, which nothing would take up again. A road
        // harmed or slowed meanwhile may keep that ask from the box within the few seconds a
        // quit waits, and the box then keeps them until it sweeps stale ones: unless the
        // world is strict, noted and left out of what must not be left behind. On a clean road
        // nothing is.
        const bool harmed = armed || road->armed() || road->harmsDone() != harmsBefore;
        for (const QByteArray &left : leftovers()) {
            if (!before.contains(left) && isBoxPartial(left) && !strict && harmed) {
                exempt.insert(left);
                steps.append(QStringLiteral("  the second client left %1 on the box").arg(shown(left)));
            }
            if (!before.contains(left))
                formerOwner.insert(left, {QStringLiteral("the second client quit"), false});
        }
        forgetTasks([](const Task &task) { return task.second; });
    }

    // ---- the promises

    // The files a task's source is made of now, each with where it lands: (source, target
    // folder, relative name). A task of one file has that file, whatever stands at its name now
    // (its versions are what it may land); a folder's files land below it.
    struct Item
    {
        QByteArray source;
        QByteArray relative; // below the landing folder
    };

    QList<Item> itemsOf(const Task &task) const
    {
        const QByteArray source = task.upload ? QFile::encodeName(task.src) : box() + QFile::encodeName(task.src);
        const QByteArray name = TrialFiles::lastName(source);
        if (!task.folderTask)
            return {{source, name}};
        // The box serves no links: a download's source, or a file of its folder, that is one is
        // none of its items.
        if (!task.upload && isLink(source))
            return {};
        struct stat status{};
        if (::stat(source.constData(), &status) != 0 || !S_ISDIR(status.st_mode))
            return {};
        QList<Item> items;
        // Nor is a link inside a folder uploaded: the upload leaves it where it is, never
        // following it, and its row names it.
        for (const QByteArray &path : TrialFiles::filesUnder(source)) {
            // Nor does an upload follow a link inside its folder: it leaves it, named in its row.
            if (isLink(path))
                continue;
            items.append({path, name + path.mid(source.size())});
        }
        return items;
    }

    // Whether a file at or below `source` is of mode 000 (the trial's unreadable files).
    static bool unreadableBelow(const QByteArray &source)
    {
        QList<QByteArray> paths = TrialFiles::filesUnder(source);
        paths.append(source);
        return std::any_of(paths.cbegin(), paths.cend(), [](const QByteArray &path) {
            struct stat status{};
            return ::lstat(path.constData(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0777) == 0;
        });
    }

    static bool isLink(const QByteArray &path)
    {
        struct stat status{};
        return ::lstat(path.constData(), &status) == 0 && S_ISLNK(status.st_mode);
    }

    // Whether `name`, a name a download landed as, is `wanted` or one of its numbered copies
    // ("x(2).bin"; one too long for the file system shortened before its number).
    static bool landsAs(const QByteArray &name, const QByteArray &wanted)
    {
        const QByteArray base = TrialFiles::baseName(name);
        if (name == wanted || base == wanted)
            return true;
        const qsizetype dot = wanted.lastIndexOf('.');
        const QByteArray extension = dot > 0 ? wanted.mid(dot) : QByteArray();
        return base != name && name.size() > 240 && base.endsWith(extension)
               && wanted.startsWith(base.chopped(extension.size()));
    }

    // Whether `content` at the box's `path` below /in is what an upload could have put there: a
    // version of a local file of its name, or of a folder's file below its name.
    bool uploadedThere(const QByteArray &path, const QByteArray &content) const
    {
        // The last upload of a name to land replaces the one before, whichever home it came from.
        if (otherHome && otherHome->uploadedThere(path, content))
            return true;
        const QByteArray relative = path.mid(box().size() + 4);
        if (relative.contains('/'))
            return versions.value(home() + '/' + relative).contains(content);
        for (int slot = 0; slot < 3; ++slot) {
            const QByteArray source = home() + '/' + kUploads[slot];
            if (TrialFiles::lastName(source) == relative && versions.value(source).contains(content))
                return true;
        }
        return false;
    }

    // Whether a done upload's box files hold one whole version of each file of its source (of
    // one that failed only for its names no text names, each other file). `rowDone`: the row
    // says done.
    void checkUploadLanded(const Task &task, bool rowDone)
    {
        for (const Item &item : itemsOf(task)) {
            // It fails in words: a folder holding it ends failed, its other files landed.
            if (!isUtf8(item.relative)) {
                if (rowDone)
                    nameNotUtf8Done(task, item);
                continue;
            }
            const QByteArray target = box() + "/in/" + item.relative;
            const QByteArray now = TrialFiles::fingerprintOf(target);
            // A file landed in the storage as the user copied it onto another disk stays on the old.
            const bool harmed = task.harms.contains(Harm::SourceGone) || task.harms.contains(Harm::SourceChanged)
                                || task.harms.contains(Harm::SourceIdle) || task.harms.contains(Harm::BoxMoved);
            if (now.isEmpty()) {
                if (harmed)
                    continue; // it went or changed while the task ran
                fault(QStringLiteral("upload %1 is done, and the box holds nothing at %2").arg(task.src, shown(target)));
                continue;
            }
            // A landing the user's copy of the storage lost leaves what the copy took.
            if (task.harms.contains(Harm::BoxMoved) && lostToCopy.contains(target) && lostToCopy.value(target) == now)
                continue;
            // Another upload to the name may have landed after it.
            if (!versions.value(item.source).contains(now) && !uploadedThere(target, now))
                fault(QStringLiteral("upload %1 is done, and the box's %2 holds %3, which no source uploaded there ever held settled")
                          .arg(task.src, shown(target), QString::fromLatin1(now)));
        }
    }

    // A done folder upload names, in its row's "left_links", every link its folder holds, with
    // why it left it (the tree of links: as planned); and names nothing else.
    void checkLeftLinks(const Task &task, const QJsonObject &row)
    {
        const bool harmed = task.harms.contains(Harm::SourceGone) || task.harms.contains(Harm::SourceChanged)
                             || task.harms.contains(Harm::SourceIdle);
        QHash<QString, QString> named; // path -> why
        for (const QJsonValue &value : row.value(QStringLiteral("left_links")).toArray())
            named.insert(value.toObject().value(QStringLiteral("path")).toString(), value.toObject().value(QStringLiteral("why")).toString());
        if (!task.folderTask) {
            if (!named.isEmpty())
                fault(QStringLiteral("upload %1 of one file names links it left: %2").arg(task.src, compact(row)));
            return;
        }
        const QByteArray source = QFile::encodeName(task.src);
        for (const QByteArray &path : TrialFiles::filesUnder(source)) {
            if (!isLink(path))
                continue;
            const QString said = named.value(text(path));
            if (said.isEmpty()) {
                if (!harmed)
                    fault(QStringLiteral("upload %1 is done, and its row names no link %2 it left: %3").arg(task.src, shown(path), compact(row)));
                continue;
            }
            if (task.slot != kTreeSlot + 3 || TrialFiles::lastName(path.left(path.lastIndexOf('/'))) != "links")
                continue;
            for (const auto &[link, why] : kLinks) {
                if (TrialFiles::lastName(path) == link && said != QLatin1String(why))
                    fault(QStringLiteral("upload %1 is done, and its row says it left the link %2 as \"%3\", not \"%4\"")
                              .arg(task.src, shown(path), said, QLatin1String(why)));
            }
        }
    }

    // A done row whose source holds a file no text names: that file never went, and the row
    // must say so.
    void nameNotUtf8Done(const Task &task, const Item &item)
    {
        fault(QStringLiteral("%1 %2 is done, though its file %3, whose name is not text, cannot have gone: it must fail in "
                             "words (%4)")
                  .arg(task.upload ? QStringLiteral("upload") : QStringLiteral("download"), task.src,
                       TrialFiles::shown(item.relative))
                  .arg(SimTransferCodes::kChildInfoFailed));
    }

    // Whether a done download landed one whole version of each file of its source, and keeps it
    // (as checkUploadLanded).
    void checkDownloadLanded(const Task &task, const QString &name, bool rowDone)
    {
        // The user removed the folder it landed in: nothing to look at.
        if (folder == FolderState::Removed) {
            steps.append(QStringLiteral("  task %1 is done, its folder removed").arg(task.id));
            return;
        }
        const QList<Item> items = itemsOf(task);
        // A folder that stood at its name as it was added is the user's (or another download's):
        // joined, its files would land among theirs without a word. Unless the user removed or
        // renamed the download folder since, when what stands there now is another folder.
        if (task.folderTask && !name.isEmpty() && task.folderEpoch == folderEpoch && task.standingAtAdd.contains(name))
            fault(QStringLiteral("task %1, a folder's download, landed in %2, which stood in the download folder as it was "
                                 "added: joined, not beside it as its first free name(1)")
                      .arg(task.id)
                      .arg(name));
        // A folder lands in a folder of its own, beside what was there: the row names it.
        const QByteArray landing = (folder == FolderState::Away ? away() : down()) + '/'
                                   + (task.folderTask && name.isEmpty() ? TrialFiles::lastName(box() + QFile::encodeName(task.src))
                                                                        : QFile::encodeName(name));
        // Each folder's files, listed once: a folder of a thousand files is looked at as a whole.
        QHash<QByteArray, QList<QByteArray>> listed;
        for (const Item &item : items) {
            // It fails in words: a folder holding it ends failed, its other files landed.
            if (!isUtf8(item.relative)) {
                if (rowDone)
                    nameNotUtf8Done(task, item);
                continue;
            }
            QByteArray at = landing;
            if (task.folderTask)
                at += item.relative.mid(item.relative.indexOf('/'));
            // Of a folder, the file as it landed beside what was there: a numbered copy.
            QList<QByteArray> candidates{at};
            if (task.folderTask) {
                const QByteArray folderOf = at.left(at.lastIndexOf('/'));
                auto list = listed.find(folderOf);
                if (list == listed.end()) {
                    QList<QByteArray> here;
                    for (const QByteArray &path : TrialFiles::filesUnder(folderOf)) {
                        if (path.left(path.lastIndexOf('/')) == folderOf)
                            here.append(path);
                    }
                    list = listed.insert(folderOf, here);
                }
                for (const QByteArray &path : std::as_const(*list)) {
                    if (path.left(path.lastIndexOf('/')) == folderOf && path != at
                        && landsAs(TrialFiles::lastName(path), TrialFiles::lastName(at)))
                        candidates.append(path);
                }
            }
            bool found = false;
            bool whole = false;
            for (const QByteArray &candidate : std::as_const(candidates)) {
                const QByteArray now = TrialFiles::fingerprintOf(candidate);
                if (now.isEmpty())
                    continue;
                found = true;
                if (versions.value(item.source).contains(now)) {
                    whole = true;
                    // Kept by where it is when the folder is where the user keeps it.
                    const QByteArray at = namedAt(candidate);
                    if (!landed.contains(at))
                        landed.insert(at, now);
                }
            }
            // What it landed before the user removed the folder, or renamed it away and back,
            // went with it.
            const bool harmed = task.harms.contains(Harm::SourceGone) || task.harms.contains(Harm::SourceChanged)
                                || task.harms.contains(Harm::SourceIdle) || task.folderEpoch != folderEpoch;
            if (!found && !harmed)
                fault(QStringLiteral("download %1 is done, and nothing is at %2").arg(task.src, shown(at)));
            else if (found && !whole)
                fault(QStringLiteral("download %1 is done, and %2 holds %3, which the box's file never held settled")
                          .arg(task.src, shown(at), QString::fromLatin1(TrialFiles::fingerprintOf(at))));
        }
    }

    void checkRows(const QJsonArray &rows, bool isSecond)
    {
        QSet<int> listed;
        for (const QJsonValue &value : rows) {
            const QJsonObject row = value.toObject();
            const int id = row.value(QStringLiteral("id")).toInt();
            listed.insert(id);
            Task *task = nullptr;
            for (Task &candidate : tasks) {
                if (candidate.second == isSecond && candidate.id == id)
                    task = &candidate;
            }
            const QString words = compact(row);
            if (!task) {
                fault(QStringLiteral("a row nobody added: %1").arg(words));
                continue;
            }
            const int status = row.value(QStringLiteral("status")).toInt(-1);
            const int code = row.value(QStringLiteral("err_no")).toInt(-1);
            // Tasks of one source and folder that came back from a journal are told apart by
            // their order alone, which a kill may not keep: which of them was stopped is then
            // not known here.
            const bool alike = std::count_if(tasks.cbegin(), tasks.cend(), [&](const Task &other) {
                                   return other.second == isSecond && other.key() == task->key();
                               }) > 1;
            const qint64 done = row.value(QStringLiteral("completed_size")).toInteger(-1);
            const qint64 total = row.value(QStringLiteral("total_size")).toInteger(-1);
            if (done != task->lastDone) {
                task->lastDone = done;
                task->movedAtMs = nowMs();
            }
            switch (status) {
            case 3:
                if (code != 0)
                    fault(QStringLiteral("a done row with a failure's code: %1").arg(words));
                if (done != total)
                    fault(QStringLiteral("a done row short of its size: %1").arg(words));
                if (!task->checkedDone) {
                    if (!isSecond && costed && costed->id == task->id && costed->life == lives)
                        judgeWritten(*std::exchange(costed, std::nullopt));
                    task->checkedDone = true;
                    if (task->upload) {
                        checkUploadLanded(*task, true);
                        checkLeftLinks(*task, row);
                    } else {
                        checkDownloadLanded(*task, row.value(QStringLiteral("task_name")).toString(), true);
                    }
                }
                break;
            case 4:
                if (task->toldFailure != code) {
                    task->toldFailure = code;
                    QStringList items;
                    for (const QJsonValue &item : row.value(QStringLiteral("err_list")).toArray())
                        items.append(QString::number(item.toObject().value(QStringLiteral("errCode")).toInt()));
                    steps.append(QStringLiteral("  task %1 failed %2%3")
                                     .arg(task->id)
                                     .arg(code)
                                     .arg(items.isEmpty() ? QString() : QStringLiteral(", its items ") + items.join(u' ')));
                }
                checkFailure(*task, row);
                if (task->wordsJudged != words) {
                    task->wordsJudged = words;
                    checkPageWords(*task, row);
                }
                // A folder that failed only for its names no text names landed its other files.
                if (!task->checkedLandedBeside && failsOnlyForNamesNotUtf8(*task, row)) {
                    task->checkedLandedBeside = true;
                    if (task->upload)
                        checkUploadLanded(*task, false);
                    else
                        checkDownloadLanded(*task, row.value(QStringLiteral("task_name")).toString(), false);
                }
                break;
            case 2:
                if (!task->stopped && !alike)
                    fault(QStringLiteral("a row paused though nobody stopped it: %1").arg(words));
                break;
            case 0:
            case 1:
                if (task->stopped && !alike)
                    fault(QStringLiteral("a row stopped by the user runs again by itself: %1").arg(words));
                // A task waiting to be tried again may still say why it failed; one that runs
                // has no failure.
                if (status == 0 && code != 0)
                    fault(QStringLiteral("a running row with a failure's code: %1").arg(words));
                if (status == 0 && nowMs() - task->movedAtMs > kMostStillMs)
                    fault(QStringLiteral("a row runs with nothing moving for %1 s: %2").arg((nowMs() - task->movedAtMs) / 1000).arg(words));
                break;
            default:
                fault(QStringLiteral("a row in no state: %1").arg(words));
            }
            if (status != 0)
                task->movedAtMs = nowMs();
            if (done < 0 || total < 0 || (total > 0 && done > total))
                fault(QStringLiteral("a row whose sizes do not add up: %1").arg(words));
        }
        for (const Task &task : std::as_const(tasks)) {
            if (task.second == isSecond && !listed.contains(task.id))
                fault(QStringLiteral("task %1 (%2) left the list though nobody deleted it").arg(task.id).arg(task.key()));
        }
    }

    // Which fault already known a failure with `code` is.
    static Known knownFailure(const Task &task, int code)
    {
        if (code == SimTransferCodes::kRoadFailed && !task.upload && task.harms.contains(Harm::SourceChanged))
            return Known::CutAtHead;
        return Known::None;
    }

    // A failed row's code, and each of its items', is one that what was done to it can give,
    // and has words.
    // Whether a task's source holds a name no text names (bytes that are not UTF-8): that file
    // fails in words, 10314, and the task with it, every time it runs, while the others go.
    bool carriesNameNotUtf8(const Task &task) const
    {
        const QList<Item> items = itemsOf(task);
        return std::any_of(items.cbegin(), items.cend(), [](const Item &item) { return !isUtf8(item.relative); });
    }

    // Whether an upload's file meets a folder of its name on the box (one an upload made while
    // the file was a folder): the box puts no file in place over it, and the file fails in
    // words, 10333, every time the task runs, while its other files go.
    bool meetsAFolderOnTheBox(const Task &task) const
    {
        const QList<Item> items = task.upload ? itemsOf(task) : QList<Item>();
        return std::any_of(items.cbegin(), items.cend(), [&](const Item &item) {
            struct stat status{};
            return ::lstat(QByteArray(box() + "/in/" + item.relative).constData(), &status) == 0 && S_ISDIR(status.st_mode);
        });
    }

    // Whether a failed upload failed only for files that meet a folder of their name on the box.
    bool failsOnlyForFoldersInTheWay(const Task &task, const QJsonObject &row) const
    {
        if (row.value(QStringLiteral("err_no")).toInt() != SimTransferCodes::kFolderInTheWay || !meetsAFolderOnTheBox(task))
            return false;
        const QJsonArray items = row.value(QStringLiteral("err_list")).toArray();
        return std::all_of(items.cbegin(), items.cend(), [](const QJsonValue &value) {
            return value.toObject().value(QStringLiteral("errCode")).toInt() == SimTransferCodes::kFolderInTheWay;
        });
    }

    // Whether a failed row failed only for its names no text names.
    bool failsOnlyForNamesNotUtf8(const Task &task, const QJsonObject &row) const
    {
        if (row.value(QStringLiteral("err_no")).toInt() != SimTransferCodes::kChildInfoFailed || !carriesNameNotUtf8(task))
            return false;
        const QJsonArray items = row.value(QStringLiteral("err_list")).toArray();
        return !items.isEmpty() && std::all_of(items.cbegin(), items.cend(), [](const QJsonValue &value) {
            const QJsonObject item = value.toObject();
            return item.value(QStringLiteral("errCode")).toInt() == SimTransferCodes::kChildInfoFailed
                   && item.value(QStringLiteral("path")).toString().contains(QChar::ReplacementCharacter);
        });
    }

    // What the box's web page says of a failed row, from its own script: never the bare code it
    // shows for one it has no words for; and a folder's row that failed for names no text names
    // (not UTF-8) names each such file of its source, as far as a name can be shown (its last
    // component, a byte that is no text as "?"), and says why: "the file's details could not be
    // read" leaves the user looking for which, and what is wrong with it.
    void checkPageWords(const Task &task, const QJsonObject &row)
    {
        const QString of = QStringLiteral("task %1 (%2)").arg(task.id).arg(task.key());
        const int code = row.value(QStringLiteral("err_no")).toInt();
        QString problem;
        const QString said = TrialPage::stateText(row, &problem);
        const QString bare = problem.isEmpty() ? TrialPage::text(QStringLiteral("unknownError"), {QString::number(code)}, &problem)
                                               : QString();
        if (!problem.isEmpty()) {
            fault(QStringLiteral("the box's page could not word the failure of %1: %2 (%3)").arg(of, problem, compact(row)));
            return;
        }
        if (said.contains(bare))
            fault(QStringLiteral("the box's page says of the failure of %1 only its code, \"%2\": %3").arg(of, said, compact(row)));
        const QJsonArray items = row.value(QStringLiteral("err_list")).toArray();
        const bool forNames = code == SimTransferCodes::kChildInfoFailed && carriesNameNotUtf8(task)
                              && std::any_of(items.cbegin(), items.cend(), [](const QJsonValue &value) {
                                     const QJsonObject item = value.toObject();
                                     return item.value(QStringLiteral("errCode")).toInt() == SimTransferCodes::kChildInfoFailed
                                            && item.value(QStringLiteral("path")).toString().contains(QChar::ReplacementCharacter);
                                 });
        if (!forNames)
            return;
        QStringList names;
        for (const Item &item : itemsOf(task)) {
            if (!isUtf8(item.relative))
                names.append(QString::fromUtf8(TrialFiles::lastName(item.relative)).replace(QChar::ReplacementCharacter, u'?'));
        }
        // The page names three and counts the rest.
        QStringList unnamed;
        for (const QString &name : std::as_const(names)) {
            if (!said.contains(name))
                unnamed.append(name);
        }
        if (!unnamed.isEmpty() && (names.size() <= 3 || !said.contains(QString::number(names.size()))))
            fault(QStringLiteral("the box's page says of %1, failed for names that are not text, \"%2\", and does not name %3")
                      .arg(of, said, unnamed.join(QStringLiteral(", "))));
        if (!said.contains(QStringLiteral("UTF-8")))
            fault(QStringLiteral("the box's page says of %1, failed for names that are not text, \"%2\", and does not say they are not "
                                 "UTF-8")
                      .arg(of, said));
    }

    void checkFailure(const Task &task, const QJsonObject &row)
    {
        QSet<int> allowed;
        for (const Harm harm : task.harms)
            allowed += codesOf(harm, task.upload);
        if (carriesNameNotUtf8(task))
            allowed += SimTransferCodes::kChildInfoFailed;
        if (meetsAFolderOnTheBox(task))
            allowed += SimTransferCodes::kFolderInTheWay;
        QStringList done;
        static const char *const kHarmNames[] = {"a field dropped from a request", "a field dropped from an answer",
                                                 "a byte flipped to the box", "a byte flipped from the box",
                                                 "a connection cut", "connects held", "a slow road",
                                                 "its source written", "its source gone", "its folder full",
                                                 "its folder read-only", "its folder gone", "the box full", "a restart",
                                                 "requests sent again", "its box file changed while it was stopped",
                                                 "a restart of the box", "its source unreadable", "the box's storage moved",
                                                 "its connection stopped"};
        for (const Harm harm : task.harms)
            done.append(QLatin1String(kHarmNames[int(harm)]));
        done.sort();
        const QString what = done.isEmpty() ? QStringLiteral("nothing") : done.join(QStringLiteral(", "));
        const auto judge = [&](int code, const QString &of) {
            if (!wordedCodes().contains(code)) {
                fault(QStringLiteral("%1 fails with %2, a code without words: %3").arg(of).arg(code).arg(compact(row)));
                return;
            }
            if (allowed.contains(code))
                return;
            fault(QStringLiteral("%1 fails with %2, which %3 cannot give: %4").arg(of).arg(code).arg(what, compact(row)),
                  knownFailure(task, code));
        };
        judge(row.value(QStringLiteral("err_no")).toInt(), QStringLiteral("task %1 (%2)").arg(task.id).arg(task.key()));
        for (const QJsonValue &value : row.value(QStringLiteral("err_list")).toArray()) {
            const QJsonObject item = value.toObject();
            judge(item.value(QStringLiteral("errCode")).toInt(),
                  QStringLiteral("an item %1 of task %2").arg(item.value(QStringLiteral("path")).toString()).arg(task.id));
        }
    }

    // No file of the user's changed or gone but by the user; the box's names hold only what
    // the user or an upload put there. With `end`, every file of the download folder is
    // one the user had or a download landed whole.
    void checkUserFiles(bool end)
    {
        for (auto it = current.cbegin(); it != current.cend(); ++it) {
            if (TrialFiles::fingerprintOf(it.key()) != it.value())
                fault(QStringLiteral("the user's file %1 changed or went, and the user did not ask").arg(shown(it.key())));
        }
        const bool folderThere = folder != FolderState::Removed && folder != FolderState::Away;
        for (auto it = fixed.cbegin(); it != fixed.cend(); ++it) {
            if (folderThere && TrialFiles::fingerprintOf(it.key()) != it.value())
                fault(QStringLiteral("the user's file %1 changed or went, and nobody asked").arg(shown(it.key())));
        }
        for (auto it = landed.cbegin(); it != landed.cend(); ++it) {
            if (folderThere && TrialFiles::fingerprintOf(it.key()) != it.value())
                fault(QStringLiteral("the downloaded file %1 changed or went after it landed").arg(shown(it.key())));
        }
        if (!TrialFiles::exists(box() + "/in/y.bin"))
            fault(QStringLiteral("the box's /in/y.bin went, and no one removed it"));
        for (const QByteArray &path : TrialFiles::filesUnder(box() + "/in")) {
            if (fixed.contains(path))
                continue;
            const QByteArray now = TrialFiles::fingerprintOf(path);
            if (now.isEmpty() || versions.value(path).contains(now))
                continue;
            if (!uploadedThere(path, now))
                fault(QStringLiteral("the box's %1 holds %2, which neither the user nor an upload put there")
                          .arg(shown(path), QString::fromLatin1(now)));
        }
        if (!end)
            return;
        // Each download of a folder lands each of its files once, beside what is there.
        QHash<QByteArray, int> copies;
        for (const QByteArray &path : TrialFiles::filesUnder(down())) {
            if (path.endsWith(SimTransferParts::kPartSuffix.data()))
                continue;
            const QByteArray relative = path.mid(down().size() + 1);
            const QList<QByteArray> names = relative.split('/');
            // A folder's download lands in a folder of its own: "sub", or beside what was there
            // "sub(1)", ….
            const QByteArray top = names.size() >= 2 ? TrialFiles::baseName(names.at(0)) : names.at(0);
            if (names.size() == 2 && top == "sub")
                ++copies[TrialFiles::baseName(names.at(1))];
            if (fixed.contains(path) || landed.contains(path))
                continue;
            // Landed by a task whose done row was never seen (a quit came first): it holds a
            // version of a box file of its name.
            const QByteArray now = TrialFiles::fingerprintOf(path);
            bool known = false;
            if (names.size() == 1) {
                for (const char *candidate : {"/src/x.bin", "/other/x.bin", "/src/y.bin", kBurstSource}) {
                    const QByteArray source = box() + candidate;
                    known = known || (landsAs(names.at(0), TrialFiles::lastName(source)) && versions.value(source).contains(now));
                }
            } else {
                // A file of the box's folder of its name, or the one a numbered copy stands for
                // (a 255-byte name's copy gives up the end of its stem).
                QByteArray folderOf = box() + (top == "sub" ? "/src" : "") + '/' + top;
                for (qsizetype i = 1; i + 1 < names.size(); ++i)
                    folderOf += '/' + names.at(i);
                for (auto it = versions.cbegin(); it != versions.cend() && !known; ++it) {
                    known = it.key().startsWith(QByteArray(folderOf + '/')) && !it.key().mid(folderOf.size() + 1).contains('/')
                            && landsAs(names.constLast(), TrialFiles::lastName(it.key())) && it.value().contains(now);
                }
            }
            if (!known)
                fault(QStringLiteral("the download folder holds %1 (%2), which no download landed whole")
                          .arg(shown(path), QString::fromLatin1(now)));
        }
        for (auto it = copies.cbegin(); it != copies.cend(); ++it) {
            if (it.value() > folderDownloads)
                fault(QStringLiteral("the download folder holds %1 copies of sub/%2, landed by %3 download(s) of the folder")
                          .arg(it.value())
                          .arg(QString::fromUtf8(it.key()))
                          .arg(folderDownloads));
        }
    }

    // No part file and no box partial is left that no listed, unfinished task holds (by the
    // journal's record of it), but the partials the service owes (the box could not be asked
    // to drop them: asked again at the next "init"), unless `owedToo`.
    void checkNothingLeft(const QString &when, bool owedToo = false)
    {
        QHash<int, int> statusOf; // the main life's tasks by number
        // What is left that no listed, unfinished task holds, each with what became of its task.
        const auto left = [&] {
            readJournal(true);
            if (otherHome)
                otherHome->readJournal();
            exemptRoadsPartials();
            statusOf.clear();
            for (const QJsonValue &value : life->rows())
                statusOf.insert(value.toObject().value(QStringLiteral("id")).toInt(), value.toObject().value(QStringLiteral("status")).toInt());
            QList<QByteArray> found;
            for (const QByteArray &path : leftovers()) {
                const QByteArray at = namedAt(path);
                // A part its service could not remove while its folder was away or read-only is
                // owed, as a partial is, to a later try: the next "init".
                if (exempt.contains(path) || exempt.contains(at) || (!owedToo && (journal.owed.contains(at) || owedForItsFolder(at)))
                    || othersHold(path))
                    continue;
                const auto owner = journal.owner.constFind(at);
                if (owner != journal.owner.cend() && statusOf.contains(*owner) && statusOf.value(*owner) != 3)
                    continue;
                found.append(path);
            }
            return found;
        };
        // Dropping them is the workers' and the box's business a moment after.
        if (left().isEmpty() || kv::test::waitUntil([&] { return left().isEmpty(); }, 20000))
            return;
        for (const QByteArray &path : left()) {
            const QByteArray at = namedAt(path);
            const auto owner = journal.owner.constFind(at);
            const QString whose = owner == journal.owner.cend()
                                      ? formerOwner.value(at, {QStringLiteral("no task names it"), false}).words + boxFileOf(path)
                                      : QStringLiteral("its task %1 is %2")
                                            .arg(*owner)
                                            .arg(statusOf.contains(*owner) ? QStringLiteral("done") : QStringLiteral("not listed"));
            fault(QStringLiteral("%1, left behind: %2 (%3)").arg(when, shown(path), whose));
            exempt.insert(at); // said once, wherever its folder is then
        }
    }

    bool allSettled(const QJsonArray &rows) const
    {
        return std::all_of(rows.begin(), rows.end(), [](const QJsonValue &row) {
            const int status = row.toObject().value(QStringLiteral("status")).toInt();
            return status == 2 || status == 3 || status == 4;
        });
    }

    // What the rows have come to (their bytes and files, the items failed and found): it changes
    // while any of them moves.
    static qint64 progressOf(const QJsonArray &rows)
    {
        qint64 sum = 0;
        for (const QJsonValue &value : rows) {
            const QJsonObject row = value.toObject();
            sum += row.value(QStringLiteral("completed_size")).toInteger() + row.value(QStringLiteral("completed_files")).toInteger()
                   + row.value(QStringLiteral("err_list")).toArray().size() + row.value(QStringLiteral("total_files")).toInteger()
                   + row.value(QStringLiteral("status")).toInt();
        }
        return sum;
    }

    // Waits until every task has ended; a fault only once none of them has moved for
    // `timeoutMs` (a hang guard: a tree of a thousand files takes longer than that on a loaded
    // machine under the sanitizers, and is not stuck while it moves).
    void settle(int timeoutMs)
    {
        qint64 seen = progressOf(life->rows());
        bool settled = false;
        // Moving for ever is no ending either: ten spans at most.
        QElapsedTimer all;
        all.start();
        while (!settled && all.elapsed() < 10LL * timeoutMs) {
            settled = kv::test::waitUntil(
                [&] {
                    if (costed)
                        QThread::msleep(kJudgedPollMs);
                    const QJsonArray rows = life->rows();
                    if (allSettled(rows))
                        return true;
                    const qint64 now = progressOf(rows);
                    if (now != seen) {
                        seen = now;
                        return true; // moved: the guard begins again
                    }
                    return false;
                },
                timeoutMs);
            if (settled)
                settled = allSettled(life->rows());
            else
                break;
        }
        if (!settled)
            fault(QStringLiteral("tasks still run, none moving for %1 s or moving for %2 s: %3")
                      .arg(timeoutMs / 1000)
                      .arg(10 * timeoutMs / 1000)
                      .arg(QString::fromUtf8(QJsonDocument(life->rows()).toJson(QJsonDocument::Compact))));
        // A replay whose upload landed is sent before the next step: a replay armed anew would
        // drop it. The road's last connection ended first, as landing is known only then.
        kv::test::waitUntil([&] { return !road->replayDue() && !road->carrying(); }, 10000);
    }

    void noteRoad()
    {
        const QList<TrialRoad::Harm> harms = road->takeDone();
        for (const TrialRoad::Harm &harm : harms) {
            steps.append(QStringLiteral("  road: ") + harm.words);
            Harm done = Harm::RoadCut;
            switch (harm.fault) {
            case RoadFault::DropRequestField: done = Harm::RoadRequest; break;
            case RoadFault::DropAnswerField: done = Harm::RoadAnswer; break;
            case RoadFault::FlipToBox: done = Harm::RoadFlipTo; break;
            case RoadFault::FlipFromBox: done = Harm::RoadFlipFrom; break;
            case RoadFault::CutToBox:
            case RoadFault::CutFromBox: done = Harm::RoadCut; break;
            case RoadFault::HoldConnect: done = Harm::RoadHold; break;
            case RoadFault::Replay: done = Harm::RoadReplay; break;
            case RoadFault::Stall: done = Harm::RoadStall; break;
            }
            // Only the tasks whose request the connection carried met it; a harm of no one
            // connection (connects held), or of a request no task names, any task may have met.
            const auto carried = [&](const Task &task) { return carriedBy(task, harm.boxPath); };
            const bool anyCarried = std::any_of(tasks.cbegin(), tasks.cend(), carried);
            for (Task &task : tasks) {
                if (!anyCarried || carried(task))
                    task.harms.insert(done);
            }
        }
        // A head the box proved slowly harms no task: it is told, and nothing is excused by it.
        if (slowProof) {
            const int proved = slowProof->proved.load();
            for (; slowProof->told < proved; ++slowProof->told)
                steps.append(QStringLiteral("  box: proved the head of a partial taken up in %1 ms, past the service's "
                                            "patience of %2 ms")
                                 .arg(slowProof->proofMs)
                                 .arg(patienceMs()));
        }
    }

    // How long the service's road waits for a box that sends nothing.
    int patienceMs() const { return stall.patienceMs > 0 ? stall.patienceMs : kv::sim::SimBoxRoad::kStallMs; }

    // The box's disk slow to read for the partials among `held` (the box's partials as a step
    // BoxDisk kSlowHeadProof is played): a head of one's length is proved in kSlowProofTimes the
    // service's patience, on the box's hashing worker, whenever an upload takes one up where the
    // box's running digest does not end (after the box started again), for as long as the world
    // lasts. Its interim answers are all the sender hears of it meanwhile.
    void slowHeadProofsOf(const QList<QByteArray> &held)
    {
        if (!slowProof) {
            slowProof = std::make_shared<SlowProof>();
            slowProof->proofMs = kSlowProofTimes * patienceMs();
        }
        for (const QByteArray &partial : held) {
            if (!isBoxPartial(partial))
                continue;
            const qint64 length = QFileInfo(text(partial)).size();
            if (length <= 0)
                continue;
            slowProof->lengths.insert(length);
            steps.append(QStringLiteral("  the box's disk slow to prove the head of %1 (%2 bytes): %3 ms")
                             .arg(shown(partial))
                             .arg(length)
                             .arg(slowProof->proofMs));
        }
        if (slowProof->lengths.isEmpty())
            steps.append(QStringLiteral("  the box holds no partial: no head of one to prove slowly"));
        slowHeadProofs();
    }

    // The box (as it is now, or started anew) reads the heads slowProof names slowly. Only a
    // partial's head is hashed at such a length: a whole file the box hashes is another size.
    void slowHeadProofs()
    {
        if (!slowProof)
            return;
        const std::shared_ptr<SlowProof> slow = slowProof;
        const QSet<qint64> lengths = slow->lengths;
        boxState->digestCache().setHashGate([slow, lengths](qint64 length) {
            if (!lengths.contains(length))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(slow->proofMs));
            ++slow->proved;
        });
    }

    // Whether a request naming `boxPath` is one of the task's: a download's asks for its box
    // file or a file below its box folder; an upload's for its name in the box folder it goes
    // to, or below it (two uploads of one name into one folder are not told apart).
    static bool carriedBy(const Task &task, const QString &boxPath)
    {
        if (boxPath.isEmpty())
            return true;
        const QString own = task.upload ? task.des + u'/' + task.src.section(u'/', -1) : task.src;
        return boxPath == own || boxPath.startsWith(own + u'/');
    }

    // What may make the digests of a transfer's bytes differ from its source's.
    static QSet<Harm> digestHarms(bool upload)
    {
        return upload ? QSet<Harm>{Harm::RoadFlipTo, Harm::SourceChanged, Harm::SourceGone}
                      : QSet<Harm>{Harm::RoadFlipFrom, Harm::SourceChanged, Harm::SourceGone};
    }

    // What the service's log says of digests that differed: a part whose bytes are not the box's
    // file, or bytes the box received that are not the file read. Only a byte flipped on the road
    // or the file changing while it was sent can make them differ: never a part taken up again
    // (its head proved, its range asked only of its own version) nor an upload taken up again.
    void checkDigestWords()
    {
        // A harm the road did is in the story before a line it caused is read: the road may
        // carry a connection after the step's own look at it (one it held, a life that quit).
        noteRoad();
        QFile log(root.filePath(QStringLiteral("service-%1.log").arg(lives)));
        if (!log.open(QIODevice::ReadOnly) || !log.seek(logRead))
            return;
        const QByteArray text = log.readAll();
        const qsizetype end = text.lastIndexOf('\n');
        if (end < 0)
            return;
        logRead += end + 1;
        static const QRegularExpression partWords(QStringLiteral(R"(the part (.*) of (/.*) has the digest \S+ where the box's file has)"));
        static const QRegularExpression sentWords(QStringLiteral(R"(what the box received of (/.*) as (/.*) has the digest \S+ where the file read has)"));
        for (const QByteArray &bytes : text.left(end).split('\n')) {
            const QString line = QString::fromUtf8(bytes);
            const QRegularExpressionMatch part = partWords.match(line);
            const QRegularExpressionMatch sent = sentWords.match(line);
            if (!part.hasMatch() && !sent.hasMatch())
                continue;
            const bool upload = sent.hasMatch();
            const QString path = upload ? sent.captured(1) : part.captured(2);
            const QSet<Harm> explain = digestHarms(upload);
            bool mine = false;
            bool explained = false;
            for (Task &task : tasks) {
                if (task.second || task.upload != upload || !(path == task.src || path.startsWith(task.src + u'/')))
                    continue;
                mine = true;
                explained = explained || task.harms.intersects(explain) || task.partHarms.intersects(explain);
                // What differed is begun afresh: what earlier runs left in it is gone.
                task.partHarms.clear();
            }
            // A task of the same file deleted a moment ago may have written it as it was let go:
            // of its own part, where the journal named one.
            gone.removeIf([&](const Gone &was) { return was.untilMs < nowMs(); });
            for (const Gone &was : std::as_const(gone)) {
                if (was.upload == upload && (path == was.src || path.startsWith(was.src + u'/'))
                    && (upload || was.parts.isEmpty() || was.parts.contains(QFileInfo(part.captured(1)).fileName().toUtf8())))
                    explained = explained || was.harms.intersects(explain);
            }
            if (mine && !explained)
                fault(QStringLiteral("the digests of %1 differed, and neither the road nor a change of the file while "
                                     "it was sent can have made them: %2")
                          .arg(path, line.trimmed()));
        }
    }

    // The box's files below /in are replaced only by uploads to them: an upload that landed
    // once never lands again (its token is spent), though the road delivers its requests twice.
    QHash<QByteArray, QByteArray> boxIdentitiesNow() const
    {
        QHash<QByteArray, QByteArray> now;
        for (const QByteArray &path : TrialFiles::filesUnder(box() + "/in")) {
            struct stat status{};
            if (::lstat(path.constData(), &status) == 0)
                now.insert(path, QByteArray::number(quint64(status.st_ino)) + ':' + QByteArray::number(status.st_ctim.tv_sec)
                                     + '.' + QByteArray::number(status.st_ctim.tv_nsec));
        }
        return now;
    }

    void checkBoxFilesReplaced()
    {
        const QHash<QByteArray, QByteArray> now = boxIdentitiesNow();
        // What uploads may be putting in place now: those not seen done before this step.
        QSet<QByteArray> targets;
        for (auto it = landingLate.begin(); it != landingLate.end();) {
            if (it.value() < nowMs()) {
                it = landingLate.erase(it);
            } else {
                targets.insert(it.key());
                ++it;
            }
        }
        for (const Task &task : std::as_const(tasks)) {
            if (task.upload && !task.seenDone)
                targets += targetsOf(task);
        }
        if (otherHome)
            targets += otherHome->landingTargets();
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            const auto was = boxIdentities.constFind(it.key());
            if (was == boxIdentities.cend() || *was == it.value() || fixed.contains(it.key()))
                continue;
            const bool expected = std::any_of(targets.cbegin(), targets.cend(), [&](const QByteArray &target) {
                return it.key() == target || it.key().startsWith(QByteArray(target + '/'));
            });
            if (!expected)
                fault(QStringLiteral("the box's %1 was put in place again, and no upload to it ran").arg(shown(it.key())));
        }
        boxIdentities = now;
        for (Task &task : tasks)
            task.seenDone = task.seenDone || task.checkedDone;
    }

    // Where an upload puts its files on the box: its file, or its folder.
    QSet<QByteArray> targetsOf(const Task &task) const
    {
        return {box() + "/in/" + TrialFiles::lastName(QFile::encodeName(task.src))};
    }

    void checkAll()
    {
        if (!life)
            return;
        // The road's harms are taken after the rows are read: a harm that failed a row was done
        // before the row said so.
        const QJsonArray rows = life->rows();
        noteRoad();
        checkRows(rows, false);
        checkUserFiles(false);
        checkNothingLeft(QStringLiteral("after the step"));
        checkPartsAtTheFolderName();
        if (otherHome) {
            otherHome->check();
            checkOwnJournal();
        }
        checkDigestWords();
        checkBoxFilesReplaced();
    }

    // A download folder that is a link (a "~/Downloads" moved elsewhere and linked back) is the
    // user's choice by its name: a part made in it is told to the journal there, never where the
    // link leads, or once the real folder is put back at its name the part is found nowhere. (A
    // running download's part named elsewhere is otherwise only waited for until it lands.)
    void checkPartsAtTheFolderName()
    {
        if (!folderLinked)
            return;
        const QString under = QStringLiteral("part:") + text(linkedAway()) + u'/';
        const TrialService::JournalNotes notes = TrialService::journalNotes(text(data()));
        for (auto it = notes.noted.cbegin(); it != notes.noted.cend(); ++it) {
            if (it.key().startsWith(under) && !partsToldUnderTheLink.contains(it.key())) {
                partsToldUnderTheLink.insert(it.key());
                fault(QStringLiteral("a part was told to the journal where the download folder's link leads, not at the "
                                     "folder's name: %1")
                          .arg(it.key().mid(5)));
            }
        }
    }

    // ---- a second home beside the first

    // Whether a part or a box partial is the second home's: its journal names it, owes it, or
    // its kill left it within the journal's window.
    bool othersHold(const QByteArray &path) const
    {
        return otherHome && otherHome->holds(path);
    }

    // The first home's journal (as last read) names nothing of the second home's.
    void checkOwnJournal()
    {
        const QByteArray other = otherHomePath() + '/';
        for (const QJsonObject &entry : std::as_const(journal.entries)) {
            if (QFile::encodeName(entry.value(QStringLiteral("src")).toString()).startsWith(other)
                || QFile::encodeName(entry.value(QStringLiteral("des")).toString()).startsWith(other))
                fault(QStringLiteral("the first home's journal names a task of the second: %1").arg(compact(entry)));
        }
        for (auto it = journal.owner.cbegin(); it != journal.owner.cend(); ++it) {
            if (it.key().startsWith(other))
                fault(QStringLiteral("the first home's journal names the second home's part %1").arg(shown(it.key())));
        }
    }

    // The rows of the first home's service by id, with their states.
    QHash<int, int> mainStatuses() const
    {
        QHash<int, int> found;
        for (const QJsonValue &value : life->rows())
            found.insert(value.toObject().value(QStringLiteral("id")).toInt(), value.toObject().value(QStringLiteral("status")).toInt());
        return found;
    }

    // `does`: 0 an upload, 1 a download (of `source`), 2 a kill after `source` adds, 3 a quit.
    void homeStep(int does, int source)
    {
        if (!otherHome) {
            TrialHome::World world;
            world.box = box();
            QJsonObject init = initBody();
            // Its own way to the box: a harm of the first home's road is no harm of its.
            init.insert(QStringLiteral("port"), privatePort.port());
            world.init = init;
            world.versions = &versions;
            world.worded = [](int code) { return wordedCodes().contains(code); };
            world.uploadedThere = [this](const QByteArray &path, const QByteArray &content) { return uploadedThere(path, content); };
            world.partialOf = [this](const QString &token, const QString &boxFile) { return partialOf(token, boxFile); };
            world.fault = [this](const QString &what) { fault(what); };
            world.note = [this](const QString &what) { steps.append(what); };
            otherHome = std::make_unique<TrialHome>(otherHomePath(), world);
            if (!otherHome->ready()) {
                otherHome.reset();
                return;
            }
            otherHome->setSlowUs(kSlowUs[slowness] * 4);
        }
        if (does < 2) {
            otherHome->add(does == 0, source);
            return;
        }
        const QHash<int, int> before = mainStatuses();
        otherHome->restart(does == 2, kBursts[source % 4]);
        // The first home's tasks as they were: none gone, none done or stopped that is not now.
        const QHash<int, int> now = mainStatuses();
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (!now.contains(it.key()))
                fault(QStringLiteral("after the second home's service ended a life, the first home's task %1 is no longer listed").arg(it.key()));
            else if ((it.value() == 3 || it.value() == 2) && now.value(it.key()) != it.value())
                fault(QStringLiteral("after the second home's service ended a life, the first home's task %1 was %2 and is %3")
                          .arg(it.key())
                          .arg(it.value())
                          .arg(now.value(it.key())));
        }
    }

    void step(const Action &action)
    {
        const int a = std::abs(action.a);
        const int b = std::abs(action.b);
        const int c = std::abs(action.c);
        switch (action.act) {
        case Act::Upload:
        case Act::Download:
            add(action.act == Act::Upload, a % 5, false);
            break;
        case Act::Stop:
            stop(a);
            break;
        case Act::Start:
            start(a);
            break;
        case Act::Delete:
            remove(a);
            break;
        case Act::Quit:
            restart(false, 0, 0);
            break;
        case Act::Kill:
            restart(true, kBursts[a % 4], kKillDelays[b % 4]);
            break;
        case Act::Write: {
            write(a % 10, WriteKind(b % kWriteKinds), c);
            // What the user's write left is the user's, whole or not (a full disk cuts it short).
            const QByteArray path = filePath(a % 10);
            for (const QByteArray &at : {path, QByteArray(path + ".moved")}) {
                const QByteArray now = TrialFiles::fingerprintOf(at);
                if (current.contains(at) && current.value(at) != now) {
                    current[at] = now;
                    if (!now.isEmpty())
                        versions[at].insert(now);
                }
            }
            break;
        }
        case Act::Road:
            stepArms.back() = road->arm(RoadFault(a % kRoadFaults), b, c % 3 + 1);
            break;
        case Act::Second:
            secondClient(a % 2 == 0, b, kLives[c % 4]);
            break;
        case Act::Settle:
            settle(60000);
            break;
        case Act::Wait:
            QThread::msleep(static_cast<unsigned long>(kWaits[a % 4]));
            break;
        case Act::Slow:
            slowness = a % kSlownesses;
            road->setSlow(kSlowUs[slowness]);
            TrialStreams::setSlowUs(kSlowUs[slowness] * 4);
            life->setSlowUs(kSlowUs[slowness] * 4);
            if (otherHome)
                otherHome->setSlowUs(kSlowUs[slowness] * 4);
            if (slowness > 0) {
                for (Task &task : tasks)
                    task.harms.insert(Harm::Slow);
            }
            break;
        case Act::Folder:
            if (a % kFolderSteps == kFolderBack)
                restoreFolder();
            else
                setFolder(a % kFolderSteps);
            break;
        case Act::Tree:
            if (makeTree(a % kTrees))
                add(b % 2 == 0, kTreeSlot + a % kTrees, false);
            break;
        case Act::Home:
            homeStep(a % 4, b % 4);
            break;
        case Act::BoxDisk:
            switch (a % kBoxHarms) {
            case 0:
            case 1: setBoxDisk(a % kBoxHarms == 0); break;
            case 2: restartBox(); break;
            case 3: moveStorage(); break;
            case 4: storageOnItsOwnDisk(); break;
            default: slowHeadProofsOf(leftovers()); break;
            }
            break;
        }
    }

    // Every harm taken back: the folder and the box's disk as they were, the sources plain
    // files again, the road clean and fast.
    void takeHarmsBack()
    {
        restoreFolder();
        setBoxDisk(false);
        road->clear();
        slowness = 0;
        TrialStreams::setSlowUs(0);
        if (life)
            life->setSlowUs(0);
        if (otherHome)
            otherHome->setSlowUs(0);
        if (storageMoved)
            moveStorage();
        for (int index = 0; index < 10; ++index) {
            const QByteArray path = filePath(index);
            TrialDisk::makeUsable(path);
            struct stat status{};
            if (::lstat(path.constData(), &status) == 0 && S_ISREG(status.st_mode))
                continue;
            // A task that read its source while it was not there, or a link, may end done without it.
            for (Task *task : tasksReading(path))
                task->harms.insert(Harm::SourceChanged);
            userRemoves(path);
            writeNew(path, TrialFiles::kSizes[1]);
        }
    }
};

TrialWorld::TrialWorld(bool strict, const QString &awaited, const StallRule &stall, bool replacingMoves)
    : d(std::make_unique<Impl>())
{
    d->strict = strict;
    d->awaited = awaited;
    d->stall = stall;
    d->replacingMoves = replacingMoves || qEnvironmentVariableIsSet("KV_TRIAL_REPLACING_MOVES");
    // A service of a shorter patience hears the box's interim answers (the box is in this
    // process) as often for its patience as the road's own does, 5 s of 15, with a little room
    // for a busy machine: a quarter of it apart.
    if (stall.patienceMs > 0)
        kv::sim::SimBoxTransferConnection::setInterimMsForTests(std::max(1, stall.patienceMs / 4));
    {
        QMutexLocker locker(&logRing().mutex);
        logRing().lines.clear();
    }
    d->before = qInstallMessageHandler(keepLine);
    QElapsedTimer took;
    took.start();
    d->isReady = d->setUp();
    d->steps.append(QStringLiteral("the world made in %1 ms%2")
                        .arg(took.elapsed())
                        .arg(d->replacingMoves ? QStringLiteral(", on a home that cannot move without replacing") : QString()));
}

TrialWorld::~TrialWorld()
{
    d->otherHome.reset();
    d->second.reset();
    d->life.reset();
    d->road.reset();
    d->privatePort.stop();
    if (d->stall.patienceMs > 0)
        kv::sim::SimBoxTransferConnection::setInterimMsForTests(0);
    TrialStreams::install();
    // Mounts over the download folder go before the disk holding it.
    d->restoreFolder();
    d->downDisk.reset();
    d->ownDisk.reset();
    d->boxDisk.reset();
    // Its names that are not UTF-8 are removed by their bytes, which the temporary folder's own
    // removal, by names decoded, cannot.
    if (d->root.autoRemove())
        TrialFiles::removeAll(d->rootPath());
    qInstallMessageHandler(d->before);
}

bool TrialWorld::ready() const
{
    return d->isReady;
}

void TrialWorld::apply(const Action &action)
{
    std::ostringstream text;
    text << action;
    d->steps.append(QString::fromStdString(text.str()));
    d->stepArms.push_back(d->life ? 0 : -1);
    if (!d->life)
        return;
    QElapsedTimer took;
    took.start();
    // What the log said since the last check is judged by what was done before this step.
    d->noteRoad();
    d->checkDigestWords();
    // A download judged by what it has its service write runs on alone through a settle, a wait
    // or a change of pace, and through nothing else.
    if (d->costed && action.act != Act::Settle && action.act != Act::Wait && action.act != Act::Slow) {
        d->costed.reset();
        d->steps.append(QStringLiteral("  the download of the tree of many files runs on beside this step: not judged by what it writes"));
    }
    d->step(action);
    d->noteRoad();
    const qint64 stepMs = took.elapsed();
    d->checkAll();
    d->steps.append(QStringLiteral("    (%1 ms, checked in %2 ms)").arg(stepMs).arg(took.elapsed() - stepMs));
}

void TrialWorld::finish()
{
    d->steps.append(QStringLiteral("finish"));
    // The end starts every task again: a download still judged by what it writes runs alone no more.
    d->costed.reset();
    if (!d->life)
        return;
    QElapsedTimer took;
    took.start();
    d->noteRoad();
    d->checkDigestWords();
    // A harm the last steps drew waits for the transfers under way to reach its place: taken
    // back at once, a cut drawn with the download that was to meet it would never be played.
    if (d->road->placeArmed()) {
        kv::test::waitUntil([&] { return !d->road->placeArmed() || d->allSettled(d->life->rows()); }, 30000);
        d->noteRoad();
        d->checkAll();
    }
    // So does a replay the uploads under way may still land, and one whose upload landed waits
    // for its time (1.8 s at most) and for the box's answers to what it sends again: what the box
    // does with them is checked before the harms are taken back.
    if (d->road->replayWaits()) {
        kv::test::waitUntil([&] {
            return !d->road->replayWaits()
                   || (!d->road->replayDue() && !d->road->carrying() && d->allSettled(d->life->rows()));
        }, 30000);
        d->noteRoad();
        d->checkAll();
    }
    d->takeHarmsBack();
    // Every task started again on a clean road ends done; a few rounds, as a retry on a
    // machine this busy may meet a stall of its own.
    for (int round = 0; round < 3; ++round) {
        const QJsonArray rows = d->life->rows();
        if (std::all_of(rows.begin(), rows.end(),
                        [](const QJsonValue &row) { return row.toObject().value(QStringLiteral("status")).toInt() == 3; }))
            break;
        QJsonArray stopped;
        for (const QJsonValue &row : rows) {
            const int status = row.toObject().value(QStringLiteral("status")).toInt();
            if (status == 2)
                stopped.append(row.toObject().value(QStringLiteral("id")));
        }
        for (const QJsonValue &id : std::as_const(stopped)) {
            kv::test::waitUntil([&] {
                d->life->call("start", {{QStringLiteral("task_list"), QJsonArray{id}}});
                return rowOf(d->life->rows(), id.toInt()).value(QStringLiteral("status")).toInt() != 2;
            });
        }
        d->life->call("retry", {{QStringLiteral("task_list"), QJsonArray{}}});
        // Those started or tried again begin anew; those that ran on keep what was done to them.
        for (Task &task : d->tasks) {
            const int status = rowOf(rows, task.id).value(QStringLiteral("status")).toInt(-1);
            task.stopped = false;
            if (status == 2 || status == 4)
                d->began(task);
        }
        d->settle(120000);
        d->noteRoad();
    }
    const QJsonArray rows = d->life->rows();
    d->noteRoad();
    d->checkRows(rows, false);
    for (const QJsonValue &value : d->life->rows()) {
        const QJsonObject row = value.toObject();
        if (row.value(QStringLiteral("status")).toInt() == 3)
            continue;
        Known known = Known::None;
        bool expected = false;
        for (const Task &task : std::as_const(d->tasks)) {
            if (!task.second && task.id == row.value(QStringLiteral("id")).toInt()) {
                known = Impl::knownFailure(task, row.value(QStringLiteral("err_no")).toInt());
                expected = d->failsOnlyForNamesNotUtf8(task, row) || d->failsOnlyForFoldersInTheWay(task, row);
            }
        }
        if (expected)
            continue;
        d->fault(QStringLiteral("on a clean road, started again, a task does not end done: %1").arg(compact(row)), known);
    }
    d->checkUserFiles(false);
    d->checkDigestWords();
    d->checkBoxFilesReplaced();
    // The second home's tasks end done too, and are deleted, before nothing left of either is looked for.
    if (d->otherHome) {
        d->otherHome->finish();
        d->checkBoxFilesReplaced();
    }
    d->readJournal(true);
    for (auto it = d->journal.owner.cbegin(); it != d->journal.owner.cend(); ++it) {
        if (!d->formerOwner.contains(it.key()))
            d->formerOwner.insert(it.key(), {QStringLiteral("task %1 was deleted at the end").arg(it.value()), false});
    }
    d->life->call("del", {{QStringLiteral("task_list"), QJsonArray{}}});
    d->tasks.clear();
    // The next "init" asks the box again for what it owes: then nothing at all is left.
    d->checkNothingLeft(QStringLiteral("with every task deleted"));
    d->life->call("init", d->initBody());
    d->checkNothingLeft(QStringLiteral("with every task deleted and the road named again"), true);
    d->checkUserFiles(true);
    d->noteRoad();
    d->steps.append(QStringLiteral("    (%1 ms)").arg(took.elapsed()));
}

const QStringList &TrialWorld::faults() const
{
    return d->faults;
}

QStringList TrialWorld::known() const
{
    QStringList names;
    for (const Known known : d->knownMet)
        names.append(QLatin1String(knownName(known)));
    names.sort();
    return names;
}

std::vector<bool> TrialWorld::played() const
{
    std::vector<bool> played;
    for (const int armed : d->stepArms)
        played.push_back(armed == 0 || (armed > 0 && d->road->played(armed)));
    return played;
}

QString TrialWorld::story() const
{
    QString text = QStringLiteral("steps:\n  ") + d->steps.join(QStringLiteral("\n  "));
    // The last lines of the service's log, in its process of its own.
    QFile log(d->root.filePath(QStringLiteral("service-%1.log").arg(d->lives)));
    if (log.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = log.readAll().split('\n');
        text += QStringLiteral("\nthe service's last log lines (life %1):\n").arg(d->lives);
        for (qsizetype i = std::max<qsizetype>(0, lines.size() - 60); i < lines.size(); ++i)
            text += QStringLiteral("  ") + QString::fromUtf8(lines.at(i)) + u'\n';
    }
    if (d->otherHome) {
        QFile otherLog(d->otherHome->log());
        if (otherLog.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> lines = otherLog.readAll().split('\n');
            text += QStringLiteral("the second home's service's last log lines:\n");
            for (qsizetype i = std::max<qsizetype>(0, lines.size() - 30); i < lines.size(); ++i)
                text += QStringLiteral("  ") + QString::fromUtf8(lines.at(i)) + u'\n';
        }
    }
    QMutexLocker locker(&logRing().mutex);
    if (!logRing().lines.empty()) {
        text += QStringLiteral("the second client's last log lines:\n");
        for (const QString &line : logRing().lines)
            text += QStringLiteral("  ") + line + u'\n';
    }
    return text;
}

QStringList play(const std::vector<Action> &actions, QString *story, bool strict, QStringList *known,
                 const QString &awaited, std::vector<bool> *played, const StallRule &stall, bool replacingMoves)
{
    TrialWorld world(strict, awaited, stall, replacingMoves);
    if (!world.ready())
        return {QStringLiteral("the trial's world could not be made")};
    for (const Action &action : actions) {
        world.apply(action);
        if (!world.faults().isEmpty())
            break;
    }
    if (world.faults().isEmpty())
        world.finish();
    if (story)
        *story = world.story();
    if (known)
        *known = world.known();
    if (played) {
        *played = world.played();
        played->resize(actions.size(), false);
    }
    return world.faults();
}

} // namespace kv::test::trial
