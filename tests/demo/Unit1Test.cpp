// The tool's window driven offscreen against the encoder simulator through
// the real driver library: the buttons, the boxes they show, and the errors
// that escape a button and reach the standard error box.
#include "Unit1.h"
#include "DemoApplication.h"
#include "DriverApi.h"
#include "Scanf.h"
#include "Simulator.h"
#include "TempDir.h"
#include "WindowHabits.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The fixture's card is prepared with this code and Load types the same one, so card and window
// agree. A card prepared with another code is refused.
const char* const kCode = "0102030405060708090A0B";
constexpr int kGuestSector = 1;

// One message box as the fixture's handler recorded it. The defaulted comparison covers icon,
// caption and text, so a list of these checks how many boxes came, their order and their content.
struct Box {
    QMessageBox::Icon icon;
    std::string caption;
    std::string text;
    bool operator==(const Box&) const = default;
};

// Gives readable failure messages when boxes differ; the bad-input test also streams a box through
// it.
std::ostream& operator<<(std::ostream& out, const Box& box)
{
    return out << "{icon " << static_cast<int>(box.icon) << ", \"" << box.caption << "\", \"" << box.text
               << "\"}";
}

Box Info(const char* text)
{
    return {QMessageBox::NoIcon, "信息", text};
}
// Shares its caption with ErrorBox and differs only in the icon: this is a failure the window
// reports itself, while ErrorBox is for an exception that escaped a button.
Box Failure(const char* text)
{
    return {QMessageBox::NoIcon, "错误", text};
}
Box ErrorBox(const char* text)
{
    return {QMessageBox::Critical, "错误", text};
}

// A failed binding throws the library's own error text, which makes the running test fail with
// that reason instead of going on without a driver.
demo::DriverApi BoundApi()
{
    std::string error;
    std::optional<demo::DriverApi> api = demo::BindDriverApi(VEXACARD_LIBRARY_FILE, error);
    if (!api)
        throw std::runtime_error(error);
    return *api;
}

// A prepared card whose guest sector holds a card of kind 2 (not a guest card).
encodersim::MifareCard OtherKindCard()
{
    // Starting from a prepared card with the usual code keeps the card readable for the window;
    // only block 0 of the guest sector is replaced.
    encodersim::MifareCard card = encodersim::MifareCard::Prepared(kCode, kGuestSector);
    card.SetBlock(kGuestSector, 0, {0x01, 0x12, 0x34, 0x02, 5, 6, 7});
    return card;
}

// Each test gets its own simulator, card and window. Tests set the boxes by control name, press
// buttons through Press and compare the message boxes it returns. What reached the encoder is
// checked through the simulator's list of requests.
class EncoderDemoWindow : public testing::Test {
protected:
    void SetUp() override
    {
        sim_ = std::make_unique<encodersim::Simulator>(dir_.File("encoder"));
        sim_->PlaceCard(encodersim::MifareCard::Prepared(kCode, kGuestSector));
        sim_->Start();
        // Installed before the window exists, so no real modal box can open and stop the test. The
        // lambda holds this fixture's address, and TearDown must therefore put the previous
        // handler back.
        previous_ = demo::SetMessageBoxHandler(
            [this](QWidget*, QMessageBox::Icon icon, const QString& caption, const QString& text) {
                boxes_.push_back({icon, caption.toStdString(), text.toStdString()});
            });
        form_ = std::make_unique<demo::TForm1>(BoundApi());
        // Points the window at the simulator's link; the load button would otherwise use whatever
        // text the form opens with.
        Edit("Edit1")->setText(QString::fromStdString(sim_->LinkPath()));
    }

    // The order matters: the handle is released while the simulator still runs, the window goes
    // while boxes are still caught, and the simulator stops last. GoogleTest calls this even after
    // SetUp threw, hence the check of form_.
    void TearDown() override
    {
        if (form_ && form_->Handle() != nullptr)
            Press("Button5");
        form_.reset();
        demo::SetMessageBoxHandler(previous_);
        sim_.reset();
    }

    QLineEdit* Edit(const char* name) const { return Find<QLineEdit>(name); }
    QPushButton* Button(const char* name) const { return Find<QPushButton>(name); }
    QCheckBox* Check(const char* name) const { return Find<QCheckBox>(name); }
    std::string Text(const char* name) const { return Edit(name)->text().toStdString(); }

