#include "Unit1.h"

#include "DemoApplication.h"
#include "Scanf.h"
#include "WindowHabits.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QShowEvent>
#include <QStyleFactory>

#include <array>
#include <initializer_list>
#include <utility>

namespace demo {
namespace {

constexpr int kLeft = 590;
constexpr int kTop = 209;
constexpr int kOuterWidth = 745;
constexpr int kOuterHeight = 491;

// Labels stand at the left of both groups, their boxes at 152.
constexpr int kRowLabelLeft = 16;
constexpr int kRowBoxLeft = 152;
constexpr int kRowBoxWidth = 153;
constexpr int kBoxHeight = 21;

const char* const kDateFormat = "%d/%d/%d %d:%d";

QFont DesignedFont()
{
    // The designed family first, then a CJK family for the Chinese texts.
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPixelSize(11);
    return font;
}

QLabel* AddLabel(QWidget* parent, const char* name, int left, int top, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->move(left, top);
    label->adjustSize();
    return label;
}

QLineEdit* AddEdit(QWidget* parent, const char* name, QRect geometry, const QString& text)
{
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setGeometry(geometry);
    return edit;
}

QPushButton* AddButton(QWidget* parent, const char* name, int left, int top, const QString& text)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(left, top, 75, 25);
    return button;
}

// A group box with its caption on the frame line, so that the rows placed
// from the box's top clear the frame.
QGroupBox* AddGroup(QWidget* parent, const char* name, QRect geometry, const QString& caption)
{
    auto* group = new QGroupBox(caption, parent);
    group->setObjectName(QString::fromLatin1(name));
    group->setGeometry(geometry);
    static QStyle* const framed = QStyleFactory::create(QStringLiteral("Windows"));
    if (framed != nullptr)
        group->setStyle(framed);
    return group;
}

QCheckBox* AddLostFlag(QWidget* parent, const char* name, int top)
{
    auto* box = new QCheckBox(QStringLiteral("是否挂失"), parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setGeometry(kRowLabelLeft, top, 97, 17);
    return box;
}

// One row of a group: its label at the row's top, its box four pixels higher
// so that the label's text sits on the box's text line.
QLineEdit* AddRow(QWidget* group, const char* labelName, const char* editName, int top, const QString& label,
                  const QString& text)
{
    AddLabel(group, labelName, kRowLabelLeft, top, label);
    return AddEdit(group, editName, QRect(kRowBoxLeft, top - 4, kRowBoxWidth, kBoxHeight), text);
}

// The read group's boxes are disabled so that nothing can be typed into
// them, but they hold what was read: their text keeps the colour of enabled
// text instead of the style's pale grey.
void ShowDisabledTextPlain(QWidget* group)
{
    QPalette palette = group->palette();
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, palette.color(QPalette::Active, role));
    group->setPalette(palette);
}

QString DateText(int year, int month, int day, int hour, int minute)
{
    return QString::asprintf("%.2d/%.2d/%.2d %.2d:%.2d", year, month, day, hour, minute);
}

std::string Text(const QLineEdit* edit)
{
    return edit->text().toStdString();
}

// Year, month, day, hour and minute of a typed date-time. Numbers the text
// does not hold stay 0, as the card record was cleared.
void ScanDate(const QLineEdit* edit, int32_t& year, int32_t& month, int32_t& day, int32_t& hour,
              int32_t& minute)
{
    const std::array<ScanfTarget, 5> targets{&year, &month, &day, &hour, &minute};
    Scanf(Text(edit), kDateFormat, targets);
}

} // namespace

TForm1::TForm1(const DriverApi& api, QWidget* parent) : QWidget(parent), api_(api)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("K740卡操作演示程序"));
    setFont(DesignedFont());
    move(kLeft, kTop);
    resize(kOuterWidth, kOuterHeight);
    CreateTopControls();
    CreateReadGroup();
    CreateMakeGroup();
    ConnectButtons();
    FormCreate();
}

