#pragma once
// What the windows share in looks: the designed fonts with a CJK fallback,
// the "*" echo of password boxes, and the pictures, drawn here rather than
// shipped as art files.
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRect>
#include <QString>

class QLineEdit;

// The designed family first; the CJK family after it, so that the Chinese
// texts render where the designed family has no such glyphs.
QFont DesignedFont(const QString& family, int pixelSize);

// Makes the box echo "*" for every character typed.
void SetStarEcho(QLineEdit* edit);

// The main window's image list: 0 options, 1 password, 2 about, 3 exit.
QIcon ImageListIcon(int index);
// The window icon of lockgate.
QIcon LockgateIcon();
// The decorative pictures of the dialogs.
QPixmap PadlockPicture(int size);
QPixmap CardPicture(int size);

// Names a control after its designed name and puts it at its designed place.
template <typename TControl> TControl* Placed(TControl* control, const char* name, const QRect& geometry)
{
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(geometry);
    return control;
}
