// Stands in for the way the window system the router was designed for paints: a window is painted when
// nothing else is waiting, so that a burst of changes costs one paint, and a control's at-once repaint
// paints that control alone.
//
// Here a widget's repaint() paints and flushes its whole window's dirty region (the objects grid a
// connect marked dirty, with the status bar that says so), and the event loop paints a window after
// every turn that changed it. The pacer, an event filter on a top-level window, lets the window paint
// at once when its last paint ended a frame ago or more, so that a text set as a long synchronous
// operation begins shows before that operation ends; a paint asked for sooner waits for the frame's
// end, and every change meanwhile joins it. So a window paints at most once a frame however fast its
// events come, and shows their latest state within a frame of the last one. Every form has one. Its
// timer is the window system's, not the program's: the exit's halt leaves it running, so that the
// window goes on showing what its exit does. Main thread only.
#pragma once

#include <cstdint>

#include <QObject>

#include "platform/Timer.h"

class QWidget;

class TPaintPacer : public QObject {
public:
    explicit TPaintPacer(QWidget* window);

    static constexpr int FrameMs = 20;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Paint();

    QWidget* window_;
    std::int64_t lastPaint_ = 0; // when the last paint ended
    bool painted_ = false;       // lastPaint_ holds a paint
    bool painting_ = false;      // the paint's own request is on its way
    TTimer due_{nullptr, tkSystem};
};
