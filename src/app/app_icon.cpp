/*
 * Paints the same picture at eight sizes, from 16 to 256 pixels, into one QIcon, so Qt can pick a
 * close match wherever the icon is shown. Measures are fractions of the side, which keeps the
 * proportions alike.
 */
#include "app/app_icon.hpp"

#include <QPainter>
#include <QPixmap>

namespace orvik::app {

QIcon app_icon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        // A new pixmap starts with undefined content; this keeps the corners outside the rounded
        // square clear.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal s = size;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x1f, 0x6f, 0xeb));
        painter.drawRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
        // A lens: a white ring with a dot, the product's "O".
        painter.setBrush(Qt::NoBrush);
        // The pen is centred on the ellipse: at 64 pixels the radius is 17.92 and the width 7.68,
        // so the ring runs from 14.08 to 21.76.
        painter.setPen(QPen(Qt::white, s * 0.12));
        painter.drawEllipse(QPointF(s / 2, s / 2), s * 0.28, s * 0.28);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawEllipse(QPointF(s / 2, s / 2), s * 0.08, s * 0.08);
        // Painting must end before the pixmap is shared with the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace orvik::app
