// The main window's controls and their places: menus, tool bar, objects grid, object panel, status
// bar, and the sizing that fits the window around them.
#include "core/MainForm.h"

#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/Bitmaps.h"
#include "core/FormControls.h"
#include "core/HeapForm.h"
#include "gsm/ModemForm.h"
#include "platform/Cp1251.h"
#include "sessions/ConnectionForm.h"

namespace {

// Grid border width, counted twice when LayOut sizes the grid panel.
constexpr int GridLineWidth = 1;
// Splitter handle width. LayOut and SetGridPanelWidth subtract it so the two panes add up to the
// window width.
constexpr int SplitterWidth = 5;
// Fixed height of CurrentObjectBevel, which LayOut also adds when computing the window height.
constexpr int BevelHeight = 40;
// Height shared by the buttons in the object panel.
constexpr int ButtonHeight = 25;
// Extra room added to the time column beyond the measured sample text.
constexpr int CellPadding = 12;
// The lamp's state in the low four bits of an image's tag, its colour kind in the next four.
constexpr int YellowLamp = 1 << 4;

// Builds an icon from a bitmap and its NAME_DIS companion, so a disabled tool button shows that
// picture. Example: TB_SMS is paired with TB_SMS_DIS.
QIcon ToolIcon(const char* name) {
    QIcon icon(LoadBitmap(name));
    icon.addPixmap(LoadBitmap((std::string(name) + "_DIS").c_str()), QIcon::Disabled);
    return icon;
}

// Caption width plus 24 pixels of margin for a push button.
int TextButtonWidth(const QWidget* widget, const QString& text) {
    return widget->fontMetrics().horizontalAdvance(text) + 24;
}

} // namespace

// Every menu action first commits any open pin-name edit, then calls its handler through a member
// pointer, so no handler runs with a half-edited label.
void TMainForm::CreateMenus() {
    auto item = [this](QMenu* menu, const char* name, const QString& caption, auto handler) {
        QAction* action = Named(menu->addAction(caption), name);
        connect(action, &QAction::triggered, this, [this, handler] {
            ClosePinNameEdit(true);
            (this->*handler)();
        });
        return action;
    };
    QMenu* control = Named(menuBar()->addMenu(QStringLiteral("&Управление")), "ControlMenu");
    TCPOpenMenuItem = item(control, "TCPOpenMenuItem", QStringLiteral("&Открыть доступ из Интернета"),
                           &TMainForm::TCPOpenMenuItemClick);
    TCPCloseMenuItem = item(control, "TCPCloseMenuItem", QStringLiteral("&Закрыть доступ из Интернета"),
                            &TMainForm::TCPCloseMenuItemClick);
    control->addSeparator();
    ExitMenuItem = item(control, "ExitMenuItem", QStringLiteral("&Выход"), &TMainForm::ExitMenuItemClick);

    QMenu* settings = Named(menuBar()->addMenu(QStringLiteral("&Настройки")), "SettingsMenu");
    GeneralMenuItem =
        item(settings, "GeneralMenuItem", QStringLiteral("&Общие..."), &TMainForm::GeneralMenuItemClick);
    ABookMenuItem =
        item(settings, "ABookMenuItem", QStringLiteral("&Адресная книга..."), &TMainForm::ABookMenuItemClick);
    GroupsMenuItem = item(settings, "GroupsMenuItem", QStringLiteral("&Редактор групп..."),
                          &TMainForm::GroupsMenuItemClick);

    QMenu* service = Named(menuBar()->addMenu(QStringLiteral("&Сервис")), "ServiceMenu");
    UpdateMenuItem =
        item(service, "UpdateMenuItem", QStringLiteral("&Обновление ПО..."), &TMainForm::UpdateMenuItemClick);
    SMSMenuItem =
        item(service, "SMSMenuItem", QStringLiteral("&SMS-команды..."), &TMainForm::SMSMenuItemClick);

    QMenu* help = Named(menuBar()->addMenu(QStringLiteral("&Помощь")), "HelpMenu");
    AboutMenuItem =
        item(help, "AboutMenuItem", QStringLiteral("О программе..."), &TMainForm::AboutMenuItemClick);
}

