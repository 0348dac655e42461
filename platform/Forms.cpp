/*
 * Places and sizes forms and runs their show, close and modal-result events. When the program
 * shows a form, showEvent runs FormShow, widens a dialog to its caption, places it by its Position
 * and keeps it inside its screen's available area. A window not yet framed is checked again at its
 * first expose, through a one-shot event filter. Closing goes through CloseAllowed, so
 * FormCloseQuery can veto it. In a modal form the close box and Qt's accept and reject lead to
 * SetModalResult, which ends exec only once the veto has passed; closing the application's main
 * form calls Terminate.
 */
#include "platform/Forms.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>

#include "platform/Application.h"
#include "platform/PaintPacer.h"

namespace {

// Room in the title bar besides the caption: the window menu's icon, three buttons, the gaps.
constexpr int TitleBarFurniture = 110;

// The frame's thickness on each side, taken as the gap between the frame rectangle and the client
// rectangle; null margins are read as a window not yet framed.
QMargins Margins(const QWidget* window) {
    const QRect frame = window->frameGeometry(), client = window->geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

// A window's frame is known only once the window manager framed it: until then, take the frame of a
// window that is already shown.
QMargins FrameMargins(const QWidget* window) {
    QMargins margins = Margins(window);
    if (!margins.isNull())
        return margins;
    // Borrowing another visible window's frame assumes the window manager frames windows alike;
    // with none shown, the margins stay zero and placement uses the client area alone.
    for (const QWidget* other : QApplication::topLevelWidgets())
        if (other != window && other->isVisible() && !(margins = Margins(other)).isNull())
            return margins;
    return {};
}

// A window manager frames a window only once it maps it, after the window was placed: such a window
// is kept on the screen again when it is first exposed, its frame known by then.
class TKeepOnScreenWhenFramed : public QObject {
public:
    // Parented to the window, so it goes with it; the window must already have a handle, which
    // KeepOnScreenFramed checks.
    explicit TKeepOnScreenWhenFramed(QWidget* window) : QObject(window), window_(window) {
        window->windowHandle()->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only the first real exposure counts: the filter takes itself off and schedules its own
        // deletion, so a later expose never moves the window again.
        if (event->type() == QEvent::Expose && window_->windowHandle()->isExposed()) {
            watched->removeEventFilter(this);
            deleteLater();
            KeepOnScreen(window_);
        }
        // The expose still reaches the window.
        return false;
    }

private:
    QWidget* window_;
};

void KeepOnScreenFramed(QWidget* window) {
    KeepOnScreen(window);
    // When this window's own margins are null, the placement above relied on borrowed or zero
    // margins, so it is redone at the first expose.
    if (Margins(window).isNull() && window->windowHandle())
        new TKeepOnScreenWhenFramed(window);
}

void FitCaption(QWidget* form) {
    const int width = CaptionWidth(form->windowTitle());
    if (form->width() >= width)
        return;
    // A fixed-width dialog would ignore resize, so its fixed width is raised instead: with a
    // 300-pixel caption and a 250-pixel form, both ends become 300.
    if (form->minimumWidth() == form->maximumWidth())
        form->setFixedWidth(width);
    else
        form->resize(width, form->height());
}

} // namespace

int CaptionWidth(const QString& caption) {
    QFont bold = QApplication::font();
    bold.setBold(true);
    // A caption 190 pixels wide in bold needs 300.
    return QFontMetrics(bold).horizontalAdvance(caption) + TitleBarFurniture;
}

void KeepOnScreen(QWidget* window) {
    const QMargins margins = FrameMargins(window);
    const QRect frame = window->geometry().marginsAdded(margins);
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // Clamps the frame's corner into the area: for an area 1920 wide, a frame 400 wide at left
    // 1700 goes to min(1700, 1520) = 1520; a frame wider than the area gets min below area.left,
    // so max puts it at area.left.
    const QPoint topLeft(std::max(area.left(), std::min(frame.left(), area.right() + 1 - frame.width())),
                         std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - frame.height())));
    if (topLeft != frame.topLeft())
        window->setGeometry(QRect(topLeft + QPoint(margins.left(), margins.top()), window->size()));
}

