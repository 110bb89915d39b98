#include "AboutFormUnit.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "InterfaceKindUnit.h"
#include "WindowLook.h"

TAboutForm::TAboutForm(int32_t kind, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("AboutForm"));
    setWindowTitle(QStringLiteral("关于..."));
    setFont(DesignedFont(QStringLiteral("宋体"), 12));
    setFixedSize(413, 262);
    CreateControls();
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    FormCreate(kind);
}

void TAboutForm::CreateControls()
{
    Image1 = Placed(new QLabel(this), "Image1", {16, 16, 96, 96});
    Image1->setPixmap(CardPicture(96));
    lblAppTitle =
        Placed(new QLabel(QStringLiteral("CorvaneXentra接口"), this), "lblAppTitle", {128, 20, 268, 20});
    QFont titleFont = lblAppTitle->font();
    titleFont.setBold(true);
    lblAppTitle->setFont(titleFont);
    lblVersion = Placed(new QLabel(QStringLiteral("版本 1.0.0.0"), this), "lblVersion", {128, 48, 268, 18});
    lblCopyright = Placed(new QLabel(QStringLiteral("版权所有 (C) 2013 CorvaneXentra"), this), "lblCopyright",
                          {128, 72, 268, 18});
    lblCompany = Placed(new QLabel(QStringLiteral("CorvaneXentra"), this), "lblCompany", {128, 96, 268, 18});
    mmo = Placed(new QPlainTextEdit(this), "mmo", {128, 124, 268, 88});
    mmo->setEnabled(false);
    mmo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    btnOK = Placed(new QPushButton(QStringLiteral("确定(&O)"), this), "btnOK", {321, 225, 75, 25});
    btnOK->setDefault(true);
}

void TAboutForm::FormCreate(int32_t kind)
{
    // Kinds without a title of their own keep the designed texts.
    const QString title = QString::fromStdString(InterfaceTitle(kind));
    if (title.isEmpty())
        return;
    setWindowTitle(QStringLiteral("关于 ") + title);
    lblAppTitle->setText(title);
}

void ShowAboutBox(int32_t kind)
{
    TAboutForm form(kind);
    form.exec();
}