// Builds a fixed tool bar whose buttons reuse the menu handlers, with the same pin-name commit
// before each.
void TMainForm::CreateToolBar() {
    ToolBar1 = Named(addToolBar(QStringLiteral("ToolBar1")), "ToolBar1");
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    ToolBar1->setIconSize(QSize(16, 16));
    // Hiding the toggle action keeps the bar out of the window's context menu, so it cannot be
    // switched off.
    ToolBar1->toggleViewAction()->setVisible(false);
    auto button = [this](const char* name, const char* icon, const QString& hint,
                         void (TMainForm::*handler)()) {
        QAction* action = Named(ToolBar1->addAction(ToolIcon(icon), hint), name);
        action->setToolTip(hint);
        // The button widget exists only after addAction. It gets the action's name and a fixed
        // 25-pixel width.
        if (QWidget* widget = ToolBar1->widgetForAction(action)) {
            widget->setObjectName(QLatin1String(name));
            widget->setFixedWidth(25);
        }
        connect(action, &QAction::triggered, this, [this, handler] {
            ClosePinNameEdit(true);
            (this->*handler)();
        });
        return action;
    };
    ToolButton2 =
        button("ToolButton2", "TB_GROUPS", QStringLiteral("Редактор групп"), &TMainForm::GroupsMenuItemClick);
    ToolButton3 = button("ToolButton3", "TB_ADDRBOOK", QStringLiteral("Адресная книга"),
                         &TMainForm::ABookMenuItemClick);
    ToolBar1->addSeparator();
    ToolButton4 = button("ToolButton4", "TB_GENERAL", QStringLiteral("Общие настройки"),
                         &TMainForm::GeneralMenuItemClick);
    ToolButton5 = button("ToolButton5", "TB_UPDATE", QStringLiteral("Обновление ПО модемов"),
                         &TMainForm::UpdateMenuItemClick);
    ToolButton8 =
        button("ToolButton8", "TB_SMS", QStringLiteral("Формирование SMS"), &TMainForm::SMSMenuItemClick);
}

// Puts the objects grid on the left of a horizontal splitter, with three columns and a header row.
// Each column's width is its header text scaled by a factor for that column.
void TMainForm::CreateGrid() {
    Splitter1 = Named(new QSplitter(Qt::Horizontal, this), "Splitter1");
    Splitter1->setHandleWidth(SplitterWidth);
    // Neither pane can be collapsed to zero width.
    Splitter1->setChildrenCollapsible(false);
    setCentralWidget(Splitter1);

    GridPanel = Named(new QFrame(Splitter1), "GridPanel");
    GridPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    GridPanel->setMinimumWidth(1);
    ObjectsGrid = Named(new TStringGrid(GridPanel), "ObjectsGrid");
    ObjectsGrid->setFrameShape(QFrame::NoFrame);
    ObjectsGrid->SetColCount(3);
    ObjectsGrid->SetRowCount(2);
    ObjectsGrid->SetDefaultRowHeight(20);
    ObjectsGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    ObjectsGrid->horizontalHeader()->setHighlightSections(false);
    auto* layout = new QVBoxLayout(GridPanel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ObjectsGrid);

    const char* headers[] = {"Статус/время", "ID модема", "Имя модема"};
    // Example: a header 80 pixels wide gives 104 pixels for column 0, 96 for column 1 or 120 for
    // column 2.
    const double factors[] = {1.3, 1.2, 1.5};
    for (int col = 0; col < 3; ++col) {
        const QString header = QString::fromUtf8(headers[col]);
        ObjectsGrid->Cells[col][0] = header;
        ObjectsGrid->SetColWidth(col, int(fontMetrics().horizontalAdvance(header) * factors[col]));
    }
    // Whatever the font, the lamp's blanks and the time must fit.
    const int timeWidth =
        fontMetrics().horizontalAdvance(QStringLiteral("       000 00:00:00")) + CellPadding;
    // Column 0 keeps whichever is wider, the scaled header or the time sample.
    ObjectsGrid->SetColWidth(0, std::max(ObjectsGrid->ColWidth(0), timeWidth));
    // Column 0's text is supplied row by row by SinceCell.
    ObjectsGrid->SetColumnText(0, [this](int row) { return SinceCell(row); });
    ObjectsGrid->OnDrawCell = [this](int col, int row, const QRect& rect, QPainter& painter) {
        ObjectsGridDrawCell(col, row, rect, painter);
    };
    // Moving the current cell, by mouse or keyboard, is handled as a click on the grid.
    connect(ObjectsGrid->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { ObjectsGridClick(); });
}

