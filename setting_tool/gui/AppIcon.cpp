/*
 * Paints the icon in code at 16, 32, 48 and 64 pixels: a blue rounded square with a bold white
 * centred "K" three quarters of the side high. Each size is added to one QIcon, which picks the
 * closest size.
 */
#include "setting_tool/gui/AppIcon.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

QIcon KivAppIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x1F, 0x5F, 0x99));
        painter.drawRoundedRect(QRectF(0, 0, size, size), size / 6.0, size / 6.0);
        QFont font = painter.font();
        font.setBold(true);
        font.setPixelSize(size * 3 / 4);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("K"));
        // Painting is ended before the pixmap is handed to the icon, so the icon gets the finished
        // image.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