void TForm1::CreateTopControls()
{
    Label1 = AddLabel(this, "Label1", 16, 20, QStringLiteral("串口名："));
    // The port box is as wide as the information code's, so that a port path
    // (/dev/ttyUSB0, a /dev/serial/by-id/ name) can be read; the sector moves
    // to a row of its own below them. The box's tip shows a longer name whole.
    Edit1 = AddEdit(this, "Edit1", QRect(76, 16, 205, kBoxHeight), QStringLiteral("COM3"));
    Edit1->setToolTip(Edit1->text());
    connect(Edit1, &QLineEdit::textChanged, Edit1, &QWidget::setToolTip);
    Label6 = AddLabel(this, "Label6", 16, 84, QStringLiteral("扇区："));
    Edit7 = AddEdit(this, "Edit7", QRect(76, 80, 69, kBoxHeight), QStringLiteral("1"));
    Label8 = AddLabel(this, "Label8", 16, 52, QStringLiteral("信息码："));
    Edit9 = AddEdit(this, "Edit9", QRect(76, 48, 205, kBoxHeight), QString());
    Button1 = AddButton(this, "Button1", 320, 8, QStringLiteral("读卡"));
    Button2 = AddButton(this, "Button2", 408, 8, QStringLiteral("制宾客卡"));
    Button3 = AddButton(this, "Button3", 504, 8, QStringLiteral("清除卡内容"));
    Button4 = AddButton(this, "Button4", 312, 80, QStringLiteral("加载接口"));
    Button5 = AddButton(this, "Button5", 400, 80, QStringLiteral("卸载接口"));
    Button5->setEnabled(false);
}

void TForm1::CreateReadGroup()
{
    GroupBox1 = AddGroup(this, "GroupBox1", QRect(16, 136, 329, 305), QStringLiteral("读卡数据"));
    QWidget* g = GroupBox1;
    Edit18 = AddRow(g, "CardTypeLbl1", "Edit18", 20, QStringLiteral("卡类型："), QString());
    Edit3 = AddRow(g, "BuildingNoLbl1", "Edit3", 52, QStringLiteral("楼栋编号："), QStringLiteral("1"));
    Edit16 = AddRow(g, "FloorNoLbl1", "Edit16", 84, QStringLiteral("楼层编号："), QStringLiteral("1"));
    Edit17 = AddRow(g, "RoomNoLbl1", "Edit17", 116, QStringLiteral("客房编号："), QStringLiteral("1"));
    Edit2 = AddRow(g, "StartTimeLbl1", "Edit2", 149, QStringLiteral("起始时间："),
                   QStringLiteral("2016/1/1 00:00"));
    Edit10 = AddRow(g, "SequenceLbl1", "Edit10", 183, QStringLiteral("一分钟内序号："), QStringLiteral("0"));
    Edit14 = AddRow(g, "EndTimeLbl1", "Edit14", 210, QStringLiteral("结束时间："),
                    QStringLiteral("2016/1/1 00:00"));
    CheckBox2 = AddLostFlag(g, "CheckBox2", 240);
    // The read group only shows what was read.
    const std::initializer_list<QWidget*> shown{Edit18, Edit3,  Edit16, Edit17,
                                                Edit2,  Edit10, Edit14, CheckBox2};
    for (QWidget* control : shown)
        control->setEnabled(false);
    ShowDisabledTextPlain(GroupBox1);
}

void TForm1::CreateMakeGroup()
{
    GroupBox2 = AddGroup(this, "GroupBox2", QRect(368, 144, 345, 297), QStringLiteral("s"));
    QWidget* g = GroupBox2;
    Edit5 = AddRow(g, "BuildingNoLbl2", "Edit5", 52, QStringLiteral("楼栋编号："), QStringLiteral("1"));
    Edit12 = AddRow(g, "FloorNoLbl2", "Edit12", 84, QStringLiteral("楼层编号："), QStringLiteral("1"));
    Edit13 = AddRow(g, "RoomNoLbl2", "Edit13", 116, QStringLiteral("客房编号："), QStringLiteral("1"));
    Edit4 = AddRow(g, "StartTimeLbl2", "Edit4", 149, QStringLiteral("起始时间："),
                   QStringLiteral("2016/3/23 22:00"));
    Edit6 = AddRow(g, "SequenceLbl2", "Edit6", 183, QStringLiteral("一分钟内序号："), QStringLiteral("0"));
    Edit8 = AddRow(g, "EndTimeLbl2", "Edit8", 210, QStringLiteral("结束时间："),
                   QStringLiteral("2016/3/24 12:00"));
    CheckBox1 = AddLostFlag(g, "CheckBox1", 248);
}

void TForm1::ConnectButtons()
{
    const std::pair<QPushButton*, void (TForm1::*)()> clicks[] = {{Button1, &TForm1::Button1Click},
                                                                  {Button2, &TForm1::Button2Click},
                                                                  {Button3, &TForm1::Button3Click},
                                                                  {Button4, &TForm1::Button4Click},
                                                                  {Button5, &TForm1::Button5Click}};
    for (auto [button, click] : clicks)
        connect(button, &QPushButton::clicked, this,
                [this, click] { RunGuarded([this, click] { (this->*click)(); }); });
}