// Builds the right pane: a fixed-height bevel with the current object's labels, above a scroll
// area that holds the input states and the buttons.
void TMainForm::CreateObjectPanel() {
    ObjectPanel = Named(new QFrame(Splitter1), "ObjectPanel");
    ObjectPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // Filtered so that a press on the panel reaches StatesGroupBoxClick and a resize refits the
    // group box, as in eventFilter.
    ObjectPanel->installEventFilter(this);
    // When the window is resized, only the object panel grows; the grid keeps its width.
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);

    CurrentObjectBevel = Named(new QFrame(ObjectPanel), "CurrentObjectBevel");
    CurrentObjectBevel->setFrameStyle(QFrame::Box | QFrame::Sunken);
    CurrentObjectBevel->setFixedHeight(BevelHeight);
    CurrentObjectLabel =
        Named(new QLabel(QStringLiteral("Текущий модем:"), CurrentObjectBevel), "CurrentObjectLabel");
    LastMessageTimeLabel =
        Named(new QLabel(QStringLiteral("Последние данные: время не известно"), CurrentObjectBevel),
              "LastMessageTimeLabel");
    SinceLastMessageLabel = Named(new QLabel(CurrentObjectBevel), "SinceLastMessageLabel");
    SinceLastMessageLabel->setAlignment(Qt::AlignCenter);
    auto* bevel = new QVBoxLayout(CurrentObjectBevel);
    bevel->setContentsMargins(8, 2, 8, 2);
    bevel->setSpacing(0);
    bevel->addWidget(CurrentObjectLabel);
    auto* times = new QHBoxLayout;
    times->addWidget(LastMessageTimeLabel);
    times->addWidget(SinceLastMessageLabel, 1);
    bevel->addLayout(times);

    ObjectScrollBox = Named(new QScrollArea(ObjectPanel), "ObjectScrollBox");
    ObjectScrollBox->setFrameShape(QFrame::NoFrame);
    auto* content = Named(new QWidget(ObjectScrollBox), "ObjectScrollBoxContent");
    CreateStatesGroupBox(content);
    // The order matters. CreateHiddenControls places its buttons from StatesGroupBox's geometry,
    // and the content size below reads SettingsButton's geometry.
    CreateHiddenControls(content);
    // The content is sized by hand, 9 pixels past the group box's right edge and the settings
    // button's bottom, because its children are placed with setGeometry and no layout.
    content->resize(StatesGroupBox->geometry().right() + 9, SettingsButton->geometry().bottom() + 9);
    ObjectScrollBox->setWidget(content);

    auto* panel = new QVBoxLayout(ObjectPanel);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(0);
    panel->addWidget(CurrentObjectBevel);
    panel->addWidget(ObjectScrollBox, 1);
}

