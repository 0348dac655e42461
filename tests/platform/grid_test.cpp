#include <functional>
#include <set>

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "platform/StringGrid.h"
#include "tests/platform/TestSupport.h"

namespace {

TEST(StringGrid, RowZeroIsTheHeaderAndCountsInRowCount) {
    TStringGrid grid;
    grid.SetColCount(3);
    EXPECT_EQ(grid.RowCount(), 2); // the header and one blank data row
    grid.Cells[0][0] = QStringLiteral("Статус/время");
    grid.Cells[1][0] = QStringLiteral("ID модема");
    grid.SetRowCount(4);
    grid.Cells[1][3] = QStringLiteral("17");
    EXPECT_EQ(grid.RowCount(), 4);
    EXPECT_EQ(grid.model()->rowCount(), 3);
    EXPECT_EQ(grid.model()->headerData(1, Qt::Horizontal), QStringLiteral("ID модема"));
    EXPECT_EQ(grid.model()->headerData(2, Qt::Horizontal), QString()); // no column number
    EXPECT_EQ(grid.model()->index(2, 1).data(), QStringLiteral("17"));
    EXPECT_EQ(QString(grid.Cells[1][3]), QStringLiteral("17"));
    EXPECT_EQ(grid.Cells[0][0].Text(), QStringLiteral("Статус/время"));
    EXPECT_EQ(grid.Cells[2][2].Text(), QString()); // never written
}

TEST(StringGrid, KeepsOneDataRowAndIgnoresCellsOutside) {
    TStringGrid grid;
    grid.SetColCount(3);
    for (const int asked : {0, 1, 2}) {
        grid.SetRowCount(asked);
        EXPECT_EQ(grid.RowCount(), 2) << asked;
    }
    grid.Cells[1][5] = QStringLiteral("x");
    grid.Cells[7][1] = QStringLiteral("x");
    EXPECT_EQ(grid.RowCount(), 2);
    EXPECT_EQ(grid.Cells[1][5].Text(), QString());
}

TEST(StringGrid, CellsAndTheirHintsGoWithTheirRows) {
    TStringGrid grid;
    grid.SetColCount(2);
    grid.SetRowCount(5);
    const auto rows = [&] {
        QStringList texts;
        for (int row = 1; row < grid.RowCount(); ++row)
            texts << grid.Cell(0, row) + grid.Cell(1, row) + u'|' + grid.CellHint(1, row);
        return texts.join(u' ').toStdString();
    };
    for (int row = 1; row <= 4; ++row) {
        grid.Cells[0][row] = QString::number(row);
        grid.Cells[1][row] = QStringLiteral("abcd").mid(row - 1, 1);
    }
    grid.SetCellHint(1, 3, QStringLiteral("h"));
    EXPECT_EQ(grid.model()->index(2, 1).data(Qt::ToolTipRole), QStringLiteral("h"));
    EXPECT_FALSE(grid.model()->index(1, 1).data(Qt::ToolTipRole).isValid());

    grid.MoveRows({3, 1, 4, 2});
    EXPECT_EQ(rows(), "3c|h 1a| 4d| 2b|");
    grid.MoveRows({1, 2, 3, 5}); // no row 5: nothing moves
    EXPECT_EQ(rows(), "3c|h 1a| 4d| 2b|");
    EXPECT_TRUE(grid.DeleteRow(2));
    EXPECT_EQ(rows(), "3c|h 4d| 2b|");
    EXPECT_FALSE(grid.DeleteRow(4));
    EXPECT_FALSE(grid.DeleteRow(0)); // the header
    grid.SetColCount(3);             // a new column leaves the cells where they were
    grid.Cells[2][1] = QStringLiteral("z");
    EXPECT_EQ(rows(), "3c|h 4d| 2b|");
    EXPECT_EQ(grid.Cell(2, 1), "z");
    grid.SetColCount(1);
    EXPECT_EQ(rows(), "3| 4| 2|");
    EXPECT_TRUE(grid.DeleteRow(1));
    EXPECT_TRUE(grid.DeleteRow(1));
    EXPECT_FALSE(grid.DeleteRow(1));
    EXPECT_EQ(grid.RowCount(), 2); // the last data row stays
    EXPECT_EQ(rows(), "2|");
}

// The column 0 cells that a grid paints, by data row.
std::set<int> PaintedRows(TStringGrid& grid, const std::function<void()>& action) {
    std::set<int> painted;
    grid.OnDrawCell = [&](int col, int row, const QRect&, QPainter&) {
        if (col == 0)
            painted.insert(row);
    };
    action();
    EXPECT_TRUE(PumpIdle());
    grid.OnDrawCell = nullptr;
    return painted;
}

// A made column costs the rows in view: refreshing it asks for no other row, a row repainted is that
// row alone, and one out of view is nothing; a read asks for the row read.
TEST(StringGrid, AMadeColumnIsMadeForTheRowsReadOrInView) {
    TStringGrid grid;
    grid.SetColCount(2);
    grid.SetRowCount(10'001);
    grid.Cells[0][7] = QStringLiteral("held");
    std::set<int> made;
    grid.SetColumnText(0, [&](int row) {
        made.insert(row);
        return QString::number(2 * row);
    });
    grid.resize(200, 10 * 24);
    grid.show();
    ASSERT_TRUE(PumpIdle());
    EXPECT_EQ(grid.Cell(0, 5000), QStringLiteral("10000"));
    EXPECT_EQ(grid.model()->index(6, 0).data().toString(), QStringLiteral("14"));
    EXPECT_FALSE(grid.model()->flags(grid.model()->index(6, 0)) & Qt::ItemIsEditable);
    made.clear();
    const std::set<int> refreshed = PaintedRows(grid, [&] { grid.RefreshShownCells(0); });
    EXPECT_FALSE(refreshed.empty());
    EXPECT_LE(*made.rbegin(), 11);
    EXPECT_EQ(PaintedRows(grid, [&] { grid.RepaintRow(3); }), std::set<int>{3});
    made.clear();
    EXPECT_EQ(PaintedRows(grid, [&] { grid.RepaintRow(9000); }), std::set<int>{});
    EXPECT_TRUE(made.empty());
    grid.SetColumnText(0, nullptr);
    EXPECT_EQ(grid.Cell(0, 7), QStringLiteral("held"));
}

// A refresh paints again only the cells in view whose text changed since the last one: a duration's text
// changes once a second, and the refresh comes twice. What it saw is forgotten once the rows change.
TEST(StringGrid, ARefreshPaintsOnlyTheCellsWhoseTextChanged) {
    TStringGrid grid;
    grid.SetColCount(2);
    grid.SetRowCount(101);
    std::vector<QString> texts(101, QStringLiteral("a"));
    grid.SetColumnText(0, [&](int row) { return texts[std::size_t(row)]; });
    grid.resize(200, 10 * 24);
    grid.show();
    ASSERT_TRUE(PumpIdle());
    const auto refresh = [&] { grid.RefreshShownCells(0); };
    PaintedRows(grid, refresh);
    const struct {
        const char* what;
        int changed; // 0: none
        std::set<int> painted;
    } cases[] = {{"one changed", 3, {3}}, {"none changed", 0, {}}, {"another changed", 5, {5}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.changed)
            texts[std::size_t(c.changed)] += u'+';
        EXPECT_EQ(PaintedRows(grid, refresh), c.painted);
    }
    // Row 4 shows another text once the rows have changed (another object is there), then the one the
    // last refresh saw: it is painted again.
    texts[4] = QStringLiteral("b");
    PaintedRows(grid, [&] {
        const TStringGrid::TCellBatch batch(&grid);
        grid.Cells[1][4] = QStringLiteral("another");
    });
    texts[4] = QStringLiteral("a");
    EXPECT_TRUE(PaintedRows(grid, refresh).count(4));
}

// A refresh looks at every row in view, the bottom one too, and compares each with what the last refresh
// saw in that row, also after a scroll: texts that move up a row at each look, as the times of objects that
// connected a second apart do, are painted again in every row in view at every look.
TEST(StringGrid, ARefreshComparesEveryRowInViewWithWhatItShowed) {
    TStringGrid grid;
    grid.SetColCount(2);
    grid.SetRowCount(101);
    int look = 0;
    grid.SetColumnText(0, [&](int row) { return QString::number(row + look); });
    grid.resize(200, 10 * 24);
    grid.show();
    ASSERT_TRUE(PumpIdle());
    const auto inView = [&] {
        std::set<int> rows;
        for (int row = grid.rowAt(0); row <= grid.rowAt(grid.viewport()->height() - 1); ++row)
            rows.insert(row + 1);
        return rows;
    };
    const auto refresh = [&] { grid.RefreshShownCells(0); };
    PaintedRows(grid, refresh);
    for (const int scrolled : {0, 1, 1, 3}) {
        SCOPED_TRACE(scrolled);
        PaintedRows(
            grid, [&] { grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->value() + scrolled); });
        ++look;
        const std::set<int> rows = inView();
        ASSERT_GE(rows.size(), 9u);
        EXPECT_EQ(PaintedRows(grid, refresh), rows);
    }
}

// Each data row's hints, "col0/col1" a row.
std::string HintRows(const TStringGrid& grid) {
    QStringList rows;
    for (int row = 1; row < grid.RowCount(); ++row)
        rows << grid.CellHint(0, row) + u'/' + grid.CellHint(1, row);
    return rows.join(u' ').toStdString();
}

TEST(StringGrid, HintsBelowADeletedRowMoveUpWithTheirRows) {
    TStringGrid grid;
    grid.SetColCount(2);
    grid.SetRowCount(6);
    grid.SetCellHint(1, 3, QStringLiteral("c"));
    grid.SetCellHint(0, 5, QStringLiteral("e"));
    ASSERT_EQ(HintRows(grid), "/ / /c / e/");
    EXPECT_TRUE(grid.DeleteRow(1));
    EXPECT_EQ(HintRows(grid), "/ /c / e/");
    EXPECT_EQ(grid.model()->index(1, 1).data(Qt::ToolTipRole).toString(), "c");
    EXPECT_TRUE(grid.DeleteRow(3)); // between the two
    EXPECT_EQ(HintRows(grid), "/ /c e/");
    EXPECT_TRUE(grid.DeleteRow(2)); // a hinted row itself
    EXPECT_EQ(HintRows(grid), "/ e/");
}

// A new row has no hint, also where a row that had one was before.
TEST(StringGrid, RowsAddedComeWithoutHints) {
    TStringGrid grid;
    grid.SetColCount(2);
    grid.SetRowCount(3);
    grid.SetCellHint(1, 2, QStringLiteral("b"));
    grid.SetRowCount(5);
    EXPECT_EQ(HintRows(grid), "/ /b / /");
    EXPECT_FALSE(grid.model()->index(3, 1).data(Qt::ToolTipRole).isValid());
    grid.SetCellHint(0, 4, QStringLiteral("d"));
    EXPECT_EQ(HintRows(grid), "/ /b / d/");
    grid.SetRowCount(2); // the hinted rows go
    grid.SetRowCount(5);
    EXPECT_EQ(HintRows(grid), "/ / / /");
}

// A batch of cell changes, nested or not, and a rearrangement of the rows each tell the view once, of
// every data cell, and the grid shown paints again.
TEST(StringGrid, TheViewHearsOfABatchOfChangesOnceWhenItEnds) {
    TStringGrid grid;
    grid.SetColCount(3);
    grid.SetRowCount(5);
    grid.resize(400, 200);
    grid.show();
    TPaintCount paints(grid.viewport());
    ASSERT_TRUE(PumpIdle());
    QSignalSpy changed(grid.model(), &QAbstractItemModel::dataChanged);
    const std::vector<std::pair<const char*, std::function<void()>>> batches = {
        {"fill",
         [&] {
             const TStringGrid::TCellBatch batch(&grid);
             for (int row = 1; row < grid.RowCount(); ++row)
                 grid.Cells[1][row] = QString::number(row);
             EXPECT_EQ(changed.count(), 0);
         }},
        {"nested",
         [&] {
             const TStringGrid::TCellBatch batch(&grid);
             {
                 const TStringGrid::TCellBatch inner(&grid);
                 grid.Cells[2][4] = QStringLiteral("x");
             }
             grid.Cells[0][1] = QStringLiteral("y");
             EXPECT_EQ(changed.count(), 0);
         }},
        {"sort",
         [&] {
             grid.MoveRows({4, 3, 2, 1});
         }},
    };
    for (const auto& [what, batch] : batches) {
        SCOPED_TRACE(what);
        changed.clear();
        paints.Count = 0;
        batch();
        ASSERT_EQ(changed.count(), 1);
        EXPECT_EQ(changed[0][0].value<QModelIndex>(), grid.model()->index(0, 0));
        EXPECT_EQ(changed[0][1].value<QModelIndex>(), grid.model()->index(3, 2));
        ASSERT_TRUE(PumpIdle());
        EXPECT_GT(paints.Count, 0);
    }
    EXPECT_EQ(grid.Cell(1, 4), "1");
    EXPECT_EQ(grid.Cell(2, 1), "x");
}

TEST(StringGrid, RowIsTheSelectedDataRow) {
    TStringGrid grid;
    grid.SetRowCount(5);
    EXPECT_EQ(grid.Row(), 1);
    grid.SetRow(3);
    EXPECT_EQ(grid.Row(), 3);
    EXPECT_EQ(grid.currentIndex().row(), 2);
    grid.SetRow(0); // the header cannot be selected
    grid.SetRow(5);
    EXPECT_EQ(grid.Row(), 3);
    grid.SetColWidth(2, 123);
    EXPECT_EQ(grid.ColWidth(2), 123);
}

TEST(StringGrid, DrawCellRunsAfterTheGridForDataCells) {
    TStringGrid grid;
    grid.SetColCount(3);
    grid.SetRowCount(3);
    grid.SetDefaultRowHeight(20);
    grid.resize(400, 200);
    grid.Cells[0][1] = QStringLiteral("       002 05:07:09");
    std::vector<std::pair<int, int>> drawn;
    QRect cell01;
    grid.OnDrawCell = [&](int col, int row, const QRect& rect, QPainter& painter) {
        drawn.push_back({col, row});
        if (col == 0 && row == 1) {
            cell01 = rect;
            painter.fillRect(rect.left() + 2, rect.top() + 2, 10, 10, Qt::green);
        }
    };
    const QImage image = grid.grab().toImage();
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), std::make_pair(0, 1)), drawn.end());
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), std::make_pair(2, 2)), drawn.end());
    for (const auto& [col, row] : drawn)
        EXPECT_GE(row, 1);
    ASSERT_TRUE(cell01.isValid());
    EXPECT_EQ(grid.rowHeight(0), 20);
    EXPECT_GE(cell01.height(), 19); // the grid line may take the last pixel
    const QPoint lamp = grid.viewport()->mapTo(&grid, cell01.topLeft() + QPoint(5, 5));
    EXPECT_EQ(image.pixelColor(lamp), QColor(Qt::green));
}

