// The status bar's indicators, the reactions to the server and the GSM modem, and the operator's menu,
// tool-bar and panel commands with their access checks.
#include "core/MainForm.h"

#include <QPainter>
#include <QPushButton>
#include <QTabWidget>

#include "core/AboutBox.h"
#include "core/ObjectRegistry.h"
#include "core/Settings.h"
#include "dialogs/AddressBook.h"
#include "dialogs/ObjSettingsDialog.h"
#include "dialogs/SettingsDialog.h"
#include "gsm/ModemForm.h"
#include "platform/Cp1251.h"
#include "platform/Dialogs.h"
#include "sessions/ConnectionForm.h"
#include "sessions/GroupForms.h"
#include "sessions/VirtualPorts.h"

namespace {

// Holds the fill colour, text colour and caption that StatusBar1DrawPanel paints for one code. The
// first character of a panel's text selects the entry.
struct TIndicatorLook {
    QColor Brush, Text; // an invalid colour: the system's button face and window text
    const char* Caption;
};

// By the panel's code "0" to "8".
const TIndicatorLook IndicatorLooks[9] = {
    {QColor(220, 30, 30), Qt::white, "TCP-порт"},
    {QColor(80, 200, 80), Qt::black, "TCP-порт"},
    {QColor(), QColor(), "Отправка"},
    {QColor(40, 121, 210), Qt::white, "Отправка"},
    {QColor(), QColor(), "Прием"},
    {QColor(40, 121, 210), Qt::white, "Прием"},
    {QColor(220, 30, 30), Qt::white, "Модем"},
    {QColor(215, 215, 90), Qt::black, "Модем"},
    {QColor(80, 200, 80), Qt::black, "Модем"},
};

// A counter shared by the users of one indicator: lit while any of them holds it.
bool Balance(int& counter, TSignalState state) {
    // Each On adds one holder and reports lit. Any other state releases one holder.
    if (state == sgsOn)
        return ++counter > 0;
    // The counter is clamped at zero, so an extra Off cannot push it negative and leave the next
    // On still dark. Example: counter 1, then Off, Off gives 0 and 0; the next On gives 1 and
    // lights.
    if (--counter <= 0)
        counter = 0;
    return counter > 0;
}

} // namespace

// Translates a signal and its state into the one-digit code stored as the panel's text.
// StatusBar1DrawPanel reads that digit back when it paints. Send and Receive go through shared
// counters, so overlapping activity stays lit until the last holder releases it.
void TMainForm::SetSignal(TSignal signal, TSignalState state) {
    auto code = [this](TStatusPanelIndex panel, const char* text) {
        StatusBar1->Panels(panel).Text = QLatin1String(text);
    };
    switch (signal) {
    case sgTcpPort:
        code(spTcpPort, state == sgsOn ? "1" : "0");
        break;
    case sgModem:
        // The modem panel has three looks: Off gives 6, On gives 8, and any other state gives 7,
        // such as sgsChanging from OnModemDisconnecting.
        code(spModem, state == sgsOff ? "6" : state == sgsOn ? "8" : "7");
        break;
    case sgSend:
        code(spSend, Balance(sendCount_, state) ? "3" : "2");
        break;
    case sgReceive:
        code(spReceive, Balance(receiveCount_, state) ? "5" : "4");
        break;
    // Unknown signals leave the bar untouched and skip the repaint.
    default:
        return;
    }
    // Forces the owner-drawn panels to redraw with the new code at once.
    StatusBar1->Repaint();
}

// Owner-draw callback for each panel. The first character of the panel's text picks a look from
// IndicatorLooks, and the caption is centred horizontally by hand.
void TMainForm::StatusBar1DrawPanel(int index, QPainter& painter, const QRect& rect) {
    const QString text = StatusBar1->Panels(index).Text;
    const QChar first = text.isEmpty() ? QChar() : text.front();
    // Only codes 0 to 8 index the table. Anything else, including empty text, is logged instead of
    // being read out of range.
    if (first >= QLatin1Char('0') && first <= QLatin1Char('8')) {
        const TIndicatorLook& look = IndicatorLooks[first.unicode() - '0'];
        painter.fillRect(rect, look.Brush.isValid() ? look.Brush : palette().color(QPalette::Button));
        painter.setPen(look.Text.isValid() ? look.Text : palette().color(QPalette::WindowText));
        const QString caption = QString::fromUtf8(look.Caption);
        // Example: a 76-wide rect and a 40-pixel caption give left = rect.left() + 18. A caption
        // wider than the rect gives a negative offset and is cut off by the clip below.
        const int left = rect.left() + (rect.width() - painter.fontMetrics().horizontalAdvance(caption)) / 2;
        // The clip stops an overlong caption from spilling into the neighbouring panels.
        painter.setClipRect(rect);
        painter.drawText(QRect(left, rect.top(), rect.right() - left + 1, rect.height()),
                         Qt::AlignLeft | Qt::AlignTop, caption);
    } else {
        LogInvalidPanel("text", index, rect, text);
    }
    // These checks run after painting, whatever the text was. An index outside 0 to 4 or a width
    // other than 76 is reported through LogInvalidPanel.
    if (index < 0 || index > 4)
        LogInvalidPanel("number", index, rect, text);
    if (rect.width() != 76)
        LogInvalidPanel("width", index, rect, text);
}

