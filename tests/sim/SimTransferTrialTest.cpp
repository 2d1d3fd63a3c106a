// A seeded random trial of the transfer service against the simulated box (the world, its
// steps and the promises checked after each are in SimTransferTrial.h). Each case draws a
// sequence of steps from the seed and plays it in a world of its own; a sequence that breaks
// a promise is shortened (rapidcheck) and printed as C++, to be kept below as a row of
// SequencesOnceBroken, which plays it again on every run.
//
// Repeating: the suite plays the seed kCiSeed unless asked for another; the run prints
// "trial: seed <n>, <cases> case(s) played", and a failure prints its seed with the shortened
// sequence, and the RC_PARAMS that play its cases again: the seed with the count of cases and
// the largest size, for rapidcheck draws each case at a size spread over the count, so the seed
// played at another count draws other sequences (the sequences are the seed's; what the threads
// make of them may differ from run to run), e.g.
//   RC_PARAMS="seed=123 max_success=10 max_size=100" test_sim --gtest_filter='SimTransferTrial.*'
// RC_PARAMS="max_success=<n>" plays n cases (CI plays kCiCases); KV_TRIAL_SHRINK_SECONDS
// bounds how long a failure is shortened (kShrinkSeconds unless set); KV_TRIAL_STORIES=1 prints
// every case's story, each step with how long it and the checks after it took. scripts/soak plays
// seed after seed for as long as it is told.

#include "tests/sim/SimTransferTrial.h"
#include "tests/sim/SimTransferTrialDraws.h"
#include "tests/sim/SimTransferTrialRoad.h"
#include "tests/sim/SimTransferTrialService.h"

#include "tests/support/AddressSanitizer.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/SeededProperty.h"

#include <rapidcheck.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSet>
#include <QtGlobal>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>

namespace kv::test::trial {

// rapidcheck shows a step as the C++ that makes it.
void showValue(const Action &action, std::ostream &os)
{
    os << action;
}

// Every argument over its whole range whatever the size the case is drawn at (rapidcheck narrows
// an integer's range with the size, and the sequences are drawn small), each shrinking toward 0,
// the plainest choice.
rc::Gen<int> wholeRange(int values)
{
    return rc::gen::resize(rc::kNominalSize, rc::gen::inRange(0, values));
}

// Steps, each kind as often as its weight says, its arguments drawn by `argument` (wholeRange for
// the trial's own).
rc::Gen<Action> stepsWith(const std::function<rc::Gen<int>(int values)> &argument)
{
    const std::vector<StepKind> &kinds = stepKinds();
    int total = 0;
    for (const StepKind &kind : kinds)
        total += kind.weight;
    return rc::gen::mapcat(wholeRange(total), [argument, &kinds](int drawn) {
        auto it = kinds.cbegin();
        for (; drawn >= it->weight; ++it)
            drawn -= it->weight;
        const auto act = it->act;
        return rc::gen::map(rc::gen::tuple(argument(it->args[0].values), argument(it->args[1].values),
                                           argument(it->args[2].values)),
                            [act](const std::tuple<int, int, int> &args) {
                                return Action{act, std::get<0>(args), std::get<1>(args), std::get<2>(args)};
                            });
    });
}

} // namespace kv::test::trial

namespace rc {

template<>
struct Arbitrary<kv::test::trial::Action>
{
    static Gen<kv::test::trial::Action> arbitrary() { return kv::test::trial::stepsWith(kv::test::trial::wholeRange); }
};

} // namespace rc

