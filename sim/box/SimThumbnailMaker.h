#pragma once

#include <QByteArray>
#include <QSize>

#include <optional>

namespace kv::sim {

// The box's thumbnails without a picture library (the simulators link no GUI): the size of
// a picture is read from its header (JPEG, PNG, GIF, BMP), and the thumbnail is a real
// baseline JPEG of the scaled size, drawn as a gradient of 8 x 8 blocks.
class SimThumbnailMaker
{
public:
    // The picture's width and height; nothing for data that is no picture this reader knows,
    // or one larger than 65,500 pixels on a side.
    static std::optional<QSize> pictureSize(const QByteArray &header);
    // The size fitted within `maxEdge` on its longer side, never enlarged.
    static QSize fitted(QSize size, int maxEdge);
    // A JPEG of that size; `seed` picks its colours.
    static QByteArray makeJpeg(QSize size, quint32 seed);
};

} // namespace kv::sim