void TForm1::FormCreate()
{
    handle_ = nullptr;
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The designed size is the outer one; where the window system draws a
    // frame, the client area gives up its width and height once.
    QSize frame = frameGeometry().size() - size();
    if (!outerSizeSet_ && !frame.isEmpty()) {
        outerSizeSet_ = true;
        resize(kOuterWidth - frame.width(), kOuterHeight - frame.height());
    }
    // The designed place ends at 1335 pixels: on a smaller screen the window
    // moves in so that all of it shows.
    windowhabits::KeepOnScreen(this);
}

void TForm1::Button4Click()
{
    int32_t sector = StrToInt(Text(Edit7));
    QByteArray code = Edit9->text().toLocal8Bit();
    QByteArray port = Edit1->text().toLocal8Bit();
    handle_ = api_.DriverCreate(code.constData(), port.constData(), sector);
    if (handle_ == nullptr) {
        ShowMessage(this, QStringLiteral("加载接口失败"), QStringLiteral("错误"));
        return;
    }
    Button4->setEnabled(false);
    Button5->setEnabled(true);
    ShowMessage(this, QStringLiteral("加载接口成功"), QStringLiteral("信息"));
}

void TForm1::Button5Click()
{
    Button4->setEnabled(true);
    Button5->setEnabled(false);
    if (handle_ != nullptr) {
        api_.DriverRefDeallocate(handle_);
        handle_ = nullptr;
    }
    ShowMessage(this, QStringLiteral("卸载接口成功"), QStringLiteral("信息"));
}

void TForm1::Button1Click()
{
    GuestCardRecord card{};
    if (api_.ReadCardInfo(handle_, &card) < 0) {
        ShowLastError();
        return;
    }
    if (card.CardType == 1)
        ShowCard(card);
    else
        ShowNoGuestCard();
    ShowMessage(this, QStringLiteral("读卡成功"), QStringLiteral("信息"));
}

void TForm1::ShowCard(const GuestCardRecord& card)
{
    Edit18->setText(QStringLiteral("宾客卡"));
    Edit3->setText(QString::number(card.BuildingNo));
    Edit16->setText(QString::number(card.FloorNo));
    Edit17->setText(QString::number(card.RoomNo));
    Edit10->setText(QString::number(card.SequenceInMinute));
    Edit2->setText(
        DateText(card.StartYear, card.StartMonth, card.StartDay, card.StartHour, card.StartMinute));
    Edit14->setText(DateText(card.EndYear, card.EndMonth, card.EndDay, card.EndHour, card.EndMinute));
    CheckBox2->setChecked(card.LostFlag != 0);
}

void TForm1::ShowNoGuestCard()
{
    Edit18->setText(QStringLiteral("非宾客卡"));
    Edit3->setText(QStringLiteral("1"));
    Edit16->setText(QStringLiteral("1"));
    Edit17->setText(QStringLiteral("1"));
    Edit10->setText(QStringLiteral("0"));
    CheckBox2->setChecked(false);
    Edit2->setText(DateText(2013, 1, 1, 0, 0));
    Edit14->setText(DateText(2013, 1, 1, 23, 59));
}

void TForm1::Button2Click()
{
    GuestCardRecord card{};
    ScanDate(Edit4, card.StartYear, card.StartMonth, card.StartDay, card.StartHour, card.StartMinute);
    card.SequenceInMinute = StrToInt(Text(Edit6));
    card.BuildingNo = StrToInt(Text(Edit5));
    card.FloorNo = StrToInt(Text(Edit12));
    card.RoomNo = StrToInt(Text(Edit13));
    card.LostFlag = CheckBox1->isChecked() ? 1 : 0;
    ScanDate(Edit8, card.EndYear, card.EndMonth, card.EndDay, card.EndHour, card.EndMinute);
    if (api_.CreateGuestCard(handle_, &card) < 0) {
        ShowLastError();
        return;
    }
    ShowMessage(this, QStringLiteral("制宾客卡成功"), QStringLiteral("信息"));
}

void TForm1::Button3Click()
{
    if (api_.DestroyGuestCard(handle_) < 0) {
        ShowLastError();
        return;
    }
    ShowMessage(this, QStringLiteral("清除卡内容成功"), QStringLiteral("信息"));
}

void TForm1::ShowLastError()
{
    // Asked right after the failed call, before anything else can change it.
    int32_t reason = api_.GetLastErrno();
    char text[128] = {};
    api_.StrErrno(reason, text, 127);
    ShowMessage(this, QString::fromLocal8Bit(text), QStringLiteral("错误"));
}

} // namespace demo