    // Throws on an unknown name or a control of another type, so a misspelt name in a test fails
    // with that name instead of following a null pointer.
    template <typename W> W* Find(const char* name) const
    {
        W* widget = form_->findChild<W*>(QString::fromLatin1(name));
        if (widget == nullptr)
            throw std::runtime_error(std::string("no control ") + name);
        return widget;
    }

    // Clicks through the event loop, as a mouse click arrives, and answers
    // the boxes the click showed.
    std::vector<Box> Press(const char* name)
    {
        // boxes_ grows over the whole test; remembering its length lets the return value hold just
        // the boxes of this press.
        std::size_t before = boxes_.size();
        QPushButton* button = Button(name);
        // Queuing the click makes it run inside event delivery, where the application object can
        // catch what the handler throws. A direct click() would throw straight into the test.
        QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
        // Delivers the queued click at once, so its boxes are recorded before the next line runs.
        // A disabled button ignores the click, and the answer is then empty.
        QCoreApplication::sendPostedEvents(button, QEvent::MetaCall);
        return {boxes_.begin() + static_cast<std::ptrdiff_t>(before), boxes_.end()};
    }

    // Brings the window to the state with a handle that most card tests start from. ASSERT_EQ
    // returns only from this helper, not from the test that called it.
    void Load()
    {
        Edit("Edit9")->setText(kCode);
        ASSERT_EQ(Press("Button4"), std::vector<Box>{Info("加载接口成功")});
    }

    // Compares the whole read group. EXPECT is used throughout, so one run reports all the fields
    // that differ.
    void ExpectReadGroup(const char* kind, const char* building, const char* floor, const char* room,
                         const char* start, const char* sequence, const char* end, bool lost) const
    {
        EXPECT_EQ(Text("Edit18"), kind);
        EXPECT_EQ(Text("Edit3"), building);
        EXPECT_EQ(Text("Edit16"), floor);
        EXPECT_EQ(Text("Edit17"), room);
        EXPECT_EQ(Text("Edit2"), start);
        EXPECT_EQ(Text("Edit10"), sequence);
        EXPECT_EQ(Text("Edit14"), end);
        EXPECT_EQ(Check("CheckBox2")->isChecked(), lost);
    }

    // These are the fixed texts the read group shows after a successful read of a card that holds
    // no guest data.
    void ExpectNoGuestCardShown() const
    {
        ExpectReadGroup("非宾客卡", "1", "1", "1", "2013/01/01 00:00", "0", "2013/01/01 23:59", false);
    }

    // Members are destroyed in reverse order, so the directory declared first outlives the
    // simulator that works in it.
    testsupport::TTempDir dir_{"encoderdemo"};
    std::unique_ptr<encodersim::Simulator> sim_;
    std::unique_ptr<demo::TForm1> form_;
    std::vector<Box> boxes_;
    demo::MessageBoxHandler previous_;
};

// Edit9 is left as the form opens, so no code is given. The failed load must leave no handle and
// the buttons as they were, ready for another try.
TEST_F(EncoderDemoWindow, LoadWithEmptyInformationCodeFails)
{
    EXPECT_EQ(Press("Button4"), std::vector<Box>{Failure("加载接口失败")});
    EXPECT_EQ(form_->Handle(), nullptr);
    EXPECT_TRUE(Button("Button4")->isEnabled());
    EXPECT_FALSE(Button("Button5")->isEnabled());
}

TEST_F(EncoderDemoWindow, LoadAndUnloadToggleTheButtons)
{
    Load();
    // Kept so that the refused second press can be shown to leave this very handle in place, not a
    // new one.
    DriverHandle* handle = form_->Handle();
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(Button("Button4")->isEnabled());
    EXPECT_TRUE(Button("Button5")->isEnabled());

    // While a handle is held the load button takes no press.
    EXPECT_TRUE(Press("Button4").empty());
    EXPECT_EQ(form_->Handle(), handle);

    EXPECT_EQ(Press("Button5"), std::vector<Box>{Info("卸载接口成功")});
    EXPECT_EQ(form_->Handle(), nullptr);
    EXPECT_TRUE(Button("Button4")->isEnabled());
    EXPECT_FALSE(Button("Button5")->isEnabled());

    // Unload with no handle held releases nothing and still reports success.
    Button("Button5")->setEnabled(true);
    EXPECT_EQ(Press("Button5"), std::vector<Box>{Info("卸载接口成功")});
    EXPECT_EQ(form_->Handle(), nullptr);
}

