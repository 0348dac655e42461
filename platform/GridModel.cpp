/*
 * Holds a string grid's cells as a Qt table model. Texts and hints sit in row-major arrays indexed
 * by At, headers by column, and a column may instead have a function that makes its texts when
 * they are read. Views read through data and headerData and edit through setData. The Set methods
 * change the arrays and emit the matching begin and end or changed signals so views stay in step.
 * Hints cost nothing until the first non-empty one; from then on, resizing, reshaping, removal and
 * moves keep hints_ shaped as texts_.
 */
#include "platform/GridModel.h"

#include <algorithm>
#include <utility>

int TGridModel::rowCount(const QModelIndex& parent) const {
    // A flat table: any valid parent has no children.
    return parent.isValid() ? 0 : rows_;
}

int TGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : cols_;
}

QVariant TGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        // Qt indexes by row then column; the accessors take column first.
        return Text(index.column(), index.row());
    case Qt::ToolTipRole:
        // An empty hint gives no tooltip at all.
        if (QString hint = Hint(index.column(), index.row()); !hint.isEmpty())
            return hint;
        return {};
    default:
        return {};
    }
}

bool TGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // Only in-range edits in the edit role are taken; the value is stored as its string.
    if (!index.isValid() || role != Qt::EditRole || !Holds(index.column(), index.row()))
        return false;
    SetText(index.column(), index.row(), value.toString());
    return true;
}

QVariant TGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return {};
    // An empty header stays empty rather than showing the column's number.
    return orientation == Qt::Horizontal ? Header(section) : QString::number(section + 1);
}

Qt::ItemFlags TGridModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    if (Made(index.column()))
        return Qt::ItemIsSelectable | Qt::ItemIsEnabled; // what is typed would never show
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable;
}

void TGridModel::SetRowCount(int rows) {
    // A negative count means zero.
    rows = std::max(rows, 0);
    if (rows == rows_)
        return;
    // Qt must hear before the count changes: from 3 to 5 rows inserts rows 3 to 4, and from 5 to 2
    // removes rows 2 to 4.
    if (rows > rows_)
        beginInsertRows({}, rows_, rows - 1);
    else
        beginRemoveRows({}, rows, rows_ - 1);
    const bool more = rows > rows_;
    rows_ = rows;
    // Row-major storage means a row change only cuts or extends the tail, so no reshape is needed.
    texts_.resize(std::size_t(rows_) * std::size_t(cols_));
    if (!hints_.empty())
        hints_.resize(texts_.size());
    if (more)
        endInsertRows();
    else
        endRemoveRows();
}

void TGridModel::SetColumnCount(int cols) {
    cols = std::max(cols, 0);
    if (cols == cols_)
        return;
    if (cols > cols_)
        beginInsertColumns({}, cols_, cols - 1);
    else
        beginRemoveColumns({}, cols, cols_ - 1);
    const bool more = cols > cols_;
    // Reshape reads the old cols_, so cols_ changes only after both arrays are rebuilt.
    Reshape(texts_, rows_, cols);
    if (!hints_.empty())
        Reshape(hints_, rows_, cols);
    cols_ = cols;
    headers_.resize(std::size_t(cols_));
    if (made_.size() > std::size_t(cols_))
        made_.resize(std::size_t(cols_)); // a column added again holds its texts
    if (more)
        endInsertColumns();
    else
        endRemoveColumns();
}

void TGridModel::Reshape(std::vector<QString>& cells, int rows, int cols) const {
    std::vector<QString> shaped(std::size_t(rows) * std::size_t(cols));
    // Going from 3 columns to 2 with 2 rows keeps 2 columns, and the cell at column 1, row 1 moves
    // from 1*3+1 = 4 to 1*2+1 = 3.
    const int kept = std::min(cols, cols_);
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < kept; ++col)
            shaped[std::size_t(row) * std::size_t(cols) + std::size_t(col)] = std::move(cells[At(col, row)]);
    cells.swap(shaped);
}

