#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <chrono>
#include <memory>

namespace kv {

class LibVlc;

// One still picture of a local video, taken by the process's stills engine (LibVlc::stills(),
// which draws no text over a picture) unless given another: the medium's length
// is read, the medium started without sound at a third of it (whole milliseconds, cut toward
// zero) into memory rather than a window, the first picture it shows kept, the medium stopped.
// The picture comes out at exactly `size`, stretched whatever the medium's aspect. Blocks the
// calling thread up to `timeLimit` overall; a medium that gives no picture by then (a corrupt
// file, a medium without video) gives a null image. Never call it on the GUI thread.
class VideoFrameGrabber
{
public:
    explicit VideoFrameGrabber(std::shared_ptr<LibVlc> vlc = nullptr);

    QImage frameAtThird(const QString &path, QSize size,
                        std::chrono::milliseconds timeLimit = std::chrono::seconds(5)) const;

    // The medium's length in milliseconds as the engine reads it without playing; -1 when unknown.
    qint64 lengthOf(const QString &path, std::chrono::milliseconds timeLimit = std::chrono::seconds(5)) const;

private:
    std::shared_ptr<LibVlc> m_vlc;
};

} // namespace kv