// The fixture's card is prepared but carries no guest data. Reading it still counts as success,
// and the non-empty request list shows that the answer came by way of the encoder.
TEST_F(EncoderDemoWindow, ReadsABlankCard)
{
    Load();
    EXPECT_EQ(Press("Button1"), std::vector<Box>{Info("读卡成功")});
    ExpectNoGuestCardShown();
    EXPECT_FALSE(sim_->Requests().empty());
}

// Nothing is typed except the code, so this pins the form's own default texts as well as the round
// trip through the card.
TEST_F(EncoderDemoWindow, MakesAGuestCardFromTheDefaultTextsAndReadsItBack)
{
    Load();
    EXPECT_EQ(Press("Button2"), std::vector<Box>{Info("制宾客卡成功")});
    EXPECT_EQ(Press("Button1"), std::vector<Box>{Info("读卡成功")});
    ExpectReadGroup("宾客卡", "1", "1", "1", "2016/03/23 22:00", "0", "2016/03/24 12:00", false);
}

// Every value differs from the form's default, so a field that was not passed on would read back
// wrong. Dates typed without leading zeros come back padded: "2021/12/9 7:05" is shown as
// "2021/12/09 07:05".
TEST_F(EncoderDemoWindow, EveryTypedFieldReachesTheCard)
{
    Load();
    Edit("Edit5")->setText("3");
    Edit("Edit12")->setText("12");
    Edit("Edit13")->setText("201");
    Edit("Edit6")->setText("5");
    Edit("Edit4")->setText("2021/12/9 7:05");
    Edit("Edit8")->setText("2022/1/10 11:59");
    // CheckBox1 belongs to the card being made; the read group shows the flag in CheckBox2.
    Check("CheckBox1")->setChecked(true);
    EXPECT_EQ(Press("Button2"), std::vector<Box>{Info("制宾客卡成功")});
    EXPECT_EQ(Press("Button1"), std::vector<Box>{Info("读卡成功")});
    ExpectReadGroup("宾客卡", "3", "12", "201", "2021/12/09 07:05", "5", "2022/01/10 11:59", true);
}

// Building 9 and the ticked box are read back first. Without that step the reset texts could
// simply be left over from an earlier state.
TEST_F(EncoderDemoWindow, AnotherCardKindResetsTheReadGroup)
{
    Load();
    Edit("Edit5")->setText("9");
    Check("CheckBox1")->setChecked(true);
    ASSERT_EQ(Press("Button2"), std::vector<Box>{Info("制宾客卡成功")});
    ASSERT_EQ(Press("Button1"), std::vector<Box>{Info("读卡成功")});
    ASSERT_EQ(Text("Edit3"), "9");

    // Swaps the card while the handle stays open, so the next read has to see the new card.
    sim_->PlaceCard(OtherKindCard());
    EXPECT_EQ(Press("Button1"), std::vector<Box>{Info("读卡成功")});
    ExpectNoGuestCardShown();
}

// The clear button's own message is not enough; the read that follows proves that the guest data
// is gone from the card.
TEST_F(EncoderDemoWindow, ClearsTheCard)
{
    Load();
    ASSERT_EQ(Press("Button2"), std::vector<Box>{Info("制宾客卡成功")});
    EXPECT_EQ(Press("Button3"), std::vector<Box>{Info("清除卡内容成功")});
    EXPECT_EQ(Press("Button1"), std::vector<Box>{Info("读卡成功")});
    ExpectNoGuestCardShown();
}

// No handle exists because Load is not called. The empty request list shows that the refusal comes
// before anything is sent to the encoder.
TEST_F(EncoderDemoWindow, CardButtonsWithoutAHandleShowTheLibrarysReason)
{
    for (const char* button : {"Button1", "Button2", "Button3"}) {
        SCOPED_TRACE(button);
        EXPECT_EQ(Press(button), std::vector<Box>{Failure("Invalid parameters")});
    }
    EXPECT_TRUE(sim_->Requests().empty());
}

// Room 42 differs from the "1" that a reset would show, so finding it after the failed read proves
// that the group was kept.
TEST_F(EncoderDemoWindow, AFailedReadKeepsWhatTheReadGroupShowed)
{
    Load();
    Edit("Edit13")->setText("42");
    ASSERT_EQ(Press("Button2"), std::vector<Box>{Info("制宾客卡成功")});
    ASSERT_EQ(Press("Button1"), std::vector<Box>{Info("读卡成功")});
    ASSERT_EQ(Press("Button5"), std::vector<Box>{Info("卸载接口成功")});

    EXPECT_EQ(Press("Button1"), std::vector<Box>{Failure("Invalid parameters")});
    ExpectReadGroup("宾客卡", "1", "1", "42", "2016/03/23 22:00", "0", "2016/03/24 12:00", false);
}

