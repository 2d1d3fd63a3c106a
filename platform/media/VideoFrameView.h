#pragma once

#include <QImage>
#include <QWidget>

#include <memory>

namespace kv {

class VideoFrameSink;

// Paints the newest picture of a video: aspect kept, letter-boxed on black, scaled smoothly.
// An ordinary widget, so whatever is laid over it (bars, texts, buttons) is an ordinary child
// of the window that Qt stacks and paints. Main thread only; pictures reach it through its
// sink, which the engine fills on its own thread.
class VideoFrameView : public QWidget
{
    Q_OBJECT

public:
    explicit VideoFrameView(QWidget *parent = nullptr);
    ~VideoFrameView() override;

    // The view that shows the pictures in `host`: the host itself when it is one, else a child
    // made once that always fills it.
    static VideoFrameView *attach(QWidget *host);

    // Null stops the showing; the last picture stays until the next one or clear().
    void setSink(std::shared_ptr<VideoFrameSink> sink);
    std::shared_ptr<VideoFrameSink> sink() const { return m_sink; }
    void clear();

    // The picture shown now (null before the first) and where it is drawn in the view.
    QImage frame() const { return m_frame; }
    QRect pictureRect() const;
    // Distinct pictures painted, and the GUI thread's processor time spent painting them.
    quint64 framesPainted() const { return m_framesPainted; }
    qint64 paintNs() const { return m_paintNs; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void takeFrame();

    std::shared_ptr<VideoFrameSink> m_sink;
    QImage m_frame;
    bool m_framePainted = true;
    quint64 m_framesPainted = 0;
    qint64 m_paintNs = 0;
};

} // namespace kv
