// A form paints at most once a frame however fast its changes come, shows the latest of them within a
// frame of the last, and paints at once when its last paint is a frame old.
#include <gtest/gtest.h>

#include <QEvent>
#include <QLabel>

#include "platform/ClockSource.h"
#include "platform/Forms.h"
#include "platform/PaintPacer.h"
#include "platform/Timer.h"
#include "tests/platform/TestSupport.h"

namespace {

class PaintPacerTest : public ::testing::Test {
protected:
    PaintPacerTest()
        : label(new QLabel(QStringLiteral("0"), &form)), paints(label, [this] { return label->text(); }) {
        label->resize(100, 20);
        form.resize(200, 60);
        form.show();
        EXPECT_TRUE(PumpIdle());
        clock.Advance(TPaintPacer::FrameMs); // the first paints are a frame old
        EXPECT_TRUE(PumpIdle());
        paints.Count = 0;
    }
    // A status text changes and asks to be painted at once, as a connect's does.
    void Change(const QString& text) {
        label->setText(text);
        label->repaint();
    }

    TFakeClock clock;
    TForm form;
    QLabel* label;
    TPaintCount paints;
};

TEST_F(PaintPacerTest, ABurstOfChangesPaintsOnceAFrameAndShowsTheLastWithinAFrame) {
    // A thousand changes in 100 ms, each in a turn of the event loop of its own.
    for (int i = 1; i <= 1000; ++i) {
        Change(QString::number(i));
        EXPECT_TRUE(PumpIdle());
        if (i % 10 == 0)
            clock.Advance(1);
    }
    EXPECT_LE(paints.Count, 100 / TPaintPacer::FrameMs + 1);
    EXPECT_GE(paints.Count, 2);
    clock.Advance(TPaintPacer::FrameMs);
    EXPECT_TRUE(PumpIdle());
    EXPECT_EQ(paints.Shown, QStringLiteral("1000"));
}

// What a long synchronous operation says as it starts shows before it ends, without the event loop.
TEST_F(PaintPacerTest, AChangeAFrameAfterTheLastPaintPaintsAtOnce) {
    Change(QStringLiteral("reading"));
    EXPECT_EQ(paints.Count, 1);
    EXPECT_EQ(paints.Shown, QStringLiteral("reading"));
    Change(QStringLiteral("still reading")); // within the frame: at its end
    EXPECT_EQ(paints.Count, 1);
    clock.Advance(TPaintPacer::FrameMs);
    EXPECT_EQ(paints.Count, 2);
    EXPECT_EQ(paints.Shown, QStringLiteral("still reading"));
    clock.Advance(TPaintPacer::FrameMs);
    Change(QStringLiteral("read"));
    EXPECT_EQ(paints.Count, 3);
    EXPECT_EQ(paints.Shown, QStringLiteral("read"));
}

// A paint that takes the given time on the fake clock, as one on a slow or remote display does.
class TSlowPaint : public QObject {
public:
    TSlowPaint(QWidget* widget, TFakeClock& clock, int ms) : clock_(clock), ms_(ms) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            clock_.Advance(ms_);
        return false;
    }

private:
    TFakeClock& clock_;
    int ms_;
};

// A frame is counted from the end of a paint: where a paint lasts a frame or more, the next still waits a
// frame after it, so that paints never run back to back.
TEST_F(PaintPacerTest, AFrameIsCountedFromTheEndOfASlowPaint) {
    const TSlowPaint slow(label, clock, 2 * TPaintPacer::FrameMs);
    Change(QStringLiteral("slow"));
    EXPECT_EQ(paints.Count, 1);
    Change(QStringLiteral("next"));
    EXPECT_EQ(paints.Count, 1);
    clock.Advance(TPaintPacer::FrameMs - 1);
    EXPECT_EQ(paints.Count, 1);
    clock.Advance(1);
    EXPECT_EQ(paints.Count, 2);
    EXPECT_EQ(paints.Shown, QStringLiteral("next"));
}

// A change left to the event loop (update) is held back as one asked at once is, and comes at the frame's
// end, Qt asking again for the changes after it; also once the exit has halted the program's timers: the
// pacer's is the window system's.
TEST_F(PaintPacerTest, AChangeLeftToTheLoopComesAtTheFramesEndAlsoAfterTheExitsHalt) {
    for (const bool halted : {false, true}) {
        SCOPED_TRACE(halted ? "the program's timers halted" : "running");
        if (halted)
            TTimer::HaltAll();
        clock.Advance(TPaintPacer::FrameMs);
        Change(QStringLiteral("a"));
        for (const char* text : {"b", "c"}) {
            label->setText(QString::fromLatin1(text));
            EXPECT_TRUE(PumpIdle());
            EXPECT_NE(paints.Shown, QString::fromLatin1(text));
            clock.Advance(TPaintPacer::FrameMs);
            EXPECT_TRUE(PumpIdle());
            EXPECT_EQ(paints.Shown, QString::fromLatin1(text));
        }
    }
    TTimer::ResumeAll();
}

} // namespace
