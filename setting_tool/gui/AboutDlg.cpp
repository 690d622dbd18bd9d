/*
 * Builds a fixed About box. A 32-pixel drawn icon spans the three text rows on the left. The
 * product name, version text and notice sit stacked in the middle column. An Ok button at the top
 * right accepts the dialog.
 */
#include "setting_tool/gui/AboutDlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "setting_tool/core/ToolStrings.h"
#include "setting_tool/gui/AppIcon.h"

CAboutDlg::CAboutDlg(const QString& versionText, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About KivSettingTool"));
    auto* icon = new QLabel(this);
    icon->setPixmap(KivAppIcon().pixmap(32, 32));
    auto* product = new QLabel(QString::fromUtf8(kAboutProduct), this);
    auto* notice = new QLabel(QString::fromUtf8(kAboutNotice), this);
    notice->setObjectName(QStringLiteral("noticeText"));
    auto* version =
        new QLabel(versionText.isEmpty() ? QStringLiteral("Version Info") : versionText, this);
    version->setObjectName(QStringLiteral("versionText"));
    auto* ok = new QPushButton(QStringLiteral("Ok"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QGridLayout(this);
    layout->addWidget(icon, 0, 0, 3, 1, Qt::AlignTop);
    layout->addWidget(product, 0, 1);
    layout->addWidget(version, 1, 1);
    layout->addWidget(notice, 2, 1);
    layout->addWidget(ok, 0, 2, Qt::AlignTop);
    // Only the text column stretches, so widening the dialog leaves the icon and the Ok button at
    // their natural widths.
    layout->setColumnStretch(1, 1);
}
