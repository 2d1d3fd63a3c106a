#pragma once

#include <QAbstractScrollArea>

#include <functional>

namespace kv::media {

class XXPhotoDocumentView;

// A photo page's view: a scroll area that magnifies its document view as a whole and
// scrolls it. The document's frame is in points; the area shows it `magnification` times.
class XXPhotoScrollView : public QAbstractScrollArea
{
public:
    explicit XXPhotoScrollView(QWidget *parent = nullptr);

    XXPhotoDocumentView *documentView() const { return m_documentView; }
    // Hands the same document again: its frame is placed anew.
    void setDocumentView(XXPhotoDocumentView *view);
    void setDocumentFrame(const QRectF &frame);

    double magnification() const { return m_magnification; }
    // Keeps the middle of what is visible where it was.
    void setMagnification(double magnification);

    // Scrolls so that the document point (in points, from the top-left) is at the visible
    // origin, as far as the document allows.
    void scrollPoint(QPointF point);
    // The part of the document visible now, in the document's points.
    QRectF documentVisibleRect() const;
    // The view's own visible rectangle (its bounds).
    QRectF visibleRect() const { return QRectF(0, 0, width(), height()); }
    QRectF frame() const { return QRectF(geometry()); }

    // Told after every resize, once the view has its new size.
    std::function<void()> onLayout;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void placeDocument();

    XXPhotoDocumentView *m_documentView = nullptr;
    double m_magnification = 1.0;
};

} // namespace kv::media
