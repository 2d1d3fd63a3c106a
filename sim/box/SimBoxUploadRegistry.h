#pragma once

#include "sim/common/SimFileDigest.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace kv::sim {

// The box's unfinished uploads, each a partial named by its upload token and path: the
// digest of the bytes it holds so far and whether a connection writes to it now; and the
// upload tokens, which the box gives and which land once. Safe to call from any thread.
//
// An upload's digest is lost with the box's process: it is made again from what its partial
// holds, once, when it is next taken up.
//
// A token lands once, however many uploads come and however often the box starts again. The
// box gives each token with the time it was given (the box's start, counted, and the token's
// place among those given since) and the box's signature of that time (HMAC-SHA256 with a key
// the box keeps beside its storage, the user's alone, never logged). An upload (its token and
// path) is taken only while it is not spent (put in place or dropped) and the box knows so:
// every spent one given since its floor is remembered, and the floor is the time of this
// start, raised past the oldest remembered ones when more than kMostSpent are. A token given
// before the floor is taken only for an upload whose partial the box still holds, which no
// spent upload does (putting in place moves the partial, dropping removes it, and a spent
// upload writes none again): so a replayed request of a spent upload lands nothing, and an
// upload under way goes on across starts. A token the box did not sign (made up, or of a key
// it lost) is taken for nothing.
class SimBoxUploadRegistry
{
public:
    static constexpr qsizetype kMaxUploads = 1024;
    static constexpr qsizetype kMostSpent = 16384;

    SimBoxUploadRegistry();
    ~SimBoxUploadRegistry();
    SimBoxUploadRegistry(const SimBoxUploadRegistry &) = delete;
    SimBoxUploadRegistry &operator=(const SimBoxUploadRegistry &) = delete;

    // An unfinished upload's running digest; the holder is its one writer.
    struct Upload
    {
        SimFileDigest digest; // of bytes 0 .. digest.length() of the partial
    };
    // Takes the partial `key` for writing: its running digest, or none while another connection
    // writes to it.
    std::shared_ptr<Upload> claim(const QString &key);
    void release(const QString &key);
    // Forgets an upload's digest (its partial was dropped, or put in place).
    void forget(const QString &key);

    // Where the box keeps its tokens' key and the count of its starts (a file of the user's
    // alone): read, or made, once; this is a start. Without one, or when it cannot be
    // written, the tokens this box gives hold only while its process lives.
    void keepTokensIn(const QString &stateFile);
    // A new upload token: 32 of [A-Za-z0-9_-].
    QString giveToken();
    // Whether the upload `key` (a partial's name) was spent since what the box remembers.
    bool isSpent(const QString &key) const;
    // Whether `token` is one this box gave and would know were its upload spent: given since
    // what it remembers, or its partial held now (`partialHeld`).
    bool knows(const QString &token, bool partialHeld) const;
    // Whether the upload `key` of `token` may be written or asked about: both of the above.
    bool mayTake(const QString &token, const QString &key, bool partialHeld) const;
    // The upload `key` of `token` was put in place or dropped: it is taken for nothing again.
    void spend(const QString &token, const QString &key);

    // Tests: remember at most `most` spent uploads (kMostSpent otherwise).
    void setMostSpentForTests(qsizetype most);

private:
    // A token's time, when the box signed it; none otherwise.
    std::optional<quint64> givenAt(const QString &token) const;
    QByteArray signatureOf(quint64 given) const;
    void beginRun(quint64 run);

    mutable QMutex m_mutex;
    QHash<QString, std::shared_ptr<Upload>> m_uploads;
    QSet<QString> m_writing;

    QString m_stateFile;
    QByteArray m_key;
    quint64 m_run = 0;
    quint64 m_nextGiven = 0;
    quint64 m_floor = 0; // tokens given before it are taken only with their partial
    QHash<QString, quint64> m_spent;          // upload -> when its token was given
    std::multimap<quint64, QString> m_spentAt; // the same, oldest first
    qsizetype m_mostSpent = kMostSpent;
};

} // namespace kv::sim
