#pragma once
// The about box: the interface's title, version and maker.
#include <QDialog>

#include <cstdint>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(int32_t kind, QWidget* owner = nullptr);

private:
    void CreateControls();
    void FormCreate(int32_t kind);

    QLabel* Image1 = nullptr;
    QLabel* lblAppTitle = nullptr;
    QLabel* lblVersion = nullptr;
    QLabel* lblCopyright = nullptr;
    QLabel* lblCompany = nullptr;
    QPlainTextEdit* mmo = nullptr;
    QPushButton* btnOK = nullptr;
};

// Shows the box modally, without an owner.
void ShowAboutBox(int32_t kind);
