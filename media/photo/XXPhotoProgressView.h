#pragma once

#include <QWidget>

namespace kv::media {

// The ring over a photo page that fills with the download progress of the full picture: a
// faint full track and, above it, an arc that grows clockwise from the three o'clock point.
// The ring lives in an 80-point square (`deskView`) kept in the middle of the view.
class XXPhotoProgressView : public QWidget
{
public:
    explicit XXPhotoProgressView(QWidget *parent = nullptr);

    double progress() const { return m_progress; }
    // Stored as given (no clamping); the arc is redrawn.
    void setProgress(double progress);

    double squarewidth() const { return m_squarewidth; }
    double circleLineWidth() const { return m_circleLineWidth; }
    QWidget *deskView() const { return m_deskView; }

    // The track's and the arc's colours.
    static QColor backCircleColor();
    static QColor circleColor();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    class DeskView;
    void setUp();
    void placeDeskView();

    double m_progress = 0.0;
    double m_squarewidth = 80.0;
    double m_circleLineWidth = 4.0;
    QWidget *m_deskView = nullptr;
};

} // namespace kv::media
