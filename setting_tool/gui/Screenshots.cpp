/*
 * Shows the main dialog, switches through its tabs and saves each as a PNG, then fills an
 * add-exception dialog with sample network values and saves that too. Before each picture, pending
 * events are processed for a while so the window is fully drawn.
 */
#include "setting_tool/gui/Screenshots.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QWindow>

#include "setting_tool/gui/AddIPDlg.h"
#include "setting_tool/gui/IpAddressEdit.h"
#include "setting_tool/gui/KivSettingToolDlg.h"

namespace {

// Lets the window system draw what was asked for (and deferred work such as the diagnostic
// page's first notification run).
void Settle() {
    QElapsedTimer timer;
    timer.start();
    // This runs for about 300 ms of event processing, in slices of at most 50 ms.
    while (timer.elapsed() < 300) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
}

bool Save(QWidget& window, const QString& path) {
    Settle();
    // What the display shows, where there is one; the widget's own drawing otherwise.
    QPixmap picture;
    if (QScreen* screen = window.screen(); screen != nullptr && window.windowHandle() != nullptr) {
        picture = screen->grabWindow(window.winId());
    }
    // The screen grab must match the widget in physical pixels: a 560×470 window at ratio 2 needs
    // 1120×940. Otherwise the widget's own rendering is used.
    if (picture.isNull() || picture.size() != window.size() * window.devicePixelRatio()) {
        picture = window.grab();
    }
    return picture.save(path, "PNG");
}

}  // namespace

bool TakeScreenshots(CKivSettingToolDlg& dialog, const QString& directory) {
    QDir().mkpath(directory);
    const QDir target(directory);
    dialog.show();
    static const char* const kTabFiles[] = {"settings-exceptions.png", "settings-backend.png",
                                            "settings-diagnostic.png"};
    bool saved = true;
    // At most three tabs are saved, one for each name in kTabFiles.
    for (int i = 0; i < dialog.Tabs()->count() && i < 3; ++i) {
        dialog.Tabs()->setCurrentIndex(i);
        // Save comes first so that a picture is still taken after an earlier failure; saved stays
        // false once any save has failed.
        saved = Save(dialog, target.filePath(QString::fromUtf8(kTabFiles[i]))) && saved;
    }
    dialog.Tabs()->setCurrentIndex(0);

    CAddIPDlg add(ExceptionCollections{}, std::nullopt, &dialog);
    add.findChild<QComboBox*>(QStringLiteral("typeCombo"))->setCurrentIndex(kNetworkIp);
    add.findChild<IpAddressEdit*>(QStringLiteral("firstAddress"))
        ->setAddress(Ipv4Octets{192, 168, 10, 0});
    add.findChild<IpAddressEdit*>(QStringLiteral("secondAddress"))
        ->setAddress(Ipv4Octets{255, 255, 255, 0});
    add.show();
    saved = Save(add, target.filePath(QStringLiteral("settings-add-exception.png"))) && saved;
    add.close();
    dialog.close();
    return saved;
}
