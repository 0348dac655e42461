// bench-scroll: what an operator reads in the objects grid's column of times while the grid scrolls, read
// off a real display.
//
//     bench-scroll [--wheels W] [--pages P] [--watch-ms M] [--shots FOLDER] [modems]
//                                                  (defaults: W 32, P 16, M 750 ms, 200 modems)
//
// Needs an X display (DISPLAY: the README's Xvfb with openbox) and xdotool. Starts the router program
// (app/router of the same build, or $ROUTER_PROGRAM) on that display on a fresh data folder of N objects,
// its window 1000 x 700, and N modems of modem-sim of the same build, which connect at once in an order
// unlike the grid's; reads their connect times from the "States.bin" that the router saves 5 s later.
// Then W wheel scrolls and P Page Downs, one at a time, at moments spread over the second, each after a
// quiet second or more; before a page that would find none below, a Ctrl+Home that is not watched takes
// the grid back up. From the quiet second before each until M ms after it, the grid is read off the screen
// every millisecond or so: each row whose lamp shows whole is compared with what a grid of the same build
// paints for every time "000 00:MM:SS" that the run can show and every object number. A time is whole
// when it is one of those, torn when its top lines are of one time and the rest of another, unread when
// it is neither; a selected row shows no lamp of its own and is not read. A frame is mixed when its whole
// times are two or more while the frame before the action showed one time; it is of no one moment when no
// moment gives every object in view the time it shows, by the objects' connect times (the router shows
// two times at one moment when that moment falls between two objects' connects). --shots keeps a picture
// of each frame with a torn or unread cell, or mixed, the first 200, in a folder it makes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHash>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QScreen>

#include "core/Bitmaps.h"
#include "platform/StringGrid.h"
#include "tools/bench-common/BenchStates.h"
#include "tools/bench-common/BenchSupport.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The router's window, its grid's columns as a desk has them.
constexpr TWindowValues Window{DeskWindow.Left,           DeskWindow.Top,      1000, 700,
                               DeskWindow.GridPanelWidth, DeskWindow.ColWidths};
constexpr int RowHeight = 20; // the objects grid's
constexpr int WheelRows = 3;  // what a turn of the wheel scrolls
constexpr int Minutes = 10;   // the times that the run can show: up to "000 00:09:59"
constexpr int MaxShots = 200;
constexpr int ConnectLimitMs = 60'000, SettleMs = 1500, QuietMs = 1000;
const QString LampRoom = QStringLiteral("       ");

struct TOptions {
    int Wheels = 32, Pages = 16, WatchMs = 750, Modems = 200;
    std::string Shots;
};

// The millisecond of the wall clock's second.
int WallMs() {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() % 1000);
}

// What the screen shows in that rectangle.
QImage ScreenPart(const QRect& rect) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// What a command printed on its standard output.
std::string Output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

// xdotool with these arguments, started without waiting for it; its pid or -1.
pid_t StartXdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

void Xdotool(const std::vector<std::string>& args) {
    const pid_t pid = StartXdotool(args);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
}

// A cell's lines of pixels, top to bottom.
using TLines = std::vector<QByteArray>;

TLines LinesOf(const QImage& image, const QRect& rect) {
    TLines lines;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        lines.emplace_back(reinterpret_cast<const char*>(image.constScanLine(y)) + rect.left() * 4,
                           rect.width() * 4);
    return lines;
}

// What a grid of this build paints on this display in the cells of the objects grid: the times of column 0
// ("000 00:MM:SS" up to the run's longest), the object numbers of column 1 (1 to N), and the lamp in front of
// the times. Cells are cut where the grid draws them, relative to the top left of the row's first cell: the
// lamp at (2, 2), a time from Time, a number from Number.
class TReferences {
public:
    explicit TReferences(int objects);

    QImage Lamp;
    QRect Time, Number;

    // The seconds a cell of column 0 shows, or the number a cell of column 1 shows; -1 when it shows none
    // whole.
    int Seconds(const TLines& cell) const { return times_.value(Key(cell), -1); }
    int Object(const TLines& cell) const { return numbers_.value(Key(cell), -1); }
    // The top lines of a cell of column 0 are of one time and the rest of another.
    bool Torn(const TLines& cell) const;

private:
    static QByteArray Key(const TLines& cell);

    std::vector<TLines> cells_; // of column 0, by seconds
    QHash<QByteArray, int> times_, numbers_;
};

