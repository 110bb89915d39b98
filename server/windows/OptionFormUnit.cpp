#include "OptionFormUnit.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <map>

#include "IniFileUnit.h"
#include "LockgateErrorUnit.h"
#include "OptionUnit.h"
#include "WindowApplication.h"
#include "WindowLook.h"

namespace {

bool HasUart(const QString& sysFolder, const QString& name)
{
    QFile type(sysFolder + QLatin1Char('/') + name + QStringLiteral("/type"));
    if (!type.open(QIODevice::ReadOnly))
        return true;
    return type.readAll().trimmed() != "0";
}

// The dialog closes with OK however its OK handler ends, an error included.
class TAcceptOnExit {
public:
    explicit TAcceptOnExit(QDialog* dialog) : dialog_(dialog) {}
    ~TAcceptOnExit() { dialog_->accept(); }
    TAcceptOnExit(const TAcceptOnExit&) = delete;
    TAcceptOnExit& operator=(const TAcceptOnExit&) = delete;

private:
    QDialog* dialog_;
};

// The sector box takes what the settings file takes: decimal, or
// hexadecimal after "$" or "0x".
int32_t SectorFromText(const std::string& text)
{
    int32_t value = 0;
    if (!ParseIniInteger(text, value))
        throw ELockgateError("'" + text + "' is not a valid integer value");
    return value;
}

} // namespace

QStringList SerialPortNames(const QString& devFolder, const QString& sysFolder)
{
    QStringList names;
    for (int n = 1; n <= 9; ++n)
        names << QStringLiteral("COM%1").arg(n);
    const QDir dev(devFolder);
    for (const QString& prefix :
         {QStringLiteral("ttyS"), QStringLiteral("ttyUSB"), QStringLiteral("ttyACM")}) {
        // The number after the prefix orders the nodes: ttyS2 before ttyS10.
        std::map<int, QString> found;
        for (const QString& name : dev.entryList({prefix + QLatin1Char('*')}, QDir::System | QDir::Files)) {
            bool numbered = false;
            const int number = name.mid(prefix.size()).toInt(&numbered);
            const bool noUart = prefix == QStringLiteral("ttyS") && !HasUart(sysFolder, name);
            if (numbered && number >= 0 && !noUart)
                found.emplace(number, dev.filePath(name));
        }
        for (const auto& entry : found)
            names << entry.second;
    }
    return names;
}

TOptionForm::TOptionForm(TOption& option, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), option_(option)
{
    setObjectName(QStringLiteral("OptionForm"));
    setWindowTitle(QStringLiteral("Selkor(K740V10)门锁接口配置"));
    setFont(DesignedFont(QStringLiteral("MS Sans Serif"), 12));
    setFixedSize(355, 234);
    CreateControls();
    connect(OKBtn, &QPushButton::clicked, this, Guarded([this] { OKBtnClick(); }));
    connect(CancelBtn, &QPushButton::clicked, this, Guarded([this] { CancelBtnClick(); }));
    FormCreate();
}

void TOptionForm::CreateControls()
{
    Label1 = Placed(new QLabel(QStringLiteral("端口："), this), "Label1", {32, 34, 110, 18});
    // The port box reaches the dialog's right margin, and its list is as wide
    // as its longest name, so that a /dev/serial/by-id/ path can be read.
    PortNameCmb = Placed(new QComboBox(this), "PortNameCmb", {150, 30, 190, 24});
    PortNameCmb->setEditable(true);
    PortNameCmb->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Any name may be typed; it is taken as typed, not completed or added.
    PortNameCmb->setCompleter(nullptr);
    PortNameCmb->setInsertPolicy(QComboBox::NoInsert);
    PortNameCmb->addItems(SerialPortNames());
    PortNameCmb->view()->setMinimumWidth(PortNameCmb->view()->sizeHintForColumn(0) + 24);
    PortNameCmb->setFixedWidth(190);
    // A name longer than the box shows whole in the box's tip.
    connect(PortNameCmb, &QComboBox::editTextChanged, PortNameCmb,
            [box = PortNameCmb](const QString& text) { box->setToolTip(text); });
    Label2 = Placed(new QLabel(QStringLiteral("扇区号："), this), "Label2", {32, 80, 110, 18});
    edtSector = Placed(new QLineEdit(this), "edtSector", {150, 76, 170, 24});
    Label3 = Placed(new QLabel(QStringLiteral("门锁软件信息码："), this), "Label3", {32, 126, 110, 18});
    edtpinCodeEdit = Placed(new QLineEdit(this), "edtpinCodeEdit", {150, 122, 170, 24});
    OKBtn = Placed(new QPushButton(QStringLiteral("确定"), this), "OKBtn", {88, 184, 75, 25});
    OKBtn->setDefault(true);
    CancelBtn = Placed(new QPushButton(QStringLiteral("取消"), this), "CancelBtn", {192, 184, 75, 25});
    CancelBtn->setAutoDefault(false);
}

void TOptionForm::FormCreate()
{
    const QString port = QString::fromStdString(option_.PortName);
    PortNameCmb->setCurrentIndex(PortNameCmb->findText(port, Qt::MatchFixedString));
    // A name the list lacks (a path, a stable name under /dev/serial/by-id/,
    // an encoder unplugged just now) stays in the box as it is, so that OK
    // without a change saves it again rather than erasing it.
    if (PortNameCmb->currentIndex() < 0)
        PortNameCmb->setEditText(port);
    edtpinCodeEdit->setText(QString::fromStdString(option_.PinCode));
    edtSector->setText(QString::number(option_.Sector));
}

void TOptionForm::OKBtnClick()
{
    TAcceptOnExit close(this);
    // The order matters on a bad sector: the port and code are already
    // taken in memory when the sector refuses, and nothing is saved.
    option_.PortName = PortNameCmb->currentText().toStdString();
    option_.PinCode = edtpinCodeEdit->text().toStdString();
    option_.Sector = SectorFromText(edtSector->text().toStdString());
    option_.SaveToFile();
    ShowMessageBox(this, QMessageBox::Information, QStringLiteral("提示"),
                   QStringLiteral("请重新启动程序,以启用设置的参数！"));
}

void TOptionForm::CancelBtnClick()
{
    reject();
}

void ShowOptionForm(TOption& option)
{
    TOptionForm form(option);
    form.exec();
}
