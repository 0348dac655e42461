/*
 * Tests for how the program's message boxes are shown, answered and logged. TScriptedDialogs,
 * built first in most tests, stands in for the screen: it records each box, answers from a queue
 * of expectations, and reports anything unplanned through FailTest. MessageDlgLater hands boxes to
 * the event loop, which PumpIdle and PumpUntil drive. Unattended mode turns every box into a
 * warning line. SetPlatformWarningSink and SetUnattended set shared state that the test using them
 * puts back. The ScreenDialogs cases drive real QMessageBox windows with a key press or a click.
 */
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTimer>

#include "platform/Application.h"
#include "platform/ScriptedDialogs.h"
#include "platform/Warning.h"
#include "tests/platform/TestSupport.h"

namespace {

TEST(DisplayText, TurnsCrLfAndLoneCrIntoLineBreaks) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A lone CR and a CRLF each become one break, and an existing LF is kept. For example,
    // "a\r\r\nb\nc" gives a, an empty line, b and c.
    const Case cases[] = {
        {"Ошибка открытия порта!\r\nНевозможно", "Ошибка открытия порта!\nНевозможно"},
        {"Невозможно отправить запрос!\rМодем не подключен!",
         "Невозможно отправить запрос!\nМодем не подключен!"},
        {"a\r\r\nb\nc", "a\n\nb\nc"},
        {"plain", "plain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DisplayText(QString::fromUtf8(c.in)).toStdString(), c.out);
}

TEST(ScriptedDialogs, RecordsEachBoxAndAnswersFromTheQueue) {
    // Answer queues a bare result and checks nothing about the box, while Expect also checks type
    // and text. The three queued entries meet the three MessageDlg calls in order.
    TScriptedDialogs dialogs(FailTest);
    dialogs.Answer(mrOk);
    dialogs.Expect(mtConfirmation, QStringLiteral("Отправить?"), mrCancel);
    dialogs.Answer(mrYes);
    EXPECT_EQ(MessageDlg(QStringLiteral("Неверный пароль!"), mtError, mbOK), mrOk);
    EXPECT_EQ(MessageDlg(QStringLiteral("Отправить?"), mtConfirmation, mbOKCancel), mrCancel);
    EXPECT_EQ(MessageDlg(QStringLiteral("Разорвать?"), mtConfirmation, mbYesNo), mrYes);
    // Shown keeps every box in the order it appeared, with its type, text and buttons. Pending
    // counts queued entries not yet used.
    ASSERT_EQ(dialogs.Shown().size(), 3u);
    EXPECT_EQ(dialogs.Shown()[0].Type, mtError);
    EXPECT_EQ(dialogs.Shown()[0].Text, QStringLiteral("Неверный пароль!"));
    EXPECT_EQ(dialogs.Shown()[1].Buttons, mbOKCancel);
    EXPECT_EQ(dialogs.Shown()[2].Buttons, mbYesNo);
    EXPECT_EQ(dialogs.Pending(), 0u);
}

// A box left standing: what runs meanwhile runs before its answer, and a box it brings up takes the
// expectation behind it.
TEST(ScriptedDialogs, RunsWhatHappensWhileABoxStandsBeforeAnsweringIt) {
    TScriptedDialogs dialogs(FailTest);
    std::vector<int> answered;
    // The callback runs while "first" still stands, so the nested box takes the next expectation
    // and its mrNo is stored before first's mrOk.
    dialogs.Expect(mtError, QStringLiteral("first"), mrOk, [&] {
        answered.push_back(MessageDlg(QStringLiteral("second"), mtConfirmation, mbYesNo));
    });
    dialogs.Expect(mtConfirmation, QStringLiteral("second"), mrNo);
    answered.push_back(MessageDlg(QStringLiteral("first"), mtError, mbOK));
    EXPECT_EQ(answered, (std::vector<int>{mrNo, mrOk}));
    EXPECT_EQ(dialogs.Pending(), 0u);
}

// Boxes shown later come from the event loop once the running event has ended, one at a time and in
// their order: one met while another stands follows it, and one already waiting is not queued twice.
TEST(MessageDlgLater, ShowsItsBoxesOneAtATimeInTheirOrder) {
    TScriptedDialogs dialogs(FailTest);
    // While "first" stands, pumping the loop must not bring up "third" on top of it.
    dialogs.Expect(mtError, QStringLiteral("first"), mrOk, [&] {
        MessageDlgLater(QStringLiteral("third"), mtInformation);
        EXPECT_TRUE(PumpIdle());
        EXPECT_EQ(dialogs.Shown().size(), 1u) << "none over the standing one";
    });
    dialogs.Expect(mtInformation, QStringLiteral("second"), mrOk);
    dialogs.Expect(mtInformation, QStringLiteral("third"), mrOk);
    MessageDlgLater(QStringLiteral("first"), mtError);
    MessageDlgLater(QStringLiteral("second"), mtInformation);
    // A box identical to one still waiting is dropped. A second "first" would have no expectation
    // and would fail the test.
    MessageDlgLater(QStringLiteral("first"), mtError); // waiting already
    // Nothing is shown before the event loop runs.
    EXPECT_TRUE(dialogs.Shown().empty());
    // The loop shows first, whose callback queues third, then second, then third, so the order
    // matches the three expectations.
    ASSERT_TRUE(PumpIdle());
    EXPECT_EQ(dialogs.Pending(), 0u);
}

// Once nobody is at the desk, no box is shown or waits, wherever it was asked for: each box's text is
// one warning line instead, in the order the operator would have read them.
TEST(Unattended, NoBoxIsShownAndEveryTextIsLoggedInItsOrder) {
    // Only "standing" appears on screen, before unattended mode starts, so Shown ends at one.
    TScriptedDialogs dialogs(FailTest); // any box shown fails the test
    QStringList logged;
    SetPlatformWarningSink([&logged](const QString& line) { logged << line; });
    // The guard resets the shared sink and mode even when an ASSERT leaves early, so later tests
    // get boxes again.
    const auto restore = qScopeGuard([] {
        SetPlatformWarningSink(nullptr);
        SetUnattended(false);
    });
    // The same lines must also reach standard error, and they are compared at the end.
    testing::internal::CaptureStderr();
    dialogs.Expect(mtError, QStringLiteral("standing"), mrOk, [&] {
        // In the log line the CRLF becomes a space: "waiting\r\nits second line" is logged as
        // "waiting its second line".
        MessageDlgLater(QStringLiteral("waiting\r\nits second line"), mtError);
        // The cancelled standing box is logged after the waiting one, as the final list shows.
        SetUnattended(true); // the exit cancels the standing box
        EXPECT_EQ(logged, QStringList{QStringLiteral("message not shown at exit - waiting its second line")})
            << "the waiting box is logged at once: the loop that would show it may never run again";
    });
    MessageDlgLater(QStringLiteral("standing"), mtError);
    ASSERT_TRUE(PumpIdle());
    const struct {
        TMsgDlgButtons Buttons;
        int Result;
    } asked[] = {{mbOK, mrOk}, {mbOKCancel, mrCancel}, {mbYesNo, mrNo}};
    for (const auto& box : asked)
        EXPECT_EQ(MessageDlg(QStringLiteral("asked"), mtConfirmation, box.Buttons), box.Result);
    MessageDlgLater(QStringLiteral("later"), mtInformation);
    ASSERT_TRUE(PumpIdle());
    const QString prefix = QStringLiteral("message not shown at exit - ");
    EXPECT_EQ(logged, QStringList({prefix + "waiting its second line", prefix + "standing", prefix + "asked",
                                   prefix + "asked", prefix + "asked", prefix + "later"}));
    EXPECT_EQ(dialogs.Shown().size(), 1u);
    // The captured standard error is decoded as local 8-bit text and must hold the logged lines,
    // each ending with a newline.
    EXPECT_EQ(QString::fromLocal8Bit(testing::internal::GetCapturedStderr()), logged.join('\n') + '\n')
        << "a program whose log is gone still tells its standard error";
}

// The statements below run inside gtest's failure catchers, which take no local variables.
void ShowUnexpectedBox() {
    // Each helper owns its scripted service, so its failure is raised inside
    // EXPECT_NONFATAL_FAILURE and not in the calling test.
    TScriptedDialogs dialogs(FailTest);
    EXPECT_EQ(MessageDlg(QStringLiteral("Связь с модемом прервана"), mtError, mbOK), mrOk);
}
void AnswerWithAButtonTheBoxHasNot() {
    TScriptedDialogs dialogs(FailTest);
    // The queued answer is not among the box's buttons, and the box gives mrCancel.
    dialogs.Answer(mrYes);
    EXPECT_EQ(MessageDlg(QStringLiteral("?"), mtConfirmation, mbOKCancel), mrCancel);
}
void ShowAnotherTextThanExpected() {
    TScriptedDialogs dialogs(FailTest);
    dialogs.Expect(mtError, QStringLiteral("Неверный пароль!"), mrOk);
    // A text that differs from the expectation is reported with the shown box's type, buttons and
    // text.
    MessageDlg(QStringLiteral("Пароль неверен!"), mtError, mbOK);
}
void LeaveAnAnswerUnused() {
    TScriptedDialogs dialogs(FailTest);
    // An answer still queued when the service is destroyed is reported as a box never shown.
    dialogs.Answer(mrOk);
}

TEST(ScriptedDialogs, FailsTheTestOnWhatNobodyExpected) {
    EXPECT_NONFATAL_FAILURE(ShowUnexpectedBox(), "unexpected error box [OK] \"Связь с модемом прервана\"");
    EXPECT_NONFATAL_FAILURE(AnswerWithAButtonTheBoxHasNot(), "answer 6 is not a button");
    EXPECT_NONFATAL_FAILURE(ShowAnotherTextThanExpected(), "shown error box [OK] \"Пароль неверен!\"");
    EXPECT_NONFATAL_FAILURE(LeaveAnAnswerUnused(), "1 expected message box(es) never shown");
}

TEST(ScriptedDialogs, RestoresTheServiceBefore) {
    // The inner service takes boxes only while it exists. Afterwards boxes go to the outer one
    // again, which records exactly one.
    TScriptedDialogs outer(FailTest);
    {
        TScriptedDialogs inner(FailTest);
        inner.Answer(mrNo);
        MessageDlg(QStringLiteral("inner"), mtConfirmation, mbYesNo);
    }
    outer.Answer(mrOk);
    MessageDlg(QStringLiteral("outer"), mtInformation, mbOK);
    EXPECT_EQ(outer.Shown().size(), 1u);
}

// The screen service, driven by a key press or a click on the box it shows.
struct ScreenCase {
    TMsgDlgButtons buttons;
    QMessageBox::StandardButton click; // NoButton: press Escape
    int result;
};

class ScreenDialogs : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenDialogs, GiveTheResultOfTheButtonChosen) {
    const ScreenCase c = GetParam();
    QString shownText;
    // The zero timer fires inside the modal loop that MessageDlg starts. It waits for the box to
    // become the active modal widget, then ends it by key or click.
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(PumpUntil([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }));
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        shownText = box->text();
        if (c.click == QMessageBox::NoButton) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(box, &escape);
        } else {
            // Every case picks a button that belongs to its button set, so button() finds one.
            box->button(c.click)->click();
        }
    });
    EXPECT_EQ(MessageDlg(QStringLiteral("Первая строка\r\nвторая"), mtConfirmation, c.buttons), c.result);
    // The screen path applies the same CRLF conversion as DisplayText.
    EXPECT_EQ(shownText, QStringLiteral("Первая строка\nвторая"));
}