TReferences::TReferences(int objects) {
    TStringGrid grid;
    grid.SetColCount(2);
    grid.SetColWidth(0, Window.ColWidths[0]);
    grid.SetColWidth(1, Window.ColWidths[1]);
    grid.SetDefaultRowHeight(RowHeight);
    grid.setFrameShape(QFrame::NoFrame);
    grid.setSelectionMode(QAbstractItemView::NoSelection);
    grid.clearSelection();
    grid.horizontalHeader()->hide();
    const QPixmap lamp = LoadBitmap("GRN_ON");
    grid.OnDrawCell = [&lamp](int col, int, const QRect& rect, QPainter& painter) {
        if (col == 0)
            painter.drawPixmap(rect.left() + 2, rect.top() + 2, lamp);
    };
    constexpr int PageRows = 30;
    grid.SetRowCount(PageRows + 1);
    grid.resize(Window.ColWidths[0] + Window.ColWidths[1] + 20, PageRows * RowHeight + 10);
    const int textEnd = grid.fontMetrics().horizontalAdvance(LampRoom + "000 00:00:00") + 12; // the margins
    Time = QRect(QPoint(2 + lamp.width() + 1, 0),
                 QPoint(std::min(textEnd, Window.ColWidths[0] - 2), RowHeight - 2));
    Number = QRect(Window.ColWidths[0] + 1, 0, Window.ColWidths[1] - 3, RowHeight - 1);
    const int times = Minutes * 60;
    for (int first = 0; first < std::max(times, objects); first += PageRows) {
        for (int row = 1; row <= PageRows; ++row) {
            const int at = first + row - 1;
            grid.Cells[0][row] =
                at < times ? LampRoom + QString::asprintf("000 00:%02d:%02d", at / 60, at % 60) : QString();
            grid.Cells[1][row] = at < objects ? QString::number(at + 1) : QString();
        }
        const QImage page = grid.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (int row = 1; row <= PageRows; ++row) {
            const int at = first + row - 1;
            const QPoint cell = grid.visualRect(grid.model()->index(row - 1, 0)).topLeft();
            if (Lamp.isNull())
                Lamp = page.copy(QRect(cell + QPoint(2, 2), lamp.size()));
            if (at < times) {
                cells_.push_back(LinesOf(page, Time.translated(cell)));
                times_.insert(Key(cells_.back()), at);
            }
            if (at < objects)
                numbers_.insert(Key(LinesOf(page, Number.translated(cell))), at + 1);
        }
    }
}

QByteArray TReferences::Key(const TLines& cell) {
    QByteArray key;
    for (const QByteArray& line : cell)
        key += line;
    return key;
}

bool TReferences::Torn(const TLines& cell) const {
    // The two longest tops that times share with the cell, and the two longest bottoms.
    struct TShared {
        std::size_t Lines = 0, Time = SIZE_MAX;
    };
    TShared tops[2], bottoms[2];
    const auto keep = [](TShared(&longest)[2], std::size_t lines, std::size_t time) {
        if (lines > longest[0].Lines) {
            longest[1] = longest[0];
            longest[0] = {lines, time};
        } else if (lines > longest[1].Lines) {
            longest[1] = {lines, time};
        }
    };
    const std::size_t n = cell.size();
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        const TLines& time = cells_[i];
        std::size_t top = 0, bottom = 0;
        while (top < n && time[top] == cell[top])
            ++top;
        while (bottom < n && time[n - 1 - bottom] == cell[n - 1 - bottom])
            ++bottom;
        keep(tops, top, i);
        keep(bottoms, bottom, i);
    }
    for (const TShared& top : tops)
        for (const TShared& bottom : bottoms)
            if (top.Time != bottom.Time && top.Time != SIZE_MAX && bottom.Time != SIZE_MAX &&
                top.Lines + bottom.Lines >= n)
                return true;
    return false;
}

// What one frame of the grid showed, row by row.
struct TFrame {
    int Rows = 0;
    std::vector<int> Times;                 // the whole cells' times, each once
    std::vector<std::pair<int, int>> Shown; // object and seconds, of the rows where both read whole
    std::vector<QRect> Torn, Unread;        // where those cells are

    bool Mixed() const { return Times.size() > 1; }
};

