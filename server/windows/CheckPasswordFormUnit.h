#pragma once
// The administrator password prompt that guards the settings and closing.
#include <QDialog>

#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class TSysOption;

// Blanks and control characters removed at both ends: passwords never
// begin or end with them.
std::string TrimPassword(const std::string& text);

class TCheckPasswordForm : public QDialog {
    Q_OBJECT
public:
    TCheckPasswordForm(const TSysOption& options, QWidget* owner);

private:
    void CreateControls();
    void btnOKClick();

    const TSysOption& options_;
    QLabel* Label1 = nullptr;
    QLabel* Image1 = nullptr;
    QLineEdit* edtPswd = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
};

// Shows the prompt modally over owner; true exactly when it ended with OK.
bool CheckAdminPassword(const TSysOption& options, QWidget* owner);
