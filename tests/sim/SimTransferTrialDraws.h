#pragma once

// How often the trial drew each kind of step and each value of each of its arguments: printed
// with every run, so a kind or a value the generator never reaches shows at once.

#include "tests/sim/SimTransferTrial.h"

#include <QStringList>

#include <string>
#include <vector>

namespace kv::test::trial {

class TrialDraws
{
public:
    TrialDraws();

    void add(const std::vector<Action> &sequence);
    int sequences() const { return m_sequences; }
    int steps() const { return m_steps; }

    // One line per kind of step: how many were drawn, and for each argument how many of each
    // value ("Write 80: file 0:8 1:7 …; how 0:16 …").
    std::string report() const;
    // The kinds and the argument values never drawn ("Road place 13"); empty when none.
    QStringList undrawn() const;

private:
    std::vector<int> m_kinds;                          // by Act
    std::vector<std::vector<std::vector<int>>> m_values; // by Act, argument, value
    int m_sequences = 0;
    int m_steps = 0;
};

} // namespace kv::test::trial
