#include "platform/PaintPacer.h"

#include <algorithm>

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include "platform/ClockSource.h"

TPaintPacer::TPaintPacer(QWidget* window) : QObject(window), window_(window) {
    due_.SetEnabled(false);
    due_.SetOnTimer([this] { PaintDue(); });
    window_->installEventFilter(this);
}

// Qt asks a window to paint with an update request, sent at once by repaint() and posted by update();
// one that is held back leaves Qt waiting for it, so the paint that was due always comes.
bool TPaintPacer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_ || event->type() != QEvent::UpdateRequest)
        return false;
    const std::int64_t now = MonotonicMs();
    const std::int64_t since = now - lastPaint_;
    if (forced_ || !painted_ || since >= FrameMs || since < 0) {
        due_.SetEnabled(false);
        lastPaint_ = now;
        painted_ = true;
        return false;
    }
    if (!due_.Enabled()) {
        due_.SetInterval(int(std::max<std::int64_t>(FrameMs - since, 1)));
        due_.SetEnabled(true);
    }
    return true;
}

void TPaintPacer::PaintDue() {
    due_.SetEnabled(false);
    forced_ = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(window_, &request);
    forced_ = false;
}
