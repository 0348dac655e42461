/*
 * Gives each test executable one TApplication for its whole run through a gtest global
 * environment. A listener, registered during static initialization, resumes timers, clears the
 * unattended flag and resets the exit code before each test. The other helpers drive the Qt event
 * loop within real-time limits, send keys and clicks, count paints, and set environment variables
 * for a scope. TFifoWatch runs a thread that opens the far end of a named pipe once its limit has
 * passed, so that an open blocked on the pipe returns.
 */
#include "tests/platform/TestSupport.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "platform/Application.h"
#include "platform/Forms.h"
#include "platform/StringGrid.h"
#include "platform/TcpServer.h"
#include "platform/Timer.h"

namespace {

class TApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Static so that they outlive the application made from them, which may keep them.
        static int argc = 1;
        static char name[] = "platform-tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<TApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<TApplication> app_;
};

// gtest owns the environment; the variable exists only so that registration happens during static
// initialization.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new TApplicationEnvironment);

// A test that ended a program leaves its timers halted, nobody at the desk and maybe a status other
// than 0: the next starts as a program does.
class TProgramStart : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        TTimer::ResumeAll();
        SetUnattended(false);
        if (Application)
            Application->SetExitCode(0);
    }
};

// The listener list takes ownership of the listener.
const bool listening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TProgramStart);
    return true;
}();

} // namespace

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    // done is checked before each turn, so if it already holds, no event is processed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    QTimer wake; // so that waiting for events comes back to look at the deadline
    // The timer firing every 5 ms makes a wait for events return at least that often, so the
    // deadline is seen even when nothing else happens.
    wake.start(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void PumpFor(int ms) {
    // Since done never holds, this always runs the full time.
    PumpUntil([] { return false; }, ms);
}

// Unchecked by the sanitizer: its check of a virtual call needs a free descriptor, and a test of the
// descriptor limit may leave none.
__attribute__((no_sanitize("vptr"))) bool PumpIdle() {
    QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance();
    // The dispatcher's processEvents returns false on a turn that did nothing. Finding no such
    // turn in 100000 turns means something keeps posting work.
    for (int turns = 0; turns < 100'000; ++turns)
        if (!loop->processEvents(QEventLoop::AllEvents))
            return true;
    return false;
}

std::set<QString> OpenDescriptorNames() {
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd"))
                                    .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    return {entries.begin(), entries.end()};
}

void AwaitReadable(const TServerClientWinSocket* s) {
    // Waits up to 2000 ms. The result is ignored, so a timeout and readiness look the same to the
    // caller.
    pollfd p{s->SocketHandle(), POLLIN, 0};
    ::poll(&p, 1, 2000);
}

void FailTest(const std::string& message) {
    ADD_FAILURE() << message;
}

TEnvironment::TEnvironment(const char* name, std::optional<QByteArray> value) : name_(name) {
    // A value is saved only when the variable is set, so one that was unset is unset again at the
    // end rather than set to empty. name_ keeps the pointer given, so that string must outlive the
    // object.
    if (qEnvironmentVariableIsSet(name))
        saved_ = qgetenv(name);
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

TEnvironment::~TEnvironment() {
    if (saved_)
        qputenv(name_, *saved_);
    else
        qunsetenv(name_);
}

void TypeText(QWidget* target, const QString& text) {
    for (const QChar c : text) {
        // Key_unknown carries the character only as text. sendEvent delivers each event at once,
        // press before release.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(target, &release);
    }
}

void WhenModal(TForm& form, std::function<void()> action) {
    // A zero-delay timer fires on the first loop turn after the call, which is inside the modal
    // loop the form's exec starts. With &form as context, it does not fire if the form is
    // destroyed first.
    QTimer::singleShot(0, &form, [&form, action = std::move(action)] {
        // On failure ASSERT_TRUE returns from the lambda, so the action does not run.
        ASSERT_TRUE(PumpUntil([&] { return form.isVisible(); }));
        action();
    });
}

void WhenShown(const QString& objectName, std::function<void(QWidget*)> action) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The timer has no parent and deletes itself with deleteLater, either when the window is found
    // or when the 5 s set at the call have passed.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, objectName, action = std::move(action), deadline] {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == objectName && window->isVisible()) {
                // Stopped before the action, so an action that runs a nested loop cannot fire the
                // poll again.
                poll->stop();
                poll->deleteLater();
                action(window);
                return;
            }
        if (std::chrono::steady_clock::now() > deadline) {
            poll->stop();
            poll->deleteLater();
            ADD_FAILURE() << "no window " << objectName.toStdString() << " was shown";
        }
    });
    poll->start(1);
}

