#include "ChangePasswordFormUnit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "CheckPasswordFormUnit.h"
#include "PasswordUnit.h"
#include "SysOptionUnit.h"
#include "WindowApplication.h"
#include "WindowLook.h"

TChangePasswordForm::TChangePasswordForm(TSysOption& options, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), options_(options)
{
    setObjectName(QStringLiteral("ChangePasswordForm"));
    setWindowTitle(QStringLiteral("更改管理员密码"));
    setFont(DesignedFont(QStringLiteral("宋体"), 12));
    setFixedSize(346, 163);
    CreateControls();
    connect(btnOK, &QPushButton::clicked, this, Guarded([this] { btnOKClick(); }));
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TChangePasswordForm::CreateControls()
{
    Image1 = Placed(new QLabel(this), "Image1", {20, 26, 48, 48});
    Image1->setPixmap(PadlockPicture(48));
    Label1 = Placed(new QLabel(QStringLiteral("新密码："), this), "Label1", {86, 30, 80, 18});
    edtPswd = Placed(new QLineEdit(this), "edtPswd", {170, 27, 156, 24});
    SetStarEcho(edtPswd);
    Label2 = Placed(new QLabel(QStringLiteral("新密码确认："), this), "Label2", {86, 68, 80, 18});
    edtConfirmPswd = Placed(new QLineEdit(this), "edtConfirmPswd", {170, 65, 156, 24});
    SetStarEcho(edtConfirmPswd);
    btnOK = Placed(new QPushButton(QStringLiteral("确定"), this), "btnOK", {154, 118, 75, 25});
    btnOK->setDefault(true);
    btnCancel = Placed(new QPushButton(QStringLiteral("取消"), this), "btnCancel", {251, 118, 75, 25});
    btnCancel->setAutoDefault(false);
}

void TChangePasswordForm::btnOKClick()
{
    const std::string password = TrimPassword(edtPswd->text().toStdString());
    if (password != TrimPassword(edtConfirmPswd->text().toStdString())) {
        ShowMessageBox(this, QMessageBox::Critical, QStringLiteral("提示"),
                       QStringLiteral("您两次输入的密码不一致，请重新输入！"));
        return;
    }
    // The new password is in force from here on, also when the save fails;
    // a failed save leaves the dialog open for another try.
    options_.Password = HashAdminPassword(password);
    options_.SaveToFile();
    ShowMessageBox(this, QMessageBox::Information, QStringLiteral("提示"),
                   QStringLiteral("管理员密码更改成功！"));
    accept();
}

void ChangeAdminPassword(TSysOption& options, QWidget* owner)
{
    TChangePasswordForm form(options, owner);
    form.exec();
}