// Builds four rows of a lamp and a label, placed by absolute geometry from the font metrics. Rows
// 0 to 2 hold pin labels that can be edited; row 3 holds the RTS label.
void TMainForm::CreateStatesGroupBox(QWidget* parent) {
    StatesGroupBox =
        Named(new QGroupBox(QStringLiteral("Состояния входов модема"), parent), "StatesGroupBox");
    StatesGroupBox->installEventFilter(this);
    const QFontMetrics fm = fontMetrics();
    // Example: a 16-pixel font gives 20-pixel rows, and a 20-pixel font gives 24-pixel rows.
    const int rowHeight = std::max(20, fm.height() + 4);
    const int top = fm.height() + 8;
    // Labels are wide enough for 15 average characters, the same as PinNameEdit's maximum length.
    const int labelLeft = 34, labelWidth = fm.averageCharWidth() * 15 + 8;
    const char* imageNames[] = {"In1Image", "In2Image", "In3Image", "In4Image"};
    const char* labelNames[] = {"In1Label", "In2Label", "In3Label"};
    for (int i = 0; i < 4; ++i) {
        TImage* image = Named(new TImage(StatesGroupBox), imageNames[i]);
        // Each lamp is 16 by 16 and centred vertically in its row; with rowHeight 24 it sits 4
        // pixels below the row's top.
        image->setGeometry(12, top + i * rowHeight + (rowHeight - 16) / 2, 16, 16);
        // Each lamp starts as the yellow kind, with state 0 in the low bits.
        image->Tag = YellowLamp;
        inputImages_[i] = image;
        QLabel* label = new QLabel(StatesGroupBox);
        label->setGeometry(labelLeft, top + i * rowHeight, labelWidth, rowHeight);
        if (i == 3) {
            RTSLabel = Named(label, "RTSLabel");
            RTSLabel->setText(QStringLiteral("Сигнал RTS"));
            RTSLabel->installEventFilter(this);
            // The RTS row is not stored in pinLabels_, so double-clicking it never opens the name
            // editor.
            continue;
        }
        Named(label, labelNames[i])->setText(QStringLiteral("IN%1").arg(i + 1));
        label->setCursor(Qt::PointingHandCursor);
        label->setToolTip(QStringLiteral("Щелкните дважды для редактирования"));
        label->installEventFilter(this);
        pinLabels_[i] = label;
    }
    // The named members alias the arrays, so code using either one sees the same widgets.
    In1Image = inputImages_[0], In2Image = inputImages_[1], In3Image = inputImages_[2],
    In4Image = inputImages_[3];
    In1Label = pinLabels_[0], In2Label = pinLabels_[1], In3Label = pinLabels_[2];

    const QString request = QStringLiteral("Запросить состояния");
    RequestButton = Named(new QPushButton(request, StatesGroupBox), "RequestButton");
    // The button sits to the right of the labels, level with the first row.
    RequestButton->setGeometry(labelLeft + labelWidth + 12, top, TextButtonWidth(this, request),
                               ButtonHeight);
    connect(RequestButton, &QPushButton::clicked, this, [this] { RequestCoordsButtonClick(); });

    PinNameEdit = Named(new QLineEdit(StatesGroupBox), "PinNameEdit");
    PinNameEdit->setFrame(false);
    PinNameEdit->setMaxLength(15);
    // The validator limits input to what TCp1251Validator accepts.
    PinNameEdit->setValidator(new TCp1251Validator(PinNameEdit));
    // Hidden until a pin label is double-clicked.
    PinNameEdit->hide();
    PinNameEdit->installEventFilter(this);

    // The height covers the title, four rows and 8 pixels. The width starts at 0, and
    // ResizeStatesGroupBox sets it from the request button's right edge.
    StatesGroupBox->setGeometry(8, 4, 0, top + 4 * rowHeight + 8);
    ResizeStatesGroupBox();
}

