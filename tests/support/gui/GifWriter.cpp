/*
 * Turns a list of images into the bytes of an animated GIF. write() goes over the frames twice:
 * first it maps the pixels to indices into one shared palette, then it emits header, palette, loop
 * block and frames. The two passes are needed because the palette stands before the frames in the
 * file but is complete only after the last one was scanned. solidFrames() builds plain images and
 * hands them to write().
 */
#include "tests/support/gui/GifWriter.h"

#include <QColor>
#include <QHash>

namespace kv::test {

namespace {

// GIF numbers are 16 bits, low byte first: 300 (0x012c) goes out as 2c 01. Higher bits are
// dropped.
void putShort(QByteArray &out, int value)
{
    out.append(char(value & 0xff));
    out.append(char((value >> 8) & 0xff));
}

// Literal codes of 9 bits with a clear code often enough that the code width never grows.
QByteArray lzwLiterals(const QByteArray &indices)
{
    // A reader adds a table entry for each literal after the first following a clear, starting at
    // 258. After 250 literals the last entry is 506, still below 512, where codes would widen to
    // 10 bits.
    constexpr int kClear = 256, kEnd = 257, kLiteralsPerClear = 250;
    QByteArray packed;
    quint32 buffer = 0;
    int bits = 0;
    auto put = [&](int code) {
        // Codes are packed from the lowest bit up. At most 7 bits are left over from before, so
        // the buffer never holds more than 16.
        buffer |= quint32(code) << bits;
        bits += 9;
        while (bits >= 8) {
            packed.append(char(buffer & 0xff));
            buffer >>= 8;
            bits -= 8;
        }
    };
    for (qsizetype i = 0; i < indices.size(); ++i) {
        if (i % kLiteralsPerClear == 0)
            put(kClear);
        // Through quint8, because a plain char may be signed and index 200 would become a negative
        // code.
        put(quint8(indices.at(i)));
    }
    put(kEnd);
    if (bits > 0)
        packed.append(char(buffer & 0xff));

    QByteArray blocks;
    blocks.append(char(8)); // minimum code size
    // A data block has a one-byte length, so 600 packed bytes go out as blocks of 255, 255 and 90;
    // the zero length after them ends the data.
    for (qsizetype at = 0; at < packed.size(); at += 255) {
        const QByteArray block = packed.mid(at, 255);
        blocks.append(char(block.size()));
        blocks.append(block);
    }
    blocks.append(char(0));
    return blocks;
}

} // namespace

QByteArray GifWriter::write(const QList<Frame> &frames)
{
    if (frames.isEmpty())
        return {};
    const int width = frames.first().image.width();
    const int height = frames.first().image.height();

    QList<QRgb> palette;
    QHash<QRgb, int> indexOf;
    auto index = [&](QRgb colour) {
        // Forcing full opacity keeps colours that differ in the alpha byte alone from taking two
        // entries.
        colour |= 0xff000000u;
        const auto found = indexOf.constFind(colour);
        if (found != indexOf.constEnd())
            return *found;
        if (palette.size() < 256) {
            indexOf.insert(colour, int(palette.size()));
            palette.append(colour);
            return int(palette.size()) - 1;
        }
        // The palette is full: take the entry with the smallest squared RGB distance, the earlier
        // one on a tie.
        int best = 0;
        int bestDistance = INT_MAX;
        for (int i = 0; i < palette.size(); ++i) {
            const int dr = qRed(palette[i]) - qRed(colour), dg = qGreen(palette[i]) - qGreen(colour),
                      db = qBlue(palette[i]) - qBlue(colour);
            const int distance = dr * dr + dg * dg + db * db;
            if (distance < bestDistance) {
                bestDistance = distance;
                best = i;
            }
        }
        return best;
    };
    QList<QByteArray> indexed;
    for (const Frame &frame : frames) {
        // Later frames are stretched to the first one's size, since the frame descriptors below
        // all state that size.
        const QImage image = frame.image.convertToFormat(QImage::Format_RGB32).scaled(width, height);
        QByteArray pixels;
        pixels.reserve(qsizetype(width) * height);
        for (int y = 0; y < height; ++y) {
            const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            for (int x = 0; x < width; ++x)
                pixels.append(char(index(line[x])));
        }
        indexed.append(pixels);
    }

    QByteArray out("GIF89a");
    putShort(out, width);
    putShort(out, height);
    out.append(char(0xf7)); // global table of 256 entries, 8 bits per colour
    out.append(char(0));
    out.append(char(0));
    for (int i = 0; i < 256; ++i) {
        // The header promises 256 entries, so unused ones are filled with black.
        const QRgb colour = i < palette.size() ? palette[i] : 0;
        out.append(char(qRed(colour)));
        out.append(char(qGreen(colour)));
        out.append(char(qBlue(colour)));
    }
    // Loop forever.
    out.append("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (qsizetype i = 0; i < frames.size(); ++i) {
        out.append("\x21\xf9\x04", 3);
        out.append(char(0x04)); // leave the frame in place
        putShort(out, frames[i].delayCs);
        out.append(char(0));
        out.append(char(0));
        out.append(char(0x2c));
        putShort(out, 0);
        putShort(out, 0);
        putShort(out, width);
        putShort(out, height);
        out.append(char(0));
        out.append(lzwLiterals(indexed[i]));
    }
    out.append(char(0x3b));
    return out;
}

QByteArray GifWriter::solidFrames(int width, int height, const QList<QColor> &colours, const QList<int> &delaysCs)
{
    QList<Frame> frames;
    for (qsizetype i = 0; i < colours.size(); ++i) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(colours[i]);
        // Colours beyond the list of delays get 10: three colours with delays {5} show for 5, 10
        // and 10.
        frames.append({image, i < delaysCs.size() ? delaysCs[i] : 10});
    }
    return write(frames);
}

} // namespace kv::test
