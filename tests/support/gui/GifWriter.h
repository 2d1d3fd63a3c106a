#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>

namespace kv::test {

// Writes animated GIF files for tests, which Qt cannot write: one global palette of the
// frames' colours (at most 256; more are folded onto the nearest), each frame with its own
// delay in hundredths of a second, looping forever. The data is stored with literal LZW
// codes only, which every reader accepts.
class GifWriter
{
public:
    struct Frame
    {
        QImage image;
        int delayCs = 10;
    };

    static QByteArray write(const QList<Frame> &frames);
    // Frames of one colour each, `width` x `height`, with the given delays.
    static QByteArray solidFrames(int width, int height, const QList<QColor> &colours, const QList<int> &delaysCs);
};

} // namespace kv::test
