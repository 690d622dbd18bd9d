/*
 * Shows an add-or-edit form for one destination exception and leaves every decision to AddIpModel.
 * The model supplies the starting type and addresses. On Ok it either refuses the entry with a
 * message, keeping the dialog open, or takes the entry in so the caller reads Collections() after
 * exec(). The type combo decides which address fields are labelled and shown.
 */
#include "setting_tool/gui/AddIPDlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "setting_tool/gui/IpAddressEdit.h"
#include "setting_tool/gui/MessagePresenter.h"

namespace {

// With an edited row the model starts in edit mode from that row; without one it starts in add
// mode.
AddIpModel MakeModel(const ExceptionCollections& collections,
                     const std::optional<ExceptionRow>& edited) {
    return edited ? AddIpModel(collections, *edited) : AddIpModel(collections);
}

}  // namespace

CAddIPDlg::CAddIPDlg(const ExceptionCollections& collections, std::optional<ExceptionRow> edited,
                     QWidget* parent)
    : QDialog(parent), model_(MakeModel(collections, edited)) {
    setWindowTitle(QString::fromUtf8(LoadToolString(IDS_EXCEPTION_CAPTION)));
    type_ = new QComboBox(this);
    type_->setObjectName(QStringLiteral("typeCombo"));
    // OnTypeChange_ and OnOk_ cast the combo index straight to ExceptionType, so this item order
    // is what ties each index to its type.
    for (ExceptionType type : {kHostIp, kNetworkIp, kRangeIp}) {
        type_->addItem(QString::fromUtf8(ExceptionTypeLabel(type)));
    }
    firstLabel_ = new QLabel(this);
    first_ = new IpAddressEdit(this);
    first_->setObjectName(QStringLiteral("firstAddress"));
    secondLabel_ = new QLabel(this);
    second_ = new IpAddressEdit(this);
    second_->setObjectName(QStringLiteral("secondAddress"));
    firstLabel_->setBuddy(first_);
    secondLabel_->setBuddy(second_);

    auto* ok = new QPushButton(QStringLiteral("Ok"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    connect(ok, &QPushButton::clicked, this, &CAddIPDlg::OnOk_);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* fields = new QGridLayout;
    fields->addWidget(new QLabel(QStringLiteral("Type:"), this), 0, 0);
    fields->addWidget(type_, 0, 1);
    fields->addWidget(firstLabel_, 1, 0);
    fields->addWidget(first_, 1, 1);
    fields->addWidget(secondLabel_, 2, 0);
    fields->addWidget(second_, 2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addStretch();
    layout->addLayout(buttons);
    setMinimumWidth(340);

    // OnTypeChange_ is called directly before its signal is connected, so the labels are set
    // exactly once here whether or not setCurrentIndex changes the index.
    type_->setCurrentIndex(model_.InitialType());
    OnTypeChange_(model_.InitialType());
    connect(type_, &QComboBox::currentIndexChanged, this, &CAddIPDlg::OnTypeChange_);
    // The addresses are filled only after the type is set, because OnTypeChange_ empties both
    // fields and would wipe the edited values.
    if (model_.IsEditMode()) {
        first_->setAddress(model_.InitialFirst());
        second_->setAddress(model_.InitialSecond());
    }
}

void CAddIPDlg::OnTypeChange_(int index) {
    const AddressFieldLabels labels = FieldLabelsFor(static_cast<ExceptionType>(index));
    firstLabel_->setText(QString::fromUtf8(labels.first));
    secondLabel_->setText(QString::fromUtf8(labels.second));
    secondLabel_->setVisible(labels.secondShown);
    second_->setVisible(labels.secondShown);
    // Switching type empties both fields, so an address typed for one type never carries into
    // another.
    second_->clear();
    first_->clear();
}

void CAddIPDlg::OnOk_() {
    const auto type = static_cast<ExceptionType>(type_->currentIndex());
    // A returned message means the model refused the entry. The dialog then stays open with the
    // fields as typed and ends with Accepted only when nothing is returned.
    if (std::optional<UserMessage> refused =
            model_.Accept(type, first_->address(), second_->address())) {
        ShowUserMessage(this, *refused);
        return;
    }
    accept();
}
