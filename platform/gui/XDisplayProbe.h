#pragma once

#include <QByteArray>

namespace kv {

// Whether an X server answers at the display `name` (as DISPLAY names one; empty: none) and
// lets this client in. Opens a connection of its own and closes it again; needs no Qt
// application, so a start-up can ask before the toolkit would abort on the same failure.
bool xDisplayReachable(const QByteArray &name);

// Whether a window manager runs on the X display `name` (empty: DISPLAY's): one announced
// itself on the root window and its check window is still there. Without one nobody carries
// out a window's maximised or full-screen state, and the window has to take the screen's
// area itself.
bool xWindowManagerRuns(const QByteArray &name = QByteArray());

} // namespace kv
