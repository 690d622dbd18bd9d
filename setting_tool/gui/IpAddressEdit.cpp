/*
 * Builds an IPv4 entry from four line edits separated by dot labels. Each edit takes up to three
 * digits and a validator holds it to 0-255. Focus moves to the next part after three digits, or
 * when "." is typed, which the event filter catches. A part above 255 is clamped when editing ends
 * and again when address() reads it. address() and setAddress() convert between the boxes and an
 * optional four-octet value.
 */
#include "setting_tool/gui/IpAddressEdit.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <algorithm>

IpAddressEdit::IpAddressEdit(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            layout->addWidget(new QLabel(QStringLiteral("."), this));
        }
        auto* part = new QLineEdit(this);
        part->setObjectName(QStringLiteral("part%1").arg(i));
        part->setValidator(new QIntValidator(0, 255, part));
        part->setMaxLength(3);
        part->setAlignment(Qt::AlignCenter);
        part->setFixedWidth(part->fontMetrics().horizontalAdvance(QStringLiteral("0000")) + 8);
        // The filter lets this widget see each key before the part does, so "." can be taken over.
        part->installEventFilter(this);
        // Three digits complete a part, as in the address controls users know.
        connect(part, &QLineEdit::textEdited, this, [this, i](const QString& text) {
            // Only textEdited, which fires on user typing, moves focus; setAddress fills the parts
            // without jumping. The last part has no next part to move to.
            if (text.size() == 3 && i < 3) {
                focusPart_(i + 1);
            }
        });
        connect(part, &QLineEdit::editingFinished, part, [part] {
            if (part->text().toUInt() > 255) {
                part->setText(QStringLiteral("255"));
            }
        });
        parts_[static_cast<size_t>(i)] = part;
        layout->addWidget(part);
    }
    layout->addStretch();
    // Focusing the widget, or clicking a label with this as buddy, lands in the first part.
    setFocusProxy(parts_[0]);
}

AddressField IpAddressEdit::address() const {
    bool blank = true;
    // The octets start at zero, so an empty part in a partly filled field reads as 0: "10", "",
    // "5", "1" gives 10.0.5.1.
    Ipv4Octets octets{};
    for (size_t i = 0; i < parts_.size(); ++i) {
        const QString text = parts_[i]->text();
        if (!text.isEmpty()) {
            blank = false;
            // The validator lets "256" to "999" through as unfinished input; the control
            // clamps them, as it does when the part loses focus.
            octets[i] = static_cast<uint8_t>(std::min(text.toUInt(), 255u));
        }
    }
    if (blank) {
        return std::nullopt;
    }
    return octets;
}

void IpAddressEdit::setAddress(const AddressField& address) {
    for (size_t i = 0; i < parts_.size(); ++i) {
        // An empty address empties all four parts.
        parts_[i]->setText(address ? QString::number((*address)[i]) : QString());
    }
}

void IpAddressEdit::clear() {
    setAddress(std::nullopt);
}

bool IpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Only parts 0-2 take "." as a jump; in part 3 the key falls through to the part itself.
        for (int i = 0; i < 3; ++i) {
            if (watched == parts_[static_cast<size_t>(i)] && key->text() == QStringLiteral(".")) {
                focusPart_(i + 1);
                // Returning true consumes the key, so the "." never reaches the line edit.
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void IpAddressEdit::focusPart_(int index) {
    QLineEdit* part = parts_[static_cast<size_t>(index)];
    part->setFocus();
    part->selectAll();
}
