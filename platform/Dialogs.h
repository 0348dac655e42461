// Stands in for the framework's message boxes (MessageDlg, Application->MessageBox).
//
// Every message box of the program goes through MessageDlg, which hands it to the installed dialog
// service: the screen one by default, a scripted one in tests (ScriptedDialogs.h). The box is modal and
// pumps events while it is open, so timers and sockets keep running. Main thread only.
#pragma once

#include <QString>

enum TMsgDlgType { mtError, mtInformation, mtConfirmation };
enum TMsgDlgButtons { mbOK, mbOKCancel, mbYesNo };

// Modal results of boxes and forms.
inline constexpr int mrNone = 0;
inline constexpr int mrOk = 1;
inline constexpr int mrCancel = 2;
inline constexpr int mrAbort = 3;
inline constexpr int mrYes = 6;
inline constexpr int mrNo = 7;

class TDialogService {
public:
    virtual ~TDialogService() = default;
    // Shows one box and returns the modal result of the button chosen.
    virtual int Show(TMsgDlgType type, const QString& text, TMsgDlgButtons buttons) = 0;
};

int MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons);

// An OK box shown once the event being handled has ended, from the event loop: for a box met inside a
// notification, a timer's tick or any step whose work goes on while the box waits for someone. Boxes
// met while one stands follow it, one at a time and in their order; a box already waiting is not
// queued again.
void MessageDlgLater(const QString& text, TMsgDlgType type);

// Nobody is at the desk from now on (an exit a signal started, or one past its own save): no box is
// shown or waits for anyone, in whatever loop it would run, and MessageDlg returns what closing the box
// would. The text of each box goes to the platform's warnings instead (standard error and the event
// log), one line each: of the boxes asked for from now on, of those waiting to come later, and of the
// one standing, which the exit cancels. Tests of a second start turn it off again.
void SetUnattended(bool unattended);

// Installs a service (null: the screen one) and returns the one it replaces.
TDialogService* SetDialogService(TDialogService* service);

// The result of a box closed without a button: OK, Cancel or No.
int EscapeResult(TMsgDlgButtons buttons);

// The text as the screen shows it: CR LF and a lone CR become line breaks.
QString DisplayText(const QString& text);