void TGridModel::RemoveRow(int row) {
    if (row < 0 || row >= rows_)
        return;
    beginRemoveRows({}, row, row);
    const auto erase = [&](std::vector<QString>& cells) {
        // A row's cells are contiguous, starting at its column 0.
        const auto first = cells.begin() + std::ptrdiff_t(At(0, row));
        cells.erase(first, first + cols_);
    };
    erase(texts_);
    if (!hints_.empty())
        erase(hints_);
    --rows_;
    endRemoveRows();
}

bool TGridModel::Holds(int col, int row) const {
    return col >= 0 && col < cols_ && row >= 0 && row < rows_;
}

std::size_t TGridModel::At(int col, int row) const {
    return std::size_t(row) * std::size_t(cols_) + std::size_t(col);
}

QString TGridModel::Text(int col, int row) const {
    if (!Holds(col, row))
        return QString();
    // A made column never reads texts_, though its slots still exist.
    return Made(col) ? made_[std::size_t(col)](row) : texts_[At(col, row)];
}

bool TGridModel::Made(int col) const {
    return col >= 0 && std::size_t(col) < made_.size() && made_[std::size_t(col)];
}

void TGridModel::SetColumnText(int col, std::function<QString(int row)> text) {
    if (col < 0)
        return;
    // made_ may grow past cols_, so a function set before its column exists applies once the
    // column is added.
    if (std::size_t(col) >= made_.size())
        made_.resize(std::size_t(col) + 1);
    made_[std::size_t(col)] = std::move(text);
    // Nothing is announced for a column the model does not yet have, or when there are no rows.
    if (col < cols_ && rows_ > 0)
        emit dataChanged(index(0, col), index(rows_ - 1, col));
}

void TGridModel::SetText(int col, int row, const QString& text) {
    if (!Holds(col, row))
        return;
    texts_[At(col, row)] = text;
    Changed(col, row);
}

QString TGridModel::Hint(int col, int row) const {
    return Holds(col, row) && !hints_.empty() ? hints_[At(col, row)] : QString();
}

void TGridModel::SetHint(int col, int row, const QString& hint) {
    // Clearing a hint while none is held allocates nothing.
    if (!Holds(col, row) || (hints_.empty() && hint.isEmpty()))
        return;
    hints_.resize(texts_.size());
    hints_[At(col, row)] = hint;
    Changed(col, row);
}

QString TGridModel::Header(int col) const {
    return col >= 0 && col < cols_ ? headers_[std::size_t(col)] : QString();
}

void TGridModel::SetHeader(int col, const QString& text) {
    if (col < 0 || col >= cols_)
        return;
    headers_[std::size_t(col)] = text;
    emit headerDataChanged(Qt::Horizontal, col, col);
}

void TGridModel::Changed(int col, int row) {
    const QModelIndex cell = index(row, col);
    emit dataChanged(cell, cell);
}

void TGridModel::MoveRows(const std::vector<int>& from) {
    if (int(from.size()) != rows_ || rows_ == 0 ||
        !std::all_of(from.begin(), from.end(), [this](int row) { return row >= 0 && row < rows_; }))
        return;
    const auto move = [&](std::vector<QString>& cells) {
        std::vector<QString> moved(cells.size());
        // Each source row is moved as one run of cols_ strings into a fresh array; with 3 columns,
        // from = {2, 0, 1} puts old cells 6 to 8 at 0 to 2.
        for (int row = 0; row < rows_; ++row)
            std::move(cells.begin() + std::ptrdiff_t(At(0, from[std::size_t(row)])),
                      cells.begin() + std::ptrdiff_t(At(0, from[std::size_t(row)]) + std::size_t(cols_)),
                      moved.begin() + std::ptrdiff_t(At(0, row)));
        cells.swap(moved);
    };
    move(texts_);
    if (!hints_.empty())
        move(hints_);
    // One change over the whole table tells the view once.
    if (cols_ > 0)
        emit dataChanged(index(0, 0), index(rows_ - 1, cols_ - 1));
}
