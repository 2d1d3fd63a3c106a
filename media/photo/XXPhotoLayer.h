#pragma once

#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPointF>
#include <QSizeF>

namespace kv::media {

// One of the two layers a photo page draws its picture with. Geometry counts as the page's
// layers do: `position` is where the layer's centre sits in its parent, y measured up from
// the parent's bottom edge; `bounds` is its size in points. The outer (rotate) layer turns,
// the inner (content) layer scales and holds the picture.
struct XXPhotoLayer
{
    QSizeF bounds;
    QPointF position;
    double scale = 1.0;           // uniform transform; the zoom below 1 and the full-screen fit
    double rotation = 0.0;        // radians, y-up (positive turns left); the presented turn
    double rasterizationScale = 1.0;

    // The picture as shown (its full pixels) and what is painted from it: the picture
    // rasterised at `rasterizationScale` for the bounds, made off the GUI thread.
    QImage contents;
    QImage raster;
    // An animated picture's rasterised frames and the one now shown (-1: `raster`).
    QList<QImage> frames;
    int frameIndex = -1;

    // Pixmaps made from the rasters on first paint, so a paint never converts again.
    QPixmap pixmap;
    QList<QPixmap> framePixmaps;

    void setRaster(const QImage &image)
    {
        raster = image;
        pixmap = QPixmap();
    }
    void setFrames(const QList<QImage> &images)
    {
        frames = images;
        framePixmaps = QList<QPixmap>(images.size());
        frameIndex = -1;
    }
    void clearContents()
    {
        contents = QImage();
        setRaster(QImage());
        setFrames({});
    }
};

} // namespace kv::media
