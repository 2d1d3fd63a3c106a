#pragma once

// A seeded random trial of the transfer service against the simulated box: a sequence of
// actions (adds, stops, starts, deletes, quits and real kills of the service, which runs in a
// process of its own; writes, cuts, removals, links and folders in place of the sources on
// either side; a download folder made full, read-only, removed or renamed away; a box whose
// storage is full; faults of the road between the service and the box; a second client on the
// same home; a second home beside the first, with its own journal and service) is played
// against a world of its own, and after every step the promises the service makes are checked:
// - a row that says done holds, at every name its source had, exactly one whole version of what
//   was there;
// - no file of the user's is changed or removed that the user did not ask for;
// - no part file or box partial is left that no listed, unfinished task holds: checked after
//   every step, each named by the journal's record of its task;
// - a folder's download lands in a folder of its own, never in one that stood at its name as it
//   was added; a part in a download folder that is a link is told to the journal at the
//   folder's name, never where the link leads;
// - after a quit every task comes back; after a kill every task the journal had written comes
//   back and none twice, and only the adds the journal's stated window may lose are lost, and
//   only what was told to the journal after its last write (by the change count that marked it)
//   is left behind unnamed;
// - a failed row's code is one of those that what was done to it (a harm of the road, a change
//   of its source, a full or unwritable folder, a full box) can give, and has words, as each of
//   its items' codes; no task runs on for long with nothing moving; and on a clean road every
//   task started again ends done;
// - each home's rows, journal, parts and landed files show its own tasks alone, and a kill or a
//   quit of one home's service leaves the other's tasks as they were;
// - a download of the tree of a thousand files that runs alone has its service write, by the
//   kernel's count of its process's writes, no more than its files and 2 kB for each of them
//   besides what the trial's own calls have it write: a journal that grows with the files
//   landed, not with their square.
// The sequences are drawn by the property in SimTransferTrialTest.cpp; a sequence that
// broke a promise is kept there as a row that plays it again.

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kv::test::trial {

// What a step does; its arguments a, b and c are read modulo what they choose among, so a
// shrunk or hand-written sequence is always playable.
enum class Act {
    Upload,   // a: local source (0 a/x.bin, 1 b/x.bin, 2 a/y.bin, 3 the folder pics, 4 the folder odd) into the box's /in
    Download, // a: box source (0 /src/x.bin, 1 /other/x.bin, 2 /src/y.bin, 3 the folder /src/sub, 4 the folder /odd) into the download folder
    Stop,     // a: which task (by the order they were added)
    Start,    // a: which task; a failed one is retried
    Delete,   // a: which task
    Quit,     // the service closes as the client quits, and starts again over its journal
    Kill,     // a (0, 1, 3, 20) downloads are added, and b (0, 5, 50, 300 ms) later the service is killed, and starts again
    Write,    // a: which file (0-4 local, 5-9 the box's), b: how (WriteKind), c: its new size (TrialFiles::kSizes)
    Road,     // a: which fault (RoadFault), b: its place or field, c: for how many connections
    Second,   // a second client on the same home: a: 0 upload, 1 download, b: its source, c: how long it lives (0, 100, 300, 600 ms)
    Settle,   // waits until no task runs or waits
    Wait,     // a: how long (0, 40, 160, 400 ms)
    Slow,     // a: how slow the road and the local disk are from now on (0 not at all; 3, a disk so slow that
              // each file of a folder has a write of the journal's own, is played by rows only, never drawn)
    Folder,   // the download folder: a: 0 its disk full, 1 read-only (a read-only mount, EROFS), 2 removed, 3 renamed away,
              // 4 back as it was, 5 mode 0555 (EACCES, the service's capabilities to override it dropped), 6 moved
              // and a link left at its name, 7 its disk out of inodes; played by rows only, never drawn: 8 a
              // download of /src/x.bin added, and the folder made mode 0555 at the moment its landing has taken
              // its name and not yet let its part's name go (held there until then), which only a world whose
              // home cannot move without replacing has (TrialWorld's `replacingMoves`)
    BoxDisk,  // the box's storage: a: 0 full, 1 room again, 2 the box quits and starts again on it (the requests of the
              // last upload it put in place sent to it again), 3 moved and a link left at its name (or put back),
              // 4 copied onto a disk of its own mounted at its name (or back onto the box's disk); rows only:
              // 5 slow to read, the head of each partial it holds now proved in kSlowProofTimes the service's
              // patience whenever an upload takes it up (kSlowHeadProof)
    Tree,     // a folder as users have them, made on both sides at its first use: a: 0 of 1,000 files of 1-3 bytes,
              // 1 100 levels deep with a file at each, 2 a file at a path near the 4 KiB limit, 3 holding links (to
              // nowhere, to itself, round a loop, to a folder outside, to a file inside); b: 0 uploaded into the
              // box's /in, 1 downloaded into the download folder
    Home,     // a second home beside the first, against the same box, made at its first use (TrialHome): its own
              // files, download folder, journal and service; a: 0 an upload of its own into the box's /in, 1 a
              // download into its download folder (b: 0-2 a file, 3 a folder), 2 its service killed just after b
              // (0, 1, 3, 20) downloads are added, 3 its service quits; each of its lives started again at once
};
constexpr int kTrees = 4;

// How many harms of the download folder (Act::Folder's a) and of the box (Act::BoxDisk's a) there are.
// The trial draws kFolderHarms of the folder's; a step may name one more (kFolderSteps), its last,
// kFolderAtLanding, played by rows only (a world of its own disk, a landing held).
constexpr int kFolderHarms = 8;
constexpr int kFolderSteps = 9;
constexpr int kFolderBack = 4;
constexpr int kFolderAtLanding = 8;
constexpr int kBoxHarms = 6;
// Played by rows only, never drawn (a case of it lasts several times the service's patience with
// the box, 15 s unless a row's StallRule shortens it): the box's disk slow to read for the partials
// it holds as the step is played, so taking one up (after the box started again, which forgot
// their digests) holds the upload while the box proves the partial's head, longer than the
// sender waits for a box that says nothing. The box is no worse for it: the take-up lands.
constexpr int kSlowHeadProof = 5;
constexpr int kSlowProofTimes = 3;
// The harms a step may name; the trial draws all but the last, kSlowHeadProof (stepKinds() draws 5).
constexpr int kBoxHarmsDrawn = 5;

enum class WriteKind {
    InPlace,          // the same size, new bytes, new times
    InPlaceTimesBack, // the same size, new bytes, the old modification time put back
    TruncateWrite,    // truncated and written again
    RenameOver,       // a new file written beside it and renamed over it
    SameTick,         // two versions written one after the other, the first one's times put back
    MidRead,          // in place, times put back, as the service's read of it reaches its middle
    Truncate,         // cut to half its size
    Delete,           // removed
    RenameAway,       // renamed to another name in its folder
    Link,             // replaced by a symbolic link to a file elsewhere
    Folder,           // replaced by a folder holding a file
    Unreadable,       // mode 000: a local file the service (its capabilities dropped) cannot open, EACCES
};
constexpr int kWriteKinds = 12;

enum class RoadFault {
    DropRequestField, // b: which field of TrialRoad::kRequestFields, dropped from the requests that hold it
    DropAnswerField,  // b: which field of TrialRoad::kAnswerFields, dropped from the answers that hold it
    FlipToBox,        // a byte of what goes to the box flipped at place b (TrialRoad::kPlaces)
    FlipFromBox,      // a byte of what comes from the box flipped there
    CutToBox,         // what goes to the box cut off there
    CutFromBox,       // what comes from the box cut off there
    HoldConnect,      // the road takes no connection for (b+1)*150 ms, its queue full
    Replay,           // the requests of the next upload are sent to the box once more, (b+1)*300 ms after it landed
    // Played by rows only, never drawn (a case of it lasts the service's stall span, 5 s, and more):
    // the next connection that carries place b from the box stops there, silent both ways while
    // it stays open; from the arm until it is let go every connection is carried at
    // TrialRoad::kPaceBesideAStall, so the transfers beside it are still under way, and moving,
    // when its run is judged stalled.
    Stall,
};
// The faults a step may name; the trial draws all but the last, Stall (stepKinds() draws 8).
constexpr int kRoadFaults = 9;

struct Action
{
    Act act = Act::Wait;
    int a = 0;
    int b = 0;
    int c = 0;
};

// What one argument of a kind of step chooses among: values 0 .. values - 1, each drawn as
// often as another whatever the size the sequences are drawn at.
struct StepArgument
{
    const char *name = nullptr; // null: the kind takes no such argument
    int values = 1;
};

// Two arguments of a kind whose values mean more together than apart (a road's fault and its
// place, a write's file and how it is written): the trial counts how often each pair of their
// values was drawn, as a pair never drawn is a case never played however often each value is.
struct ArgumentPair
{
    int first = 0; // index into StepKind::args
    int second = 1;
};

// A kind of step, how often it is drawn among the others, its arguments a, b and c, and the
// pairs of them whose values combine.
struct StepKind
{
    Act act = Act::Wait;
    const char *name = "";
    int weight = 1;
    StepArgument args[3];
    std::vector<ArgumentPair> together;
};

// Every kind of step the trial plays, in the order of Act.
const std::vector<StepKind> &stepKinds();
const StepKind &stepKind(Act act);

// As C++ that makes the step again ("{Act::Upload, 1, 0, 0}").
std::ostream &operator<<(std::ostream &os, const Action &action);
// The whole sequence as C++ rows of the replay table.
std::string sequenceText(const std::vector<Action> &actions);

// The first of TrialRoad::kPlaces that only a transfer of a large file reaches: the trial's
// questions, its small files and its odd folder's end before it.
constexpr int kFirstLatePlace = 3;
// A flip or a cut at a late place waits for the next connection that reaches it, which a case
// of a few steps may never make: each such step of `drawn` is followed by a transfer of the
// largest file the way the harm goes (an upload of a/y.bin, a download of /src/x.bin), that
// file written anew at the largest size first when an earlier step wrote it. Two harms wait
// for one kind of transfer alike, and are followed by it: a replay for an upload that lands (of
// b/x.bin, the box given room first when an earlier step filled it, the file written anew when
// one wrote it), and a dropped "Range" or "If-Range" (or an answer's "Content-Range") for a
// download taken up from its part (of /src/x.bin, slowed and cut off mid-way by a quit, the
// next life taking it up; the download folder put back first when an earlier step harmed it,
// the file written anew when one wrote it, the slowness drawn before put back after). Until a step settles, a drawn delete (which may
// take the replay's upload off the list) or replay armed anew (which drops the first) comes after
// a settle, which lets the upload land and the replay be sent. `drawnAt`, when given, is told
// where each drawn step is in what is returned: what follows it was not drawn.
std::vector<Action> followedToTheirPlaces(const std::vector<Action> &drawn, std::vector<size_t> *drawnAt = nullptr);
// The steps of `actions` (each as C++) that harm where only such a transfer reaches and are not
// so followed, or a replay whose upload a later step may take away before a settle.
std::vector<std::string> unreachedPlaces(const std::vector<Action> &actions);

// One world of the trial: a box, a road to it, a home with the user's files, the service in a
// process of its own.
// The service's rule for a run that moves too little: fewer than `bytesPerSecond` over `spanMs`
// fails it as stalled; 0: the trial's own (512 bytes a second over 5 s). `patienceMs`: how long
// the service's road waits for a box that sends nothing (0: the road's own, 15 s); the box's
// interim answers then go a quarter of it apart.
struct StallRule
{
    int bytesPerSecond = 0;
    int spanMs = 0;
    int patienceMs = 0;
};

class TrialWorld
{
public:
    // `strict`: the faults already known and being mended fail it too (else each is noted in the
    // story and let be), and a box partial a second client leaves as it quits over a road harmed
    // or slowed meanwhile counts (else it is let be: the quit waits only a few seconds for the
    // box, which sweeps what is left once it is a week old).
    // `awaited`: the words of one fault already known (as known() names them) that fails it all the same.
    // `stall`: the rule by which the service judges a run stalled, and how long its road waits
    // for a silent box, when not the trial's own.
    // `replacingMoves`: the home's disk cannot move a file without replacing what stands at its
    // name (renameat2's no-replace fails with EINVAL, as on NFS and some FUSE homes), for every
    // life of its service; so too every world when KV_TRIAL_REPLACING_MOVES is set.
    explicit TrialWorld(bool strict = false, const QString &awaited = {}, const StallRule &stall = {},
                        bool replacingMoves = false);
    ~TrialWorld();
    TrialWorld(const TrialWorld &) = delete;
    TrialWorld &operator=(const TrialWorld &) = delete;

    // Whether the world could be made (folders, ports, the service).
    bool ready() const;
    // Plays one step and checks every promise after it.
    void apply(const Action &action);
    // The end: every harm taken back, every task started again and waited for (each must end
    // done), every promise checked, then every task deleted and nothing left behind checked.
    void finish();
    // The promises broken so far, each in words; empty while none is.
    const QStringList &faults() const;
    // The faults already known that it met and let be, each named once.
    QStringList known() const;
    // Which of the steps given so far were played: each given to a service, and a road's harm
    // done at least once (a flip or a cut at a place no later connection reached was not).
    std::vector<bool> played() const;
    // What happened, step by step, and the service's last log lines: for a failure's report.
    QString story() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Plays a whole sequence in a world of its own; the faults found (empty: none), the known
// faults it met in `known`, and which of its steps were played in `played` (TrialWorld::played).
QStringList play(const std::vector<Action> &actions, QString *story = nullptr, bool strict = false,
                 QStringList *known = nullptr, const QString &awaited = {}, std::vector<bool> *played = nullptr,
                 const StallRule &stall = {}, bool replacingMoves = false);

} // namespace kv::test::trial
