/*
 * Shows the backend program list held by BackendListModel and lets the user add programs through a
 * file chooser or delete selected ones. The model reads its file on the first showEvent. Every add
 * or delete goes through the model. The table is then rebuilt wholly from model_.Paths() and any
 * message the model returned is shown. Because of this, table row numbers always match model
 * indexes.
 */
#include "setting_tool/gui/BackendServiceDlg.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QTableWidget>
#include <QVBoxLayout>

#include "setting_tool/gui/MessagePresenter.h"

// Directories stay listed so the user can browse into them. A chosen entry that is not an
// executable file gives an empty text, which callers treat like a cancel.
QString ChooseProgramFile(QWidget* parent) {
    // Executables carry no name pattern here: the dialog lists executable files instead.
    QFileDialog dialog(parent, QString(), QString(), QStringLiteral("Execution Files (*)"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setFilter(QDir::AllDirs | QDir::Files | QDir::Executable | QDir::NoDotAndDotDot);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    const QFileInfo chosen(dialog.selectedFiles().front());
    return chosen.isFile() && chosen.isExecutable() ? chosen.absoluteFilePath() : QString();
}

BackendServiceDlg::BackendServiceDlg(const std::u16string& iniFile, AgentNotify& notify,
                                     QWidget* parent)
    : QWidget(parent), model_(iniFile, notify), chooser_(ChooseProgramFile) {
    setWindowTitle(QStringLiteral("Backend-Service"));
    auto* note = new QLabel(QString::fromUtf8(LoadToolString(IDS_BACKEND_NOTE)), this);
    note->setWordWrap(true);
    auto* title = new QLabel(QString::fromUtf8(LoadToolString(IDS_BACKEND_TITLE)), this);
    title->setWordWrap(true);
    auto* add = new QPushButton(QStringLiteral("Add"), this);
    add->setObjectName(QStringLiteral("addButton"));
    delete_ = new QPushButton(QStringLiteral("Delete"), this);
    delete_->setObjectName(QStringLiteral("deleteButton"));
    // Delete starts disabled and is enabled again only when the selection is not empty.
    delete_->setEnabled(false);

    list_ = new QTableWidget(0, 1, this);
    list_->setObjectName(QStringLiteral("backendList"));
    list_->setHorizontalHeaderLabels({QStringLiteral("Invisible Column")});
    list_->horizontalHeader()->hide();
    list_->horizontalHeader()->setStretchLastSection(true);
    list_->verticalHeader()->hide();
    list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 8);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(add);
    buttons->addWidget(delete_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(note);
    layout->addSpacing(8);
    layout->addWidget(title);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);

    connect(add, &QPushButton::clicked, this, &BackendServiceDlg::OnAdd_);
    connect(delete_, &QPushButton::clicked, this, &BackendServiceDlg::OnDelete_);
    connect(list_, &QTableWidget::itemSelectionChanged, this,
            [this] { delete_->setEnabled(!list_->selectedItems().isEmpty()); });
}

void BackendServiceDlg::showEvent(QShowEvent* event) {
    // The file is read on the first show only. Later shows keep the list as edited, and the page
    // never reads the file before it is opened.
    if (!loaded_) {
        loaded_ = true;
        model_.Load();
        RebuildList_();
    }
    QWidget::showEvent(event);
}

void BackendServiceDlg::RebuildList_() {
    // The table is emptied and refilled in model order, so row i shows model_.Paths()[i], which
    // OnDelete_ relies on. Delete is disabled at the end because the new table has nothing
    // selected.
    list_->clearSelection();
    list_->setRowCount(0);
    for (const std::u16string& path : model_.Paths()) {
        const int index = list_->rowCount();
        list_->insertRow(index);
        auto* item = new QTableWidgetItem(
            QString::fromUtf16(path.data(), static_cast<qsizetype>(path.size())));
        item->setToolTip(item->text());
        list_->setItem(index, 0, item);
    }
    delete_->setEnabled(false);
}

void BackendServiceDlg::OnAdd_() {
    // Both an unset chooser and a cancelled choice give an empty path, and then nothing changes.
    const QString path = chooser_ ? chooser_(this) : QString();
    if (path.isEmpty()) {
        return;
    }
    const std::optional<UserMessage> message = model_.Add(path.toStdU16String());
    // The list is rebuilt before any message appears, so the table already shows the model's
    // state, changed or not, while the message is open.
    RebuildList_();
    if (message) {
        ShowUserMessage(this, *message);
    }
}

void BackendServiceDlg::OnDelete_() {
    // selectedItems lists cells, so the set keeps each row once. QSet order is unspecified, so the
    // indexes reach Delete in no particular order.
    QSet<int> rows;
    for (const QTableWidgetItem* item : list_->selectedItems()) {
        rows.insert(item->row());
    }
    std::vector<size_t> selected;
    for (int row : rows) {
        selected.push_back(static_cast<size_t>(row));
    }
    const std::optional<UserMessage> message = model_.Delete(selected);
    RebuildList_();
    if (message) {
        ShowUserMessage(this, *message);
    }
}