// Places buttons below the group box. Only SettingsButton is visible; the others are created
// hidden at fixed spots, 80 pixels apart across and 30 pixels apart down.
void TMainForm::CreateHiddenControls(QWidget* parent) {
    const int y = StatesGroupBox->y() + StatesGroupBox->height() + 4;
    const QString profile = QStringLiteral("Профиль...");
    SettingsButton = Named(new QPushButton(profile, parent), "SettingsButton");
    const int width = std::max(TextButtonWidth(this, profile), 90);
    // Right-aligned with the group box: the button's right edge equals StatesGroupBox's right
    // edge.
    SettingsButton->setGeometry(StatesGroupBox->geometry().right() + 1 - width, y, width, ButtonHeight);
    SettingsButton->setEnabled(false);
    connect(SettingsButton, &QPushButton::clicked, this, [this] { SettingsButtonClick(); });

    auto hidden = [parent](const char* name, const char* caption, int left, int top) {
        auto* button = Named(new QPushButton(QString::fromUtf8(caption), parent), name);
        button->setGeometry(left, top, 75, ButtonHeight);
        button->hide();
        return button;
    };
    CallButton = hidden("CallButton", "Голосовой вызов", 8, y);
    HangupButton = hidden("HangupButton", "Modem", 88, y);
    Button1 = hidden("Button1", "Куча", 168, y);
    Button2 = hidden("Button2", "Term", 8, y + 30);
    SetOutputsButton = hidden("SetOutputsButton", "Установить выходы", 88, y + 30);
    ResetButton = hidden("ResetButton", "Сброс", 168, y + 30);
    Button3 = hidden("Button3", "Report nav OK", 8, y + 60);
    Button7 = hidden("Button7", "Check outbox", 88, y + 60);
    connect(Button1, &QPushButton::clicked, this, [] {
        if (Form9)
            Form9->ShowModal();
    });
    connect(CallButton, &QPushButton::clicked, this, [this] { CallButtonClick(); });
    connect(HangupButton, &QPushButton::clicked, this, [] {
        if (ModemForm)
            ModemForm->show();
    });
    CallImage = Named(new TImage(parent), "CallImage");
    CallImage->setGeometry(256, y + 3, 16, 16);
    CallImage->SetPicture(bitmaps_.PhoneDis);
    CallImage->hide();
    CountLabel1 = Named(new QLabel(parent), "CountLabel1");
    CountLabel2 = Named(new QLabel(parent), "CountLabel2");
    CountLabel1->hide();
    CountLabel2->hide();
}

// Adds five panels. The first four are indicators whose texts start at the off codes that
// SetSignal writes: 0, 6, 2 and 4. The fifth is a plain 50-pixel panel.
void TMainForm::CreateStatusBar() {
    StatusBar1 = Named(new TStatusBar(this), "StatusBar1");
    setStatusBar(StatusBar1);
    StatusBar1->AddPanel(78, QStringLiteral("0"), true);
    StatusBar1->AddPanel(0, QStringLiteral("6"), true);
    StatusBar1->AddPanel(80, QStringLiteral("2"), true);
    StatusBar1->AddPanel(80, QStringLiteral("4"), true);
    StatusBar1->AddPanel(50);
    StatusBar1->OnDrawPanel = [this](int index, QPainter& painter, const QRect& rect) {
        StatusBar1DrawPanel(index, painter, rect);
    };
}