// The router's grid on the screen: the part of the screen that holds its first two columns, read frame by
// frame.
class TGridOnScreen {
public:
    TGridOnScreen(const TReferences& references, const QRect& area) : references_(references), area_(area) {}

    QImage Grab() const { return ScreenPart(area_); }
    TFrame Read(const QImage& shot) const;

    // Where the lamps of the rows show in a picture of the window, and so the area: from the cells' left
    // edge, the rows from the first lamp's down to the last whole one's.
    static std::optional<QRect> Find(const QImage& window, const QImage& lamp);

private:
    const TReferences& references_;
    QRect area_;
};

bool SameAt(const QImage& shot, int x, int y, const QImage& part) {
    for (int line = 0; line < part.height(); ++line)
        if (std::memcmp(shot.constScanLine(y + line) + x * 4, part.constScanLine(line),
                        std::size_t(part.width()) * 4) != 0)
            return false;
    return true;
}

TFrame TGridOnScreen::Read(const QImage& shot) const {
    TFrame frame;
    const QRect& time = references_.Time;
    for (int y = 2; y + RowHeight - 2 <= shot.height(); ++y) {
        if (!SameAt(shot, 2, y, references_.Lamp))
            continue;
        const QPoint cell(0, y - 2);
        ++frame.Rows;
        const TLines lines = LinesOf(shot, time.translated(cell));
        const int seconds = references_.Seconds(lines);
        const int object = references_.Object(LinesOf(shot, references_.Number.translated(cell)));
        if (seconds >= 0) {
            if (std::find(frame.Times.begin(), frame.Times.end(), seconds) == frame.Times.end())
                frame.Times.push_back(seconds);
            if (object > 0)
                frame.Shown.emplace_back(object, seconds);
        } else if (references_.Torn(lines)) {
            frame.Torn.push_back(time.translated(cell));
        } else {
            frame.Unread.push_back(time.translated(cell));
        }
        y += RowHeight - 3;
    }
    return frame;
}

std::optional<QRect> TGridOnScreen::Find(const QImage& window, const QImage& lamp) {
    std::vector<QPoint> found;
    for (int y = 0; y + lamp.height() <= window.height(); ++y)
        for (int x = 0; x + lamp.width() <= std::min(window.width(), 400); ++x)
            if (SameAt(window, x, y, lamp))
                found.emplace_back(x, y);
    if (found.size() < 2)
        return std::nullopt;
    const QPoint first = found.front(), last = found.back();
    return QRect(first.x() - 2, first.y() - 2, Window.ColWidths[0] + Window.ColWidths[1],
                 last.y() - first.y() + RowHeight);
}

// When something was seen over a try: the first and the last time, from the action on, and how often.
struct TSeen {
    int Frames = 0;
    double First = -1, Last = -1;
    void At(double ms, int frames = 1) {
        First = First < 0 ? ms : First;
        Last = ms;
        Frames += frames;
    }
    double Lasted() const { return Frames > 0 ? Last - First : 0; }
};

// What the grid showed over a try, frame after frame, a run of equal frames once: read against the objects'
// connect times once the router has saved them.
struct TShowing {
    std::vector<std::pair<int, int>> Shown;
    TSeen Seen;
};

// The objects' connect times, in milliseconds from the earliest.
using TConnects = std::map<int, double>;

// Whether one moment shows every time shown: object o shows t seconds at the moments from its connect
// c + t s to c + t s + 1 s (the router rounds to the millisecond), and those spans must meet.
bool OfOneMoment(const std::vector<std::pair<int, int>>& shown, const TConnects& connects) {
    double from = -1e300, to = 1e300;
    for (const auto& [object, seconds] : shown) {
        const auto connect = connects.find(object);
        if (connect == connects.end())
            return false;
        from = std::max(from, connect->second + 1000.0 * seconds - 0.5);
        to = std::min(to, connect->second + 1000.0 * (seconds + 1) - 0.5);
    }
    return from < to + 1; // a millisecond of rounding
}

// What the tries of one kind of action came to.
struct TTally {
    int Tries = 0, Moved = 0, OneTimeBefore = 0, Frames = 0, FewestRows = 1 << 30;
    int TornTries = 0, TornFrames = 0, TornCells = 0, MixedTries = 0, MixedFrames = 0, UnreadCells = 0;
    int NoMomentTries = 0, NoMomentFrames = 0, QuietNoMomentFrames = 0;
    double LongestTornMs = 0, LongestMixedMs = 0, LongestNoMomentMs = 0, SampleMs = 0;
};

