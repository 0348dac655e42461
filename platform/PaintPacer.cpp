#include "platform/PaintPacer.h"

#include <algorithm>

#include <QCoreApplication>
#include <QEvent>
#include <QScopedValueRollback>
#include <QWidget>

#include "platform/ClockSource.h"

TPaintPacer::TPaintPacer(QWidget* window) : QObject(window), window_(window) {
    due_.SetEnabled(false);
    due_.SetOnTimer([this] { Paint(); });
    window_->installEventFilter(this);
}

// Qt asks a window to paint with an update request, sent at once by repaint() and posted by update(). One
// held back leaves Qt waiting for it, asking no more, so the paint that was due always comes.
bool TPaintPacer::eventFilter(QObject*, QEvent* event) {
    if (event->type() != QEvent::UpdateRequest || painting_)
        return false;
    const std::int64_t since = MonotonicMs() - lastPaint_;
    if (!painted_ || since >= FrameMs || since < 0) {
        Paint();
    } else if (!due_.Enabled()) {
        due_.SetInterval(int(std::max<std::int64_t>(FrameMs - since, 1)));
        due_.SetEnabled(true);
    }
    return true;
}

void TPaintPacer::Paint() {
    due_.SetEnabled(false);
    {
        const QScopedValueRollback painting(painting_, true);
        QEvent request(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(window_, &request);
    }
    lastPaint_ = MonotonicMs();
    painted_ = true;
}