// A grid of single cells in a window with one other control, shown and active, that records the
// moves it was asked about.
class EditableGrid : public ::testing::Test {
protected:
    EditableGrid() {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(grid = new TStringGrid);
        layout->addWidget(other = new QPushButton(QStringLiteral("other")));
        grid->SetColCount(3);
        grid->SetRowCount(4);
        grid->setSelectionBehavior(QAbstractItemView::SelectItems);
        grid->SetEditing(true);
        grid->OnSelectCell = [this](int col, int row, bool& canSelect) {
            asked.push_back({col, row});
            canSelect = allow;
        };
        window.resize(400, 300);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(PumpUntil([this] { return window.isActiveWindow(); }));
        grid->setFocus();
    }

    QLineEdit* Editor() const { return qobject_cast<QLineEdit*>(grid->indexWidget(grid->currentIndex())); }
    void Type(const QString& text) { TypeInGrid(grid, text); }
    void Key(Qt::Key key) { QTest::keyClick(Editor() ? static_cast<QWidget*>(Editor()) : grid, key); }
    void Click(int col, int row) { ClickCell(grid, col, row); }
    std::pair<int, int> Current() const { return {grid->Col(), grid->Row()}; }

    QWidget window;
    TStringGrid* grid;
    QPushButton* other;
    std::vector<std::pair<int, int>> asked;
    bool allow = true;
};

