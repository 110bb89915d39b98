/*
 * Supplies the fonts, the password echo and the pictures that the windows share. Each picture has
 * a paint function that works in fractions of the side length, and Draw runs it on a fresh
 * transparent canvas, so one function serves every size without scaling a bitmap. The password
 * style is the only state kept between calls.
 */
#include "WindowLook.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProxyStyle>

namespace {

class TStarEchoStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        // Only this hint is changed; everything else goes on to the base style, so the box
        // otherwise looks like its neighbours.
        if (hint == SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

QPixmap Canvas(int size)
{
    QPixmap pixmap(size, size);
    // A new QPixmap holds undefined pixels, so without the fill the area around the shape could
    // show garbage.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

void PaintPadlock(QPainter& p, int size)
{
    const double s = size;
    p.setPen(QPen(QColor(90, 90, 90), s / 10));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, so 180 * 16 is the upper half of the
    // ellipse. It ends at 0.08 + 0.55 / 2 = 0.355 of the height, where the two straight legs take
    // over at 0.36.
    p.drawArc(QRectF(s * 0.25, s * 0.08, s * 0.5, s * 0.55), 0, 180 * 16);
    p.drawLine(QPointF(s * 0.25, s * 0.36), QPointF(s * 0.25, s * 0.48));
    p.drawLine(QPointF(s * 0.75, s * 0.36), QPointF(s * 0.75, s * 0.48));
    p.setPen(QPen(QColor(140, 100, 20), s / 24));
    p.setBrush(QColor(230, 180, 40));
    // Painted after the legs because it starts at 0.45 and they reach 0.48: the body covers their
    // ends.
    p.drawRoundedRect(QRectF(s * 0.14, s * 0.45, s * 0.72, s * 0.48), s * 0.06, s * 0.06);
    p.setBrush(QColor(80, 60, 10));
    p.drawEllipse(QPointF(s * 0.5, s * 0.64), s * 0.06, s * 0.06);
}

void PaintCard(QPainter& p, int size)
{
    const double s = size;
    p.setPen(QPen(QColor(30, 70, 140), s / 24));
    p.setBrush(QColor(120, 170, 230));
    p.drawRoundedRect(QRectF(s * 0.06, s * 0.22, s * 0.88, s * 0.56), s * 0.08, s * 0.08);
    p.setBrush(QColor(230, 200, 90));
    p.drawRect(QRectF(s * 0.16, s * 0.36, s * 0.2, s * 0.16));
    p.setPen(QPen(Qt::white, s / 16));
    p.drawLine(QPointF(s * 0.16, s * 0.64), QPointF(s * 0.8, s * 0.64));
}

void PaintGear(QPainter& p, int size)
{
    const double s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(80, 90, 110));
    // Moves the origin to the centre so that rotate turns the teeth around it. The transform is
    // not restored, as Draw makes a new painter for each picture.
    p.translate(s / 2, s / 2);
    for (int i = 0; i < 8; ++i) {
        // A tooth runs from 0.46 to 0.26 of the side away from the centre. Eight turns of 45
        // degrees close the circle, and the disc of radius 0.32 drawn next hides the inner ends.
        p.drawRect(QRectF(-s * 0.08, -s * 0.46, s * 0.16, s * 0.2));
        p.rotate(45);
    }
    p.drawEllipse(QPointF(0, 0), s * 0.32, s * 0.32);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(0, 0), s * 0.12, s * 0.12);
}

void PaintHelp(QPainter& p, int size)
{
    const double s = size;
    p.setPen(QPen(QColor(20, 80, 160), s / 16));
    p.setBrush(QColor(70, 140, 220));
    p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
    QFont font = p.font();
    // Integer arithmetic: a 16-pixel icon gets a 10-pixel question mark.
    font.setPixelSize(size * 2 / 3);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, QStringLiteral("?"));
}

void PaintExit(QPainter& p, int size)
{
    const double s = size;
    p.setPen(QPen(QColor(100, 60, 30), s / 14));
    p.setBrush(QColor(200, 150, 90));
    p.drawRect(QRectF(s * 0.12, s * 0.08, s * 0.5, s * 0.84));
    p.setPen(QPen(QColor(190, 30, 30), s / 9, Qt::SolidLine, Qt::RoundCap));
    // The shaft and both strokes of the head meet at (0.92, 0.5), the tip of the arrow.
    p.drawLine(QPointF(s * 0.42, s * 0.5), QPointF(s * 0.92, s * 0.5));
    p.drawLine(QPointF(s * 0.92, s * 0.5), QPointF(s * 0.76, s * 0.34));
    p.drawLine(QPointF(s * 0.92, s * 0.5), QPointF(s * 0.76, s * 0.66));
}

template <typename Paint> QPixmap Draw(int size, Paint paint)
{
    QPixmap pixmap = Canvas(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter, size);
    return pixmap;
}

} // namespace

QFont DesignedFont(const QString& family, int pixelSize)
{
    QFont font;
    font.setFamilies({family, QStringLiteral("WenQuanYi Micro Hei")});
    font.setPixelSize(pixelSize);
    return font;
}

void SetStarEcho(QLineEdit* edit)
{
    // One style for all password boxes, owned by the application so that it
    // outlives every box that uses it.
    static QPointer<TStarEchoStyle> style;
    if (!style) {
        style = new TStarEchoStyle;
        style->setParent(QCoreApplication::instance());
    }
    // setStyle does not take ownership, which is why the style needs the parent set above.
    edit->setStyle(style);
    edit->setEchoMode(QLineEdit::Password);
}

QIcon ImageListIcon(int index)
{
    switch (index) {
    case 0:
        return QIcon(Draw(16, PaintGear));
    case 1:
        return QIcon(Draw(16, PaintPadlock));
    case 2:
        return QIcon(Draw(16, PaintHelp));
    case 3:
        return QIcon(Draw(16, PaintExit));
    default:
        // An index outside 0 to 3 gives a null icon, not an error.
        return {};
    }
}

QIcon LockgateIcon()
{
    QIcon icon;
    // Each size is drawn separately, so line widths suit it: the card's outline is 2 pixels wide
    // at 48.
    for (int size : {16, 32, 48})
        icon.addPixmap(Draw(size, PaintCard));
    return icon;
}

QPixmap PadlockPicture(int size)
{
    return Draw(size, PaintPadlock);
}

QPixmap CardPicture(int size)
{
    return Draw(size, PaintCard);
}