// A card operation the library refuses shows the library's reason in a box
// captioned "错误"; a failed read leaves the read group as it was.
TEST_F(EncoderDemoWindow, RefusedCardOperationsShowTheLibrarysReason)
{
    // The agent id comes from bytes 2, 7, 8 and 10 of the information code.
    const encodersim::MifareCard otherHotel =
        encodersim::MifareCard::Prepared("0102FF0405060708090A0B", kGuestSector);
    // Each row sets its own card state before pressing, so the rows do not depend on one another,
    // and one loaded handle serves them all.
    const struct {
        const char* name;
        std::optional<encodersim::MifareCard> card;
        const char* button;
        const char* reason;
    } cases[] = {
        {"no card", std::nullopt, "Button1", "Decode data failure"},
        {"no card", std::nullopt, "Button2", "Decode data failure"},
        {"other hotel", otherHotel, "Button1", "Agent id mismatch"},
        {"other hotel", otherHotel, "Button2", "Agent id mismatch"},
        {"other hotel", otherHotel, "Button3", "Agent id mismatch"},
    };
    Load();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.button);
        if (c.card)
            sim_->PlaceCard(*c.card);
        else
            sim_->RemoveCard();
        EXPECT_EQ(Press(c.button), std::vector<Box>{Failure(c.reason)});
        // No read succeeds in this test, so the read group must still show the texts the form
        // opened with. "非宾客卡" here would mean that a failure had been treated as another kind of
        // card.
        EXPECT_EQ(Text("Edit18"), "");
        EXPECT_EQ(Text("Edit2"), "2016/1/1 00:00");
    }
}

// A text that must be a number and is not stops its button before the
// library is called; the error reaches the standard error box and the window
// goes on working once the text is mended.
struct BadInput {
    const char* name;
    const char* edit;
    const char* text;
    const char* button;
    const char* error;
};

void PrintTo(const BadInput& c, std::ostream* out)
{
    *out << c.name;
}

// Takes only the parameter interface besides the fixture. testing::TestWithParam would bring in a
// second testing::Test base.
class EncoderDemoBadInput : public EncoderDemoWindow, public testing::WithParamInterface<BadInput> {};

TEST_P(EncoderDemoBadInput, ShowsTheErrorBoxAndCallsNothing)
{
    const BadInput& c = GetParam();
    bool load = std::string(c.button) == "Button4";
    // Typed here because Load is skipped for the load button, whose second press needs a code to
    // succeed.
    Edit("Edit9")->setText(kCode);
    if (!load)
        Load();
    // Drops whatever loading sent, so that any request found later was caused by the press under
    // test.
    sim_->ClearRequests();
    QString original = Edit(c.edit)->text();

    // The texts are UTF-8 and one of them is the Chinese "二", so they are converted explicitly.
    Edit(c.edit)->setText(QString::fromUtf8(c.text));
    EXPECT_EQ(Press(c.button), std::vector<Box>{ErrorBox(c.error)});
    EXPECT_TRUE(sim_->Requests().empty());
    if (load) {
        EXPECT_EQ(form_->Handle(), nullptr);
    }

    // Restoring the one text must be enough: the same button then gives exactly one box, a
    // success. Only the caption is compared, because the text differs between buttons.
    Edit(c.edit)->setText(original);
    std::vector<Box> mended = Press(c.button);
    ASSERT_EQ(mended.size(), 1u);
    EXPECT_EQ(mended[0].caption, "信息") << mended[0];
    if (!load) {
        EXPECT_FALSE(sim_->Requests().empty());
    }
}

// The date boxes go through the scanner, so the error quotes just the bad token: "2016/3/24
// +-12:00" yields '+-12'. The other boxes are read as one number, so the whole text is quoted,
// even an empty one.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderDemoBadInput,
    testing::Values(
        BadInput{"HyphenatedStart", "Edit4", "2016-3-23 22:00", "Button2", "'2016-3-23'不是有效的整数值"},
        BadInput{"TwoSignsInEnd", "Edit8", "2016/3/24 +-12:00", "Button2", "'+-12'不是有效的整数值"},
        BadInput{"FractionalSequence", "Edit6", "1.5", "Button2", "'1.5'不是有效的整数值"},
        BadInput{"EmptyBuilding", "Edit5", "", "Button2", "''不是有效的整数值"},
        BadInput{"ChineseFloor", "Edit12", "二", "Button2", "'二'不是有效的整数值"},
        BadInput{"LetteredRoom", "Edit13", "12a", "Button2", "'12a'不是有效的整数值"},
        BadInput{"LetteredSector", "Edit7", "x", "Button4", "'x'不是有效的整数值"}),
    [](const testing::TestParamInfo<BadInput>& p) { return std::string(p.param.name); });