// Each complaint once: the panels are repainted all the time, and every log line costs a save.
void TMainForm::LogInvalidPanel(const char* what, int index, const QRect& rect, const QString& text) {
    // The whole message is the key, including the width and the text. The same panel with a
    // different text or size is therefore logged again.
    const QString line = QStringLiteral("Invalid %1 for StatusBar panel №%2: %3 %4")
                             .arg(QLatin1String(what))
                             .arg(index)
                             .arg(rect.width())
                             .arg(text);
    // insert reports whether the line was new, and only the first occurrence reaches Log.
    if (loggedPanelErrors_.insert(line).second)
        Log(line);
}

// Lights the TCP indicator and swaps which of the open and close menu items can be used.
void TMainForm::OnServerSocketOpen() {
    SetSignal(sgTcpPort, sgsOn);
    TCPOpenMenuItem->setEnabled(false);
    TCPCloseMenuItem->setEnabled(true);
    Status(QStringLiteral("TCP-порт открыт"));
    // Falls back to port 0 when AppSettings is absent, so the log line is still written.
    Log(QStringLiteral("CH: TCP port is opened (%1)").arg(AppSettings ? AppSettings->TcpPort : 0));
}

void TMainForm::OnServerSocketOpenError() {
    const int port = AppSettings ? AppSettings->TcpPort : 0;
    Status(QStringLiteral("Ошибка открытия порта"));
    Log(QStringLiteral("CH: error opening TCP port %1").arg(port));
    // The box waits for someone, and what called the opening goes on meanwhile: at start-up, the GSM
    // modem and the hardware queries.
    MessageDlgLater(QStringLiteral("Ошибка открытия порта!\r\nНевозможно открыть TCP-порт %1").arg(port),
                    mtError);
}

// The argument is ignored, so every close is handled the same way.
void TMainForm::OnServerSocketClose(bool) {
    SetSignal(sgTcpPort, sgsOff);
    Status(QStringLiteral("TCP-порт закрыт"));
    Log(QStringLiteral("CH: the TCP port is closed"));
    TCPOpenMenuItem->setEnabled(true);
    TCPCloseMenuItem->setEnabled(false);
}

void TMainForm::OnModemConnect() {
    SetSignal(sgModem, sgsOn);
    UpdateObjectPanel();
    PrintMessage("Modem is connected - ");
}

void TMainForm::OnModemDisconnecting() {
    SetSignal(sgModem, sgsChanging);
    UpdateObjectPanel();
}

// Reached both when the operator asked for the disconnect and when the link dropped;
// ModemDisconnectRequested tells the two apart.
void TMainForm::OnModemDisconnect() {
    SetSignal(sgModem, sgsOff);
    PrintMessage("Modem is disconnected");
    // The message waits until the modem window's own processing is over.
    if (!ModemDisconnectRequested)
        ModemDisconnectTimer.SetEnabled(true);
    // The flag is used up here, so one request silences only the disconnect that follows it.
    ModemDisconnectRequested = false;
}

// The timer is stopped before the box is shown, so each arming produces one message.
void TMainForm::ModemDisconnectTimerTimer() {
    ModemDisconnectTimer.SetEnabled(false);
    MessageDlg(QStringLiteral("Связь с модемом прервана"), mtError, mbOK);
}

// Ends the send pulse: one Off releases one holder in sendCount_, and the timer runs only once per
// arming.
void TMainForm::MessageSendTimerTimer() {
    SetSignal(sgSend, sgsOff);
    MessageSendTimer.SetEnabled(false);
}

// Ends the receive pulse the same way, releasing one holder in receiveCount_.
void TMainForm::SMSReceiveTimerTimer() {
    SetSignal(sgReceive, sgsOff);
    SMSReceiveTimer.SetEnabled(false);
}

void TMainForm::VirtualPortAxRxChar(TVirtualPortAx* sender, int count) {
    ReadVirtualPort(sender, count);
}

void TMainForm::TCPOpenMenuItemClick() {
    if (ConnectionForm)
        ConnectionForm->OpenPort();
}

void TMainForm::TCPCloseMenuItemClick() {
    if (ConnectionForm)
        ConnectionForm->ClosePort(true);
}

// The argument is the SettingsDialog page index: 0 for general, 1 for update, 3 for SMS commands.
void TMainForm::GeneralMenuItemClick() {
    SettingsMenuItemClick(0);
}

void TMainForm::UpdateMenuItemClick() {
    SettingsMenuItemClick(1);
}

void TMainForm::SMSMenuItemClick() {
    SettingsMenuItemClick(3);
}

