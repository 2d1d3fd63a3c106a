#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace kv {

class FlutterViewController;

// The multi-window plug-in: the application gives it the callback every further Flutter
// window's controller goes through; `createWindow` opens one such window (a top-level
// window hosting a new controller), as the interface asks for one.
class FlutterMultiWindowPlugin
{
public:
    using WindowCreatedCallback = std::function<void(FlutterViewController &controller)>;

    static void setOnWindowCreatedCallback(WindowCreatedCallback callback);
    // A new Flutter window, shown, after the callback has run on its controller. The window
    // deletes itself when it is closed.
    static FlutterViewController *createWindow();
    // The further windows open now.
    static std::vector<FlutterViewController *> windows();
};

} // namespace kv
