/*
 * Sets up the one application object: it publishes the global pointer, ignores SIGXFSZ, installs
 * Qt's Russian translation, and turns exceptions escaping any event handler into an error box
 * shown later.
 */
#include "platform/Application.h"

#include <csignal>
#include <cstdio>

#include <QLibraryInfo>
#include <QScopedValueRollback>
#include <QTranslator>

#include "platform/Dialogs.h"

TApplication* Application = nullptr;

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // Closing the last window does not end the event loop; only quit, as in Terminate, does.
    setQuitOnLastWindowClosed(false);
    // With SIGXFSZ ignored, a write past the file-size limit fails with an error instead of
    // killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    Application = this;
    // Qt's own boxes and menus (the file box, an edit's context menu) speak the operator's language.
    auto* translator = new QTranslator(this);
    if (translator->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(translator);
}

TApplication::~TApplication() {
    if (Application == this)
        Application = nullptr;
}

void TApplication::ProcessMessages(QEventLoop::ProcessEventsFlags flags) {
    // The depth goes up for this call and is restored on return or throw, so nested pumps count
    // up.
    const QScopedValueRollback pumping(pumping_, pumping_ + 1);
    processEvents(flags);
}

int TApplication::Run() {
    exec();
    return exitCode_;
}

void TApplication::Terminate() {
    terminated_ = true;
    quit();
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowExceptionLater(std::current_exception());
        return false;
    }
}

namespace {

void Show(const std::exception_ptr& error, bool later) noexcept {
    QString text;
    try {
        // Rethrowing recovers the message; non-standard exceptions get a fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("Unknown exception");
    }
    try {
        if (later)
            MessageDlgLater(text, mtError);
        else
            MessageDlg(text, mtError, mbOK);
    } catch (...) {
        // A failing box falls back to stderr, which keeps the function noexcept.
        std::fprintf(stderr, "exception while showing an exception: %s\n", text.toLocal8Bit().constData());
    }
}

} // namespace

void ShowException(const std::exception_ptr& error) noexcept {
    Show(error, false);
}

void ShowExceptionLater(const std::exception_ptr& error) noexcept {
    Show(error, true);
}
