/*
 * Computes a 128-bit XXH3 hash step by step and converts it to and from its header field. Bytes
 * from memory and from a file both pass through update(), which advances the hash state and
 * m_length together. If the state could not be allocated, update() ignores its input and result()
 * is empty.
 */
#include "sim/common/SimFileDigest.h"

#include <QList>

#include <xxhash.h>

#include <cerrno>
#include <utility>
#include <unistd.h>

namespace kv::sim {

namespace {

constexpr qint64 kReadBytes = 1024 * 1024;

} // namespace

struct SimFileDigest::State
{
    XXH3_state_t *xxh = XXH3_createState();
    ~State() { XXH3_freeState(xxh); }
};

SimFileDigest::SimFileDigest()
    : m_state(std::make_unique<State>())
{
    reset();
}

SimFileDigest::~SimFileDigest() = default;

SimFileDigest &SimFileDigest::operator=(SimFileDigest &&other) noexcept
{
    // Swapping leaves the other object with a State of its own, which reset() needs and without
    // which it could not be used again.
    std::swap(m_state, other.m_state);
    std::swap(m_length, other.m_length);
    other.reset();
    return *this;
}

void SimFileDigest::reset()
{
    if (m_state->xxh)
        XXH3_128bits_reset(m_state->xxh);
    m_length = 0;
}

void SimFileDigest::update(const char *bytes, qint64 length)
{
    if (length <= 0 || !m_state->xxh)
        return;
    XXH3_128bits_update(m_state->xxh, bytes, static_cast<size_t>(length));
    m_length += length;
}

bool SimFileDigest::updateFrom(int fd, qint64 from, qint64 length)
{
    // Holds at most 1 MiB and at least one byte. With full reads, 3000000 bytes take two of
    // 1048576 and one of 902848.
    QByteArray buffer(static_cast<qsizetype>(std::min(kReadBytes, std::max<qint64>(length, 1))), Qt::Uninitialized);
    while (length > 0) {
        const ssize_t got = ::pread(fd, buffer.data(), static_cast<size_t>(std::min<qint64>(buffer.size(), length)),
                                    static_cast<off_t>(from));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file ended early. Bytes read before a failure stay hashed, so call
        // reset() before starting over.
        if (got <= 0)
            return false;
        update(buffer.constData(), got);
        from += got;
        length -= got;
    }
    return true;
}

QByteArray SimFileDigest::result() const
{
    if (!m_state->xxh)
        return {};
    XXH128_canonical_t canonical;
    // The canonical form has a fixed byte order, so machines of either endianness produce the same
    // digest.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(m_state->xxh));
    return QByteArray(reinterpret_cast<const char *>(canonical.digest), kBytes);
}

QByteArray SimFileDigest::of(const QByteArray &bytes)
{
    SimFileDigest digest;
    digest.update(bytes);
    return digest.result();
}

QByteArray SimFileDigest::field(const QByteArray &digest)
{
    return QByteArray(kAlgorithm) + "=:" + digest.toBase64() + ':';
}

QByteArray SimFileDigest::fromField(const QByteArray &value)
{
    // A dictionary of members "key=:base64:" separated by commas.
    const QList<QByteArray> members = value.split(',');
    for (const QByteArray &member : members) {
        const QByteArray trimmed = member.trimmed();
        const qsizetype equals = trimmed.indexOf('=');
        // Cuts at the first "=", which leaves the base64 padding in the item. The first member
        // with this algorithm decides, even when it is malformed.
        if (equals <= 0 || trimmed.left(equals).trimmed().toLower() != kAlgorithm)
            continue;
        const QByteArray item = trimmed.mid(equals + 1).trimmed();
        // The size test is needed because a lone ":" both starts and ends with a colon.
        if (item.size() < 2 || !item.startsWith(':') || !item.endsWith(':'))
            return {};
        const auto decoded = QByteArray::fromBase64Encoding(item.mid(1, item.size() - 2),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        return decoded && decoded.decoded.size() == kBytes ? decoded.decoded : QByteArray();
    }
    return {};
}

} // namespace kv::sim