// One try: its action, what it showed, and what before it.
struct TTry {
    const char* Name;
    TTally* Tally;
    std::vector<TShowing> Quiet, After;
};

void Record(std::vector<TShowing>& showings, const TFrame& frame, double ms) {
    if (showings.empty() || showings.back().Shown != frame.Shown)
        showings.push_back({frame.Shown, {}});
    showings.back().Seen.At(ms);
}

class TBench {
public:
    TBench(const TOptions& options, const TReferences& references, const QRect& area)
        : options_(options), grid_(references, area) {}

    // One action at that millisecond of the wall clock's second, watched: the frames of the second or more
    // before it, while nothing happens but the router's own looks, and M ms of frames after it.
    void Watch(const char* name, const std::vector<std::string>& action, int phase, TTally& tally);
    // Each try's frames against the objects' connect times.
    void Judge(const TConnects& connects);

private:
    // Keeps a picture of the frame, its torn cells framed in red and those unread in blue.
    void Shot(QImage shot, const TFrame& frame, const char* name, double ms);

    const TOptions& options_;
    TGridOnScreen grid_;
    std::vector<TTry> tries_;
    int shots_ = 0;
};

void TBench::Shot(QImage shot, const TFrame& frame, const char* name, double ms) {
    if (options_.Shots.empty() || shots_ >= MaxShots)
        return;
    QPainter painter(&shot);
    painter.setPen(Qt::red);
    for (const QRect& cell : frame.Torn)
        painter.drawRect(cell.adjusted(-1, -1, 0, 0));
    painter.setPen(Qt::blue);
    for (const QRect& cell : frame.Unread)
        painter.drawRect(cell.adjusted(-1, -1, 0, 0));
    painter.end();
    char file[64];
    std::snprintf(file, sizeof file, "/%03d-%s-%04.0fms.png", shots_++, name, ms);
    if (!shot.save(QString::fromStdString(options_.Shots + file))) {
        std::fprintf(stderr, "bench-scroll: cannot write %s%s\n", options_.Shots.c_str(), file);
        shots_ = MaxShots;
    }
}

void TBench::Watch(const char* name, const std::vector<std::string>& action, int phase, TTally& tally) {
    TTry& record = tries_.emplace_back(TTry{name, &tally, {}, {}});
    const auto due = [phase] { return (WallMs() - phase + 1000) % 1000 < 5; };
    QImage before;
    TFrame shown;
    for (const Clock::time_point quiet = Clock::now(); MsSince(quiet) < QuietMs || !due();) {
        before = grid_.Grab();
        shown = grid_.Read(before);
        Record(record.Quiet, shown, MsSince(quiet));
    }
    const pid_t xdotool = StartXdotool(action);
    const Clock::time_point start = Clock::now();
    const int at = WallMs();
    TSeen torn, mixed;
    int frames = 0, tornCells = 0, unread = 0, fewest = 1 << 30;
    QImage last;
    for (double ms = 0; ms < options_.WatchMs; ms = MsSince(start)) {
        last = grid_.Grab();
        const TFrame frame = grid_.Read(last);
        Record(record.After, frame, ms);
        ++frames;
        fewest = std::min(fewest, frame.Rows);
        unread += int(frame.Unread.size());
        tornCells += int(frame.Torn.size());
        if (!frame.Torn.empty())
            torn.At(ms);
        const bool isMixed = !shown.Mixed() && frame.Mixed();
        if (isMixed)
            mixed.At(ms);
        if (!frame.Torn.empty() || !frame.Unread.empty() || isMixed)
            Shot(last, frame, name, ms);
    }
    if (xdotool > 0)
        ::waitpid(xdotool, nullptr, 0);
    const QRect numbers(Window.ColWidths[0], 0, Window.ColWidths[1], before.height());
    const bool moved = last.copy(numbers) != before.copy(numbers);
    std::printf("  %-10s at %3d ms of the second: %4d frames, %2d rows or more, %s; before it %s; torn cells "
                "%d in %d frames; mixed frames %d over %.0f ms; unread cells %d\n",
                name, at, frames, fewest, moved ? "moved" : "did not move",
                shown.Mixed() ? "two times or more" : "one time", tornCells, torn.Frames, mixed.Frames,
                mixed.Lasted(), unread);
    std::fflush(stdout);
    ++tally.Tries;
    tally.Moved += moved;
    tally.OneTimeBefore += !shown.Mixed();
    tally.Frames += frames;
    tally.FewestRows = std::min(tally.FewestRows, fewest);
    tally.SampleMs += options_.WatchMs / double(std::max(frames, 1));
    tally.TornTries += torn.Frames > 0;
    tally.TornFrames += torn.Frames;
    tally.TornCells += tornCells;
    tally.LongestTornMs = std::max(tally.LongestTornMs, torn.Lasted());
    tally.MixedTries += mixed.Frames > 0;
    tally.MixedFrames += mixed.Frames;
    tally.LongestMixedMs = std::max(tally.LongestMixedMs, mixed.Lasted());
    tally.UnreadCells += unread;
}