TEST_F(EditableGrid, EveryWayOfMovingAsksFirstAndARefusalKeepsTheCell) {
    const std::vector<std::pair<const char*, std::function<void()>>> moves = {
        {"click", [&] { Click(2, 3); }},
        {"arrow key", [&] { Key(Qt::Key_Down); }},
        {"SetRow", [&] { grid->SetRow(3); }},
        {"SetCol", [&] { grid->SetCol(2); }},
        {"FocusCell", [&] { EXPECT_FALSE(grid->FocusCell(1, 2)); }},
    };
    for (const auto& [way, move] : moves) {
        SCOPED_TRACE(way);
        allow = false;
        ASSERT_TRUE(grid->FocusCell(0, 1) || Current() == std::make_pair(0, 1));
        asked.clear();
        grid->clearSelection();
        move();
        EXPECT_EQ(asked.size(), 1u);
        EXPECT_EQ(Current(), std::make_pair(0, 1));
        EXPECT_TRUE(grid->selectionModel()->selectedIndexes().isEmpty()); // no stray selection either
    }
    allow = true;
    asked.clear();
    Click(2, 3);
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{2, 3}}));
    EXPECT_EQ(Current(), std::make_pair(2, 3));
    EXPECT_TRUE(grid->FocusCell(1, 2));
    asked.clear();
    EXPECT_TRUE(grid->FocusCell(1, 2)); // staying put is no move
    EXPECT_TRUE(asked.empty());
}

