#pragma once

// How often the trial drew each kind of step, each value of each of its arguments and each pair
// of values of the arguments that combine (StepKind::together): printed with every run, so a
// kind, a value or a pair the generator never reaches shows at once. Sequences that were played
// count what was played of them too: a drawn road harm no connection reached was drawn, not
// played.

#include "tests/sim/SimTransferTrial.h"

#include <QStringList>

#include <string>
#include <vector>

namespace kv::test::trial {

class TrialDraws
{
public:
    TrialDraws();

    // `played`, when given, says which steps of the sequence were played (TrialWorld::played).
    void add(const std::vector<Action> &sequence, const std::vector<bool> *played = nullptr);
    int sequences() const { return m_sequences; }
    int steps() const { return m_steps; }

    // One line per kind of step: how many were drawn, and for each argument how many of each
    // value ("Write 80: file 0:8 1:7 …; how 0:16 …").
    std::string report() const;
    // The kinds and the argument values never drawn ("Road place 13"); empty when none.
    QStringList undrawn() const;

    // One line per pair of arguments that combine: how many of its pairs of values were drawn,
    // and how often each ("trial: pairs Road fault/place 47 of 48 drawn: 0/0:3 0/1:5 …"); once
    // played sequences were added, how many were played too, each pair drawn:played
    // ("trial: pairs Road fault/place 47 of 48 drawn, 45 played: 0/0:3:3 0/1:5:4 …").
    std::string pairReport() const;
    // The pairs of values drawn in played sequences but never played; empty when none is.
    QStringList unplayedPairs() const;
    // The pairs of values never drawn, or drawn less often than `share` of an even share of their
    // kind's steps (each with how often it was, and its even share); empty when none.
    QStringList starvedPairs(double share) const;

private:
    struct PairCounts
    {
        ArgumentPair pair;
        int secondValues = 1;
        std::vector<int> counts; // by first value * secondValues + second value
        std::vector<int> played; // the same, of the steps played
    };
    // Each pair of a kind with its name, each pair of values as "value/value".
    template<typename Each>
    void forEachPair(Each &&each) const;

    std::vector<int> m_kinds;                          // by Act
    std::vector<std::vector<std::vector<int>>> m_values; // by Act, argument, value
    std::vector<std::vector<PairCounts>> m_pairs;       // by Act, pair
    int m_sequences = 0;
    int m_steps = 0;
    bool m_playedKnown = false; // whether played sequences were added
};

} // namespace kv::test::trial
