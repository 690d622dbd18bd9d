/*
 * Lets the user pick one of the two entries, kAgentEntry or kToolEntry, and set its diagnostic log
 * level on a vertical slider, while DiagnosticModel holds the levels. The first showEvent loads
 * them, shows the current entry's position, then sends the configured level. Each finished slider
 * move goes to EndScroll. The model's resulting position is redrawn and its state decides whether
 * Apply is enabled. Signals are blocked whenever the code itself sets the combo or the slider.
 */
#include "setting_tool/gui/DiagnosticDlg.h"

#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include "setting_tool/gui/MessagePresenter.h"

DiagnosticDlg::DiagnosticDlg(const std::u16string& iniFile, const std::u16string& moduleDirectory,
                             AgentNotify& notify, QWidget* parent)
    : QWidget(parent), model_(iniFile, moduleDirectory, notify) {
    setWindowTitle(QStringLiteral("Diagnostic Log Level"));
    program_ = new QComboBox(this);
    program_->setObjectName(QStringLiteral("programCombo"));
    for (int entry : {kAgentEntry, kToolEntry}) {
        program_->addItem(QString::fromUtf8(LevelEntryName(entry)));
    }
    slider_ = new QSlider(Qt::Vertical, this);
    slider_->setObjectName(QStringLiteral("levelSlider"));
    // Positions run from 0 to kSliderPositions - 1, and a page step of 1 makes page keys move one
    // level at a time.
    slider_->setRange(0, kSliderPositions - 1);
    slider_->setPageStep(1);
    slider_->setInvertedAppearance(true);  // position 0, "Debug", at the top
    // With the scale running top-down, inverted controls make the arrow keys move the handle in
    // the direction pressed.
    slider_->setInvertedControls(true);
    slider_->setTickPosition(QSlider::TicksRight);
    slider_->setTickInterval(1);
    slider_->setFixedHeight(170);
    name_ = new QLabel(this);
    name_->setObjectName(QStringLiteral("levelName"));
    QFont bold = name_->font();
    bold.setWeight(QFont::Bold);
    name_->setFont(bold);
    description_ = new QLabel(this);
    description_->setObjectName(QStringLiteral("levelDescription"));
    description_->setWordWrap(true);
    description_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    apply_ = new QPushButton(QStringLiteral("Apply"), this);
    apply_->setObjectName(QStringLiteral("applyButton"));
    apply_->setEnabled(false);
    auto* viewLog = new QPushButton(QStringLiteral("View Log"), this);
    viewLog->setObjectName(QStringLiteral("viewLogButton"));

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("Program:"), this));
    top->addWidget(program_, 1);
    auto* text = new QVBoxLayout;
    text->addWidget(name_);
    text->addWidget(description_);
    text->addStretch();
    auto* level = new QHBoxLayout;
    level->addWidget(slider_);
    level->addSpacing(8);
    level->addLayout(text, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(apply_);
    buttons->addWidget(viewLog);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addSpacing(8);
    layout->addLayout(level);
    layout->addStretch();
    layout->addLayout(buttons);

    connect(program_, &QComboBox::currentIndexChanged, this, &DiagnosticDlg::OnSelectionChange_);
    // The end of a move: the mouse lets go, or a key moved the slider.
    connect(slider_, &QSlider::sliderReleased, this, &DiagnosticDlg::OnEndScroll_);
    // During a drag only the tooltip follows the handle; the model is told once, through
    // sliderReleased. Changes made while the handle is not held, such as keys, the wheel or track
    // clicks, count as finished at once.
    connect(slider_, &QSlider::valueChanged, this, [this] {
        slider_->setToolTip(QString::fromUtf8(PositionName(slider_->value())));
        if (!slider_->isSliderDown()) {
            OnEndScroll_();
        }
    });
    connect(apply_, &QPushButton::clicked, this, &DiagnosticDlg::OnApply_);
    connect(viewLog, &QPushButton::clicked, this, [this] { model_.ViewLog(); });
}

void DiagnosticDlg::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (loaded_) {
        return;
    }
    loaded_ = true;
    model_.Load();
    {
        // Blocked so that restoring the stored entry does not run OnSelectionChange_ as though the
        // user had chosen it.
        const QSignalBlocker blocker(program_);
        program_->setCurrentIndex(model_.CurrentEntry());
    }
    ShowPosition_(model_.SliderPosition());
    // Just after loading nothing differs from the stored level, so Apply starts disabled.
    apply_->setEnabled(false);
    // After the page has been drawn: the notification blocks it for a moment.
    QTimer::singleShot(0, this, [this] { model_.SendConfiguredLevel(); });
}

void DiagnosticDlg::ShowPosition_(int position) {
    {
        // Blocked so that redrawing the model's position does not fire valueChanged and feed the
        // value back into OnEndScroll_.
        const QSignalBlocker blocker(slider_);
        slider_->setValue(position);
    }
    slider_->setToolTip(QString::fromUtf8(PositionName(position)));
    name_->setText(QString::fromUtf8(PositionName(position)));
    description_->setText(QString::fromUtf8(PositionDescription(position)));
}

void DiagnosticDlg::OnSelectionChange_(int entry) {
    // Choosing the entry already current changes nothing, so the model is not asked to select
    // again.
    if (entry == model_.CurrentEntry()) {
        return;
    }
    model_.Select(entry);
    ShowPosition_(model_.SliderPosition());
}

void DiagnosticDlg::OnEndScroll_() {
    // The slider is redrawn from the model's position rather than left at the released value, so
    // the page always shows what the model holds.
    model_.EndScroll(slider_->value());
    ShowPosition_(model_.SliderPosition());
    apply_->setEnabled(model_.ApplyEnabled());
}

void DiagnosticDlg::OnApply_() {
    // Apply can return several messages; each is shown as its own box, in order.
    for (const UserMessage& message : model_.Apply()) {
        ShowUserMessage(this, message);
    }
    apply_->setEnabled(model_.ApplyEnabled());
}
