/*
 * Lists destination exceptions from ExceptionListModel in a table with a type label and an address
 * text per row, and drives add, edit and delete through the model. Add and edit open CAddIPDlg on
 * the model's collections. Only when that dialog ends with Ok are its collections handed to
 * CommitAdd or CommitEdit. Delete passes the selected rows, rebuilt from the table text. After
 * every action the table is rebuilt from model_.Rows() and the model's message, if any, is shown.
 */
#include "setting_tool/gui/IPExcepListDlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QTableWidget>
#include <QVBoxLayout>

#include "setting_tool/gui/AddIPDlg.h"
#include "setting_tool/gui/MessagePresenter.h"

namespace {

// The length is passed explicitly, so the text needs no terminating null.
QString ToQString(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

CIPExcepListDlg::CIPExcepListDlg(const std::u16string& iniFile, AgentNotify& notify,
                                 QWidget* parent)
    : QWidget(parent), model_(iniFile, notify) {
    setWindowTitle(QStringLiteral("Destination Exception List"));
    auto* description =
        new QLabel(QString::fromUtf8(LoadToolString(IDS_EXCEPTION_DESCRIPTION)), this);
    description->setWordWrap(true);
    add_ = new QPushButton(QStringLiteral("Add"), this);
    add_->setObjectName(QStringLiteral("addButton"));
    edit_ = new QPushButton(QStringLiteral("Edit"), this);
    edit_->setObjectName(QStringLiteral("editButton"));
    delete_ = new QPushButton(QStringLiteral("Delete"), this);
    delete_->setObjectName(QStringLiteral("deleteButton"));
    edit_->setEnabled(false);
    delete_->setEnabled(false);

    list_ = new QTableWidget(0, 2, this);
    list_->setObjectName(QStringLiteral("exceptionList"));
    list_->setHorizontalHeaderLabels({QStringLiteral("Type"), QStringLiteral("IP Address")});
    list_->setColumnWidth(0, 160);
    list_->setColumnWidth(1, 240);
    // The user may reorder the columns on screen. SelectedRows_ reads the cells by logical column,
    // so column 0 stays the type and column 1 the address.
    list_->horizontalHeader()->setSectionsMovable(true);
    list_->horizontalHeader()->setStretchLastSection(true);
    list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list_->verticalHeader()->hide();
    list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 8);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(add_);
    buttons->addWidget(edit_);
    buttons->addWidget(delete_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(description);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);

    connect(add_, &QPushButton::clicked, this, &CIPExcepListDlg::OnAdd_);
    connect(edit_, &QPushButton::clicked, this, &CIPExcepListDlg::OnEdit_);
    connect(delete_, &QPushButton::clicked, this, &CIPExcepListDlg::OnDelete_);
    connect(list_, &QTableWidget::itemSelectionChanged, this, &CIPExcepListDlg::OnSelectionChange_);
    connect(list_, &QTableWidget::itemDoubleClicked, this, [this] { OnEdit_(); });
}

void CIPExcepListDlg::showEvent(QShowEvent* event) {
    if (!loaded_) {
        loaded_ = true;
        model_.Load();
        RebuildList_();
    }
    QWidget::showEvent(event);
}

void CIPExcepListDlg::RebuildList_() {
    // OnSelectionChange_ at the end sees the emptied selection and disables Edit and Delete.
    list_->clearSelection();
    list_->setRowCount(0);
    for (const ExceptionRow& row : model_.Rows()) {
        const int index = list_->rowCount();
        list_->insertRow(index);
        list_->setItem(index, 0,
                       new QTableWidgetItem(QString::fromUtf8(ExceptionTypeLabel(row.type))));
        list_->setItem(index, 1, new QTableWidgetItem(ToQString(row.text)));
    }
    OnSelectionChange_();
}

// Rebuilds the selected entries from the shown text rather than by row index. The set is needed
// because each selected row reports two items, one per column.
std::vector<ExceptionRow> CIPExcepListDlg::SelectedRows_() const {
    QSet<int> rows;
    for (const QTableWidgetItem* item : list_->selectedItems()) {
        rows.insert(item->row());
    }
    std::vector<ExceptionRow> selected;
    for (int row : rows) {
        ExceptionRow entry;
        // The type is known by its label, as the list shows it.
        if (!ExceptionTypeFromLabel(list_->item(row, 0)->text().toStdString(), entry.type)) {
            // A row whose label names no type is skipped, so the result can be shorter than the
            // selection.
            continue;
        }
        entry.text = list_->item(row, 1)->text().toStdU16String();
        selected.push_back(std::move(entry));
    }
    return selected;
}

void CIPExcepListDlg::OnSelectionChange_() {
    QSet<int> rows;
    for (const QTableWidgetItem* item : list_->selectedItems()) {
        rows.insert(item->row());
    }
    // Edit needs exactly one row. Selecting one row gives two items but one set entry, so Edit is
    // enabled.
    edit_->setEnabled(rows.size() == 1);
    delete_->setEnabled(!rows.isEmpty());
}

void CIPExcepListDlg::OnAdd_() {
    CAddIPDlg dialog(model_.Collections(), std::nullopt, this);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    // CommitAdd always returns a message and it is always shown. CommitEdit and Delete return one
    // only in some cases.
    const UserMessage outcome = model_.CommitAdd(dialog.Collections());
    RebuildList_();
    ShowUserMessage(this, outcome);
}

// Reached from the Edit button and from a double-click. Anything other than exactly one selected
// row with a readable type does nothing.
void CIPExcepListDlg::OnEdit_() {
    const std::vector<ExceptionRow> selected = SelectedRows_();
    if (selected.size() != 1) {
        return;
    }
    // Passing the selected row opens the dialog in edit mode with that row's type and addresses
    // filled in.
    CAddIPDlg dialog(model_.Collections(), selected.front(), this);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const std::optional<UserMessage> failure = model_.CommitEdit(dialog.Collections());
    RebuildList_();
    if (failure) {
        ShowUserMessage(this, *failure);
    }
}

void CIPExcepListDlg::OnDelete_() {
    const std::optional<UserMessage> failure = model_.Delete(SelectedRows_());
    RebuildList_();
    if (failure) {
        ShowUserMessage(this, *failure);
    }
}