void TBench::Judge(const TConnects& connects) {
    std::printf("\nframes whose times no one moment shows, by the objects' connect times:\n");
    for (const TTry& one : tries_) {
        TSeen after;
        int quiet = 0;
        for (const TShowing& showing : one.Quiet)
            quiet += OfOneMoment(showing.Shown, connects) ? 0 : showing.Seen.Frames;
        for (const TShowing& showing : one.After)
            if (!OfOneMoment(showing.Shown, connects)) {
                after.At(showing.Seen.First, 0);
                after.At(showing.Seen.Last, showing.Seen.Frames);
            }
        std::printf("  %-10s %4d frames over %3.0f ms after it; %d in the second before it\n", one.Name,
                    after.Frames, after.Lasted(), quiet);
        TTally& tally = *one.Tally;
        tally.NoMomentTries += after.Frames > 0;
        tally.NoMomentFrames += after.Frames;
        tally.LongestNoMomentMs = std::max(tally.LongestNoMomentMs, after.Lasted());
        tally.QuietNoMomentFrames += quiet;
    }
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string arg = argv[i];
        if (arg == "--wheels" && i + 1 < argc)
            options.Wheels = std::atoi(argv[++i]);
        else if (arg == "--pages" && i + 1 < argc)
            options.Pages = std::atoi(argv[++i]);
        else if (arg == "--watch-ms" && i + 1 < argc)
            options.WatchMs = std::atoi(argv[++i]);
        else if (arg == "--shots" && i + 1 < argc)
            options.Shots = argv[++i];
        else
            return false;
    }
    if (i < argc)
        options.Modems = std::atoi(argv[i++]);
    return i == argc && options.Modems > 1 && options.Modems < 65535 && options.Wheels >= 0 &&
           options.Pages >= 0 && options.WatchMs > 0;
}

// The number of "new object connected" lines in the router's log.
int Connects(const std::string& log) {
    const std::string text = ReadText(log);
    int count = 0;
    for (std::size_t at = 0; (at = text.find("CH: new object connected", at)) != std::string::npos; ++at)
        ++count;
    return count;
}

// The router's main window: its X id, and where it shows on the screen.
std::optional<std::pair<std::string, QRect>> RouterWindow(pid_t pid) {
    const std::string id = Output("timeout 60 xdotool search --sync --onlyvisible --pid " +
                                  std::to_string(pid) + " --name '^Маршрутизатор$'");
    if (id.empty() || id.find('\n') != id.size() - 1)
        return std::nullopt;
    const std::string window = id.substr(0, id.size() - 1);
    Xdotool({"windowactivate", "--sync", window});
    int x = 0, y = 0, width = 0, height = 0;
    const std::string geometry = Output("xdotool getwindowgeometry --shell " + window);
    if (std::sscanf(geometry.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &x, &y, &width, &height) !=
        4)
        return std::nullopt;
    return std::make_pair(window, QRect(x, y, width, height));
}

void Row(const char* name, const TTally& t) {
    if (t.Tries == 0)
        return;
    std::printf(
        "| %s | %d | %d | %d | %d | %d in %d frames | %.0f ms | %d | %d | %.0f ms | %d | %d | %.0f ms | %d "
        "| %d | %d, every %.1f ms | %d |\n",
        name, t.Tries, t.Moved, t.OneTimeBefore, t.TornTries, t.TornCells, t.TornFrames, t.LongestTornMs,
        t.MixedTries, t.MixedFrames, t.LongestMixedMs, t.NoMomentTries, t.NoMomentFrames, t.LongestNoMomentMs,
        t.QuietNoMomentFrames, t.UnreadCells, t.Frames / t.Tries, t.SampleMs / t.Tries, t.FewestRows);
}

