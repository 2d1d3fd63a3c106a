#include "sim/box/SimThumbnailMaker.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::sim {

namespace {

constexpr int kMaxSide = 65500; // what a JPEG can carry

bool plausible(qint64 width, qint64 height)
{
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

std::optional<QSize> jpegSize(const QByteArray &data)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    qsizetype i = 2;
    while (i + 4 <= data.size()) {
        if (bytes[i] != 0xFF)
            return std::nullopt;
        const uchar marker = bytes[i + 1];
        if (marker == 0xFF) { // fill byte
            ++i;
            continue;
        }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            i += 2;
            continue;
        }
        const int length = qFromBigEndian<quint16>(bytes + i + 2);
        if (length < 2)
            return std::nullopt;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (i + 9 > data.size())
                return std::nullopt;
            const int height = qFromBigEndian<quint16>(bytes + i + 5);
            const int width = qFromBigEndian<quint16>(bytes + i + 7);
            if (!plausible(width, height))
                return std::nullopt;
            return QSize(width, height);
        }
        if (marker == 0xDA || marker == 0xD9)
            return std::nullopt; // image data before any frame header
        i += 2 + length;
    }
    return std::nullopt;
}

// Bits into bytes, with the 0xFF stuffing of the entropy-coded segment.
class BitWriter
{
public:
    explicit BitWriter(QByteArray &out) : m_out(out) {}
    void put(quint32 bits, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            m_byte = static_cast<quint8>((m_byte << 1) | ((bits >> i) & 1));
            if (++m_count == 8)
                flushByte();
        }
    }
    void finish()
    {
        while (m_count != 0)
            put(1, 1); // pad with ones
    }

private:
    void flushByte()
    {
        m_out.append(static_cast<char>(m_byte));
        if (m_byte == 0xFF)
            m_out.append('\0');
        m_byte = 0;
        m_count = 0;
    }
    QByteArray &m_out;
    quint8 m_byte = 0;
    int m_count = 0;
};

void segment(QByteArray &out, quint8 marker, const QByteArray &payload)
{
    out.append(static_cast<char>(0xFF));
    out.append(static_cast<char>(marker));
    const int length = static_cast<int>(payload.size()) + 2;
    out.append(static_cast<char>(length >> 8));
    out.append(static_cast<char>(length & 0xFF));
    out.append(payload);
}

} // namespace

std::optional<QSize> SimThumbnailMaker::pictureSize(const QByteArray &header)
{
    const auto *bytes = reinterpret_cast<const uchar *>(header.constData());
    if (header.startsWith("\xFF\xD8"))
        return jpegSize(header);
    if (header.startsWith("\x89PNG\r\n\x1A\n") && header.size() >= 24 && header.mid(12, 4) == "IHDR") {
        const quint32 width = qFromBigEndian<quint32>(bytes + 16);
        const quint32 height = qFromBigEndian<quint32>(bytes + 20);
        if (plausible(width, height))
            return QSize(static_cast<int>(width), static_cast<int>(height));
        return std::nullopt;
    }
    if ((header.startsWith("GIF87a") || header.startsWith("GIF89a")) && header.size() >= 10) {
        const int width = qFromLittleEndian<quint16>(bytes + 6);
        const int height = qFromLittleEndian<quint16>(bytes + 8);
        if (plausible(width, height))
            return QSize(width, height);
        return std::nullopt;
    }
    if (header.startsWith("BM") && header.size() >= 26) {
        const qint64 width = qFromLittleEndian<qint32>(bytes + 18);
        const qint64 height = std::abs(static_cast<qint64>(qFromLittleEndian<qint32>(bytes + 22)));
        if (plausible(width, height))
            return QSize(static_cast<int>(width), static_cast<int>(height));
    }
    return std::nullopt;
}

