// The card-encoder settings dialog: loading the settings into its boxes,
// saving them, and the errors of its OK button.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>

#include "OptionFormUnit.h"
#include "OptionUnit.h"
#include "WindowTestSupport.h"

namespace {

// Opens the settings dialog on a temporary home, fills its boxes from inside the modal run and
// then checks both the options object and the file on disk. The TModalAnswer named after the
// dialog must exist before exec(), which blocks until OK or Cancel is clicked. To prove what was
// written, tests load Option.ini into a fresh TOption, since the object given to the dialog would
// show only what is in memory.
const QString Dialog = QStringLiteral("OptionForm");
constexpr char ByIdPort[] = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9XK3L2Q-if00-port0";

// One stored port name and how the box must show it. An index of -1 means that no list item is
// selected and the text stands in the edit field alone.
struct TPortCase {
    const char* stored;
    QString shown;
    int index;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// TPortCase. It makes a failing case readable by its port name.
void PrintTo(const TPortCase& c, std::ostream* out)
{
    *out << "PortName \"" << c.stored << "\"";
}

class OptionFormPortTest : public ::testing::TestWithParam<TPortCase> {};

// Creates an empty file, or empties an existing one. The ASSERT returns from this helper only, so
// the calling test carries on after a failure.
void Touch(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

} // namespace

TEST_P(OptionFormPortTest, SelectsTheListedPortWithoutRegardToCaseAndShowsAnyOther)
{
    TTestHome home;
    home.Option->PortName = GetParam().stored;
    home.Option->PinCode = "0102030405060708090A0B";
    // 257 does not fit in one byte, so a sector cut down to eight bits would show as 1.
    home.Option->Sector = 257;
    TOptionForm form(*home.Option);
    auto* ports = Control<QComboBox>(&form, "PortNameCmb");
    EXPECT_EQ(ports->currentIndex(), GetParam().index);
    EXPECT_EQ(ports->currentText(), GetParam().shown);
    EXPECT_EQ(Control<QLineEdit>(&form, "edtpinCodeEdit")->text(), QStringLiteral("0102030405060708090A0B"));
    EXPECT_EQ(Control<QLineEdit>(&form, "edtSector")->text(), QStringLiteral("257"));
}

// The list starts with COM1 at index 0, so "com3" selects index 2 and is shown in the item's
// spelling. "COM10" and "COM" guard against matching by prefix: neither may select COM1. An empty
// name selects nothing, not the first item.
INSTANTIATE_TEST_SUITE_P(Cases, OptionFormPortTest,
                         ::testing::Values(TPortCase{"COM1", QStringLiteral("COM1"), 0},
                                           TPortCase{"com3", QStringLiteral("COM3"), 2},
                                           TPortCase{"cOm9", QStringLiteral("COM9"), 8},
                                           TPortCase{"COM10", QStringLiteral("COM10"), -1},
                                           TPortCase{"COM", QStringLiteral("COM"), -1},
                                           TPortCase{ByIdPort, QString::fromLatin1(ByIdPort), -1},
                                           TPortCase{"/dev/ttyUSB97", QStringLiteral("/dev/ttyUSB97"), -1},
                                           TPortCase{"", QString(), -1}));

// OK without touching the box saves the port that was there, listed or not;
// a name in another case than its list item is saved as the item.
TEST(OptionForm, OkWithoutAChangeKeepsThePort)
{
    // The first pair spells out its type, and the other braced pairs take theirs from it. Only
    // "com3" changes: loading selects the item COM3, and OK saves the item's text.
    for (const auto& [stored, saved] : {std::pair<std::string, std::string>{ByIdPort, ByIdPort},
                                        {"/dev/ttyUSB97", "/dev/ttyUSB97"},
                                        {"COM12", "COM12"},
                                        {"com3", "COM3"},
                                        {"COM1", "COM1"}}) {
        TTestHome home;
        home.Option->PortName = stored;
        // OK converts the sector box too, so the sector loaded into it must come back unchanged
        // along with the port.
        home.Option->Sector = 3;
        TBoxRecorder boxes;
        TOptionForm form(*home.Option);
        TModalAnswer answer(Dialog, [](QWidget* dialog) { Click(dialog, "OKBtn"); });
        EXPECT_EQ(form.exec(), QDialog::Accepted);
        EXPECT_EQ(home.Option->PortName, saved);
        // A second object reads the file, so the check does not rest on the value held in memory.
        TOption file(home.File("Option.ini"));
        file.LoadFromFile();
        EXPECT_EQ(file.PortName, saved);
        EXPECT_EQ(file.Sector, 3);
    }
}

TEST(OptionForm, PortListHoldsCom1ToCom9ThenTheMachinesSerialDevices)
{
    // Two temporary folders take the place of the device folder and the system's serial port
    // folder, so the result does not depend on the machine running the test.
    QTemporaryDir dev, sys;
    // Created out of order on purpose. The expected list has ttyS2 before ttyS10, so numbers are
    // compared as numbers, and ttyUSB0 before ttyUSB1. The names tty1 and ttyprintk share the
    // prefix but are no serial ports and must be left out.
    for (const char* name :
         {"ttyS10", "ttyS2", "ttyS3", "ttyUSB1", "ttyUSB0", "ttyACM0", "tty1", "ttyprintk"})
        Touch(dev.filePath(QString::fromLatin1(name)));
    // ttyS3 is a node without a UART behind it.
    for (const auto& [name, type] : {std::pair{"ttyS2", "4"}, {"ttyS3", "0"}, {"ttyS10", "4"}}) {
        ASSERT_TRUE(QDir(sys.path()).mkpath(QString::fromLatin1(name)));
        QFile file(sys.filePath(QString::fromLatin1(name) + QStringLiteral("/type")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(type);
        // The trailing line break is part of the file, so the reader has to cope with "0" followed
        // by a newline.
        file.write("\n");
    }
    QStringList expected;
    for (int n = 1; n <= 9; ++n)
        expected << QStringLiteral("COM%1").arg(n);
    for (const char* name : {"ttyS2", "ttyS10", "ttyUSB0", "ttyUSB1", "ttyACM0"})
        expected << dev.filePath(QString::fromLatin1(name));
    EXPECT_EQ(SerialPortNames(dev.path(), sys.path()), expected);
}

// A stable port name is longer than the box: the box reaches the dialog's
// margin, and its tip shows the whole name.
TEST(OptionForm, PortBoxShowsALongPathWholeInItsTip)
{
    TTestHome home;
    TOptionForm form(*home.Option);
    auto* ports = Control<QComboBox>(&form, "PortNameCmb");
    const QString path = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9XK3L2Q-if00-port0");
    // Text set by code must update the tip just as typing would.
    ports->setEditText(path);
    EXPECT_EQ(ports->toolTip(), path);
    // QRect::right() is left + width - 1, the last column inside the box. That is why the next
    // line compares it with the form's width less one.
    EXPECT_EQ(ports->geometry().right(), 339);
    EXPECT_LE(ports->geometry().right(), form.width() - 1);
}

TEST(OptionForm, OkSavesTheBoxesAndAsksForARestart)
{
    // What goes into the three boxes and what must be found in the file. The pin has no saved
    // counterpart because it is stored exactly as typed.
    struct TSaveCase {
        QString port, pin, sector;
        std::string savedPort;
        int32_t savedSector;
    };
    // The sector may be decimal, negative or hexadecimal with "0x" or "$": "0x10" gives 16 and
    // "$101" gives 257. A typed "com5" is saved as typed, unlike a stored lower-case name, which
    // is matched to its list item on loading. An empty port is accepted too.
    for (const TSaveCase& c :
         {TSaveCase{QStringLiteral("COM4"), QStringLiteral("AA"), QStringLiteral("3"), "COM4", 3},
          TSaveCase{QStringLiteral("/dev/ttyUSB7"), QStringLiteral("0102"), QStringLiteral("0x10"),
                    "/dev/ttyUSB7", 16},
          TSaveCase{QStringLiteral("com5"), QString(), QStringLiteral("$101"), "com5", 257},
          TSaveCase{QString(), QStringLiteral("x"), QStringLiteral("-2"), "", -2}}) {
        TTestHome home;
        TBoxRecorder boxes;
        TOptionForm form(*home.Option);
        // The boxes are filled while exec() runs, after the dialog has loaded its settings, so
        // these entries replace the loaded ones.
        TModalAnswer answer(Dialog, [&](QWidget* dialog) {
            Control<QComboBox>(dialog, "PortNameCmb")->setEditText(c.port);
            TypeInto(dialog, "edtpinCodeEdit", c.pin);
            TypeInto(dialog, "edtSector", c.sector);
            Click(dialog, "OKBtn");
        });
        EXPECT_EQ(form.exec(), QDialog::Accepted);
        ASSERT_EQ(boxes.Boxes.size(), 1u) << c.sector.toStdString();
        EXPECT_EQ(boxes.Boxes[0].Text, QStringLiteral("请重新启动程序,以启用设置的参数！"));
        EXPECT_EQ(boxes.Boxes[0].Caption, QStringLiteral("提示"));
        EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::Information);
        TOption saved(home.File("Option.ini"));
        saved.LoadFromFile();
        EXPECT_EQ(saved.PortName, c.savedPort);
        EXPECT_EQ(saved.PinCode, c.pin.toStdString());
        // The object handed to the dialog is updated together with the file.
        EXPECT_EQ(home.Option->PinCode, c.pin.toStdString());
        EXPECT_EQ(saved.Sector, c.savedSector);
    }
}

TEST(OptionForm, ABadSectorIsRefusedWithTheIntegerErrorAndNothingIsSaved)
{
    // Four ways to fail: a trailing letter, no text, a prefix without digits, and a number above
    // the 32-bit limit of 2147483647.
    for (const QString& sector :
         {QStringLiteral("1a"), QStringLiteral(""), QStringLiteral("0x"), QStringLiteral("99999999999")}) {
        TTestHome home;
        home.Option->Sector = 5;
        TBoxRecorder boxes;
        TOptionForm form(*home.Option);
        TModalAnswer answer(Dialog, [&](QWidget* dialog) {
            Control<QComboBox>(dialog, "PortNameCmb")->setEditText(QStringLiteral("COM2"));
            TypeInto(dialog, "edtpinCodeEdit", QStringLiteral("0B"));
            TypeInto(dialog, "edtSector", sector);
            Click(dialog, "OKBtn");
        });
        // The dialog closes with OK all the same.
        EXPECT_EQ(form.exec(), QDialog::Accepted);
        ASSERT_EQ(boxes.Boxes.size(), 1u);
        EXPECT_EQ(boxes.Boxes[0].Caption, QStringLiteral("错误"));
        EXPECT_EQ(boxes.Boxes[0].Text, QStringLiteral("'%1' is not a valid integer value").arg(sector));
        EXPECT_FALSE(QFile::exists(QString::fromStdString(home.File("Option.ini"))));
        // Port and pin have already been taken over when the sector fails, so memory holds the new
        // values of both while the sector stays at 5 and no file is written.
        EXPECT_EQ(home.Option->PortName, "COM2");
        EXPECT_EQ(home.Option->PinCode, "0B");
        EXPECT_EQ(home.Option->Sector, 5);
    }
}

TEST(OptionForm, FailedSaveShowsTheErrorInsteadOfTheRestartMessage)
{
    TTestHome home;
    // The folder "missing" is never created, so the file cannot be opened for writing.
    TOption option(home.File("missing/Option.ini"));
    TBoxRecorder boxes;
    TOptionForm form(option);
    TModalAnswer answer(Dialog, [&](QWidget* dialog) {
        TypeInto(dialog, "edtSector", QStringLiteral("7"));
        Click(dialog, "OKBtn");
    });
    EXPECT_EQ(form.exec(), QDialog::Accepted);
    // Exactly one box: the error takes the place of the restart message and does not come in
    // addition to it.
    ASSERT_EQ(boxes.Boxes.size(), 1u);
    EXPECT_EQ(boxes.Boxes[0].Caption, QStringLiteral("错误"));
    EXPECT_EQ(boxes.Boxes[0].Text, QString::fromStdString("Unable to write to " + option.FileName));
    // The new sector stays in memory even though it could not be saved.
    EXPECT_EQ(option.Sector, 7);
}

// Both boxes are edited before Cancel, so the test shows that edits reach the options only through
// OK. No box appears, the sector keeps its initial 0 and no file is created.
TEST(OptionForm, CancelChangesNothing)
{
    TTestHome home;
    home.Option->PortName = "COM2";
    TBoxRecorder boxes;
    TOptionForm form(*home.Option);
    TModalAnswer answer(Dialog, [&](QWidget* dialog) {
        Control<QComboBox>(dialog, "PortNameCmb")->setEditText(QStringLiteral("COM8"));
        TypeInto(dialog, "edtSector", QStringLiteral("9"));
        Click(dialog, "CancelBtn");
    });
    EXPECT_EQ(form.exec(), QDialog::Rejected);
    EXPECT_TRUE(boxes.Boxes.empty());
    EXPECT_EQ(home.Option->PortName, "COM2");
    EXPECT_EQ(home.Option->Sector, 0);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(home.File("Option.ini"))));
}