// The dialog runs without a modal loop while the main window is disabled; it enables the window and
// ends the access itself when it closes.
void TMainForm::SettingsMenuItemClick(int tag) {
    // Any open pin-name edit is committed before the password check.
    ClosePinNameEdit(true);
    CheckPassword();
    // AccessGranted is read after CheckPassword. Without it, or without the dialog, nothing opens.
    if (!AccessGranted || !SettingsDialog)
        return;
    SettingsDialog->PageControl1->setCurrentIndex(tag);
    // Disabling the main window keeps the operator out of it while the non-modal dialog is up.
    setEnabled(false);
    SettingsDialog->show();
}

void TMainForm::ABookMenuItemClick() {
    ClosePinNameEdit(true);
    CheckPassword();
    // After the address book is accepted, the object states, grid, keys and connections are
    // rebuilt in that order, then saved and redrawn.
    if (AccessGranted && AddrBook && AddrBook->ShowModal() == mrOk) {
        BuildObjectStates();
        FillObjectsGrid();
        PrepareKeys();
        if (ConnectionForm)
            ConnectionForm->UpdateConnections();
        WriteStates();
        UpdateAll();
    }
    // The dialog's grid is cleared whether it was accepted, cancelled or never shown.
    if (AddrBook)
        AddrBook->ClearGrid();
    // Access lasts for one action; the next protected command must pass CheckPassword again.
    AccessGranted = false;
}

void TMainForm::GroupsMenuItemClick() {
    ClosePinNameEdit(true);
    CheckPassword();
    if (AccessGranted && GroupsDialog && GroupsDialog->ShowModal() == mrOk)
        WriteStates();
    AccessGranted = false;
}

void TMainForm::AboutMenuItemClick() {
    if (AboutBox)
        AboutBox->ShowModal();
}

void TMainForm::SettingsButtonClick() {
    TObjectStates* o = SelectedObject();
    if (!o)
        return;
    CheckPassword();
    if (AccessGranted && ObjSettingsDialog) {
        // Tag carries the selected object's number into the dialog before LoadButtonClick runs.
        ObjSettingsDialog->Tag = o->ObjectNumber;
        ObjSettingsDialog->LoadButtonClick();
    }
    AccessGranted = false;
}

// Connected objects are queried over TCP through ConnectionForm. Other objects are queried by SMS
// through ModemForm, after the operator confirms.
void TMainForm::RequestCoordsButtonClick() {
    TObjectStates* o = SelectedObject();
    if (!o)
        return;
    if (o->Connected) {
        // HwInfoRequested blocks a second query while one is already queued.
        if ((o->RequestFlags & TObjectStates::HwInfoRequested) || !ConnectionForm)
            return;
        const int result = ConnectionForm->QueryHwInfo(o->ObjectNumber);
        if (result == rrNotConnected) {
            MessageDlg(QStringLiteral("Невозможно отправить запрос!\rМодем не подключен!"), mtError, mbOK);
        } else if (result == rrQueued) {
            // Only a queued request sets the flag and disables the button. Other results leave the
            // button usable.
            o->RequestFlags |= TObjectStates::HwInfoRequested;
            RequestButton->setEnabled(false);
        }
        return;
    }
    // The SMS route needs a ready modem and no SMS already pending; otherwise the click does
    // nothing.
    if (ModemState != msReady || SmsSendPending || !ModemForm)
        return;
    const QString question =
        o->IsBKModel
            ? QStringLiteral("Запрос будет отправлен с помощью SMS")
            : QStringLiteral("Невозможно отправить запрос через TCP/IP!\r\nОтправить с помощью SMS?");
    if (MessageDlg(question, mtConfirmation, mbOKCancel) != mrOk)
        return;
    // Only srNoPhone and srNotFormed produce a message; other results are silent.
    const int result = ModemForm->QueryHwInfo(o);
    if (result == srNoPhone)
        MessageDlg(QStringLiteral("Не задан номер телефона модема!"), mtError, mbOK);
    else if (result == srNotFormed)
        MessageDlg(QStringLiteral("Ошибка формирования запроса!"), mtError, mbOK);
}

// A voice call goes over the modem's TCP connection, or else through the GSM modem; neither places one.
void TMainForm::CallButtonClick() {
    TObjectStates* o = SelectedObject();
    if (!o)
        return;
    // The dispatcher phone is a fixed CP1251 field converted to a QString. It is empty when
    // AppSettings is absent.
    const QString phone = AppSettings ? FromCp1251(FixedText(AppSettings->DispatcherPhone)) : QString();
    if (o->Connected) {
        if (ConnectionForm)
            ConnectionForm->SetCall(o->ObjectNumber, phone);
    } else if (ModemForm) {
        ModemForm->SetCall(o, phone);
    }
}

// Periodic sweep that queues a hardware-info request for each connected object whose IsBKModel is
// false and that has no request outstanding. It uses the same flag as the request button.
void TMainForm::ExtraInfoTimerTimer() {
    if (!ConnectionForm)
        return;
    for (const auto& o : ObjectList) {
        if (!o->Connected || o->IsBKModel || (o->RequestFlags & TObjectStates::HwInfoRequested))
            continue;
        if (ConnectionForm->QueryHwInfo(o->ObjectNumber) == rrQueued) {
            o->RequestFlags |= TObjectStates::HwInfoRequested;
            RequestButton->setEnabled(false);
        }
    }
}
