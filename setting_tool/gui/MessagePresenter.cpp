/*
 * Sends user messages to the installed presenter if there is one, and otherwise shows a modal
 * message box built from the message's icon, title and text.
 */
#include "setting_tool/gui/MessagePresenter.h"

#include <QMessageBox>
#include <QString>

namespace {

MessagePresenter& Presenter() {
    // As a function-local static, the presenter is created on first use and not before.
    static MessagePresenter presenter;
    return presenter;
}

QMessageBox::Icon BoxIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::Exclamation:
            return QMessageBox::Warning;
        case MessageIcon::Stop:
            return QMessageBox::Critical;
        case MessageIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

void SetMessagePresenter(MessagePresenter presenter) {
    Presenter() = std::move(presenter);
}

void ShowUserMessage(QWidget* parent, const UserMessage& message) {
    if (Presenter()) {
        Presenter()(parent, message);
        return;
    }
    // The title and text are read as UTF-8, and surrounding whitespace is trimmed from the text
    // before it is shown.
    QMessageBox box(BoxIcon(message.icon), QString::fromUtf8(message.title.c_str()),
                    QString::fromUtf8(message.text.c_str()).trimmed(), QMessageBox::Ok, parent);
    box.exec();
}
