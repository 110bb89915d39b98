#include "CheckPasswordFormUnit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "PasswordUnit.h"
#include "SysOptionUnit.h"
#include "WindowApplication.h"
#include "WindowLook.h"

std::string TrimPassword(const std::string& text)
{
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && blank(text[first]))
        ++first;
    while (last > first && blank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

TCheckPasswordForm::TCheckPasswordForm(const TSysOption& options, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), options_(options)
{
    setObjectName(QStringLiteral("CheckPasswordForm"));
    setWindowTitle(QStringLiteral("请输入管理员密码"));
    setFont(DesignedFont(QStringLiteral("宋体"), 12));
    setFixedSize(306, 140);
    CreateControls();
    connect(btnOK, &QPushButton::clicked, this, Guarded([this] { btnOKClick(); }));
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TCheckPasswordForm::CreateControls()
{
    Image1 = Placed(new QLabel(this), "Image1", {20, 22, 48, 48});
    Image1->setPixmap(PadlockPicture(48));
    Label1 = Placed(new QLabel(QStringLiteral("密码："), this), "Label1", {88, 38, 48, 18});
    edtPswd = Placed(new QLineEdit(this), "edtPswd", {138, 35, 146, 24});
    SetStarEcho(edtPswd);
    btnOK = Placed(new QPushButton(QStringLiteral("确定"), this), "btnOK", {112, 96, 75, 25});
    btnOK->setDefault(true);
    btnCancel = Placed(new QPushButton(QStringLiteral("取消"), this), "btnCancel", {209, 96, 75, 25});
    btnCancel->setAutoDefault(false);
}

void TCheckPasswordForm::btnOKClick()
{
    if (CheckAdminPasswordText(options_.Password, TrimPassword(edtPswd->text().toStdString()))) {
        accept();
        return;
    }
    // No limit on attempts: the text stays as typed for the next one.
    // Without any password to give, the administrator learns why and which file to install.
    const std::string missing = MissingPasswordText(options_.Password, options_.FileName);
    ShowMessageBox(
        this, QMessageBox::Critical, QStringLiteral("提示"),
        QStringLiteral("密码错误 ！") +
            (missing.empty() ? QString() : QStringLiteral("\n\n") + QString::fromStdString(missing)));
    edtPswd->setFocus();
}

bool CheckAdminPassword(const TSysOption& options, QWidget* owner)
{
    TCheckPasswordForm form(options, owner);
    return form.exec() == QDialog::Accepted;
}