// The window is sized to show the grid's three columns and the whole object panel.
void TMainForm::LayOut() {
    // The grid width is the borders, the vertical scroll bar and the panel frame, plus the three
    // columns added below, so every column shows without horizontal scrolling.
    int gridWidth =
        2 * GridLineWidth + style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2 * GridPanel->frameWidth();
    for (int col = 0; col < 3; ++col)
        gridWidth += ObjectsGrid->ColWidth(col);
    const int panelLeft = gridWidth + SplitterWidth, boxLeft = ObjectPanel->frameWidth();
    // The client area starts below the menu bar and the tool bar.
    const int panelTop = menuBar()->sizeHint().height() + ToolBar1->sizeHint().height();
    const int boxTop = ObjectPanel->frameWidth() + BevelHeight;
    // The line with the time of the last data and how long ago it was must fit as well, however long
    // ago that was; the window is never made narrower than that line.
    int sinceWidth = 0;
    // The widest of the three elapsed-time forms is taken, whichever the current font makes
    // longest.
    for (const char* since : {"(00 мин 00 с назад)", "(00 ч 00 мин назад)", "(00000 сут 00 ч назад)"})
        sinceWidth = std::max(sinceWidth, fontMetrics().horizontalAdvance(QString::fromUtf8(since)));
    // The 16 pixels match the bevel layout's left and right margins of 8 each.
    const int lineWidth =
        16 + 12 + fontMetrics().horizontalAdvance(QStringLiteral("Последние данные: 00:00:00 00.00.0000")) +
        sinceWidth;
    CurrentObjectBevel->setMinimumWidth(lineWidth);
    const int timesWidth = 2 * ObjectPanel->frameWidth() + lineWidth;
    // The panel takes the larger of two widths: what the settings button needs with 17 pixels to
    // spare, or what the time line needs.
    const int panelWidth = std::max(boxLeft + SettingsButton->x() + SettingsButton->width() + 17, timesWidth);
    // The height stacks the menu and tool bars, the bevel, the content down to the settings
    // button's bottom, the status bar and 10 spare pixels.
    resize(panelLeft + panelWidth, panelTop + boxTop + SettingsButton->y() + SettingsButton->height() +
                                       StatusBar1->sizeHint().height() + 10);
    // Set after the resize, so the splitter divides the new width.
    SetGridPanelWidth(gridWidth);
    for (TImage* image : inputImages_) {
        image->Tag |= 1;
        SetLed(image, 0);
    }
    ResizeStatesGroupBox();
}

// The right pane gets the rest of the window width minus the handle, and never less than 1 pixel.
// Example: an 800-pixel window with a 300-pixel grid gives sizes 300 and 495.
void TMainForm::SetGridPanelWidth(int width) {
    Splitter1->setSizes({width, std::max(1, this->width() - width - SplitterWidth)});
}

// Before the splitter reports any sizes, the grid panel's own width is used.
int TMainForm::GridPanelWidth() const {
    const QList<int> sizes = Splitter1->sizes();
    return sizes.isEmpty() ? GridPanel->width() : sizes.front();
}

void TMainForm::ResizeStatesGroupBox() {
    // The width follows the request button, ending 8 pixels past its right edge; the height is
    // unchanged.
    StatesGroupBox->resize(RequestButton->x() + RequestButton->width() + 8, StatesGroupBox->height());
}

// Watches the pin labels, PinNameEdit, RTSLabel, ObjectPanel and StatesGroupBox. Only
// double-clicks on pin labels and Enter, Return or Escape in the editor are consumed; every other
// event goes on to the base filter.
bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseButtonDblClick) {
        for (QLabel* label : pinLabels_)
            if (watched == label) {
                PinNameLabelDblClick(label);
                return true;
            }
    }
    if (watched == PinNameEdit && type == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
            // Passes true for Enter and Return and false for Escape. Returning true stops the key
            // from reaching the line edit.
            ClosePinNameEdit(key != Qt::Key_Escape);
            return true;
        }
    }
    // Leaving the editor commits the name the same way Enter does. The event still goes on to the
    // base filter.
    if (watched == PinNameEdit && type == QEvent::FocusOut)
        ClosePinNameEdit(true);
    // A press on the panel, the group box or the RTS label is handled as a click on the states
    // area.
    if (type == QEvent::MouseButtonPress &&
        (watched == ObjectPanel || watched == StatesGroupBox || watched == RTSLabel))
        StatesGroupBoxClick();
    // Keeps the group box's width fitted whenever the panel is resized.
    if (watched == ObjectPanel && type == QEvent::Resize)
        ResizeStatesGroupBox();
    return TMainWindowForm::eventFilter(watched, event);
}
