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
// A token lands once, however many uploads come and however often the box starts again, and
// names one upload: the path it was first written to. The box gives each token with the mark of
// the run that gave it (a random value drawn at each start), the time it was given (the box's
// start, counted, and the token's place among those given since) and the box's signature of
// both (HMAC-SHA256 with a key the box keeps beside its storage, the user's alone, never
// logged). So no two runs give the same token, whatever copy of the key file a start finds (one
// restored from a backup gives the count of an earlier start again, never its mark). An upload
// (its token and path) is taken only while its token is not spent (its upload put in place or
// dropped) nor written to another path, and the box knows so: every token of this run taken
// since its floor is remembered with its path, and the floor is the time of this start, raised
// past the oldest remembered ones when more than kMostSpent are. A token of another run, or
// given before the floor, is taken only for an upload whose partial the box still holds, which
// no spent upload does (putting in place moves the partial, dropping removes it, and a spent
// upload writes none again), and which a token has at one path at most: so a replayed request of
// a spent upload lands nothing, at its path or any other, and an upload under way goes on
// across starts. A token the box did not sign (made up, or of a key it lost) is taken for
// nothing.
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
    // alone): read, or made, once; this is a start. A key read there signs this run's tokens
    // whether or not the new count can be written (a full disk); one made when none could be
    // read is written as tokens are given, once it can be: the tokens given before it is
    // written anywhere hold only while this process lives, and so do all of a box without one.
    void keepTokensIn(const QString &stateFile);
    // A new upload token: 43 of [A-Za-z0-9_-].
    QString giveToken();
    // Whether the upload `key` (a partial's name, of its token and path) of `token` may be asked
    // about: `token` is one this box gave, neither spent nor written to another path since what
    // the box remembers; or its partial is held now (`partialHeld`).
    bool mayTake(const QString &token, const QString &key, bool partialHeld) const;
    // The same, for writing: the token is then the upload `key`'s, and taken for no other path.
    bool take(const QString &token, const QString &key, bool partialHeld);
    // The upload `key` of `token` was put in place or dropped: `token` is taken for nothing again.
    void spend(const QString &token, const QString &key);

    // Tests: remember at most `most` spent uploads (kMostSpent otherwise).
    void setMostSpentForTests(qsizetype most);

private:
    struct Given
    {
        quint64 mark = 0; // of the run that gave it
        quint64 at = 0;   // its time
    };
    // A token this run took: the upload it names, and whether it is spent.
    struct Taken
    {
        QString key;
        bool spent = false;
    };
    // A token's run and time, when the box signed them; none otherwise.
    std::optional<Given> givenOf(const QString &token) const;
    QByteArray signatureOf(const Given &given) const;
    // Whether the box remembers what became of a token given then: this run's, since its floor.
    bool remembers(const Given &given) const;
    bool mayTakeLocked(const QString &token, const QString &key, bool partialHeld, std::optional<Given> *given) const;
    void beginRun(quint64 run);
    void boundTaken();

    mutable QMutex m_mutex;
    QHash<QString, std::shared_ptr<Upload>> m_uploads;
    QSet<QString> m_writing;

    QString m_stateFile;
    QByteArray m_key;
    bool m_unkept = false; // the key and count of this run are not written in m_stateFile yet
    quint64 m_run = 0;
    quint64 m_mark = 0; // drawn at each start
    quint64 m_nextGiven = 0;
    quint64 m_floor = 0; // tokens given before it are taken only with their partial
    std::map<quint64, Taken> m_taken; // this run's tokens by their time, oldest first
    qsizetype m_mostSpent = kMostSpent;
};

} // namespace kv::sim
