#pragma once

#include <QByteArray>

#include <memory>

namespace kv::sim {

// The digest that proves a transfer's bytes end to end: both sides hash the whole file as its
// bytes pass (the box as it sends or receives them, the transfer service as it writes or reads
// them) and a file is put in place only when the two are equal. XXH3 with 128 bits: it runs at
// memory speed on any x86-64 processor (SSE2 is all it needs), so the proof costs a transfer
// over loopback next to nothing, where SHA-256 runs at a tenth of that with the processor's SHA
// instructions and a thirtieth without them. What it guards against is a file that changed
// under a transfer and bytes damaged on the way, not a forger.
//
// On the wire it is a member of HTTP's Repr-Digest field (RFC 9530 form): `xxh3-128=:<base64>:`.
class SimFileDigest
{
public:
    static constexpr qsizetype kBytes = 16;
    static constexpr char kAlgorithm[] = "xxh3-128";

    SimFileDigest();
    ~SimFileDigest();
    SimFileDigest(const SimFileDigest &) = delete;
    SimFileDigest &operator=(const SimFileDigest &) = delete;
    // A digest made elsewhere (on a worker) takes the place of one under way; the other
    // begins anew.
    SimFileDigest &operator=(SimFileDigest &&other) noexcept;

    void reset();
    void update(const char *bytes, qint64 length);
    void update(const QByteArray &bytes) { update(bytes.constData(), bytes.size()); }
    // Hashes `length` bytes of an open file from byte `from` on, without moving its position;
    // false when they could not all be read.
    bool updateFrom(int fd, qint64 from, qint64 length);
    // How many bytes were hashed since the last reset.
    qint64 length() const { return m_length; }
    // The digest of what was hashed so far (kBytes bytes); hashing may go on after it.
    QByteArray result() const;

    // The whole of a byte array at once.
    static QByteArray of(const QByteArray &bytes);
    // The Repr-Digest field that names `digest`.
    static QByteArray field(const QByteArray &digest);
    // The digest a Repr-Digest field names for this algorithm; empty when it names none (other
    // algorithms are passed over, as the field's readers do) or names it malformed.
    static QByteArray fromField(const QByteArray &value);

private:
    struct State;
    std::unique_ptr<State> m_state;
    qint64 m_length = 0;
};

} // namespace kv::sim
