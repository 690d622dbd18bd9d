/*
 * Shows a wait cursor while the wrapped notifier runs, then restores the previous cursor.
 */
#include "setting_tool/gui/WaitCursorNotify.h"

#include <QApplication>
#include <QCursor>

bool WaitCursorNotify::Notify(const KivSetToolCommand& command) {
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    const bool notified = inner_.Notify(command);
    QApplication::restoreOverrideCursor();
    return notified;
}
