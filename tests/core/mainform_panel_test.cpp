// The objects grid and the object panel: durations, lamps, the sessions' notifications, input names,
// and a picture of the whole window.
#include <cmath>
#include <functional>
#include <iostream>
#include <set>

#include <QCoreApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include "core/Bitmaps.h"
#include "core/ObjectRegistry.h"
#include "platform/Cp1251.h"
#include "platform/PaintPacer.h"
#include "tests/core/MainFormFixture.h"
#include "tests/platform/TestSupport.h"

namespace {

const QString LampRoom = QStringLiteral("       ");

// The colour in the middle of the lamp of a grid row.
QColor LampColour(TMainForm& form, int row) {
    const QRect cell = form.ObjectsGrid->visualRect(form.ObjectsGrid->model()->index(row - 1, 0));
    const QImage image = form.ObjectsGrid->viewport()->grab().toImage();
    return image.pixelColor(cell.left() + 2 + 7, cell.top() + 2 + 7);
}

bool IsGreen(const QColor& c) {
    return c.green() > 150 && c.red() < 150;
}
bool IsRed(const QColor& c) {
    return c.red() > 150 && c.green() < 150;
}

TEST_F(MainFormTest, GridShowsTheLampAndTheTimeSinceTheLastConnectOrDisconnect) {
    Start();
    TObjectStates* a = AddObject(101, "Котельная");
    AddObject(102, "Насосная");
    a->Connected = 1;
    a->ConnectTime = SecondsAgo(2 * 86400 + 5 * 3600 + 7 * 60 + 9);
    clock->Advance(500);
    EXPECT_EQ(form->ObjectsGrid->Cell(0, 1), LampRoom + "002 05:07:09");
    EXPECT_EQ(form->ObjectsGrid->Cell(0, 2), LampRoom); // never connected
    EXPECT_TRUE(IsGreen(LampColour(*form, 1)));
    EXPECT_TRUE(IsRed(LampColour(*form, 2)));

    form->OnObjectDisconnected(101);
    clock->Advance(3000);
    EXPECT_FALSE(a->Connected);
    EXPECT_EQ(form->ObjectsGrid->Cell(0, 1), LampRoom + "000 00:00:03");
    EXPECT_TRUE(IsRed(LampColour(*form, 1)));
    EXPECT_EQ(LogLines().back(), "CH: the object disconnected (№101)");
    EXPECT_TRUE(form->StatusBar1->Panels(spText).Text.endsWith("  Отсоединился модем 101"));

    form->OnResolveObjNum(ObjectList[1].get());
    EXPECT_TRUE(ObjectList[1]->Connected && ObjectList[1]->ConnectedOnce);
    EXPECT_EQ(LogLines().back(), "CH: new object connected (object №102)");
    EXPECT_TRUE(form->StatusBar1->Panels(spText).Text.endsWith("  Подсоединился модем 102"));
    EXPECT_TRUE(IsGreen(LampColour(*form, 2)));
}

// The times are of the grid's last look from its filling on; a connect since that look is no time ago until
// the next look, and a time still to come once the clock is set back is none.
TEST_F(MainFormTest, TheTimesAreOfTheLastLookFromTheGridsFillingOn) {
    Start();
    AddObject(1, "a")->ConnectTime = SecondsAgo(60);
    TObjectStates* b = AddObject(2, "b"); // the grid filled again
    const auto shown = [this] {
        return (form->ObjectsGrid->Cell(0, 1) + '|' + form->ObjectsGrid->Cell(0, 2)).toStdString();
    };
    EXPECT_EQ(shown(), "       000 00:01:00|       ");
    clock->Advance(200);
    form->OnResolveObjNum(b);
    EXPECT_EQ(shown(), "       000 00:01:00|       000 00:00:00");
    clock->Advance(300); // a look
    EXPECT_EQ(shown(), "       000 00:01:00|       000 00:00:00");
    clock->Advance(1000);
    EXPECT_EQ(shown(), "       000 00:01:01|       000 00:00:01");
    clock->SetNow(Now() - 1.0 / 24);
    clock->Advance(500);
    EXPECT_EQ(shown(), "       |       ");
}

TEST_F(MainFormTest, WindowBackFromTheTrayShowsTheCurrentTimesAtOnce) {
    Start();
    TObjectStates* a = AddObject(1, "a");
    a->Connected = 1;
    a->ConnectTime = SecondsAgo(60);
    clock->Advance(500);
    EXPECT_EQ(form->ObjectsGrid->Cell(0, 1), LampRoom + "000 00:01:00");
    form->close(); // to the tray
    ASSERT_FALSE(form->isVisible());
    clock->Advance(3600 * 1000);
    form->MenuItem1->trigger();
    EXPECT_EQ(form->ObjectsGrid->Cell(0, 1), LampRoom + "000 01:01:00");
}

TEST_F(MainFormTest, ShorterListLosesTheRowsOfTheLongerOneAndShowsOnlyItsOwnTimes) {
    Start();
    for (int i = 1; i <= 3; ++i)
        AddObject(i, "x")->ConnectTime = SecondsAgo(60 * i);
    clock->Advance(500);
    ObjectList.erase(ObjectList.begin()); // the first row is gone, the others move up
    ObjectList[1]->ConnectTime = 0.0;
    form->FillObjectsGrid();
    EXPECT_EQ(form->ObjectsGrid->RowCount(), 3);
    EXPECT_EQ(form->ObjectsGrid->Cell(0, 1), LampRoom + "000 00:02:00");
    EXPECT_EQ(form->ObjectsGrid->Cell(0, 2), LampRoom);
    ObjectList.clear();
    form->FillObjectsGrid();
    EXPECT_EQ(form->ObjectsGrid->RowCount(), 2);
    for (int col = 0; col < 3; ++col)
        EXPECT_TRUE(form->ObjectsGrid->Cell(col, 1).isEmpty());
    form->UpdateObjectPanel();
    EXPECT_FALSE(form->ObjectPanel->isEnabled());
}

TEST_F(MainFormTest, PanelShowsTheTimeOfTheLastDataAndHowLongAgo) {
    Start();
    TObjectStates* o = AddObject(5, "Склад");
    form->UpdateObjectPanel();
    EXPECT_EQ(form->CurrentObjectLabel->text(), "Текущий модем:  5  -  Склад");
    EXPECT_EQ(form->LastMessageTimeLabel->text(), "Последние данные: время не известно");
    EXPECT_EQ(form->SinceLastMessageLabel->text(), "");
    struct {
        double Seconds;
        const char* Caption;
    } cases[] = {{45 * 60 + 12, "(45 мин 12 с назад)"}, {3 * 3600, "(3 ч 0 мин назад)"}};
    for (const auto& c : cases) {
        o->LastDataTime = SecondsAgo(c.Seconds);
        clock->Advance(500);
        EXPECT_EQ(form->SinceLastMessageLabel->text(), c.Caption);
        EXPECT_EQ(form->LastMessageTimeLabel->text(),
                  "Последние данные: " + TimeToStr(o->LastDataTime) + ' ' + DateToStr(o->LastDataTime));
    }
}

TEST_F(MainFormTest, ReportsSetTheInputsAndOnlyAnAnswerEndsTheOutstandingRequest) {
    Start();
    TObjectStates* o = AddObject(9, "x");
    o->Connected = 1;
    o->RequestFlags = TObjectStates::HwInfoRequested;
    TReportHeader header;
    header.ObjectNumber = 9;
    header.Times[2] = SecondsAgo(10);
    TSensorReport report;
    report.InputStates = {1, 0, 1, 0};
    form->ConverterReceiveSensor(nullptr, header, report);
    EXPECT_EQ(o->InputStates, (std::array<std::int32_t, 4>{1, 0, 1, 0}));
    EXPECT_EQ(o->LastDataTime, header.Times[2]);
    clock->Advance(500);
    EXPECT_FALSE(form->RequestButton->isEnabled());
    EXPECT_EQ(form->In1Image->Tag & 0xF, 1);
    EXPECT_EQ(form->In2Image->Tag & 0xF, 2);
    EXPECT_EQ(form->In3Image->Tag & 0xF, 1);

    report.Kind = 1;
    form->ConverterReceiveSensor(nullptr, header, report);
    clock->Advance(500);
    EXPECT_EQ(o->RequestFlags, 0u);
    EXPECT_TRUE(form->RequestButton->isEnabled());

    header.ObjectNumber = 10; // nobody's
    report.InputStates = {0, 0, 0, 0};
    form->ConverterReceiveSensor(nullptr, header, report);
    EXPECT_EQ(o->InputStates[0], 1);
}

// A lamp keeps its picture until the state it shows changes. Each lamp is marked with a picture the
// window never draws, so that any redraw shows.
TEST_F(MainFormTest, LampIsRedrawnOnlyWhenItsStateChanges) {
    Start();
    TObjectStates* a = AddObject(1, "a");
    TObjectStates* b = AddObject(2, "b");
    a->InputStates = b->InputStates = {1, 0, 1, 0};
    form->UpdateObjectPanel();
    const std::array<TImage*, 4> lamps{form->In1Image, form->In2Image, form->In3Image, form->In4Image};
    QPixmap marker(4, 4);
    marker.fill(Qt::magenta);
    const auto marked = [&](const TImage* lamp) { return lamp->pixmap().cacheKey() == marker.cacheKey(); };

    // SetLed draws only a state other than the one in the image's tag.
    form->In1Image->SetPicture(marker);
    form->SetLed(form->In1Image, 1);
    EXPECT_TRUE(marked(form->In1Image));
    form->SetLed(form->In1Image, 2);
    EXPECT_EQ(form->In1Image->pixmap().toImage(), LoadBitmap("YEL_OFF").toImage());
    form->SetLed(form->In1Image, 1);

    // The panel goes by the states it drew last, whatever the tags say and whichever object it shows.
    for (TImage* lamp : lamps) {
        lamp->SetPicture(marker);
        lamp->Tag &= ~0xF;
    }
    clock->Advance(500);
    form->ObjectsGrid->SetRow(2);
    form->ObjectsGridClick();
    for (TImage* lamp : lamps)
        EXPECT_TRUE(marked(lamp)) << lamp->objectName().toStdString();

    b->InputStates[1] = 1;
    clock->Advance(500);
    EXPECT_EQ(lamps[1]->pixmap().toImage(), LoadBitmap("YEL_ON").toImage());
    for (const int i : {0, 2, 3})
        EXPECT_TRUE(marked(lamps[std::size_t(i)])) << i;
}

TEST_F(MainFormTest, InputNameIsEditedInPlaceAndKeepsFifteenCharacters) {
    Start();
    TObjectStates* o = AddObject(3, "x");
    form->UpdateObjectPanel();
    struct {
        Qt::Key Key;
        const char* Stored;
    } cases[] = {{Qt::Key_Escape, "IN2"}, {Qt::Key_Return, "Уровень в баке "}};
    for (const auto& c : cases) {
        QTest::mouseDClick(form->In2Label, Qt::LeftButton);
        ASSERT_TRUE(form->PinNameEdit->isVisible());
        EXPECT_EQ(form->PinNameEdit->text(), FromCp1251(FixedText(o->PinNames[1])));
        form->PinNameEdit->selectAll();
        form->PinNameEdit->insert(QStringLiteral("Уровень в баке №2 л")); // 20 characters typed
        QTest::keyClick(form->PinNameEdit, c.Key);
        EXPECT_FALSE(form->PinNameEdit->isVisible());
        EXPECT_EQ(FromCp1251(FixedText(o->PinNames[1])), QString::fromUtf8(c.Stored));
    }
    clock->Advance(500);
    EXPECT_EQ(form->In2Label->text(), "Уровень в баке ");

    // A click on the panel commits as well.
    QTest::mouseDClick(form->In1Label, Qt::LeftButton);
    form->PinNameEdit->setText(QStringLiteral("Дверь"));
    QTest::mouseClick(form->StatesGroupBox, Qt::LeftButton);
    EXPECT_EQ(FromCp1251(FixedText(o->PinNames[0])), "Дверь");
}

TEST_F(MainFormTest, ButtonsFollowTheConnectionAndTheGsmModem) {
    Start();
    TObjectStates* o = AddObject(1, "x");
    struct {
        bool Connected;
        std::uint32_t Flags;
        TModemState Modem;
        bool Pending;
        bool Request, Profile;
    } cases[] = {
        {true, 0, msClosed, false, true, true},    {true, 1, msClosed, false, false, true},
        {false, 0, msClosed, false, false, false}, {false, 0, msReady, false, true, true},
        {false, 0, msReady, true, false, false},   {false, 0, msConnecting, false, false, false},
    };
    for (const auto& c : cases) {
        o->Connected = c.Connected;
        o->RequestFlags = c.Flags;
        ModemState = c.Modem;
        SmsSendPending = c.Pending;
        form->UpdateObjectPanel();
        EXPECT_EQ(form->RequestButton->isEnabled(), c.Request)
            << c.Connected << c.Flags << c.Modem << c.Pending;
        EXPECT_EQ(form->SettingsButton->isEnabled(), c.Profile)
            << c.Connected << c.Flags << c.Modem << c.Pending;
    }
}

// A burst of connects and disconnects paints the window a few times, not once each: a paint costs the
// main thread, which serves every modem, a millisecond or more. Within a frame of the last change the
// status text, the indicators and the rows show the latest.
TEST_F(MainFormTest, ABurstOfConnectsPaintsTheWindowOnceAFrameAndShowsTheLatest) {
    Start();
    constexpr int Objects = 1000;
    for (int i = 1; i <= Objects; ++i) {
        ObjectList.push_back(std::make_unique<TObjectStates>());
        ObjectList.back()->ObjectNumber = ObjectList.back()->ModemID = i;
    }
    form->FillObjectsGrid();
    ASSERT_TRUE(PumpIdle());
    clock->Advance(TPaintPacer::FrameMs);
    ASSERT_TRUE(PumpIdle());
    TStatusBar* bar = form->StatusBar1;
    TPaintCount barPaints(bar,
                          [bar] { return bar->Panels(spText).Text + '|' + bar->Panels(spReceive).Text; });
    TPaintCount gridPaints(form->ObjectsGrid->viewport());
    // A thousand connects in 100 ms, each in a turn of the event loop of its own, as the modems come.
    for (int i = 1; i <= Objects; ++i) {
        form->OnResolveObjNum(ObjectList[std::size_t(i - 1)].get());
        form->SetSignal(sgReceive, i % 2 ? sgsOn : sgsOff);
        if (i % 3 == 0)
            form->OnObjectDisconnected(i);
        ASSERT_TRUE(PumpIdle());
        if (i % 10 == 0)
            clock->Advance(1);
    }
    EXPECT_LE(barPaints.Count, 100 / TPaintPacer::FrameMs + 1);
    EXPECT_LE(gridPaints.Count, 100 / TPaintPacer::FrameMs + 1);
    form->OnObjectDisconnected(1); // the last change is in view
    const int gridBefore = gridPaints.Count;
    clock->Advance(TPaintPacer::FrameMs);
    ASSERT_TRUE(PumpIdle());
    EXPECT_TRUE(barPaints.Shown.endsWith("  Отсоединился модем 1|4")) << barPaints.Shown.toStdString();
    EXPECT_GT(gridPaints.Count, gridBefore);
    EXPECT_TRUE(IsRed(LampColour(*form, 1)));
    EXPECT_TRUE(IsGreen(LampColour(*form, 2)));
}

// What the status bar says as a long synchronous operation begins (reading a large "States.bin", a
// wait) shows before that operation ends, without the event loop, when the window was not painted a
// moment before.
TEST_F(MainFormTest, AStatusTextIsPaintedAtOnceAFrameAfterTheLastPaint) {
    Start();
    ASSERT_TRUE(PumpIdle());
    clock->Advance(TPaintPacer::FrameMs);
    TStatusBar* bar = form->StatusBar1;
    TPaintCount barPaints(bar, [bar] { return bar->Panels(spText).Text; });
    form->StatusMessage(ToCp1251(QStringLiteral("Чтение")));
    EXPECT_EQ(barPaints.Count, 1);
    EXPECT_TRUE(barPaints.Shown.endsWith("  Чтение")) << barPaints.Shown.toStdString();
}

// The refresh of the durations makes them for the rows in view alone: it changes no cell, so that its
// cost does not grow with the fleet, and paints again those rows in view whose time has changed, which
// here is all of them once a second.
TEST_F(MainFormTest, TheDurationsAreMadeForTheRowsInViewAlone) {
    Start();
    for (int i = 1; i <= 10'000; ++i) {
        ObjectList.push_back(std::make_unique<TObjectStates>());
        ObjectList.back()->ObjectNumber = ObjectList.back()->ModemID = i;
        ObjectList.back()->Connected = 1;
        ObjectList.back()->ConnectTime = SecondsAgo(60.25); // the times change between the looks
    }
    form->FillObjectsGrid();
    ASSERT_TRUE(PumpIdle());
    const QSignalSpy changes(form->ObjectsGrid->model(), &QAbstractItemModel::dataChanged);
    std::set<int> painted;
    const auto drawLamp = form->ObjectsGrid->OnDrawCell;
    form->ObjectsGrid->OnDrawCell = [&](int col, int row, const QRect& rect, QPainter& painter) {
        if (col == 0)
            painted.insert(row);
        drawLamp(col, row, rect, painter);
    };
    const struct {
        const char* shown;
        bool painted;
    } looks[] = {{"000 00:01:00", true}, {"000 00:01:01", true}, {"000 00:01:01", false}};
    for (const auto& look : looks) {
        painted.clear();
        clock->Advance(500);
        ASSERT_TRUE(PumpIdle());
        EXPECT_EQ(form->ObjectsGrid->Cell(0, 1), LampRoom + look.shown);
        EXPECT_EQ(form->ObjectsGrid->Cell(0, 10'000), LampRoom + look.shown);
        EXPECT_EQ(!painted.empty(), look.painted) << look.shown;
        EXPECT_TRUE(painted.empty() || *painted.rbegin() < 100) << *painted.rbegin();
    }
    EXPECT_EQ(changes.count(), 0);
}

// What the window shows of a widget: its pixels in the window's backing store, where a scroll moves what
// was painted before and paints only the strip it reveals. grab() would paint it all anew.
QImage OnScreen(QWidget* widget) {
    const QPoint at = widget->mapTo(widget->window(), QPoint());
    const QPixmap shown = QGuiApplication::primaryScreen()->grabWindow(
        widget->window()->winId(), at.x(), at.y(), widget->width(), widget->height());
    return shown.toImage().convertToFormat(QImage::Format_RGB32);
}

// Every time in view is of one moment, the grid's last look, whatever brings a row into view or paints it
// between two looks whose moments straddle a second, and whatever comes between a look and its paint: the
// window shows what a paint of it all would show, and that is one time for objects that connected together.
// The next look shows the next second in every row in view.
TEST_F(MainFormTest, EveryTimeInViewIsOfTheGridsLastLookWhateverPaintsIt) {
    Start();
    form->resize(1000, 700);
    constexpr int Objects = 200;
    for (int i = 1; i <= Objects; ++i) {
        ObjectList.push_back(std::make_unique<TObjectStates>());
        ObjectList.back()->ObjectNumber = ObjectList.back()->ModemID = i;
        ObjectList.back()->Connected = 1;
    }
    // The looks come when the times are x.1 and x.6 seconds, so that a second ends between two.
    double at = 29.6; // seconds since the fleet's connect, as the fake clock stands
    for (const auto& object : ObjectList)
        object->ConnectTime = SecondsAgo(at);
    form->FillObjectsGrid();
    const auto to = [&](double seconds) {
        clock->Advance(std::llround((seconds - at) * 1000));
        at = seconds;
    };
    TStringGrid* grid = form->ObjectsGrid;
    TObjectStates* connected = nullptr; // since the fleet
    const auto shows = [&](int seconds) {
        EXPECT_TRUE(PumpIdle());
        to(at + TPaintPacer::FrameMs / 1000.0); // what a paint held back for a frame
        EXPECT_TRUE(PumpIdle());
        const QString fleet = LampRoom + QString::asprintf("000 00:00:%02d", seconds);
        const int first = grid->rowAt(0) + 1, last = grid->rowAt(grid->viewport()->height() - 1) + 1;
        QStringList made, expected;
        for (int row = first; row <= last; ++row) {
            made << grid->Cell(0, row);
            const bool since = ObjectList[std::size_t(row - 1)].get() == connected;
            expected << (since ? LampRoom + "000 00:00:00" : fleet);
        }
        EXPECT_EQ(made.join('|').toStdString(), expected.join('|').toStdString());
        EXPECT_TRUE(OnScreen(grid->viewport()) ==
                    grid->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32))
            << "the window shows another time than a paint would, at " << seconds << " s";
    };
    const auto wheel = [grid](int delta) {
        const QPointF inside(grid->viewport()->rect().center());
        QWheelEvent event(inside, grid->viewport()->mapToGlobal(inside), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(grid->viewport(), &event);
    };
    const struct {
        const char* what;
        std::function<void()> action;
        bool atLook; // between a look and its paint, else half a second after the look
    } actions[] = {
        {"a wheel scroll down", [&] { wheel(-120); }, false},
        {"a wheel scroll up", [&] { wheel(120); }, false},
        {"Page Down", [&] { QTest::keyClick(grid, Qt::Key_PageDown); }, false},
        {"a wheel scroll at a look", [&] { wheel(-120); }, true},
        {"Page Down at a look", [&] { QTest::keyClick(grid, Qt::Key_PageDown); }, true},
        {"a taller window", [&] { form->resize(1000, 800); }, false},
        {"a connect in view",
         [&] {
             connected = ObjectList[std::size_t(grid->rowAt(grid->viewport()->height() / 2))].get();
             form->OnResolveObjNum(connected);
         },
         false},
    };
    to(30.1); // a look
    shows(30);
    for (const auto& action : actions) {
        SCOPED_TRACE(action.what);
        const int second = int(at);
        if (!action.atLook) {
            to(second + 1.03);
            action.action();
            shows(second);
        }
        to(second + 1.1); // a look
        if (action.atLook)
            action.action();
        shows(second + 1);
        to(second + 1.6);
        ASSERT_TRUE(PumpIdle());
    }
}

// A fixture of three objects: one connected, one never connected, one selected with inputs 1 and 3 on.
TEST_F(MainFormTest, PictureOfTheMainWindow) {
    Start();
    TObjectStates* a = AddObject(1201, "Котельная №1");
    a->Connected = 1;
    a->ConnectTime = SecondsAgo(2 * 86400 + 5 * 3600 + 7 * 60 + 9);
    AddObject(1202, "Насосная станция");
    TObjectStates* c = AddObject(1203, "Склад ГСМ");
    c->ConnectTime = SecondsAgo(3 * 3600);
    c->LastDataTime = SecondsAgo(45 * 60 + 12);
    c->InputStates = {1, 0, 1, 0};
    SetFixedText(c->PinNames[0], ToCp1251(QStringLiteral("Дверь")));
    SetFixedText(c->PinNames[2], ToCp1251(QStringLiteral("Охрана")));
    form->ObjectsGrid->SetRow(3);
    form->OnServerSocketOpen();
    clock->Advance(500);

    QCoreApplication::processEvents(); // the layout requests the showing posted
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/mainform.png");
    const QImage picture = form->grab().toImage();
    ASSERT_FALSE(picture.isNull());
    ASSERT_TRUE(picture.save(path));
    std::cout << "main window picture: " << path.toStdString() << std::endl;
    EXPECT_EQ(form->In1Image->Tag & 0xF, 1);
    EXPECT_EQ(form->In2Image->Tag & 0xF, 2);
    EXPECT_EQ(form->In3Image->Tag & 0xF, 1);
}

} // namespace
