#pragma once

#include "sdk/reachability/DMReachState.h"

#include <QVariantMap>

#include <memory>
#include <vector>

// Folds local connection values and ping results into one reachability state. Used from
// one thread at a time.
class DMFSMEngine
{
public:
    DMFSMEngine();

    void start();
    // Passes the event to the current state and makes its answer the current state; always 0.
    qint64 receiveInput(const QVariantMap &event);
    // True for a definite answer: not reachable, Wi-Fi or mobile.
    bool isCurrentStateAvailable() const;

    qint32 currentStateID() const { return m_currentStateID; }
    const std::vector<std::shared_ptr<DMReachState>> &allStates() const { return m_allStates; }

private:
    qint32 m_currentStateID = DMReachState::Unloaded;
    std::vector<std::shared_ptr<DMReachState>> m_allStates;
};