// Escape gives mrOk on a box with OK only and mrCancel on OK/Cancel.
INSTANTIATE_TEST_SUITE_P(Buttons, ScreenDialogs,
                         ::testing::Values(ScreenCase{mbOK, QMessageBox::Ok, mrOk},
                                           ScreenCase{mbOK, QMessageBox::NoButton, mrOk},
                                           ScreenCase{mbOKCancel, QMessageBox::Ok, mrOk},
                                           ScreenCase{mbOKCancel, QMessageBox::Cancel, mrCancel},
                                           ScreenCase{mbOKCancel, QMessageBox::NoButton, mrCancel},
                                           ScreenCase{mbYesNo, QMessageBox::Yes, mrYes},
                                           ScreenCase{mbYesNo, QMessageBox::No, mrNo}));

class Thrower : public QObject {
public:
    // Throwing on a User event makes the exception leave event() and escape into the application's
    // event dispatch.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User)
            throw std::runtime_error("Ошибка в обработчике");
        return QObject::event(e);
    }
};

// The box comes once the event has ended: an event posted behind the one that threw runs before it.
TEST(Application, ShowsAnExceptionThatEscapesAnEventHandler) {
    TScriptedDialogs dialogs(FailTest);
    bool nextRun = false, nextRunBeforeTheBox = false;
    dialogs.Expect(mtError, QStringLiteral("Ошибка в обработчике"), mrOk,
                   [&] { nextRunBeforeTheBox = nextRun; });
    Thrower thrower;
    // The thrown event is posted before the timer, and the callback records whether the timer had
    // already run when the box came up.
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QTimer::singleShot(0, [&] { nextRun = true; });
    EXPECT_TRUE(PumpUntil([&] { return dialogs.Pending() == 0; }));
    EXPECT_TRUE(nextRunBeforeTheBox);
}

TEST(Application, GuardsAHandlerOfItsOwn) {
    TScriptedDialogs dialogs(FailTest);
    dialogs.Expect(mtError, QStringLiteral("Unknown exception"), mrOk);
    // A thrown value that is not a std::exception is shown as "Unknown exception", but only after
    // the current event ends.
    Guarded([] { throw 42; });
    EXPECT_TRUE(dialogs.Shown().empty()) << "the box comes once the event has ended";
    ASSERT_TRUE(PumpIdle());
    // The title starts empty and is reset to empty, so later tests see the default.
    EXPECT_EQ(Application->Title(), QString());
    Application->SetTitle(QStringLiteral("Маршрутизатор"));
    EXPECT_EQ(Application->Title(), QStringLiteral("Маршрутизатор"));
    Application->SetTitle(QString());
    // Closing the last window must not quit the application.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

} // namespace
