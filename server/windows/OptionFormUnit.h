#pragma once
// The card-encoder settings dialog: serial port, sector selector and
// information code, saved to Option.ini for the next start.
#include <QDialog>
#include <QStringList>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TOption;

// "COM1" to "COM9", then the serial devices the machine has under devFolder
// (ttyS<n>, ttyUSB<n>, ttyACM<n>, each by its number). A ttyS* node whose port type
// in sysFolder reads 0 has no UART behind it and is left out.
QStringList SerialPortNames(const QString& devFolder = QStringLiteral("/dev"),
                            const QString& sysFolder = QStringLiteral("/sys/class/tty"));

class TOptionForm : public QDialog {
    Q_OBJECT
public:
    explicit TOptionForm(TOption& option, QWidget* owner = nullptr);

private:
    void CreateControls();
    void FormCreate();
    void OKBtnClick();
    void CancelBtnClick();

    TOption& option_;
    QLabel* Label1 = nullptr;
    QComboBox* PortNameCmb = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* edtSector = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* edtpinCodeEdit = nullptr;
    QPushButton* OKBtn = nullptr;
    QPushButton* CancelBtn = nullptr;
};

// Shows the dialog modally; the door-lock adapter's ShowOptions.
void ShowOptionForm(TOption& option);