void CentreOn(QWidget* window, const QWidget* on) {
    const QScreen* screen = on ? on->screen() : QGuiApplication::primaryScreen();
    const QPoint centre = on       ? on->frameGeometry().center()
                          : screen ? screen->availableGeometry().center()
                                   : QPoint();
    QRect frame = window->geometry().marginsAdded(FrameMargins(window));
    frame.moveCenter(centre);
    window->move(frame.topLeft()); // a window's position is its frame's
    KeepOnScreen(window);
}

bool TFormEvents::CloseAllowed() {
    bool canClose = true;
    FormCloseQuery(canClose);
    if (canClose)
        FormClose();
    return canClose;
}

TForm::TForm(QWidget* owner) : QDialog(owner) {
    new TPaintPacer(this);
}

int TForm::ShowModal() {
    // Cleared so a result left from an earlier showing is not returned when exec ends some other
    // way.
    modalResult_ = mrNone;
    modal_ = true;
    exec();
    modal_ = false;
    return modalResult_;
}

void TForm::SetModalResult(int result) {
    modalResult_ = result;
    // Outside ShowModal the result is only recorded; mrNone never closes, and a hidden form has no
    // loop to end.
    if (!modal_ || result == mrNone || !isVisible())
        return;
    if (!CloseAllowed()) {
        modalResult_ = mrNone;
        return;
    }
    // QDialog's done, not the override, which would call back into SetModalResult.
    QDialog::done(result);
}

void TForm::SetButtonModalResult(QAbstractButton* button, int result) {
    connect(button, &QAbstractButton::clicked, this, [this, result] { SetModalResult(result); });
    // The first button given mrCancel becomes the Cancel button unless one is already set.
    if (result == mrCancel && !cancelButton_)
        cancelButton_ = button;
}

void TForm::SetPosition(TPosition position) {
    position_ = position;
    if (isVisible())
        Place();
}

// The centred positions fall back to the screen when there is nothing to centre on.
void TForm::Place() {
    switch (position_) {
    case poOwnerFormCenter:
        return CentreOn(this, parentWidget() ? parentWidget()->window() : nullptr);
    case poMainFormCenter:
        return CentreOn(this,
                        Application && Application->MainForm() != this ? Application->MainForm() : nullptr);
    case poScreenCenter:
    case poDesktopCenter:
        return CentreOn(this, nullptr);
    default: // designed, or the window system's choice
        return;
    }
}

void TForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, such as a restore from the task bar, and
    // skips FormShow and placement.
    if (event->spontaneous())
        return;
    FormShow();
    // Widened before Place, so that centring uses the final size.
    FitCaption(this);
    Place();
    KeepOnScreenFramed(this);
}

void TForm::closeEvent(QCloseEvent* event) {
    // The close box becomes a Cancel result, so the veto and the result both go through
    // SetModalResult.
    if (modal_) {
        SetModalResult(mrCancel); // hides the form itself when the close is allowed
        event->ignore();
        return;
    }
    event->setAccepted(CloseAllowed());
}

// Qt's accept() and reject() end up here.
void TForm::done(int result) {
    // QDialog::Rejected is 0, which as mrNone would close nothing, so it becomes mrCancel;
    // Accepted is 1, which is mrOk.
    SetModalResult(result == QDialog::Rejected ? mrCancel : result);
}

// Escape.
void TForm::reject() {
    if (!cancelButton_)
        return done(QDialog::Rejected);
    // A hidden or disabled Cancel button makes Escape do nothing.
    if (cancelButton_->isVisible() && cancelButton_->isEnabled())
        cancelButton_->click();
}

QWidget* OwnerWindow(const void* owner) {
    if (!owner)
        return nullptr;
    // dynamic_cast to void pointer yields each widget's whole-object address, so owner must be
    // that address; every widget is searched in turn.
    for (QWidget* widget : QApplication::allWidgets())
        if (dynamic_cast<const void*>(widget) == owner)
            return widget;
    return nullptr;
}

TMainWindowForm::TMainWindowForm(QWidget* owner) : QMainWindow(owner) {
    new TPaintPacer(this);
}

void TMainWindowForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (event->spontaneous())
        return;
    FormShow();
    KeepOnScreenFramed(this);
}

void TMainWindowForm::closeEvent(QCloseEvent* event) {
    event->setAccepted(CloseAllowed());
    // Terminate only after the close was allowed.
    if (event->isAccepted() && Application && Application->MainForm() == this)
        Application->Terminate();
}
