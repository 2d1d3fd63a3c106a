/*
 * Tallies how often generated trial steps took each kind, each argument value and each pair of
 * combined values, and turns the tallies into text and lists of gaps. The constructor lays out
 * zeroed tables from stepKinds(), add() raises cells in them, and the reports walk stepKinds()
 * again to put names to the cells. Tables are indexed by the numeric value of a step's act, so
 * layout and lookup have to agree on that order. Pair tables are flat, one row of second values
 * per first value.
 */
#include "tests/sim/SimTransferTrialDraws.h"

#include <algorithm>
#include <sstream>

namespace kv::test::trial {

TrialDraws::TrialDraws()
{
    for (const StepKind &kind : stepKinds()) {
        // The tables grow in the order of stepKinds() but are read by the value of act, so the
        // kinds have to be listed in Act order, from 0 without gaps.
        m_kinds.push_back(0);
        std::vector<std::vector<int>> arguments;
        // An unnamed argument keeps an empty list in its slot: add() reads three slots per kind
        // and skips the empty ones.
        for (const StepArgument &argument : kind.args)
            arguments.emplace_back(argument.name ? size_t(argument.values) : 0, 0);
        m_values.push_back(std::move(arguments));
        std::vector<PairCounts> pairs;
        for (const ArgumentPair &pair : kind.together) {
            const int firstValues = kind.args[pair.first].values;
            const int secondValues = kind.args[pair.second].values;
            // With 6 first and 8 second values this makes 48 zeroed cells, once for draws and once
            // for plays.
            pairs.push_back({pair, secondValues, std::vector<int>(size_t(firstValues * secondValues), 0),
                             std::vector<int>(size_t(firstValues * secondValues), 0)});
        }
        m_pairs.push_back(std::move(pairs));
    }
}

void TrialDraws::add(const std::vector<Action> &sequence, const std::vector<bool> *played)
{
    ++m_sequences;
    // Stays true once one sequence came with a played list; sequences added without one then count
    // as drawn but not played.
    m_playedKnown = m_playedKnown || played;
    for (size_t step = 0; step < sequence.size(); ++step) {
        const Action &action = sequence[step];
        // Steps beyond the end of a shorter played list count as not played.
        const bool wasPlayed = played && step < played->size() && played->at(step);
        const auto kind = static_cast<size_t>(action.act);
        ++m_steps;
        ++m_kinds.at(kind);
        const int drawn[3] = {action.a, action.b, action.c};
        for (size_t i = 0; i < 3; ++i) {
            std::vector<int> &counts = m_values.at(kind).at(i);
            // A hand-written row may pass a value out of the range; it is read modulo the range.
            if (!counts.empty())
                ++counts.at(size_t(drawn[i] % int(counts.size())));
        }
        for (PairCounts &pair : m_pairs.at(kind)) {
            // The first argument's range is taken from its counter list, so a pair may only join
            // named arguments; an empty list would divide by zero.
            const int first = drawn[pair.pair.first] % int(m_values.at(kind).at(size_t(pair.pair.first)).size());
            const int second = drawn[pair.pair.second] % pair.secondValues;
            // First value 2 and second value 5 with 8 second values land in cell 2 * 8 + 5 = 21.
            ++pair.counts.at(size_t(first * pair.secondValues + second));
            if (wasPlayed)
                ++pair.played.at(size_t(first * pair.secondValues + second));
        }
    }
}

template<typename Each>
void TrialDraws::forEachPair(Each &&each) const
{
    for (const StepKind &kind : stepKinds()) {
        const auto at = static_cast<size_t>(kind.act);
        for (const PairCounts &pair : m_pairs.at(at)) {
            const std::string name = std::string(kind.name) + ' ' + kind.args[pair.pair.first].name + '/'
                                     + kind.args[pair.pair.second].name;
            each(name, m_kinds.at(at), pair);
        }
    }
}

std::string TrialDraws::pairReport() const
{
    std::ostringstream text;
    forEachPair([&](const std::string &name, int, const PairCounts &pair) {
        const auto some = [](int count) { return count > 0; };
        // Counts the cells that were hit at least once, not the draws in them.
        const auto drawn = std::count_if(pair.counts.cbegin(), pair.counts.cend(), some);
        text << "trial: pairs " << name << ' ' << drawn << " of " << pair.counts.size() << " drawn";
        if (m_playedKnown)
            text << ", " << std::count_if(pair.played.cbegin(), pair.played.cend(), some) << " played";
        text << ':';
        for (size_t at = 0; at < pair.counts.size(); ++at) {
            // Undoes the flat index: cell 21 with 8 second values prints as 2/5.
            text << ' ' << at / size_t(pair.secondValues) << '/' << at % size_t(pair.secondValues) << ':' << pair.counts.at(at);
            if (m_playedKnown)
                text << ':' << pair.played.at(at);
        }
        text << '\n';
    });
    return text.str();
}

QStringList TrialDraws::starvedPairs(double share) const
{
    QStringList starved;
    forEachPair([&](const std::string &name, int steps, const PairCounts &pair) {
        // 480 steps over 48 cells make an even share of 10; with a share of 0.25 a pair drawn
        // twice is listed and one drawn three times is not.
        const double even = double(steps) / double(pair.counts.size());
        for (size_t at = 0; at < pair.counts.size(); ++at) {
            // The test for zero stands apart because a kind with no steps has an even share of 0,
            // and 0 < 0 would list nothing.
            if (pair.counts.at(at) == 0 || pair.counts.at(at) < share * even)
                starved.append(QStringLiteral("%1 %2/%3 (%4 of %5 steps, an even share %6)")
                                   .arg(QString::fromStdString(name))
                                   .arg(at / size_t(pair.secondValues))
                                   .arg(at % size_t(pair.secondValues))
                                   .arg(pair.counts.at(at))
                                   .arg(steps)
                                   .arg(even, 0, 'f', 1));
        }
    });
    return starved;
}

QStringList TrialDraws::unplayedPairs() const
{
    QStringList unplayed;
    // Without played lists every drawn pair would look unplayed, so nothing is claimed.
    if (!m_playedKnown)
        return unplayed;
    forEachPair([&](const std::string &name, int, const PairCounts &pair) {
        for (size_t at = 0; at < pair.counts.size(); ++at) {
            // Pairs that were not even drawn are left to starvedPairs().
            if (pair.counts.at(at) > 0 && pair.played.at(at) == 0)
                unplayed.append(QStringLiteral("%1 %2/%3 (drawn %4 times)")
                                    .arg(QString::fromStdString(name))
                                    .arg(at / size_t(pair.secondValues))
                                    .arg(at % size_t(pair.secondValues))
                                    .arg(pair.counts.at(at)));
        }
    });
    return unplayed;
}

std::string TrialDraws::report() const
{
    std::ostringstream text;
    text << "trial: drawn in " << m_sequences << " sequence(s), " << m_steps << " step(s):\n";
    for (const StepKind &kind : stepKinds()) {
        const auto at = static_cast<size_t>(kind.act);
        text << "  " << kind.name << ' ' << m_kinds.at(at);
        const char *between = ": ";
        for (size_t i = 0; i < 3; ++i) {
            if (!kind.args[i].name)
                continue;
            text << between << kind.args[i].name;
            const std::vector<int> &counts = m_values.at(at).at(i);
            for (size_t value = 0; value < counts.size(); ++value)
                text << ' ' << value << ':' << counts.at(value);
            between = "; ";
        }
        text << '\n';
    }
    return text.str();
}

QStringList TrialDraws::undrawn() const
{
    QStringList never;
    for (const StepKind &kind : stepKinds()) {
        const auto at = static_cast<size_t>(kind.act);
        if (m_kinds.at(at) == 0) {
            never.append(QString::fromLatin1(kind.name));
            // A kind without draws is listed by its name alone; its values, necessarily zero too,
            // would only repeat that.
            continue;
        }
        for (size_t i = 0; i < 3; ++i) {
            const std::vector<int> &counts = m_values.at(at).at(i);
            for (size_t value = 0; value < counts.size(); ++value) {
                if (counts.at(value) == 0)
                    never.append(QStringLiteral("%1 %2 %3").arg(QLatin1String(kind.name), QLatin1String(kind.args[i].name)).arg(value));
            }
        }
    }
    return never;
}

} // namespace kv::test::trial
