/*
 * Tests the shell helpers: where the application data folder lies, making folders and telling
 * files from folders, the executable's own folder, and a named mutex that shuts out a second
 * holder. The mutex tests point XDG_RUNTIME_DIR at a fresh temporary folder for each test, and
 * they check other processes by starting this same test program again with a filter that runs only
 * the disabled child test. That child reads the mutex name and mode from its environment and
 * prints "status=" and its status. In "hold" mode, once it has created the mutex, it prints "held"
 * and then blocks on its standard input until it is killed.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <optional>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "platform/Shell.h"
#include "tests/platform/ChildProcess.h"
#include "tests/platform/TestSupport.h"

namespace {

TEST(Shell, TheApplicationDataFolderFollowsTheDesktopConvention) {
    struct Case {
        std::optional<QByteArray> dataHome;
        QByteArray home;
        QString folder;
    };
    // A trailing slash is trimmed from XDG_DATA_HOME. When that variable is unset or empty, the
    // folder is HOME plus "/.local/share", and HOME's own trailing slash is not doubled.
    const Case cases[] = {
        {QByteArray("/srv/data/"), "/home/op", QStringLiteral("/srv/data")},
        {QByteArray("/srv/data"), "/home/op", QStringLiteral("/srv/data")},
        {std::nullopt, "/home/op", QStringLiteral("/home/op/.local/share")},
        {QByteArray(""), "/home/op/", QStringLiteral("/home/op/.local/share")},
    };
    for (const Case& c : cases) {
        const TEnvironment data("XDG_DATA_HOME", c.dataHome);
        const TEnvironment home("HOME", c.home);
        EXPECT_EQ(CommonAppDataFolder(), c.folder);
    }
}

TEST(Shell, MakesFoldersAndTellsFilesFromFolders) {
    QTemporaryDir temp;
    const QString folder = temp.path() + QStringLiteral("/Kolvar/Vostrane");
    EXPECT_FALSE(DirectoryExists(folder));
    EXPECT_TRUE(ForceDirectories(folder));
    EXPECT_TRUE(DirectoryExists(folder));
    // Making a folder that already exists still reports success.
    EXPECT_TRUE(ForceDirectories(folder));
    QFile file(folder + QStringLiteral("/States.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_TRUE(FileExists(file.fileName()));
    EXPECT_FALSE(FileExists(folder));
    EXPECT_FALSE(DirectoryExists(file.fileName()));
    // Nothing can be made below a regular file, so this must fail.
    EXPECT_FALSE(ForceDirectories(file.fileName() + QStringLiteral("/below")));
}

TEST(Shell, TheExecutablesFolderEndsInASlash) {
    const QString folder = ExecutableFolder();
    EXPECT_TRUE(folder.endsWith(QLatin1Char('/')));
    EXPECT_TRUE(QFileInfo::exists(folder + QCoreApplication::applicationName()) ||
                QFileInfo::exists(folder + QStringLiteral("platform_tests")));
}

class NamedMutex : public ::testing::Test {
protected:
    QTemporaryDir runtime;
    TEnvironment runtimeDir{"XDG_RUNTIME_DIR", runtime.path().toLocal8Bit()};
    // The last digit comes from the process id modulo 10, so test processes running side by side
    // seldom share a name; pid 4321, for example, ends it in "1".
    QString name = QStringLiteral("Global\\{5A1B2C3D-0000-4000-8000-00000000000%1}").arg(::getpid() % 10);

    // This test program again, running only the child's part with the given mode; its input stays
    // open, for a holder that waits on it.
    TChildProcess StartChild(const char* mode) {
        TChildProcess::TOptions options;
        options.Environment = {"PLATFORM_TEST_MUTEX=" + name.toStdString(),
                               std::string("PLATFORM_TEST_MUTEX_MODE=") + mode};
        options.Input = true;
        // The DISABLED_ prefix keeps the child test out of ordinary runs, and
        // --gtest_also_run_disabled_tests lets the filter select it here.
        return TChildProcess({QCoreApplication::applicationFilePath().toStdString(),
                              "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_NamedMutexChild.*"},
                             options);
    }
};

TEST_F(NamedMutex, ExcludesASecondHolderInThisProcess) {
    auto first = std::make_unique<TNamedMutex>(name);
    EXPECT_EQ(first->Status(), TNamedMutex::Created);
    // A second mutex under the same name, alive while the first one is held, sees AlreadyExists;
    // once the first is reset, a new one creates it again.
    EXPECT_EQ(TNamedMutex(name).Status(), TNamedMutex::AlreadyExists);
    first.reset();
    EXPECT_EQ(TNamedMutex(name).Status(), TNamedMutex::Created);
    // The lock file lies in the runtime folder, with the name's backslash written as an
    // underscore.
    EXPECT_TRUE(TNamedMutex::LockFile(name).startsWith(runtime.path() + QStringLiteral("/Global_{")));
}

TEST_F(NamedMutex, ASecondProcessCannotTakeItWhileTheFirstHoldsIt) {
    const TNamedMutex held(name);
    ASSERT_EQ(held.Status(), TNamedMutex::Created);
    TChildProcess child = StartChild("try");
    EXPECT_TRUE(child.WaitForOutput("status=" + std::to_string(TNamedMutex::AlreadyExists)));
    EXPECT_TRUE(child.EndsWithin());
}

TEST_F(NamedMutex, IsReleasedWhenTheHoldingProcessDies) {
    TChildProcess child = StartChild("hold");
    ASSERT_TRUE(child.WaitForOutput("held"));
    EXPECT_EQ(TNamedMutex(name).Status(), TNamedMutex::AlreadyExists);
    // SIGKILL lets the child run no cleanup, so the Created status that follows shows that the
    // hold ends with the process itself.
    child.Signal(SIGKILL);
    ASSERT_TRUE(child.EndsWithin());
    EXPECT_EQ(TNamedMutex(name).Status(), TNamedMutex::Created);
}

// Runs only in the child started above.
TEST(DISABLED_NamedMutexChild, TakeOrHold) {
    const QString name = qEnvironmentVariable("PLATFORM_TEST_MUTEX");
    ASSERT_FALSE(name.isEmpty());
    const TNamedMutex mutex(name);
    std::cout << "status=" << mutex.Status() << std::endl;
    // The child holds only when it was asked to and actually created the mutex; otherwise it ends
    // right after printing its status.
    if (qEnvironmentVariable("PLATFORM_TEST_MUTEX_MODE") == QStringLiteral("hold") &&
        mutex.Status() == TNamedMutex::Created) {
        std::cout << "held" << std::endl;
        std::string line;
        std::getline(std::cin, line); // until killed
    }
}

} // namespace
