#pragma once

// A seeded random trial of the transfer service against the simulated box: a sequence of
// actions (adds, stops, starts, deletes, quits and kills of the service, writes to the
// sources, faults of the road between the service and the box, a second client on the same
// home) is played against a world of its own, and after every step the promises the service
// makes are checked:
// - a row that says done has at its destination exactly one whole version its source had;
// - no file of the user's is changed or removed that the user did not ask for;
// - once every task is done or deleted, no part file or box partial is left on either side;
// - after a kill, every add the journal had written comes back, none twice; after a quit,
//   every unfinished task does;
// - a row's state and code agree with what was done to it, and on a clean road every task
//   started again ends done.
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
    Upload,   // a: local source (0 a/x.bin, 1 b/x.bin, 2 a/y.bin, 3 the folder pics) into the box's /in
    Download, // a: box source (0 /src/x.bin, 1 /other/x.bin, 2 /src/y.bin, 3 the folder /src/sub) into home/down
    Stop,     // a: which task (by the order they were added)
    Start,    // a: which task; a failed one is retried
    Delete,   // a: which task
    Quit,     // the service closes and starts again over its journal
    Kill,     // the service is killed b (0, 10, 50, 100 ms) after its journal was last written, and starts again
    Write,    // a: which source file (0-4 local, 5-9 box), b: how (WriteKind), c: its new size (kSizes)
    Road,     // a: which fault (RoadFault), b: its place or field, c: for how many connections
    Second,   // a second client on the same home: a: 0 upload, 1 download, b: its source, c: how long it lives (0, 100, 300, 600 ms)
    Settle,   // waits until no task runs or waits
    Wait,     // a: how long (0, 40, 160, 400 ms)
    Slow,     // a: how slow the road and the local disk are from now on (0 not at all)
};

enum class WriteKind {
    InPlace,        // the same size, new bytes, new times
    InPlaceTimesBack, // the same size, new bytes, the old modification time put back
    TruncateWrite,  // truncated and written again
    RenameOver,     // a new file written beside it and renamed over it
    SameTick,       // two versions written one after the other, the first one's times put back
};

enum class RoadFault {
    DropRequestField, // b: which field of kRequestFields, dropped from the requests that hold it
    DropAnswerField,  // b: which field of kAnswerFields, dropped from the answers that hold it
    FlipToBox,        // a byte of what goes to the box flipped at place b (kPlaces: in the head, past it, in a small, middling or large body)
    FlipFromBox,      // a byte of what comes from the box flipped there
    CutToBox,         // what goes to the box cut off there
    CutFromBox,       // what comes from the box cut off there
    HoldConnect,      // the road takes no connection for (b+1)*150 ms, its queue full
};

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

// A kind of step, how often it is drawn among the others, and its arguments a, b and c.
struct StepKind
{
    Act act = Act::Wait;
    const char *name = "";
    int weight = 1;
    StepArgument args[3];
};

// Every kind of step the trial plays, in the order of Act.
const std::vector<StepKind> &stepKinds();
const StepKind &stepKind(Act act);

// As C++ that makes the step again ("{Act::Upload, 1, 0, 0}").
std::ostream &operator<<(std::ostream &os, const Action &action);
// The whole sequence as C++ rows of the replay table.
std::string sequenceText(const std::vector<Action> &actions);

// One world of the trial: a box, a road to it, a home with the user's files, the service.
class TrialWorld
{
public:
    // `strict`: a box partial a second client leaves as it quits over a road harmed or slowed
    // meanwhile counts too (else it is noted in the story and let be: the quit waits only a
    // few seconds for the box, which sweeps what is left once it is a week old).
    explicit TrialWorld(bool strict = false);
    ~TrialWorld();
    TrialWorld(const TrialWorld &) = delete;
    TrialWorld &operator=(const TrialWorld &) = delete;

    // Whether the world could be made (folders, ports).
    bool ready() const;
    // Plays one step and checks every promise after it.
    void apply(const Action &action);
    // The end: the road made clean, every task started again and waited for (each must end
    // done), every promise checked, then every task deleted and nothing left behind checked.
    void finish();
    // The promises broken so far, each in words; empty while none is.
    const QStringList &faults() const;
    // What happened, step by step, and the service's last log lines: for a failure's report.
    QString story() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Plays a whole sequence in a world of its own; the faults found (empty: none).
QStringList play(const std::vector<Action> &actions, QString *story = nullptr, bool strict = false);

} // namespace kv::test::trial