// Checks the layout by geometry and saves a picture; the picture itself is not compared with
// anything.
TEST_F(EncoderDemoWindow, ScreenshotFitsTheDesignedSize)
{
    form_->show();
    // The designed size is the outer one, frame included; the grab is what
    // lies inside the frame.
    EXPECT_EQ(form_->frameGeometry().size(), QSize(745, 491));
    QPixmap shot = form_->grab();
    EXPECT_FALSE(shot.isNull());
    shot.save(QStringLiteral(SCREENSHOT_DIR "/encoderdemo.png"));

    const QRect window = form_->rect();
    for (QWidget* control : form_->findChildren<QWidget*>()) {
        // Unnamed widgets, such as those Qt creates inside its own controls, and separate windows
        // are not part of the designed layout.
        if (control->objectName().isEmpty() || control->isWindow())
            continue;
        // A control inside a group box has coordinates relative to that box, so its corner is
        // mapped to the window before the comparison.
        QRect placed(control->mapTo(form_.get(), QPoint(0, 0)), control->size());
        EXPECT_TRUE(window.contains(placed)) << control->objectName().toStdString();
    }
    // The row captions must end before the boxes begin, or a box hides them.
    for (QGroupBox* group : form_->findChildren<QGroupBox*>())
        for (QLabel* label : group->findChildren<QLabel*>())
            EXPECT_LT(label->geometry().right(), 152) << label->objectName().toStdString();
}

// The designed place (590,209, 745 x 491) ends past a small screen's edge:
// the window moves in so that all of it shows, and stays where it fits.
TEST_F(EncoderDemoWindow, OpensWhollyOnTheScreen)
{
    form_->show();
    ASSERT_NE(form_->screen(), nullptr);
    // The available area leaves out space the desktop reserves, such as a task bar, and the test
    // compares it with the window including its frame.
    const QRect screen = form_->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(form_->frameGeometry()))
        << form_->frameGeometry().x() << "," << form_->frameGeometry().y() << " on " << screen.width() << "x"
        << screen.height();
}

// Checks the placement arithmetic without a real screen. On the small one a frame 745 wide can
// start no further right than 1280 - 745 = 535, and one 491 high no lower than 720 - 491 = 229. A
// frame too large for the screen is put at its top-left corner, so the title bar stays in reach.
// The second screen shows that its own origin counts, not zero.
TEST(WindowPlacement, MovesInFromTheEdgesItCrosses)
{
    const QRect small(0, 0, 1280, 720);
    const QRect second(1920, 0, 1280, 1024);
    const struct {
        QRect frame, screen;
        QPoint expected;
    } cases[] = {
        {{590, 209, 745, 491}, {0, 0, 1920, 1080}, {590, 209}}, // fits: the designed place
        {{590, 209, 745, 491}, small, {535, 209}},              // crosses the right edge
        {{100, 400, 745, 491}, small, {100, 229}},              // crosses the bottom
        {{-50, -20, 300, 200}, small, {0, 0}},                  // crosses the top-left corner
        {{0, 0, 1400, 800}, small, {0, 0}},                     // larger than the screen
        {{590, 209, 745, 491}, second, {1920, 209}},            // a screen right of another
    };
    for (const auto& c : cases)
        EXPECT_EQ(windowhabits::PlaceOnScreen(c.frame, c.screen), c.expected)
            << c.frame.x() << "," << c.frame.y() << " on " << c.screen.x();
}

// What was read stays readable: the read group's disabled boxes draw their
// text in the colour of enabled text.
TEST_F(EncoderDemoWindow, ReadBackBoxesKeepTheirTextColour)
{
    for (const char* name : {"Edit18", "Edit3", "Edit2", "Edit14"}) {
        QLineEdit* box = Edit(name);
        EXPECT_FALSE(box->isEnabled()) << name;
        EXPECT_EQ(box->palette().color(QPalette::Disabled, QPalette::Text),
                  box->palette().color(QPalette::Active, QPalette::Text))
            << name;
    }
}

