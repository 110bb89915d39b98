#pragma once
// The dialog that sets a new administrator password and saves it.
#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class TSysOption;

class TChangePasswordForm : public QDialog {
    Q_OBJECT
public:
    TChangePasswordForm(TSysOption& options, QWidget* owner);

private:
    void CreateControls();
    void btnOKClick();

    TSysOption& options_;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Image1 = nullptr;
    QLineEdit* edtPswd = nullptr;
    QLineEdit* edtConfirmPswd = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
};

// Shows the dialog modally over owner.
void ChangeAdminPassword(TSysOption& options, QWidget* owner);