TEST_F(EditableGrid, TypedTextReachesTheCellAtOnceAndTheCellsTextReachesTheEditor) {
    grid->FocusCell(1, 2);
    Type(QStringLiteral("ab"));
    ASSERT_NE(Editor(), nullptr);
    EXPECT_EQ(grid->Cell(1, 2), "ab"); // before the editor closes
    Key(Qt::Key_Left);
    Type(QStringLiteral("XY"));
    EXPECT_EQ(grid->Cell(1, 2), "aXYb"); // the cursor stayed where the typing is
    grid->Cells[1][2] = QString();
    EXPECT_EQ(Editor()->text(), QString());

    grid->SetEditing(false);
    EXPECT_EQ(Editor(), nullptr);
    Type(QStringLiteral("zz"));
    grid->ShowEditor();
    EXPECT_EQ(Editor(), nullptr);
    EXPECT_EQ(grid->Cell(1, 2), QString());
}

TEST_F(EditableGrid, TheValidatorRefusesTextAsItIsTyped) {
    QRegularExpressionValidator digits(QRegularExpression(QStringLiteral("[0-9]*")));
    grid->SetEditValidator(&digits);
    grid->FocusCell(0, 1);
    Type(QStringLiteral("1a2"));
    EXPECT_EQ(grid->Cell(0, 1), "12");
}