namespace {

using kv::test::trial::Act;
using kv::test::trial::Action;
using kv::test::trial::TrialDraws;
using kv::test::trial::WriteKind;
using kv::test::trial::kWriteKinds;

// Cases a CI run plays: well within a minute on a loaded machine.
constexpr int kCiCasesPlain = 40;
#ifdef KV_ADDRESS_SANITIZER
constexpr int kCiCases = 6; // each case several times slower, its service started in a process of its own at each life
#else
constexpr int kCiCases = kCiCasesPlain;
#endif
// The seed the suite plays when none is asked for.
constexpr uint64_t kCiSeed = 20261735;
constexpr int kShrinkSeconds = 90;
constexpr int kMaxSize = 100;

int envNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

// Sequences of `steps` as the trial draws its own: up to 30 steps at the largest size.
rc::Gen<std::vector<Action>> drawnSequencesOf(const rc::Gen<Action> &steps)
{
    return rc::gen::scale(0.3, rc::gen::container<std::vector<Action>>(steps));
}

// The same as they are played: each harm at a late place followed by a transfer that reaches it.
rc::Gen<std::vector<Action>> sequencesOf(const rc::Gen<Action> &steps)
{
    return rc::gen::map(drawnSequencesOf(steps),
                        [](const std::vector<Action> &drawn) { return kv::test::trial::followedToTheirPlaces(drawn); });
}

// The sequences the trial draws, and as it plays them.
rc::Gen<std::vector<Action>> drawnSequences()
{
    return drawnSequencesOf(rc::gen::arbitrary<Action>());
}

rc::Gen<std::vector<Action>> sequences()
{
    return sequencesOf(rc::gen::arbitrary<Action>());
}

// The parameters the trial plays its cases with, `asked` being RC_PARAMS's words.
rc::detail::TestParams trialParams(const QByteArray &asked)
{
    rc::detail::TestParams params = kv::test::propertyParams(kCiCases, asked);
    if (!asked.contains("max_size"))
        params.maxSize = kMaxSize;
    // The suite plays the same sequences at every run, so a red run is the code's and repeats;
    // scripts/soak and RC_PARAMS="seed=<n>" explore others.
    if (!asked.contains("seed"))
        params.seed = kCiSeed;
    return params;
}

// The trial's worlds mount disks of their own (a full one, a read-only folder) where they can: in
// a mount namespace of the test's own, which the test is played in again when one can be made.
// Where none can, it plays here, and those steps say in its story that they could not be done.
bool playElsewhere()
{
    return !kv::test::OwnMountNamespace::inside() && kv::test::OwnMountNamespace::impossible().isEmpty();
}

// The service of the trial's worlds, in a process of its own (SimTransferTrialService.h); skipped
// unless it is told to serve.
TEST(SimTransferTrialService, ServesTheTrialFromAProcessOfItsOwn)
{
    if (!kv::test::trial::TrialService::toServe())
        GTEST_SKIP() << "the trial starts this in a process of its own to be its service";
    kv::test::trial::TrialService::serve();
}

TEST(SimTransferTrial, EverySequenceOfStepsKeepsTheServicesPromises)
{
    if (playElsewhere())
        return kv::test::OwnMountNamespace::runCurrentTest(true, 24 * 60);
    const rc::detail::TestParams params = trialParams(qgetenv("RC_PARAMS"));
    const qint64 shrinkMs = qint64(envNumber("KV_TRIAL_SHRINK_SECONDS", kShrinkSeconds)) * 1000;
    QElapsedTimer sinceFailure;
    int played = 0;
    // What the cases played drew, up to the first failure (its shortening draws no new ground).
    TrialDraws draws;
    // The faults already known, being mended, that the cases met, and in how many cases each.
    std::map<std::string, int> knownMet;
    // The last failure's words: rapidcheck plays the shortest sequence once more to show it,
    // and a fault that comes only now and then may not come that time.
    std::string lastFailure;
    const auto property = [&] {
        // Drawn as sequences() draws them (the same cases), followed to their places here: the
        // table counts what was drawn, not the steps that follow a harm, so a kind never drawn
        // shows however often a follow plays it.
        const auto drawn = *drawnSequences();
        std::vector<size_t> drawnAt;
        const auto actions = kv::test::trial::followedToTheirPlaces(drawn, &drawnAt);
        // Shortening a failure stops once its time is spent: the shortest sequence found so
        // far is the one reported.
        if (sinceFailure.isValid() && sinceFailure.elapsed() > shrinkMs)
            return;
        ++played;
        QString story;
        QStringList known;
        std::vector<bool> stepsPlayed;
        const QStringList faults = kv::test::trial::play(actions, &story, false, &known, {}, &stepsPlayed);
        if (!sinceFailure.isValid()) {
            std::vector<bool> drawnPlayed;
            for (const size_t at : drawnAt)
                drawnPlayed.push_back(at < stepsPlayed.size() && stepsPlayed.at(at));
            draws.add(drawn, &drawnPlayed);
            for (const QString &fault : std::as_const(known))
                ++knownMet[fault.toStdString()];
        }
        // KV_TRIAL_STORIES=1 tells every case's story, passed or not.
        if (qEnvironmentVariableIsSet("KV_TRIAL_STORIES"))
            std::cout << "case " << played << ":\n" << story.toStdString() << std::endl;
        if (faults.isEmpty())
            return;
        if (!sinceFailure.isValid())
            sinceFailure.start();
        lastFailure = "seed " + std::to_string(params.seed) + ": " + faults.join(QStringLiteral("\n  ")).toStdString()
                      + "\nthe sequence, a row for SequencesOnceBroken:\n  " + kv::test::trial::sequenceText(actions)
                      + '\n' + story.toStdString();
        RC_FAIL(lastFailure);
    };
    kv::test::checkProperty("SimTransferTrial/EverySequenceOfStepsKeepsTheServicesPromises", property, params,
                            [&] { return "\nthe last failure played:\n" + lastFailure; });
    std::cout << "trial: seed " << params.seed << ", " << played << " case(s) played" << std::endl;
    std::cout << draws.report() << draws.pairReport() << std::flush;
    // Said, not judged: a harm drawn at the end of a case, or whose transfer a later step
    // stopped, is left unplayed now and then; the soak's report sums the runs'.
    for (const QString &pair : draws.unplayedPairs())
        std::cout << "trial: drawn, never played: " << pair.toStdString() << '\n';
    for (const auto &[fault, cases] : knownMet)
        std::cout << "trial: known, not mended yet, met in " << cases << " case(s): " << fault << std::endl;
}

// The cases CI plays (its seed, its count of cases in a plain build) draw every kind of step and
// every value of each of its arguments at least once: drawn here without being played, as the
// property above draws them.
// What the cases of a seed draw, without playing them, as the property above draws them.
TrialDraws drawnBy(uint64_t seed, int cases)
{
    rc::detail::TestParams params;
    params.seed = seed;
    params.maxSuccess = cases;
    params.maxSize = kMaxSize;
    TrialDraws draws;
    kv::test::checkProperty("SimTransferTrial/Draws", [&] { draws.add(*drawnSequences()); }, params);
    return draws;
}

// The cases CI plays (its seed, its count of cases in a plain build) draw every kind of step and
// every value of each of its arguments at least once.
TEST(SimTransferTrial, TheCiCasesDrawEveryKindOfStepAndEveryValueOfItsArguments)
{
    const TrialDraws draws = drawnBy(kCiSeed, kCiCasesPlain);
    // Pairs of values are too many for CI's cases to draw them all (the soak's runs do): said,
    // not judged.
    std::cout << draws.report() << draws.pairReport() << std::flush;
    ASSERT_EQ(draws.sequences(), kCiCasesPlain);
    if (draws.undrawn().isEmpty())
        return;
    // A change of the steps or their weights may leave the seed short: the next seed that is not.
    std::string next = "none of the next 5,000 seeds draws them all: weigh the steps again";
    for (uint64_t seed = kCiSeed + 1; seed <= kCiSeed + 5000; ++seed) {
        if (drawnBy(seed, kCiCasesPlain).undrawn().isEmpty()) {
            next = "seed " + std::to_string(seed) + " draws them all";
            break;
        }
    }
    ADD_FAILURE() << "never drawn by the CI's cases: " << draws.undrawn().join(QStringLiteral(", ")).toStdString()
                  << "\n(" << next << ")";
}

// What `sequences` draws, as many sequences as make `steps` steps, as the trial draws its cases:
// each from a seed split off `seed`, at sizes going round from 0 to the largest.
TrialDraws stepsDrawn(const rc::Gen<std::vector<Action>> &sequences, uint64_t seed, int steps)
{
    TrialDraws draws;
    rc::Random random(seed);
    for (int size = 0; draws.steps() < steps; size = (size + 1) % (kMaxSize + 1))
        draws.add(sequences(random.split(), size).value());
    return draws;
}

// The pairs of values that combine a generator leaves undrawn, or draws at less than a third of an
// even share of their kind's steps: a shape of the generator (a range narrowed with the size, a
// pair mapped away) rather than luck, at 20,000 steps.
constexpr int kPairSteps = 20000;
constexpr double kFairShare = 1.0 / 3;

QStringList unfairPairs(const TrialDraws &draws)
{
    return draws.starvedPairs(kFairShare);
}

// Every pair of values of the arguments that combine (a road's fault and its place, a write's
// file and how) is drawn, and none far less often than the others: a run of the soak long enough
// to draw a pair's share of steps plays it.
TEST(SimTransferTrial, EveryPairOfValuesThatCombineIsDrawnWithAFairShare)
{
    const TrialDraws draws = stepsDrawn(drawnSequences(), kCiSeed, kPairSteps);
    std::cout << draws.report() << draws.pairReport() << std::flush;
    const QStringList unfair = unfairPairs(draws);
    EXPECT_TRUE(unfair.isEmpty()) << "drawn unfairly in " << kPairSteps << " steps: "
                                  << unfair.join(QStringLiteral(", ")).toStdString();
}

// A generator that leaves a pair undrawn, or starves it, is found out by the check above.
TEST(SimTransferTrial, APairAGeneratorStarvesIsFoundOut)
{
    struct Planted
    {
        const char *what;
        rc::Gen<Action> steps;
        QString starved; // a pair it starves
    };
    const std::vector<Planted> planted = {
        {"a road's byte flipped from the box at the last place never drawn, the next place drawn in its stead",
         rc::gen::map(rc::gen::arbitrary<Action>(),
                      [](Action action) {
                          if (action.act == Act::Road && action.a % 8 == int(kv::test::trial::RoadFault::FlipFromBox)
                              && action.b % kv::test::trial::TrialRoad::kPlaceCount == 5)
                              action.b = 4;
                          return action;
                      }),
         QStringLiteral("Road fault/place 3/5")},
        {"arguments drawn over a range narrowed with the size, as rapidcheck draws an integer",
         kv::test::trial::stepsWith([](int values) { return rc::gen::inRange(0, values); }),
         QStringLiteral("Road fault/place 0/5")},
    };
    for (const Planted &plant : planted) {
        SCOPED_TRACE(plant.what);
        const TrialDraws draws = stepsDrawn(drawnSequencesOf(plant.steps), kCiSeed, kPairSteps);
        const QStringList unfair = unfairPairs(draws);
        std::cout << plant.what << ": " << unfair.size() << " pair(s) found unfair: "
                  << unfair.mid(0, 8).join(QStringLiteral(", ")).toStdString() << std::endl;
        EXPECT_TRUE(std::any_of(unfair.cbegin(), unfair.cend(),
                                [&](const QString &pair) { return pair.startsWith(plant.starved + QLatin1String(" (")); }))
            << plant.starved.toStdString() << " not found among " << unfair.join(QStringLiteral(", ")).toStdString();
    }
}

// A kind of step the generator never draws shows as undrawn in the table, however often the
// steps that follow a harm to its place play it: a Quit or a Settle weighed to nothing, each
// drawn one turned into a step of another kind, is found out though every dropped field's follow
// ends in a Quit and a replay's in a Settle.
TEST(SimTransferTrial, AKindNeverDrawnShowsAsUndrawnThoughTheFollowsPlayIt)
{
    for (const Act never : {Act::Quit, Act::Settle}) {
        const char *name = kv::test::trial::stepKind(never).name;
        SCOPED_TRACE(name);
        const rc::Gen<Action> steps = rc::gen::map(rc::gen::arbitrary<Action>(), [never](Action action) {
            if (action.act == never)
                action = {Act::Road, 7, 5, 0};
            return action;
        });
        // The follows do play it: what the table leaves out was played.
        rc::Random random(kCiSeed);
        bool followed = false;
        for (int size = 0; size <= kMaxSize && !followed; ++size) {
            const std::vector<Action> played = sequencesOf(steps)(random.split(), size).value();
            followed = std::any_of(played.cbegin(), played.cend(), [never](const Action &action) { return action.act == never; });
        }
        EXPECT_TRUE(followed) << "no follow played a " << name;
        const QStringList undrawn = stepsDrawn(drawnSequencesOf(steps), kCiSeed, kPairSteps).undrawn();
        EXPECT_TRUE(undrawn.contains(QLatin1String(name))) << "undrawn: " << undrawn.join(QStringLiteral(", ")).toStdString();
    }
}

// The harms that wait for one kind of transfer, which the few steps after them in a case seldom
// hold: a flip or a cut at a late place, for a transfer of the largest file; a replay, for an
// upload that lands; a dropped "Range" or "If-Range" (or an answer's "Content-Range"), for a
// download taken up from its part.
const char *waitingHarm(const Action &action)
{
    using kv::test::trial::RoadFault;
    using kv::test::trial::TrialRoad;
    if (action.act != Act::Road)
        return nullptr;
    const int place = std::abs(action.b) % TrialRoad::kPlaceCount;
    switch (RoadFault(std::abs(action.a) % kv::test::trial::kRoadFaults)) {
    case RoadFault::FlipToBox:
    case RoadFault::FlipFromBox:
    case RoadFault::CutToBox:
    case RoadFault::CutFromBox:
        return place >= kv::test::trial::kFirstLatePlace ? "a flip or a cut at a late place" : nullptr;
    case RoadFault::Replay:
        return "a replay";
    case RoadFault::DropRequestField: {
        const QByteArray field = TrialRoad::kRequestFields.at(place % TrialRoad::kRequestFields.size());
        return field == "Range" || field == "If-Range" ? "a dropped range field" : nullptr;
    }
    case RoadFault::DropAnswerField:
        return TrialRoad::kAnswerFields.at(place % TrialRoad::kAnswerFields.size()) == "Content-Range" ? "a dropped range field"
                                                                                                        : nullptr;
    default:
        return nullptr;
    }
}

// Each of them is followed by its transfer in every sequence the trial draws, whatever came
// before it: the file written anew first when an earlier step wrote it (a late place's at the
// largest size again), the box given room when one filled it, the download folder put back when
// one harmed it. Drawn without it, as the steps alone draw, each kind goes unreached and the
// check says so.
TEST(SimTransferTrial, EveryHarmAtALatePlaceIsFollowedByATransferThatReachesIt)
{
    rc::detail::TestParams params = kv::test::propertyParams(300);
    params.maxSize = kMaxSize;
    if (!qgetenv("RC_PARAMS").contains("seed"))
        params.seed = kCiSeed;
    // Of each kind, how many were drawn, and how many of them after a step the transfer's world
    // had to be mended from first (a write of its file, a full box, a harmed download folder).
    std::map<std::string, std::pair<int, int>> waiting;
    kv::test::checkProperty("SimTransferTrial/EveryHarmAtALatePlaceIsFollowedByATransferThatReachesIt", [&] {
        const auto actions = *sequences();
        RC_LOG() << "drawn: " << kv::test::trial::sequenceText(actions) << std::endl;
        for (size_t at = 0; at < actions.size(); ++at) {
            if (const char *harm = waitingHarm(actions[at])) {
                ++waiting[harm].first;
                if (at + 1 < actions.size() && (actions[at + 1].act == Act::Write || actions[at + 1].act == Act::BoxDisk
                                                || actions[at + 1].act == Act::Folder))
                    ++waiting[harm].second;
            }
        }
        const std::vector<std::string> unreached = kv::test::trial::unreachedPlaces(actions);
        RC_ASSERT(unreached.empty());
    }, params);
    for (const char *harm : {"a flip or a cut at a late place", "a replay", "a dropped range field"}) {
        std::cout << harm << ": " << waiting[harm].first << " drawn, " << waiting[harm].second
                  << " of them after a step their transfer's world was mended from" << std::endl;
        EXPECT_GT(waiting[harm].second, 0) << "no case drew " << harm << " after a step its transfer's world is mended from";
    }

    // The steps alone, not followed: the check finds each kind out (five rounds of the sizes, as a
    // dropped range field is one of 48 harms of the road).
    rc::Random random(kCiSeed);
    std::map<std::string, int> found;
    for (int drawnAt = 0; drawnAt < 5 * (kMaxSize + 1); ++drawnAt) {
        const int size = drawnAt % (kMaxSize + 1);
        const auto drawn = rc::gen::scale(0.3, rc::gen::arbitrary<std::vector<Action>>())(random.split(), size).value();
        for (const std::string &step : kv::test::trial::unreachedPlaces(drawn)) {
            // "step <n> {Act::…}"
            const char *harm = waitingHarm(drawn.at(std::stoul(step.substr(5))));
            ++found[harm ? harm : "a step that waits for nothing"];
        }
    }
    for (const auto &[harm, count] : found)
        std::cout << harm << " left unreached by the steps alone: " << count << std::endl;
    EXPECT_EQ(found.count("a step that waits for nothing"), 0u);
    for (const char *harm : {"a flip or a cut at a late place", "a replay", "a dropped range field"})
        EXPECT_GT(found[harm], 0) << harm << " never found unreached";
}

// Each harm that waits for one kind of transfer is played in a case of nothing but it and what
// follows it: a flip or a cut at the last place meets its transfer of the largest file, a replay
// drawn last, at its longest time (1.8 s), is sent once its upload landed, the case's end waiting
// for it, and a dropped "Range", "If-Range" or "Content-Range" meets the download the quit cut off
// and the next life takes up. A replay drawn before a delete (of its upload, the only task) or
// before a replay armed anew is sent all the same. A play may miss its transfer on a machine this
// busy (a download not begun by the quit): a harm unplayed in every one of a few plays is a follow
// that reaches nothing.
TEST(SimTransferTrial, AHarmFollowedByItsTransferIsPlayed)
{
    if (playElsewhere())
        return kv::test::OwnMountNamespace::runCurrentTest(true, 10);
    constexpr int kPlays = 3;
    const std::vector<Action> drawns[] = {{{Act::Road, 5, 5, 0}},
                                          {{Act::Road, 7, 5, 0}},
                                          {{Act::Road, 0, 1, 0}},
                                          {{Act::Road, 0, 2, 0}},
                                          {{Act::Road, 1, 2, 0}},
                                          {{Act::Road, 7, 5, 0}, {Act::Delete, 0, 0, 0}},
                                          {{Act::Road, 7, 5, 0}, {Act::Road, 7, 0, 0}}};
    for (const std::vector<Action> &drawn : drawns) {
        const std::vector<Action> actions = kv::test::trial::followedToTheirPlaces(drawn);
        SCOPED_TRACE(kv::test::trial::sequenceText(actions));
        bool played = false;
        for (int play = 0; play < kPlays && !played; ++play) {
            QString story;
            std::vector<bool> stepsPlayed;
            const QStringList faults = kv::test::trial::play(actions, &story, false, nullptr, {}, &stepsPlayed);
            ASSERT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString() << '\n' << story.toStdString();
            played = stepsPlayed.at(0);
            std::cout << kv::test::trial::sequenceText(actions) << ", play " << play + 1 << ": the harm "
                      << (played ? "played" : "not played") << std::endl;
        }
        EXPECT_TRUE(played) << "the harm was played in none of " << kPlays << " plays";
    }
}

// Each place of a fault does a harm of its own: a dropped field's place names a field no other
// place of it names, so a pair of fault and place drawn is a case no other pair plays.
TEST(SimTransferTrial, EachPlaceOfARoadFaultDoesAHarmOfItsOwn)
{
    using kv::test::trial::TrialRoad;
    for (const auto *fields : {&TrialRoad::kRequestFields, &TrialRoad::kAnswerFields}) {
        QSet<QByteArray> distinct;
        for (int place = 0; place < TrialRoad::kPlaceCount; ++place)
            distinct.insert(fields->at(place % fields->size()).toLower());
        EXPECT_EQ(distinct.size(), TrialRoad::kPlaceCount)
            << (fields == &TrialRoad::kRequestFields ? "request" : "answer") << " fields by place: "
            << QList<QByteArray>(fields->cbegin(), fields->cend()).join(", ").toStdString();
    }
    QSet<qint64> places(std::cbegin(TrialRoad::kPlaces), std::cend(TrialRoad::kPlaces));
    EXPECT_EQ(places.size(), TrialRoad::kPlaceCount);
}

// Hears a property's cases and keeps nothing of them.
struct Unheard : rc::detail::TestListener
{
    void onTestCaseFinished(const rc::detail::CaseDescription &) override {}
    void onShrinkTried(const rc::detail::CaseDescription &, bool) override {}
    void onTestFinished(const rc::detail::TestMetadata &, const rc::detail::TestResult &) override {}
};

// A failed run says how to play its cases again, whatever seed, count of cases and largest size
// it was asked for: played as the trial reads RC_PARAMS, those words draw the same sequences up to
// the one that failed (the soak plays 10 cases a seed, CI 40; rapidcheck spreads the sizes it
// draws at over the count, so the seed alone played at another count draws other sequences).
TEST(SimTransferTrial, AFailedRunsWordsPlayItsCasesAgain)
{
    rc::detail::TestParams outer = kv::test::propertyParams(25);
    if (!qgetenv("RC_PARAMS").contains("seed"))
        outer.seed = kCiSeed;
    kv::test::checkProperty("SimTransferTrial/AFailedRunsWordsPlayItsCasesAgain", [] {
        const auto seed = *rc::gen::resize(rc::kNominalSize, rc::gen::arbitrary<uint64_t>());
        const int cases = *rc::gen::element(1, 2, 3, 10, 25, 40, 101, 150);
        const int failAt = *rc::gen::resize(rc::kNominalSize, rc::gen::inRange(0, cases));
        const int maxSize = *rc::gen::element(0, 1, 30, 100, 200); // 0: not asked
        std::string asked = "seed=" + std::to_string(seed) + " max_success=" + std::to_string(cases);
        if (maxSize)
            asked += " max_size=" + std::to_string(maxSize);
        RC_LOG() << "asked: " << asked << ", fails at case " << failAt + 1 << std::endl;

        std::vector<std::string> drawn;
        bool failed = false;
        Unheard quiet;
        std::string words;
        {
            ::testing::TestPartResultArray results;
            const ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            kv::test::checkProperty("SimTransferTrial/Failing", [&] {
                const std::string sequence = kv::test::trial::sequenceText(*sequences());
                if (failed)
                    return; // shortening: the case failed stays the one reported
                drawn.push_back(sequence);
                if (int(drawn.size()) == failAt + 1) {
                    failed = true;
                    RC_FAIL("the case that fails");
                }
            }, trialParams(QByteArray::fromStdString(asked)), {}, &quiet);
            for (int i = 0; i < results.size(); ++i)
                words += results.GetTestPartResult(i).message();
        }
        RC_ASSERT(failed);
        const std::string lead = "RC_PARAMS=\"";
        const size_t from = words.find(lead);
        RC_ASSERT(from != std::string::npos);
        const size_t to = words.find('"', from + lead.size());
        RC_ASSERT(to != std::string::npos);
        const std::string replay = words.substr(from + lead.size(), to - from - lead.size());
        RC_LOG() << "the failure's words: RC_PARAMS=\"" << replay << '"' << std::endl;

        std::vector<std::string> again;
        kv::test::checkProperty("SimTransferTrial/PlayedAgain", [&] {
            const std::string sequence = kv::test::trial::sequenceText(*sequences());
            if (again.size() < drawn.size())
                again.push_back(sequence);
        }, trialParams(QByteArray::fromStdString(replay)));
        RC_ASSERT(again == drawn);
    }, outer);
}

// Sequences the trial found breaking a promise, shortened, played again as they were found.
struct Sequence
{
    const char *name;
    std::vector<Action> actions;
    int plays = 5; // a fault of threads meeting may show only now and then
    bool strict = false;
    // The fault it shows, while its mend is still to come: the row is skipped, naming it.
    const char *awaiting = nullptr;
    // The service's rule for a stalled run in the row, when not the trial's own.
    kv::test::trial::StallRule stall = {};
    // Its world's home cannot move a file without replacing what stands at its name (NFS, some
    // FUSE homes).
    bool replacingMoves = false;
    // Whether it lands the tree of many files alone, judged by what its service writes: a play
    // that did not judge it (another step came between) has not played what the row names.
    bool judgesWrites = false;
};

void PrintTo(const Sequence &sequence, std::ostream *os)
{
    *os << sequence.name << ' ' << kv::test::trial::sequenceText(sequence.actions);
}

class SequencesOnceBroken : public ::testing::TestWithParam<Sequence>
{
};

TEST_P(SequencesOnceBroken, KeepTheirPromisesNow)
{
    // KV_TRIAL_AWAITING=1 plays them too: whoever mends one sees it pass.
    if (GetParam().awaiting && !qEnvironmentVariableIsSet("KV_TRIAL_AWAITING"))
        GTEST_SKIP() << "not mended yet: " << GetParam().awaiting;
    if (playElsewhere())
        return kv::test::OwnMountNamespace::runCurrentTest(qEnvironmentVariableIsSet("KV_TRIAL_STORIES"), 60);
#ifdef KV_ADDRESS_SANITIZER
    // Under the address checker a play costs several times more: one play of each row looks
    // for memory faults along its road, and the plain build plays it as often as its row asks.
    const int plays = 1;
#else
    const int plays = GetParam().plays;
#endif
    // A row that writes a local file as an upload reads it must meet that read in some play, or
    // it has not played what it names (its upload read the whole file before the write came).
    const bool writesMidRead = std::any_of(GetParam().actions.cbegin(), GetParam().actions.cend(), [](const Action &action) {
        return action.act == Act::Write && action.a % 10 < 5 && WriteKind(action.b % kWriteKinds) == WriteKind::MidRead;
    });
    int metTheRead = 0;
    for (int play = 0; play < plays; ++play) {
        QString story;
        const QStringList faults = kv::test::trial::play(GetParam().actions, &story, GetParam().strict, nullptr,
                                                         QString::fromLatin1(GetParam().awaiting), nullptr,
                                                         GetParam().stall, GetParam().replacingMoves);
        ASSERT_TRUE(faults.isEmpty()) << "play " << play + 1 << ": " << faults.join(u'\n').toStdString() << '\n'
                                      << story.toStdString();
        if (qEnvironmentVariableIsSet("KV_TRIAL_STORIES"))
            std::cout << "play " << play + 1 << ":\n" << story.toStdString() << std::endl;
        if (!story.contains(QStringLiteral("no read of it reached its middle")))
            ++metTheRead;
        // A row that stalls a connection has played nothing of it unless a connection stalled.
        const bool stalls = std::any_of(GetParam().actions.cbegin(), GetParam().actions.cend(), [](const Action &action) {
            return action.act == Act::Road
                   && std::abs(action.a) % kv::test::trial::kRoadFaults == int(kv::test::trial::RoadFault::Stall);
        });
        EXPECT_TRUE(!stalls || story.contains(QStringLiteral("stalled a connection"))) << "play " << play + 1 << ": no connection stalled";
        // Nor one that closes the folder at a landing unless a landing was held as it took its name.
        const bool closesAtLanding = std::any_of(GetParam().actions.cbegin(), GetParam().actions.cend(), [](const Action &action) {
            return action.act == Act::Folder && std::abs(action.a) % kv::test::trial::kFolderSteps == kv::test::trial::kFolderAtLanding;
        });
        EXPECT_TRUE(!closesAtLanding || story.contains(QStringLiteral("its landing was held as it took its name")))
            << "play " << play + 1 << ": no landing was held as it took its name\n" << story.toStdString();
        // Nor one whose box is slow to prove a partial's head unless an upload took one up.
        const bool slowProof = std::any_of(GetParam().actions.cbegin(), GetParam().actions.cend(), [](const Action &action) {
            return action.act == Act::BoxDisk
                   && std::abs(action.a) % kv::test::trial::kBoxHarms == kv::test::trial::kSlowHeadProof;
        });
        EXPECT_TRUE(!slowProof || story.contains(QStringLiteral("proved the head of a partial taken up")))
            << "play " << play + 1 << ": no partial's head was proved slowly";
        // Where the count of what a process writes cannot be read, the trial says so and judges nothing.
        EXPECT_TRUE(!GetParam().judgesWrites || story.contains(QStringLiteral("had its service write"))
                    || story.contains(QStringLiteral("cannot be read here")))
            << "play " << play + 1 << ": the download was not judged by what it wrote\n" << story.toStdString();
    }
    if (writesMidRead) {
        EXPECT_GT(metTheRead, 0) << "in none of " << plays << " plays did the write meet the upload's read";
    }
}

const Sequence kSequences[] = {
    {"AnUploadAndADownloadOnAPlainRoad", {{Act::Upload, 0, 0, 0}, {Act::Download, 0, 0, 0}, {Act::Settle, 0, 0, 0}}},
    // The world users have, each once. The box quits and starts again on its storage and token
    // key under a download taken slowly, after an upload landed: the download is asked again of
    // the new start, and the landed upload's requests, delivered to it once more, put nothing in
    // place (its token is spent whatever start gave it).
    {"ABoxStartedAgainRefusesTheRequestsOfAnUploadItPutInPlaceBefore",
     {{Act::Upload, 1, 0, 0}, {Act::Settle, 0, 0, 0}, {Act::Slow, 2, 0, 0}, {Act::Download, 0, 0, 0}, {Act::Wait, 2, 0, 0},
      {Act::BoxDisk, 2, 0, 0}, {Act::Settle, 0, 0, 0}},
     3},
    // A download folder of mode 0555 and an upload's file of mode 000, as users meet them (EACCES,
    // the service's capabilities to override them dropped): each fails in words, leaves nothing,
    // and lands once the mode is given back.
    {"ADownloadIntoAFolderOfMode0555FailsInWords", {{Act::Folder, 5, 0, 0}, {Act::Download, 3, 0, 0}, {Act::Settle, 0, 0, 0}}, 1},
    {"AnUploadOfAFileOfMode000FailsInWords",
     {{Act::Write, 1, 11, 0}, {Act::Write, 3, 11, 0}, {Act::Upload, 1, 0, 0}, {Act::Upload, 3, 0, 0}, {Act::Settle, 0, 0, 0}}, 1},
    // A download stopped while its folder was moved and a link left at its name, the real folder
    // then put back: started again, it goes on from its part at the folder's name. (The box's
    // file, written as the world was made, is let settle first, so the stop finds a part.)
    {"ADownloadStoppedWhileItsFolderWasALinkGoesOnOnceTheFolderIsBack",
     {{Act::Slow, 2, 0, 0}, {Act::Wait, 3, 0, 0}, {Act::Wait, 3, 0, 0}, {Act::Wait, 3, 0, 0}, {Act::Folder, 6, 0, 0},
      {Act::Download, 0, 0, 0}, {Act::Wait, 2, 0, 0}, {Act::Stop, 0, 0, 0}, {Act::Folder, 4, 0, 0}, {Act::Slow, 0, 0, 0},
      {Act::Start, 0, 0, 0}, {Act::Settle, 0, 0, 0}},
     3},
    // A folder downloaded into a disk out of inodes, its bytes free: fails as a full disk.
    {"AFolderDownloadIntoADiskOutOfInodesSaysItIsFull", {{Act::Folder, 7, 0, 0}, {Act::Download, 3, 0, 0}, {Act::Settle, 0, 0, 0}}, 1},
    // Folders as users have them, each way: a thousand files of 1-3 bytes; 100 levels with a file
    // at each; a file at a path near the 4 KiB limit; links to nowhere, to themselves, round a
    // loop, outside and inside, which the upload leaves, lands the rest, ends done and names each
    // with why in its row.
    {"AFolderOfAThousandFilesGoesBothWays", {{Act::Tree, 0, 0, 0}, {Act::Tree, 0, 1, 0}, {Act::Settle, 0, 0, 0}}, 1},
    // The tree of a thousand files downloaded alone onto a disk as slow as a card's, so that its
    // journal is written every file or two: its service writes for each file what the journal
    // adds of it, never the list of those landed so far again (some 0.8 kB a file beside its
    // bytes; a journal that wrote the whole list at every write made it some 4.9 kB, over the
    // 2 kB a file allowed; at the slowness the trial draws, a write every few files, the list
    // again cost about as much as is allowed, and unslowed, less).
    {"AFolderOfAThousandFilesDownloadedAloneWritesWhatLandedNotItsSquare",
     {{Act::Slow, 3, 0, 0}, {Act::Tree, 0, 1, 0}, {Act::Settle, 0, 0, 0}},
     1,
     false,
     nullptr,
     {},
     false,
     true},
    {"DeepLongAndLinkedFoldersGoBothWays",
     {{Act::Tree, 1, 0, 0}, {Act::Tree, 1, 1, 0}, {Act::Tree, 2, 0, 0}, {Act::Tree, 2, 1, 0}, {Act::Tree, 3, 0, 0},
      {Act::Tree, 3, 1, 0}, {Act::Settle, 0, 0, 0}},
     1},
    // The box's storage copied onto a disk of its own, mounted at its name, under an upload:
    // uploads land there (their partials inside the storage, never beside it on another disk),
    // across a restart of the box too, and again once it is back on the box's disk.
    {"TheBoxsStorageOnADiskOfItsOwnTakesUploads",
     {{Act::Slow, 1, 0, 0}, {Act::Upload, 2, 0, 0}, {Act::BoxDisk, 4, 0, 0}, {Act::Slow, 0, 0, 0}, {Act::Upload, 0, 0, 0},
      {Act::Download, 1, 0, 0}, {Act::Settle, 0, 0, 0}, {Act::BoxDisk, 2, 0, 0}, {Act::Upload, 1, 0, 0}, {Act::Settle, 0, 0, 0},
      {Act::BoxDisk, 4, 0, 0}, {Act::Upload, 3, 0, 0}, {Act::Settle, 0, 0, 0}},
     1},
    // The storage copied onto a disk of its own and back while a thousand files land in it: the
    // files that landed in what the copy left behind are the user's move's, not the box's or the
    // service's loss; and the box, writing all along, never finds its storage's name an empty
    // folder to make its own folders in under the disk to come (the trial's own move did that).
    // A byte flipped in the head of a request of a folder upload's small file (byte 300, before
    // its body) can leave the box waiting for a body longer than the one sent: the service's
    // run, silent, is judged stalled (the trial's span, 5 s, is shorter than the service's
    // patience with a silent box) and fails 10331 of the flip's own task, in its words.
    {"AByteFlippedInAnUploadsHeadMayLeaveItsRunStalled", {{Act::Tree, 1, 0, 0}, {Act::Road, 2, 1, 1}}, 1},
    {"AThousandFilesLandingAsTheStorageGoesOntoADiskOfItsOwnAndBack",
     {{Act::Tree, 0, 0, 0}, {Act::BoxDisk, 4, 0, 0}, {Act::Tree, 0, 0, 0}, {Act::BoxDisk, 3, 0, 0}, {Act::Settle, 0, 0, 0}},
     1},
    // The box's storage moved while the box runs (after it served), a link left at its name:
    // transfers go on, the root followed where the link leads now.
    {"TheBoxsStorageMovedBehindALinkServesOn",
     {{Act::Upload, 0, 0, 0}, {Act::Download, 2, 0, 0}, {Act::Settle, 0, 0, 0}, {Act::BoxDisk, 3, 0, 0}, {Act::Upload, 3, 0, 0},
      {Act::Download, 3, 0, 0}, {Act::Settle, 0, 0, 0}},
     1},
    // An upload read as the file is written again in place, its time put back: the box must
    // not take the mix. The road is slow so that the write meets the read in its middle rather
    // than after an upload that has already read the whole file.
    {"AnUploadWhoseFileIsWrittenAgainInPlaceAsItIsRead", {{Act::Slow, 2, 0, 0}, {Act::Upload, 0, 0, 0}, {Act::Write, 0, 5, 0}}, 10},
    // An upload read as its file is cut and written again longer, or shorter: the stream gives
    // other bytes than the file was described with, and the upload begins again over the version
    // it now reads, or fails as a file that changed, never as a file unlike its description.
    {"AnUploadWhoseFileIsWrittenAgainLongerAsItIsRead",
     {{Act::Slow, 2, 0, 0}, {Act::Upload, 0, 0, 0}, {Act::Wait, 1, 0, 0}, {Act::Write, 0, 2, 4}, {Act::Settle, 0, 0, 0}}, 3},
    {"AnUploadWhoseFileIsWrittenAgainShorterAsItIsRead",
     {{Act::Slow, 2, 0, 0}, {Act::Upload, 2, 0, 0}, {Act::Wait, 2, 0, 0}, {Act::Write, 2, 2, 3}, {Act::Settle, 0, 0, 0}}, 3},
    // A second client on the same home (no journal) that quits with an upload under way asks
    // the box to drop what it holds of it: nothing would ever take it up again. The box may
    // read the upload's request only after the drop: it must then write nothing (a busy
    // machine, one play in ten).
    {"ASecondClientQuittingMidUploadLeavesNoPartialOnTheBox", {{Act::Second, 0, 0, 0}}, 10, true},
    // The box's answer to an upload's last request loses its digest on the road, so the upload
    // fails unproved though the box placed it; a retry on a clean road, its token refused as
    // landed, goes again under a new one and ends done.
    {"AnUploadWhoseLastAnswerLostItsDigestEndsDoneWhenRetried", {{Act::Upload, 1, 0, 0}, {Act::Road, 1, 0, 0}}, 5, true},
    // The same beside a download: the retry's token, refused as landed before its body ended,
    // was reset with its answer by a box that closed on the unread body, and the upload ended
    // "box unreachable" (CI, shuffle seed 9140; once in about eight plays).
    {"AnUploadRefusedBeforeItsBodyEndsReadsWhy",
     {{Act::Wait, 0, 0, 0}, {Act::Download, 0, 0, 0}, {Act::Upload, 0, 0, 0}, {Act::Road, 1, 0, 0},
      {Act::Write, 1, 0, 0}, {Act::Write, 1, 0, 0}},
     30, true},
    // The same, the answer losing its Content-Length.
    {"AnUploadWhoseLastAnswerLostItsLengthEndsDoneWhenRetried",
     {{Act::Road, 1, 3, 1}, {Act::Wait, 0, 0, 0}, {Act::Upload, 1, 0, 0}}, 20, true},
    // Of two downloads of one file into one folder, the first done and the second stopped, only
    // the stopped one comes back after a quit, stopped.
    {"OfTwoDownloadsOfOneFileTheOneStoppedComesBackStopped",
     {{Act::Download, 0, 0, 0}, {Act::Download, 0, 0, 0}, {Act::Stop, 1, 0, 0}, {Act::Settle, 0, 0, 0},
      {Act::Quit, 0, 0, 0}},
     10},
    // Of two downloads of one file into one folder, the second stopped, both come back after a
    // quit (the finished are kept too): the order they were added in tells which was stopped
    // (found by the soak, seed 705696593: the model gave the stop to the other one).
    {"AfterAQuitTwoDownloadsOfOneFileAreToldApartByTheOrderAdded",
     {{Act::Download, 0, 0, 0}, {Act::Download, 0, 0, 0}, {Act::Stop, 1, 0, 0}, {Act::Quit, 0, 0, 0},
      {Act::Delete, 0, 0, 0}},
     10},
    // A deleted upload's partial the box refused to drop (the road lost the request's key) is
    // owed, and dropped at the next init (found by the soak, seeds 607989479 and 806808245).
    {"APartialTheBoxRefusedToDropGoesAtTheNextInit",
     {{Act::Upload, 0, 0, 0}, {Act::Road, 0, 4, 1}, {Act::Delete, 0, 0, 0}},
     5},
    // Deletes around a kill: a deleted upload's partial whose drop the kill cut short is owed
    // to the next life, not left on the box (found by the soak, seed 1007234069).
    {"DeletesAroundAKillLeaveNoPartialOnTheBox",
     {{Act::Upload, 1, 0, 0}, {Act::Delete, 0, 0, 0}, {Act::Road, 0, 2, 0}, {Act::Download, 0, 0, 0},
      {Act::Delete, 0, 0, 0}, {Act::Stop, 1, 0, 0}, {Act::Download, 0, 0, 0}, {Act::Upload, 0, 0, 0},
      {Act::Write, 1, 0, 0}, {Act::Delete, 0, 0, 0}, {Act::Delete, 1, 0, 0}, {Act::Kill, 0, 2, 0},
      {Act::Delete, 1, 0, 0}, {Act::Write, 0, 1, 0}, {Act::Download, 1, 0, 0}},
     10},
    // After a second client, a kill, a quit and road faults, an upload retried on a clean road
    // ends done (found by the soak, seed 199717387: it ended "box unreachable", its refusal
    // reset away by the box).
    {"AnUploadRetriedOnACleanRoadEndsDoneAfterAKillAndAQuit",
     {{Act::Slow, 0, 0, 0},   {Act::Write, 2, 0, 0},    {Act::Download, 0, 0, 0}, {Act::Write, 1, 1, 1},
      {Act::Settle, 0, 0, 0}, {Act::Second, 0, 0, 1},   {Act::Slow, 0, 0, 0},     {Act::Write, 0, 1, 1},
      {Act::Kill, 0, 1, 0},   {Act::Start, 1, 0, 0},    {Act::Wait, 0, 0, 0},     {Act::Start, 1, 0, 0},
      {Act::Wait, 2, 0, 0},   {Act::Road, 1, 0, 1},     {Act::Upload, 0, 0, 0},   {Act::Write, 0, 0, 0},
      {Act::Wait, 0, 0, 0},   {Act::Download, 0, 0, 0}, {Act::Download, 1, 0, 0}, {Act::Road, 1, 1, 1},
      {Act::Stop, 2, 0, 0},   {Act::Quit, 0, 0, 0},     {Act::Upload, 1, 0, 0},   {Act::Wait, 2, 0, 0},
      {Act::Upload, 1, 0, 0}, {Act::Stop, 0, 0, 0},     {Act::Download, 0, 0, 0}},
     5},
    // An upload deleted while it runs, with another of the same file added meanwhile, leaves
    // nothing of it on the box (found by the soak, seed 1037451625: a request the box read
    // after the drop made the partial again).
    {"ADeletedUploadLeavesNoPartialOnTheBox",
     {{Act::Write, 1, 0, 0}, {Act::Upload, 0, 0, 0}, {Act::Delete, 1, 0, 0}, {Act::Upload, 0, 0, 0},
      {Act::Download, 0, 0, 0}, {Act::Delete, 0, 0, 0}, {Act::Write, 0, 0, 0}, {Act::Download, 0, 0, 0},
      {Act::Start, 0, 0, 0}},
     20},
    // A folder uploaded holding a link to a file outside it (its file replaced by one before the
    // upload was added): the link is left where it is, the rest lands and the row ends done.
    {"AFolderUploadHoldingALinkToAFileOutsideEndsDone",
     {{Act::Write, 3, 9, 2}, {Act::Upload, 3, 0, 0}, {Act::Settle, 0, 0, 0}},
     3, true},
    // The plainest of them: an upload of the largest file (written at 3 MiB + 11 first: as the
    // world begins it holds 4 bytes, which land before any delete could come) cut off on the road
    // at 1 MiB + 5, so the box holds a partial of it whatever the machine's pace, then deleted,
    // asks the box to drop what it holds (else a partial nothing would take up again stays).
    {"AnUploadCutOffHalfWayThenDeletedLeavesNoPartialOnTheBox",
     {{Act::Write, 2, 3, 4}, {Act::Road, 4, 4, 0}, {Act::Upload, 2, 0, 0}, {Act::Settle, 0, 0, 0}, {Act::Delete, 0, 0, 0}},
     3, true},
    // The box serves no links: a folder download passes over a file of it that became one, and a
    // download of a file that became one is refused (found by the soak, seeds 375768595 and
    // 74177521, when the trial still took the link's file for one of the box's).
    {"AFolderDownloadPassesOverALinkOnTheBox", {{Act::Write, 8, 9, 0}, {Act::Download, 3, 0, 0}}, 1},
    {"ADownloadOfALinkOnTheBoxIsRefused", {{Act::Write, 7, 9, 0}, {Act::Download, 2, 0, 0}}, 1},
    // A download of one file is judged by that file's versions whatever its name holds on the box
    // later: here a folder, whose file it never landed (found by the soak, seeds 126786505 and
    // 744696373, when the trial judged the landed y.bin by the folder's inner.bin).
    {"ADownloadOfAFileThatBecameAFolderOnTheBoxKeepsTheFileItLanded",
     {{Act::Download, 2, 0, 0}, {Act::Write, 7, 10, 0}}, 5},
    // A second download of a folder holding a 255-byte name lands its copy under a name shortened
    // to the folder's limit ("name(1).ext" is too long), not failing 10317 at every try.
    {"ASecondCopyOfA255ByteNameLands",
     {{Act::Download, 4, 0, 0}, {Act::Settle, 0, 0, 0}, {Act::Download, 4, 0, 0}, {Act::Settle, 0, 0, 0}},
     1, false},
    // A download whose folder is removed while it runs fails with the folder's 10323, not 10312.
    {"ADownloadWhoseFolderIsRemovedSaysSo",
     {{Act::Slow, 2, 0, 0}, {Act::Download, 0, 0, 0}, {Act::Wait, 2, 0, 0}, {Act::Folder, 2, 0, 0}, {Act::Settle, 0, 0, 0}},
     3, false},
    // A download folder renamed away and back during a download: its hidden part still goes with
    // its task.
    {"APartInAFolderRenamedAwayAndBackGoesWithItsTask",
     {{Act::Slow, 2, 0, 0}, {Act::Download, 0, 0, 0}, {Act::Wait, 2, 0, 0}, {Act::Folder, 3, 0, 0}, {Act::Settle, 0, 0, 0},
      {Act::Folder, 4, 0, 0}, {Act::Delete, 0, 0, 0}},
     3, false},
    // A download deleted while its folder is read-only: its part goes at the next init once the
    // folder is writable again.
    {"APartOfADownloadDeletedInAReadOnlyFolderGoesLater",
     {{Act::Slow, 2, 0, 0}, {Act::Download, 0, 0, 0}, {Act::Wait, 2, 0, 0}, {Act::Stop, 0, 0, 0}, {Act::Folder, 1, 0, 0},
      {Act::Delete, 0, 0, 0}, {Act::Folder, 4, 0, 0}},
     3, false},
    // A folder download that failed after a file landed (its folder renamed away under it), tried
    // again, does not land that file a second time beside it. (Its files one small and one large, either
    // way round: the box lists them in an order of its own.)
    {"AFolderDownloadTriedAgainLandsEachFileOnce",
     {{Act::Write, 8, 2, 2}, {Act::Write, 9, 2, 4}, {Act::Slow, 2, 0, 0}, {Act::Download, 3, 0, 0}, {Act::Wait, 2, 0, 0},
      {Act::Folder, 3, 0, 0}, {Act::Settle, 0, 0, 0}, {Act::Folder, 4, 0, 0}, {Act::Start, 0, 0, 0}, {Act::Settle, 0, 0, 0}},
     3, false},
    {"AFolderDownloadTriedAgainLandsEachFileOnceTheOtherWayRound",
     {{Act::Write, 8, 2, 4}, {Act::Write, 9, 2, 2}, {Act::Slow, 2, 0, 0}, {Act::Download, 3, 0, 0}, {Act::Wait, 2, 0, 0},
      {Act::Folder, 3, 0, 0}, {Act::Settle, 0, 0, 0}, {Act::Folder, 4, 0, 0}, {Act::Start, 0, 0, 0}, {Act::Settle, 0, 0, 0}},
     3, false},
    // An item of a folder download whose folder went away fails with the folder's 10323, as the
    // row does, not 10317 "outside the chosen folder".
    {"AnItemOfADownloadWhoseFolderWentAwaySaysSo",
     {{Act::Write, 8, 2, 2}, {Act::Write, 9, 2, 4}, {Act::Slow, 2, 0, 0}, {Act::Download, 3, 0, 0}, {Act::Wait, 2, 0, 0},
      {Act::Folder, 3, 0, 0}, {Act::Settle, 0, 0, 0}},
     3},
    // An add of a download into a folder that is not there is refused in the folder's own words
    // (10323), not 10317 "outside the chosen folder".
    {"AnAddIntoAMissingFolderIsRefusedInItsWords", {{Act::Folder, 2, 0, 0}, {Act::Download, 0, 0, 0}}, 1},
    // A folder upload whose first file the full box refused goes on to the next under the same
    // token, and the first one's partial is dropped, not left named nowhere.
    {"AFolderUploadLeavesNoPartialOfAnItemThatFailed",
     {{Act::BoxDisk, 0, 0, 0}, {Act::Upload, 3, 0, 0}, {Act::Settle, 0, 0, 0}}, 1},
    // A download whose folder is removed as it begins (here added just after a kill) fails with the
    // folder's 10323, not 10312 "could not write" (found by the soak, seed 301253770; a race the
    // sequence seldom meets).
    // A folder holding a name that is not UTF-8 never ends done without that file: the file fails
    // in words, either way, and the folder's other files go.
    {"AFolderUploadSaysANameThatIsNotUtf8", {{Act::Upload, 4, 0, 0}, {Act::Settle, 0, 0, 0}}, 1},
    {"AFolderDownloadSaysANameThatIsNotUtf8", {{Act::Download, 4, 0, 0}, {Act::Settle, 0, 0, 0}}, 1},
    {"ADownloadWhoseFolderIsRemovedAsItBeginsSaysSo",
     {{Act::Download, 2, 0, 0}, {Act::Stop, 0, 0, 0}, {Act::BoxDisk, 1, 0, 0}, {Act::Wait, 3, 0, 0},
      {Act::Download, 2, 0, 0}, {Act::Kill, 1, 2, 0}, {Act::Download, 1, 0, 0}, {Act::Folder, 2, 0, 0},
      {Act::Road, 1, 1, 0}},
     3},
    // An upload into a full box says the box is full, not "the box refused the request".
    {"AnUploadIntoAFullBoxSaysSo", {{Act::BoxDisk, 0, 0, 0}, {Act::Upload, 0, 0, 0}, {Act::Settle, 0, 0, 0}}, 1},
    // An upload into a full box, then the box started again on that disk, still full: the start
    // can write no count of its starts, yet it signs with the key it read, so once there is room
    // the upload is taken up under its token rather than sent again under a new one, its
    // partial left named nowhere (found by the soak, seeds 676120694 and 769964234).
    {"AnUploadIntoABoxStartedAgainOnAFullDiskLeavesNoPartial",
     {{Act::BoxDisk, 0, 0, 0}, {Act::Upload, 0, 0, 0}, {Act::Settle, 0, 0, 0}, {Act::BoxDisk, 2, 0, 0}, {Act::Settle, 0, 0, 0}},
     1},
    // A byte flipped on its way from the box, in the body of each answer the download gets, is
    // never landed: its digest differs from the box's file, so it begins again and fails, and the
    // digest words name the road as why; on a clean road it then lands the box's file (found by
    // the soak, seed 190798373, when the trial forgot the road's harm as the task began again).
    {"ADownloadNeverLandsAByteFlippedOnTheRoad", {{Act::Road, 3, 1, 2}, {Act::Download, 2, 0, 0}}, 1},
    // The largest box file's answer cut by the road a few hundred bytes before its end, the one
    // place no other step reaches: the rest is asked again from the byte reached, and the row
    // never fails as a file of another size, which a cut cannot give.
    {"ADownloadCutJustBeforeItsEndAsksForTheRest", {{Act::Road, 5, 5, 0}, {Act::Download, 0, 0, 0}, {Act::Settle, 0, 0, 0}}, 3},
    // A byte flipped from the box into the part of a download stopped before its end: the run that
    // takes the part up finds its digest differs and begins afresh, explained by the earlier run's
    // road (found by the soak, seed 241151106, when the trial judged the line by the clean run that
    // wrote it).
    {"ADownloadTakesUpAPartWithAByteFlippedByAnEarlierRun",
     {{Act::Road, 3, 1, 0}, {Act::Slow, 2, 0, 0}, {Act::Download, 0, 0, 0}, {Act::Wait, 2, 0, 0}, {Act::Stop, 0, 0, 0}},
     5},
    // A byte flipped on its way to the box, in the body of every request an upload's tries send,
    // is never put in place: the box compares its digest of what it received with the sender's
    // (the sender's own compare, which sends it once more, hides a box that does not until the
    // tries run out and the task fails: the box then still holds what it had).
    {"AnUploadNeverLandsAByteFlippedOnTheRoad", {{Act::Road, 2, 1, 2}, {Act::Upload, 1, 0, 0}, {Act::Settle, 0, 0, 0}}, 1},
    // A folder upload begun again after a quit walks the folder from its first file, whose token
    // the box takes no more: what the box held under that token of the file under way at the
    // quit is given up, not left named nowhere (found by the soak, seeds 490972687, 55118705).
    {"AFolderUploadBegunAgainLeavesNoPartialOfItsEarlierRun",
     {{Act::Upload, 4, 0, 0}, {Act::Quit, 0, 0, 0}, {Act::BoxDisk, 0, 0, 0}, {Act::Stop, 0, 0, 0}}, 3},
    // The requests of a landed upload, delivered to the box once more by the road 300 ms after it
    // landed (the waits outlast that on a slow build: the end of the world calls it off), put
    // nothing in place again: its token is spent.
    {"AnUploadsRequestsDeliveredAgainAfterItLandedPutNothingInPlace",
     {{Act::Road, 7, 0, 0}, {Act::Upload, 1, 0, 0}, {Act::Settle, 0, 0, 0}, {Act::Wait, 3, 0, 0}, {Act::Wait, 3, 0, 0}}, 1},
    // A download of a box file caught in a truncate-and-write never lands its empty moment, nor a
    // half its writer was held at, as done, nor fails "box unreachable" when the box's answer broke
    // off at its first byte as the file shrank, nor "the box's answer proved nothing" when the box
    // could not hash the file as one version: it is asked again.
    {"ADownloadNeverLandsTheEmptyMomentOfARewrite", {{Act::Download, 0, 0, 0}, {Act::Write, 5, 2, 4}, {Act::Settle, 0, 0, 0}},
     10, true},
    // A download whose folder was renamed away when its service started again (a kill here) still
    // names its part while the folder is away (found by the CI seed).
    {"APartInAFolderAwayAtARestartStaysItsTasks",
     {{Act::Download, 3, 0, 0}, {Act::Folder, 3, 0, 0}, {Act::Kill, 1, 2, 0}, {Act::Road, 2, 0, 0}}, 1, true},
    // A download stopped part way, whose box file is written again in place meanwhile, is taken up
    // only over the version its part was begun from: the box answers the whole new file, and no
    // bytes of two versions meet in its part (their digests would differ with nothing to explain it).
    {"ADownloadTakenUpOverABoxFileWrittenAgainBeginsAfresh",
     {{Act::Slow, 2, 0, 0}, {Act::Download, 0, 0, 0}, {Act::Wait, 2, 0, 0}, {Act::Stop, 0, 0, 0}, {Act::Write, 5, 0, 0},
      {Act::Start, 0, 0, 0}, {Act::Settle, 0, 0, 0}},
     3},
    // A folder download whose file was written again at another size once the folder was listed
    // is done with a full bar: the file is counted at the size that landed.
    {"AFolderDownloadCountsAFileWrittenAgainAtItsNewSize", {{Act::Download, 3, 0, 0}, {Act::Write, 8, 2, 0}}, 5},
    // A folder download's file that became a folder on the box and then a file again, where
    // downloads landed it each way, fails in words of its own or lands beside what stands at its
    // name, never "outside the chosen folder" (found by the soak, seed 419183259); its done row's
    // bar is full though the files it landed are not the sizes the box's listing said.
    {"AFolderDownloadsFileThatBecameAFolderAndBackLandsBesideIt",
     {{Act::Upload, 4, 0, 0}, {Act::BoxDisk, 1, 0, 0}, {Act::Start, 1, 0, 0}, {Act::Folder, 0, 0, 0},
      {Act::Download, 3, 0, 0}, {Act::Road, 0, 3, 1}, {Act::Second, 1, 1, 2}, {Act::Write, 9, 10, 1},
      {Act::Wait, 2, 0, 0}, {Act::Road, 2, 4, 2}, {Act::Start, 1, 0, 0}, {Act::Upload, 3, 0, 0},
      {Act::Download, 0, 0, 0}, {Act::Start, 3, 0, 0}},
     3},
    // A download whose box file became a link comes back after a quit or a kill, to fail at its run
    // in the box's answer, as one whose file was removed does; it is not dropped with its part as a
    // task that cannot come back.
    {"ADownloadWhoseBoxFileBecameALinkComesBackAfterAQuit",
     {{Act::Download, 1, 0, 0}, {Act::Write, 6, 9, 0}, {Act::Quit, 0, 0, 0}}, 5},
    {"ADownloadWhoseBoxFileBecameALinkComesBackAfterAKill",
     {{Act::Download, 2, 0, 0}, {Act::Write, 7, 9, 3}, {Act::Kill, 1, 3, 0}}, 3},
    // A folder upload of small files killed as a file of it began: its partial, made by the box a
    // few ms after the kill of what the service sent before it died, is made after the journal's
    // last write and so may be named by nothing (found by the soak, seed 586070686, when the trial
    // looked at what the kill left before the road had carried all the killed service sent;
    // about one play in 30).
    {"AnUploadsPartialTheBoxMakesJustAfterAKillIsOfTheKilledService",
     {{Act::Upload, 4, 0, 0}, {Act::Write, 3, 8, 3}, {Act::Download, 4, 0, 0}, {Act::Kill, 2, 1, 0}}, 2},
    // The same while it was stopped: started again, it fails in the box's answer for the link
    // (found by the soak, seed 26479051, when the trial forgot the link as the task began again).
    {"ADownloadWhoseBoxFileBecameALinkWhileStoppedFailsAtItsStart",
     {{Act::Slow, 2, 0, 0}, {Act::Download, 1, 0, 0}, {Act::Wait, 2, 0, 0}, {Act::Stop, 0, 0, 0}, {Act::Write, 6, 9, 0},
      {Act::Start, 0, 0, 0}, {Act::Settle, 0, 0, 0}},
     3},
    // A download whose box file went as it began, its folder renamed away as it failed, still names
    // the part it could not remove there (found by the soak, seed 114845524; about one play in 25).
    {"AFailedDownloadsPartInAFolderAwayIsNamedOrOwed",
     {{Act::Delete, 0, 0, 0}, {Act::Download, 0, 0, 0}, {Act::Write, 5, 7, 2}, {Act::Folder, 3, 0, 0}, {Act::Second, 1, 0, 2}},
     5},
    // A download whose folder is removed under it and made again fails the folder's 10323 in its
    // words, though a folder of that name stands there again: its part went with the folder
    // (found by the soak, seed 397078893).
    {"ADownloadWhoseFolderWasRemovedAndMadeAgainSaysTheFolderWent",
     {{Act::Download, 0, 0, 0}, {Act::Folder, 2, 0, 0}, {Act::Folder, 4, 0, 0}, {Act::Settle, 0, 0, 0}}, 5},
    // A folder upload walked while one of its files was a folder made that folder on the box;
    // the file back as a file at the finish (the harms taken back) is sent onto the box's folder
    // of its name, and fails in words saying a folder stands there, its token never renewed for
    // it (found by the soak, seed 617128486).
    {"AFolderUploadsFileThatWasAFolderOnTheBoxMeetsItsFolder",
     {{Act::Write, 4, 10, 2}, {Act::Quit, 0, 0, 0}, {Act::Upload, 2, 0, 0}, {Act::Second, 1, 2, 1},
      {Act::BoxDisk, 0, 0, 0}, {Act::Write, 7, 0, 0}, {Act::Upload, 3, 0, 0}},
     3},
    // The same in two steps: the file a folder as its folder was walked, a file again at the finish
    // (found by the soak, seeds 639675371 and 446341931).
    {"AFolderUploadsFileThatWasAFolderAsItWasWalkedMeetsItsFolder", {{Act::Write, 4, 10, 1}, {Act::Upload, 3, 0, 0}}, 5},
    // An upload of a file that became a folder before it ran fails as a source that cannot be
    // read, never 10315 "other bytes than the client described" (found by the soak, seed 526224341,
    // once the trial no longer excused 10315 for an upload whose source went).
    {"AnUploadOfAFileThatBecameAFolderSaysItCannotBeRead",
     {{Act::Write, 1, 10, 0}, {Act::Upload, 1, 0, 0}, {Act::Settle, 0, 0, 0}}, 3},
    // A download deleted while its folder is read-only, the service killed right after: its part
    // is owed in the journal write that drops the task, so the next life removes it, where it was
    // owed only once a worker had tried, in a later write the kill never let come, and it stayed
    // in the folder named by nothing (found by the soak, seed 676092154).
    {"APartOfADownloadDeletedInAReadOnlyFolderJustBeforeAKillIsOwed",
     {{Act::Download, 0, 0, 0}, {Act::Folder, 1, 0, 0}, {Act::Delete, 0, 0, 0}, {Act::Kill, 0, 0, 0}}, 3},
    // An upload whose last answer lost its digest, retried as the service quits: the retry finds
    // its token landed and the quit cuts it short as it asks for a new one. It comes back from the
    // quit to be taken up, never failed "the box refused the request" by a refusal the box never
    // made (found by the soak, seed 77243894; about one play in 20).
    {"AnUploadRetriedAsTheServiceQuitsComesBackUnfailed",
     {{Act::Road, 1, 0, 0}, {Act::Upload, 1, 0, 0}, {Act::Start, 0, 0, 0}, {Act::Quit, 0, 0, 0}}, 5},
    // A folder download whose file became a link on the box while its part was in the folder,
    // taken up after a quit: the run passes over the link and the task ends done, and the part
    // goes with it, where it stayed in the folder named by nothing (found by the soak, seeds
    // 764658343 and 1002501074; about one play in 12).
    {"AFolderDownloadPassingOverAFileThatBecameALinkLeavesNoPart",
     {{Act::Kill, 0, 1, 0}, {Act::Stop, 3, 0, 0}, {Act::Upload, 1, 0, 0}, {Act::BoxDisk, 0, 0, 0},
      {Act::Delete, 2, 0, 0}, {Act::Upload, 2, 0, 0}, {Act::Download, 3, 0, 0}, {Act::Second, 1, 1, 1},
      {Act::Write, 8, 9, 3}, {Act::Write, 4, 7, 4}, {Act::Quit, 0, 0, 0}},
     3},
    // The same with the file become a folder on the box (found by the soak, seed 149072000).
    {"AFolderDownloadPassingOverAFileThatBecameAFolderLeavesNoPart",
     {{Act::Quit, 0, 0, 0}, {Act::Upload, 3, 0, 0}, {Act::Road, 1, 3, 1}, {Act::Quit, 0, 0, 0}, {Act::Write, 6, 5, 0},
      {Act::Download, 4, 0, 0}, {Act::Kill, 3, 3, 0}, {Act::Write, 5, 5, 1}, {Act::Upload, 2, 0, 0}, {Act::Download, 3, 0, 0},
      {Act::Write, 9, 10, 4}, {Act::Upload, 0, 0, 0}, {Act::Quit, 0, 0, 0}, {Act::Download, 4, 0, 0}},
     3},
    // Parts a kill left unnamed, made after the journal's last write, are the killed service's to
    // the end: their folder renamed away and a later life killed, they are the same parts, never
    // ones the later journal should have named (found by the soak, seed 588975700).
    {"PartsAKillLeftUnnamedStayItsOwnWhenTheirFolderMoves",
     {{Act::Slow, 2, 0, 0}, {Act::Kill, 2, 1, 0}, {Act::Wait, 3, 0, 0}, {Act::Wait, 3, 0, 0}, {Act::Wait, 3, 0, 0},
      {Act::Upload, 0, 0, 0}, {Act::Settle, 0, 0, 0}, {Act::Folder, 3, 0, 0}, {Act::Kill, 0, 0, 0}},
     3},
    // A folder download whose folder turned read-only, begun anew by "start" and failing before
    // the box listed it, then killed: the parts of its first run stay its own, never left in the
    // folder as larger than a task whose total the new run had not learnt yet (found by the
    // soak, seed 601148150; about one play in 4).
    {"PartsOfAFolderDownloadBegunAnewStayItsOwnAfterAKill",
     {{Act::Upload, 2, 0, 0}, {Act::Download, 4, 0, 0}, {Act::Upload, 4, 0, 0}, {Act::Folder, 1, 0, 0}, {Act::Road, 2, 1, 2},
      {Act::Start, 1, 0, 0}, {Act::Kill, 2, 1, 0}},
     10},
    // A slowed upload deleted while its thread still sends, killed before the thread is back:
    // what the box holds of it is owed before the journal forgets the task, and the next life
    // asks for it (found by the soak, seed 867538814; about one play in 5).
    {"AnUploadDeletedOnItsThreadLeavesNoPartialAfterAKill",
     {{Act::Write, 5, 5, 2}, {Act::Folder, 1, 0, 0}, {Act::Delete, 0, 0, 0}, {Act::Upload, 0, 0, 0},
      {Act::Slow, 0, 0, 0}, {Act::Road, 6, 2, 2}, {Act::Folder, 1, 0, 0}, {Act::Second, 0, 2, 3},
      {Act::Delete, 0, 0, 0}, {Act::Kill, 2, 1, 0}, {Act::Download, 1, 0, 0}},
     10},
    // A folder upload that left links and ended done, its service then killed (or quit): the row
    // that comes back from the journal says done and names none of the links it left (found by
    // the soak, seed 586417564; its links are now journaled with its row).
    {"ADoneFolderUploadStillNamesItsLinksAfterAKill", {{Act::Tree, 3, 0, 0}, {Act::Settle, 0, 0, 0}, {Act::Kill, 0, 0, 0}}, 1},
    // A stall fails only the run that moves nothing: the download of /other/x.bin stops at
    // 300 KiB + 5 on its connection and fails once the service's stall span has passed, while the
    // download of /src/x.bin, added 400 ms after it (the road paced from the arm, so before the
    // stall) and moving at 128 KiB/s on a connection of its own, goes on and lands. A stall rule
    // that failed every run as one stalled fails it too, which only an excuse of the stall for
    // every task in the world would let pass.
    {"AStalledConnectionFailsOnlyItsOwnRun",
     {{Act::Road, int(kv::test::trial::RoadFault::Stall), 3, 0}, {Act::Download, 1, 0, 0}, {Act::Wait, 3, 0, 0},
      {Act::Download, 0, 0, 0}, {Act::Settle, 0, 0, 0}},
     2},
    // A download stopped while its folder was moved and a link left at its name, the real folder
    // then put back: its part, moved back with the folder, is still its own, and goes with it when
    // the task is deleted, or comes back with it after a quit and lands.
    {"APartOfADownloadStoppedWhileItsFolderWasALinkGoesWithItsTaskOnceTheFolderIsBack",
     {{Act::Slow, 2, 0, 0}, {Act::Wait, 3, 0, 0}, {Act::Wait, 3, 0, 0}, {Act::Wait, 3, 0, 0}, {Act::Folder, 6, 0, 0},
      {Act::Download, 0, 0, 0}, {Act::Wait, 2, 0, 0}, {Act::Stop, 0, 0, 0}, {Act::Folder, 4, 0, 0}, {Act::Delete, 0, 0, 0},
      {Act::Settle, 0, 0, 0}},
     3},
    {"APartOfADownloadStoppedWhileItsFolderWasALinkComesBackAfterAQuitOnceTheFolderIsBack",
     {{Act::Slow, 2, 0, 0}, {Act::Wait, 3, 0, 0}, {Act::Wait, 3, 0, 0}, {Act::Wait, 3, 0, 0}, {Act::Folder, 6, 0, 0},
      {Act::Download, 0, 0, 0}, {Act::Wait, 2, 0, 0}, {Act::Stop, 0, 0, 0}, {Act::Folder, 4, 0, 0}, {Act::Quit, 0, 0, 0},
      {Act::Slow, 0, 0, 0}, {Act::Start, 0, 0, 0}, {Act::Settle, 0, 0, 0}},
     3},
    // A folder of a thousand files of 1-3 bytes uploaded into a full box: each file fails for the
    // full box, and the row with them, never as a run that moved nothing (each failed file is an
    // item the walk is done with). The walk takes a few seconds, under the trial's stall span,
    // and sends a few bytes of each file before the box refuses it, about the trial's floor of
    // 512 a second: judged by 16 KiB a second over a second, a walk that counted its failed
    // files as nothing done would be cut as stalled, on a fast machine or a slow one.
    {"AFolderOfAThousandFilesIntoAFullBoxSaysItIsFull",
     {{Act::BoxDisk, 0, 0, 0}, {Act::Tree, 0, 0, 0}, {Act::Settle, 0, 0, 0}},
     1,
     false,
     nullptr,
     {16 * 1024, 1000}},
    // An upload of the largest file, slowed, stopped part way (a third to two thirds of its 3 MiB
    // on the box), the box then started again (which forgets the digests of what its partials
    // hold) on a disk slow to read them: started, the upload is taken up, and the box proves the
    // partial's head before it takes the body, in three times as long as the service waits for a
    // box that says nothing. Its interim answers are all the service hears meanwhile; the upload
    // lands whole and leaves no partial. A box silent while it proves (the sender then gives up
    // its write, or its wait for the answer, at every try) fails the run taken up 10320, which
    // nothing done to it gives. The service's patience is 3 s here (15 s its own; room enough for
    // the box's other answers on a busy machine under the sanitizers) so the row takes seconds,
    // and its stall span 2 s, so the 9 s proof holds whole spans in which no byte moves: a run
    // judged stalled for them would fail 10331 at every try, and the box's interim answers count
    // as the run's progress.
    {"AnUploadTakenUpFromAPartialSlowerToProveThanTheServicesPatienceLands",
     {{Act::Slow, 2, 0, 0}, {Act::Upload, 2, 0, 0}, {Act::Wait, 3, 0, 0}, {Act::Stop, 0, 0, 0}, {Act::Slow, 0, 0, 0},
      {Act::BoxDisk, 2, 0, 0}, {Act::BoxDisk, kv::test::trial::kSlowHeadProof, 0, 0}, {Act::Start, 0, 0, 0},
      {Act::Settle, 0, 0, 0}},
     1,
     false,
     nullptr,
     {512, 2000, 3000}},
    // A box folder downloaded twice, the second time where the first landed: each lands in a
    // folder of its own ("sub", then "sub(1)"), never the second among the first's files.
    {"AFolderDownloadedWhereOneOfItsNameStandsLandsBesideIt",
     {{Act::Download, 3, 0, 0}, {Act::Settle, 0, 0, 0}, {Act::Download, 3, 0, 0}, {Act::Tree, 0, 1, 0}, {Act::Settle, 0, 0, 0},
      {Act::Tree, 0, 1, 0}, {Act::Settle, 0, 0, 0}},
     1},
    // A file of a short name at a path within 17 bytes of the limit (4,084 of 4,095 bytes in the
    // download folder) never downloaded: its part's name, 17 bytes longer than the file's, gave
    // up all of the file's name and its path was still too long, and every Retry failed 10312
    // (found by the trial's tree of a long path; the part is now made and moved by its name in
    // its folder, so only the name is held to a limit).
    {"AFileOfAShortNameNearThePathLimitDownloads", {{Act::Tree, 2, 1, 0}, {Act::Settle, 0, 0, 0}}, 1},
    // A home that cannot move a file without replacing what stands at its name (renameat2's
    // no-replace refused, as on NFS and some FUSE homes): a download's landing, held the moment a
    // second link has taken its name x(1).bin and its part's name has not gone yet, meets its
    // folder made mode 0555. It fails as a folder that cannot be written, both names holding the
    // whole file, never an empty one (a landing that claimed the name with an empty file and moved
    // the part over it left that empty file at x(1).bin, and Retry landed the file at x(2).bin);
    // the folder writable again, Retry only takes the part's name away and ends done.
    {"ALandingWhereMovesReplaceLeavesNoEmptyFileAsItsFolderTurnsReadOnly",
     {{Act::Folder, kv::test::trial::kFolderAtLanding, 0, 0}, {Act::Settle, 0, 0, 0}},
     1,
     false,
     nullptr,
     {},
     true},
    // Two homes of one machine against one box, each with its own journal and service: slowed,
    // both download the same box file and its folder into their own folders and upload a file of
    // one name into the same box folder; each home's service is killed just after 20 adds, and
    // made to quit, with the other's tasks under way, and each home's rows, journal and parts
    // keep its own tasks alone, as they were, losing no more than the journal's window.
    {"TwoHomesKeepTheirOwnTasksThroughEachOthersKills",
     {{Act::Slow, 2, 0, 0}, {Act::Upload, 0, 0, 0}, {Act::Download, 0, 0, 0}, {Act::Home, 0, 0, 0}, {Act::Home, 1, 0, 0},
      {Act::Home, 1, 3, 0}, {Act::Kill, 3, 0, 0}, {Act::Home, 2, 3, 0}, {Act::Download, 3, 0, 0}, {Act::Home, 0, 3, 0},
      {Act::Quit, 0, 0, 0}, {Act::Home, 3, 0, 0}, {Act::Slow, 0, 0, 0}, {Act::Settle, 0, 0, 0}},
     3},
};

// Faults the trial found whose mend is still to come: each row is skipped, naming its fault, and
// fails whatever else is known when KV_TRIAL_AWAITING=1 plays it. A mended row moves up (a list
// that may be empty).
const std::vector<Sequence> kAwaitingMends = {};

INSTANTIATE_TEST_SUITE_P(SimTransferTrialFound, SequencesOnceBroken, ::testing::ValuesIn(kAwaitingMends),
                         [](const ::testing::TestParamInfo<Sequence> &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(SimTransferTrial, SequencesOnceBroken, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence> &info) { return std::string(info.param.name); });

} // namespace
