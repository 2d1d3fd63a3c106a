#include "tests/sim/SimTransferTrialDraws.h"

#include <sstream>

namespace kv::test::trial {

TrialDraws::TrialDraws()
{
    for (const StepKind &kind : stepKinds()) {
        m_kinds.push_back(0);
        std::vector<std::vector<int>> arguments;
        for (const StepArgument &argument : kind.args)
            arguments.emplace_back(argument.name ? size_t(argument.values) : 0, 0);
        m_values.push_back(std::move(arguments));
    }
}

void TrialDraws::add(const std::vector<Action> &sequence)
{
    ++m_sequences;
    for (const Action &action : sequence) {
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
    }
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