QSize SimThumbnailMaker::fitted(QSize size, int maxEdge)
{
    const int longer = std::max(size.width(), size.height());
    if (longer <= maxEdge || longer <= 0)
        return size;
    const double scale = static_cast<double>(maxEdge) / longer;
    return QSize(std::clamp(static_cast<int>(std::lround(size.width() * scale)), 1, maxEdge),
                 std::clamp(static_cast<int>(std::lround(size.height() * scale)), 1, maxEdge));
}

QByteArray SimThumbnailMaker::makeJpeg(QSize size, quint32 seed)
{
    const int width = std::clamp(size.width(), 1, kMaxSide);
    const int height = std::clamp(size.height(), 1, kMaxSide);
    QByteArray out("\xFF\xD8", 2);

    segment(out, 0xE0, QByteArray("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
    // One quantisation table of ones: the DC values below are the blocks' exact levels.
    segment(out, 0xDB, QByteArray(1, '\0') + QByteArray(64, '\x01'));
    QByteArray frame;
    frame.append('\x08');
    frame.append(static_cast<char>(height >> 8)).append(static_cast<char>(height & 0xFF));
    frame.append(static_cast<char>(width >> 8)).append(static_cast<char>(width & 0xFF));
    frame.append('\x03');
    for (char component = 1; component <= 3; ++component)
        frame.append(component).append('\x11').append('\0');
    segment(out, 0xC0, frame);
    // DC table: the twelve size categories, each a 4-bit code (0000 .. 1011).
    QByteArray dc(1, '\x00');
    QByteArray counts(16, '\0');
    counts[3] = 12;
    dc.append(counts);
    for (char symbol = 0; symbol < 12; ++symbol)
        dc.append(symbol);
    segment(out, 0xC4, dc);
    // AC table: only end-of-block, the one-bit code 0. Every block is flat.
    QByteArray ac(1, '\x10');
    QByteArray acCounts(16, '\0');
    acCounts[0] = 1;
    ac.append(acCounts).append('\0');
    segment(out, 0xC4, ac);
    segment(out, 0xDA, QByteArray("\x03\x01\x00\x02\x00\x03\x00\x00\x3F\x00", 10));

    const double hue = (seed % 360) / 360.0;
    const int blocksX = (width + 7) / 8;
    const int blocksY = (height + 7) / 8;
    int predictor[3] = {0, 0, 0};
    BitWriter bits(out);
    for (int by = 0; by < blocksY; ++by) {
        for (int bx = 0; bx < blocksX; ++bx) {
            const double u = blocksX > 1 ? static_cast<double>(bx) / (blocksX - 1) : 0.5;
            const double v = blocksY > 1 ? static_cast<double>(by) / (blocksY - 1) : 0.5;
            const double r = 255 * (0.3 + 0.6 * u) * (0.5 + 0.5 * std::cos(2 * std::numbers::pi * hue));
            const double g = 255 * (0.3 + 0.6 * v) * (0.5 + 0.5 * std::cos(2 * std::numbers::pi * (hue + 1.0 / 3)));
            const double b = 255 * (0.9 - 0.6 * u) * (0.5 + 0.5 * std::cos(2 * std::numbers::pi * (hue + 2.0 / 3)));
            const double ycc[3] = {0.299 * r + 0.587 * g + 0.114 * b,
                                   128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
                                   128 + 0.5 * r - 0.418688 * g - 0.081312 * b};
            for (int c = 0; c < 3; ++c) {
                const int level = std::clamp(static_cast<int>(std::lround(ycc[c])), 0, 255);
                const int dcValue = 8 * (level - 128);
                const int diff = dcValue - predictor[c];
                predictor[c] = dcValue;
                int magnitude = std::abs(diff);
                int category = 0;
                while (magnitude) {
                    ++category;
                    magnitude >>= 1;
                }
                bits.put(static_cast<quint32>(category), 4);
                if (category > 0)
                    bits.put(static_cast<quint32>(diff >= 0 ? diff : diff + (1 << category) - 1), category);
                bits.put(0, 1); // end of block
            }
        }
    }
    bits.finish();
    out.append("\xFF\xD9", 2);
    return out;
}

} // namespace kv::sim