TPaintCount::TPaintCount(QWidget* widget, std::function<QString()> shown)
    : QObject(widget), shown_(std::move(shown)) {
    widget->installEventFilter(this);
}

bool TPaintCount::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::Paint) {
        ++Count;
        if (shown_)
            Shown = shown_();
    }
    // Returning false lets the paint go on as usual. shown_ runs before the widget paints.
    return false;
}

void ClickCell(TStringGrid* grid, int col, int row) {
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                      grid->visualRect(grid->model()->index(row - 1, col)).center());
}

void TypeInGrid(TStringGrid* grid, const QString& text) {
    for (const QChar c : text) {
        // The editor is looked up for each character because the first key opens it; later keys go
        // to the editor.
        QWidget* editor = grid->indexWidget(grid->currentIndex());
        TypeText(editor ? editor : grid, c);
    }
}

TFifoWatch::TFifoWatch(std::string path, TWaiter waiter, int limitMs) : path_(std::move(path)) {
    // The thread starts only when mkfifo succeeded, so an existing path, which fails with EEXIST,
    // gets no thread.
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    if (made_)
        thread_ = std::thread([this, waiter, limitMs] { Watch(waiter, limitMs); });
}

TFifoWatch::~TFifoWatch() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that the watch thread's wait predicate cannot miss it.
        stopping_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void TFifoWatch::Watch(TWaiter waiter, int limitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once when stopped within the limit.
    if (stop_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return stopping_; }))
        return;
    // Past the limit: whoever waits is let through, again and again, until the test is done.
    int reader = -1;
    while (!stopping_) {
        if (waiter == TWaiter::Reader) {
            // Opening for writing without waiting succeeds only while a reader is in its open.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                released_ = true;
                ::close(fd);
            }
        } else {
            if (reader < 0)
                reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            char bytes[4096];
            while (reader >= 0 && ::read(reader, bytes, sizeof bytes) > 0)
                released_ = true;
        }
        // Looks again every 20 ms until the destructor sets stopping_.
        stop_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; });
    }
    if (reader >= 0)
        ::close(reader);
}

std::vector<TOddFile> OddFiles(const std::string& path, const std::string& pipe, std::uint64_t cap) {
    // path, pipe and cap are captured by value, so Make can run after this returns.
    return {
        {"link to a pipe", [=] { std::filesystem::create_symlink(pipe, path); }, "not a regular file"},
        {"link to /dev/zero", [=] { std::filesystem::create_symlink("/dev/zero", path); },
         "not a regular file"},
        {"over the cap",
         [=] {
             std::ofstream(path) << "[x=1-1]\n";
             // For a cap of 1000 this gives a file of 1001 bytes.
             std::filesystem::resize_file(path, cap + 1); // holds nothing on disk
         },
         "larger than " + std::to_string(cap) + " bytes"},
    };
}

std::string WhatIsAt(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    // symlink_status does not follow a link, and errors go into error rather than being thrown; a
    // status of none falls to "other".
    switch (fs::symlink_status(path, error).type()) {
    case fs::file_type::not_found:
        return "nothing";
    case fs::file_type::symlink:
        return "link to " + fs::read_symlink(path, error).string();
    case fs::file_type::regular:
        return "file of " + std::to_string(fs::file_size(path, error)) + " bytes";
    case fs::file_type::fifo:
        return "pipe";
    default:
        return "other";
    }
}