// Where column 0 shows in the router's window.
std::optional<QRect> ColumnIn(const QRect& window, const TReferences& references) {
    return TGridOnScreen::Find(ScreenPart(window), references.Lamp);
}

// The objects' connect times as the router saved them, once it has saved them all (it saves 5 s after a
// burst of log lines); empty when it has not within the limit.
TConnects SavedConnects(const std::string& states, int objects) {
    for (const Clock::time_point start = Clock::now(); MsSince(start) < ConnectLimitMs;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        const TObjectList saved = SavedObjects(states);
        if (int(saved.size()) != objects ||
            !std::all_of(saved.begin(), saved.end(), [](const auto& o) { return o->ConnectTime >= 0.5; }))
            continue;
        const TDateTime first =
            std::min_element(saved.begin(), saved.end(),
                             [](const auto& a, const auto& b) { return a->ConnectTime < b->ConnectTime; })
                ->get()
                ->ConnectTime;
        TConnects connects;
        for (const auto& object : saved)
            connects[object->ObjectNumber] = (object->ConnectTime - first) * 86'400'000.0;
        return connects;
    }
    return {};
}

// Modem IDs 1 to N in an order of their own: modem-sim connects them in theirs, so that the grid's rows
// connect in no order, and rows painted at another moment than the rows beside them show it.
std::vector<std::uint16_t> ShuffledIds(int count) {
    std::vector<std::uint16_t> ids(static_cast<std::size_t>(count));
    std::iota(ids.begin(), ids.end(), std::uint16_t(1));
    std::shuffle(ids.begin(), ids.end(), std::mt19937(20261213));
    return ids;
}

// One run: the router and its modems started, the grid found on the screen, the actions watched.
class TScrollRun {
public:
    TScrollRun(const TOptions& options, const TReferences& references)
        : options_(options), references_(references), folder_("bench-scroll"),
          data_(folder_.Path() + "/Kolvar/Vostrane") {}

    int Run();

private:
    bool Start();
    std::optional<QRect> FindGrid();
    void Act(TBench& bench, int rows);

    const TOptions& options_;
    const TReferences& references_;
    const TBenchFolder folder_;
    const std::string data_;
    const TReservedPort port_;
    std::optional<TStartedProgram> router_, modems_;
    TTally down_, up_, page_;
};

