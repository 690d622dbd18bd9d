#pragma once
// Shows the pages' messages as message boxes; the widget tests put a recorder in their place.
#include <functional>

#include "setting_tool/core/ToolStrings.h"

class QWidget;

using MessagePresenter = std::function<void(QWidget* parent, const UserMessage& message)>;

// An empty presenter brings the message boxes back.
void SetMessagePresenter(MessagePresenter presenter);
void ShowUserMessage(QWidget* parent, const UserMessage& message);