TEST_F(EditableGrid, TabToARefusedCellLeavesNoEditorThere) {
    grid->FocusCell(0, 1);
    Type(QStringLiteral("7"));
    allow = false;
    Key(Qt::Key_Tab);
    EXPECT_EQ(Current(), std::make_pair(0, 1));
    EXPECT_EQ(grid->Cell(0, 1), "7");
    for (int col = 0; col < 3; ++col) {
        for (int row = 1; row < 4; ++row) {
            if (std::make_pair(col, row) != std::make_pair(0, 1)) {
                EXPECT_EQ(grid->indexWidget(grid->model()->index(row - 1, col)), nullptr) << col << row;
            }
        }
    }
}

TEST_F(EditableGrid, ExitIsTheFocusGoingToAnotherControlOfTheWindow) {
    int exits = 0;
    grid->OnExit = [&] { ++exits; };
    grid->FocusCell(1, 1);
    Type(QStringLiteral("a")); // the focus is in the editor now
    ASSERT_NE(Editor(), nullptr);
    QWidget popup;
    popup.show();
    popup.activateWindow();
    PumpUntil([&] { return popup.isActiveWindow(); }, 1000);
    EXPECT_EQ(exits, 0);
    window.activateWindow();
    PumpUntil([&] { return window.isActiveWindow(); }, 1000);
    other->setFocus();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(grid->Cell(1, 1), "a");
}

TEST_F(EditableGrid, DoubleClickRunsItsHandlerInsteadOfEditing) {
    int clicks = 0;
    grid->OnDblClick = [&] { ++clicks; };
    const QPoint at = grid->visualRect(grid->model()->index(1, 1)).center();
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(Editor(), nullptr);
}

} // namespace