// The real boxes: only an OK button, no icon for messages, the error icon
// for the standard error box.
TEST(EncoderDemoBoxes, RealBoxesHaveOnlyAnOkButton)
{
    // A copy of what the box showed, taken while it is open, because the box is gone by the time
    // the checks run.
    struct Seen {
        QMessageBox::Icon icon;
        QString caption;
        QString text;
        QMessageBox::StandardButtons buttons;
        QString okText;
    };
    // An empty handler lets the real message boxes appear; the previous one is kept and put back
    // at the end.
    demo::MessageBoxHandler previous = demo::SetMessageBoxHandler({});
    std::optional<Seen> seen;
    QElapsedTimer elapsed;
    QTimer poll;
    // Showing a box blocks the test until it is closed. The box runs its own event loop, in which
    // this timer still fires, finds the visible box, records it and closes it.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr || !box->isVisible())
                continue;
            // After five seconds a box is still closed but no longer recorded, so seen stays empty
            // and the assertion fails instead of the test hanging.
            if (elapsed.elapsed() < 5000)
                seen = Seen{box->icon(), box->windowTitle(), box->text(), box->standardButtons(),
                            box->button(QMessageBox::Ok)->text()};
            box->accept();
        }
    });
    poll.start(5);

    elapsed.start();
    demo::ShowMessage(nullptr, QStringLiteral("加载接口成功"), QStringLiteral("信息"));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->icon, QMessageBox::NoIcon);
    EXPECT_EQ(seen->caption, QStringLiteral("信息"));
    EXPECT_EQ(seen->text, QStringLiteral("加载接口成功"));
    EXPECT_EQ(seen->buttons, QMessageBox::Ok);
    // Qt's own button speaks the window's language.
    EXPECT_EQ(seen->okText, QStringLiteral("确定"));

    // Without this reset the second half could pass on what the first box left behind.
    seen.reset();
    elapsed.restart();
    demo::ShowErrorBox(QStringLiteral("'x'不是有效的整数值"));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->icon, QMessageBox::Critical);
    EXPECT_EQ(seen->caption, QStringLiteral("错误"));
    EXPECT_EQ(seen->buttons, QMessageBox::Ok);
    demo::SetMessageBoxHandler(previous);
}

// What an unguarded event handler lets escape reaches the error box through
// the application object instead of ending the tool.
TEST(EncoderDemoApplication, ShowsAnErrorThatEscapesAnEvent)
{
    // Stands in for a control whose handler throws. Only the user event throws; all others take
    // QObject's normal path.
    class Throwing : public QObject {
    public:
        bool event(QEvent* e) override
        {
            if (e->type() == QEvent::User)
                throw demo::EConvertError("'q'不是有效的整数值");
            return QObject::event(e);
        }
    };
    std::vector<Box> boxes;
    demo::MessageBoxHandler previous = demo::SetMessageBoxHandler(
        [&](QWidget*, QMessageBox::Icon icon, const QString& caption, const QString& text) {
            boxes.push_back({icon, caption.toStdString(), text.toStdString()});
        });
    Throwing receiver;
    // The event queue takes ownership of the posted event, which is why it is created with new and
    // not deleted here.
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    // Delivery passes through the application object, which has to turn the exception into a box.
    // If it did not, the exception would leave this call and fail the test.
    QCoreApplication::sendPostedEvents(&receiver, QEvent::User);
    EXPECT_EQ(boxes, std::vector<Box>{ErrorBox("'q'不是有效的整数值")});
    demo::SetMessageBoxHandler(previous);
}

// Two ways to fail: a library that cannot be loaded is named by its file, and one that loads but
// lacks the driver's functions is reported by the missing function's name.
TEST(EncoderDemoBinding, NamesWhatIsMissing)
{
    std::string error;
    EXPECT_FALSE(demo::BindDriverApi("libvexacard-not-installed.so", error));
    EXPECT_NE(error.find("libvexacard-not-installed.so"), std::string::npos) << error;

    // Cleared so that the second check cannot be met by text from the first failure.
    error.clear();
    EXPECT_FALSE(demo::BindDriverApi("libc.so.6", error));
    EXPECT_NE(error.find("DriverCreate"), std::string::npos) << error;
}

} // namespace

// The platform is chosen before the application object is created, because Qt reads the variable
// at that point; a value already set is respected. The object lives until all tests have run,
// since widgets need it, and it is a DemoApplication so that escaped exceptions reach the error
// box.
int main(int argc, char** argv)
{
    // Listing the tests at build time runs without the test's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    demo::DemoApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
