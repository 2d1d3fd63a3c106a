#pragma once

class QWidget;

namespace kv::media {

// Where a media window opens: centred on the screen's available area, where a user looks,
// rather than at the corner where a window that was never placed lands. A window larger than
// the area keeps its top left corner (and so its title strip and buttons) on the area.
class MediaWindowPlacement
{
public:
    static void centreOnScreen(QWidget *window);
};

} // namespace kv::media
