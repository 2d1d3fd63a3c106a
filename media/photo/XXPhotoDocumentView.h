#pragma once

#include "media/photo/XXPhotoLayer.h"

#include <QWidget>

namespace kv::media {

class XXPhotoScrollView;

// The document of a photo page's scroll view: it paints the rotate layer and the content
// layer inside it at the scroll view's magnification. Its frame is kept in points, before
// magnification; the widget itself is that frame magnified.
class XXPhotoDocumentView : public QWidget
{
public:
    explicit XXPhotoDocumentView(XXPhotoScrollView &scrollView);

    QRectF frame() const { return m_frame; }
    // The scroll view places the widget; owners set the frame through the scroll view.
    void setFrameRect(const QRectF &frame) { m_frame = frame; }

    XXPhotoLayer &imageRotateLayer() { return m_rotateLayer; }
    XXPhotoLayer &imageContentLayer() { return m_contentLayer; }
    const XXPhotoLayer &imageRotateLayer() const { return m_rotateLayer; }
    const XXPhotoLayer &imageContentLayer() const { return m_contentLayer; }
    // Drops both layers' geometry and contents, as a fresh layer tree holds.
    void resetLayers();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    XXPhotoScrollView &m_scrollView;
    QRectF m_frame;
    XXPhotoLayer m_rotateLayer;
    XXPhotoLayer m_contentLayer;
};

} // namespace kv::media