// The router with the fleet connected and its connect times saved.
bool TScrollRun::Start() {
    const char* router = std::getenv("ROUTER_PROGRAM") ? std::getenv("ROUTER_PROGRAM") : ROUTER_PROGRAM;
    std::error_code error;
    std::filesystem::create_directories(data_, error);
    if (folder_.Path().empty() || port_.Port() == 0 || error ||
        !WriteStatesOfObjects(data_ + "/States.bin", port_.Port(), ShuffledIds(options_.Modems), Window)) {
        std::fprintf(stderr, "bench-scroll: cannot prepare the data folder\n");
        return false;
    }
    std::printf("bench-scroll: %s on %s, %d modems\n", router, std::getenv("DISPLAY"), options_.Modems);
    TStartOptions start;
    start.Quiet = true;
    start.Offscreen = false;
    router_.emplace(StartOffscreen({router}, folder_.Path(), folder_.Path(), start));
    for (const Clock::time_point begun = Clock::now(); !Accepts(port_.Port());) {
        if (!router_->Running() || MsSince(begun) > ConnectLimitMs) {
            std::fprintf(stderr, "bench-scroll: the router's port did not accept\n");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Clock::time_point connecting = Clock::now();
    modems_.emplace(StartOffscreen({MODEM_SIM, "--port", std::to_string(port_.Port()), "--count",
                                    std::to_string(options_.Modems), "--quiet"},
                                   folder_.Path(), folder_.Path(), start));
    const std::string log = data_ + "/EventLog.txt";
    while (Connects(log) < options_.Modems && MsSince(connecting) < ConnectLimitMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("  %d of %d modems connected within %.0f ms\n", Connects(log), options_.Modems,
                MsSince(connecting));
    return Connects(log) == options_.Modems;
}

// Where the grid's first two columns show on the screen, with the pointer over them and the focus in the
// grid. The current row shows no lamp of its own: the grid is found again once the current row is in its
// middle.
std::optional<QRect> TScrollRun::FindGrid() {
    const auto window = RouterWindow(router_->Pid());
    if (!window)
        return std::nullopt;
    const QRect placed = window->second;
    std::this_thread::sleep_for(std::chrono::milliseconds(SettleMs));
    std::optional<QRect> grid = ColumnIn(placed, references_);
    if (!grid)
        return std::nullopt;
    const QPoint middle = grid->translated(placed.topLeft()).center();
    Xdotool({"mousemove", "--sync", std::to_string(middle.x()), std::to_string(middle.y())});
    Xdotool({"click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(SettleMs));
    grid = ColumnIn(placed, references_);
    if (grid)
        std::printf("  window %d x %d at (%d, %d); the grid read at (%d, %d), %d rows\n", placed.width(),
                    placed.height(), placed.x(), placed.y(), placed.x() + grid->x(), placed.y() + grid->y(),
                    grid->height() / RowHeight);
    return grid ? std::optional(grid->translated(placed.topLeft())) : std::nullopt;
}

// The actions in turn, the pages spread among the wheel scrolls, which go two down and two up where they
// can; before a page that would find no page below, an unwatched Ctrl+Home takes the grid to its top.
void TScrollRun::Act(TBench& bench, int rows) {
    const int total = options_.Wheels + options_.Pages;
    int wheels = 0, top = 0; // the wheel scrolls so far; the row at the top, as far as the actions moved it
    for (int i = 0; i < total && router_->Running(); ++i) {
        const int phase = int(std::fmod(i * 0.6180339887, 1.0) * 1000);
        if ((i + 1) * options_.Pages / total > i * options_.Pages / total) {
            if (top + 2 * rows > options_.Modems) {
                Xdotool({"key", "ctrl+Home"});
                top = 0;
            }
            bench.Watch("Page Down", {"key", "Next"}, phase, page_);
            top += rows - 1;
            continue;
        }
        const bool canUp = top >= WheelRows, canDown = top + rows + WheelRows <= options_.Modems;
        const bool isDown = canDown && (!canUp || wheels / 2 % 2 == 0);
        ++wheels;
        bench.Watch(isDown ? "wheel down" : "wheel up", {"click", isDown ? "5" : "4"}, phase,
                    isDown ? down_ : up_);
        top += isDown ? WheelRows : -WheelRows;
    }
}

int TScrollRun::Run() {
    if (!Start())
        return 1;
    const TConnects connects = SavedConnects(data_ + "/States.bin", options_.Modems);
    const std::optional<QRect> area = connects.empty() ? std::nullopt : FindGrid();
    if (!area) {
        std::fprintf(stderr, "bench-scroll: %s\n",
                     connects.empty() ? "the router did not save the connect times" : "no grid found");
        return 1;
    }
    const auto [earliest, latest] = std::minmax_element(
        connects.begin(), connects.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::printf("  the connects spread over %.1f ms\n", latest->second - earliest->second);
    TBench bench(options_, references_, *area);
    Act(bench, area->height() / RowHeight);
    bench.Judge(connects);
    std::printf(
        "\n| action | tries | moved | one time before | tries with a torn cell | torn cells | longest torn | "
        "tries with a mixed frame | mixed frames | longest mixed | tries with frames of no one moment | "
        "such frames | longest | such frames before the tries | unread cells | frames a try | fewest "
        "rows |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    Row("wheel down", down_);
    Row("wheel up", up_);
    Row("Page Down", page_);
    return router_->Running() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(
            stderr,
            "usage: bench-scroll [--wheels W] [--pages P] [--watch-ms M] [--shots FOLDER] [modems]\n");
        return 2;
    }
    if (!std::getenv("DISPLAY") || Output("command -v xdotool").empty()) {
        std::fprintf(stderr, "bench-scroll: needs an X display (DISPLAY) and xdotool\n");
        return 2;
    }
    std::error_code error;
    if (!options.Shots.empty() && !std::filesystem::create_directories(options.Shots, error) && error) {
        std::fprintf(stderr, "bench-scroll: cannot make %s: %s\n", options.Shots.c_str(),
                     error.message().c_str());
        return 2;
    }
    QApplication application(argc, argv);
    const TReferences references(options.Modems);
    TScrollRun run(options, references);
    return run.Run();
}
