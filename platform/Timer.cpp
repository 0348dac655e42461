/*
 * Runs a handler every interval, either on a coarse QTimer or, when a TFakeClock is current at the
 * time of a restart, on alarms scheduled on that clock. Each setter leads to Restart, which stops
 * whatever ran and starts again only when the timer is enabled, its interval is above zero and it
 * has a handler. Both paths end in Tick, which skips re-entry, stopped timers and program timers
 * while HaltAll is in effect.
 */
#include "platform/Timer.h"

#include <QPointer>

#include "platform/Application.h"

namespace {

// Shared by all timers; only tkProgram timers obey it.
bool halted = false;

} // namespace

void TTimer::HaltAll() {
    halted = true;
}

void TTimer::ResumeAll() {
    halted = false;
}

TTimer::TTimer(QObject* owner, TTimerKind kind) : QObject(owner), kind_(kind) {
    real_.setTimerType(Qt::CoarseTimer);
    connect(&real_, &QTimer::timeout, this, [this] { Tick(); });
}

TTimer::~TTimer() {
    Stop();
}

void TTimer::SetEnabled(bool enabled) {
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    Restart();
}

void TTimer::SetInterval(int ms) {
    if (ms == interval_)
        return;
    interval_ = ms;
    Restart();
}

void TTimer::SetOnTimer(std::function<void()> handler) {
    onTimer_ = std::move(handler);
    Restart();
}

void TTimer::Restart() {
    Stop();
    if (!enabled_ || interval_ <= 0 || !onTimer_)
        return;
    running_ = true;
    if (TFakeClock* fake = TFakeClock::Current())
        ScheduleFake(fake->Ms() + interval_);
    else
        real_.start(interval_);
}

void TTimer::Stop() {
    running_ = false;
    real_.stop();
    if (fakeAlarm_ != 0) {
        if (TFakeClock* fake = TFakeClock::Current())
            fake->Cancel(fakeAlarm_);
        fakeAlarm_ = 0;
    }
}

void TTimer::ScheduleFake(std::int64_t due) {
    fakeAlarm_ = TFakeClock::Current()->Schedule(due, [this, due] {
        fakeAlarm_ = 0;
        ScheduleFake(due + interval_); // before the tick, which may stop or restart the timer
        Tick();
    });
}

void TTimer::Tick() {
    // inHandler_ blocks a tick from a nested event loop inside the handler; running_ drops a tick
    // still delivered after Stop.
    if (inHandler_ || !running_ || (halted && kind_ == tkProgram))
        return;
    inHandler_ = true;
    // The copy keeps the handler alive if it assigns onTimer_ again, and inHandler_ is reset only
    // when the timer survived its handler.
    const QPointer<TTimer> self(this);              // the handler may destroy its timer
    const std::function<void()> handler = onTimer_; // or replace itself
    Guarded(handler);
    if (self)
        inHandler_ = false;
}
