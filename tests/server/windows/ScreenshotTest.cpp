// Every window rendered offscreen: its designed size, every control inside
// it, and a picture of it. The about box's texts for the kinds ride along.
#include <gtest/gtest.h>

#include <QLabel>

#include <algorithm>
#include <set>

#include "AboutFormUnit.h"
#include "BaseDoorlockUnit.h"
#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "DoorlockTestFormUnit.h"
#include "MainFormUnit.h"
#include "MessageHandlerUnit.h"
#include "OptionFormUnit.h"
#include "OptionUnit.h"
#include "ProcessWideUnit.h"
#include "SysOptionUnit.h"
#include "WindowTestSupport.h"

namespace {

// One window to render. make runs inside the test body, after the home, the record store and
// InterfaceKind are set up, so a maker may use all three.
struct TWindowCase {
    const char* name;
    std::function<std::unique_ptr<QWidget>(TTestHome&)> make;
    QSize size;         // the designed client area
    bool growsInHeight; // the main window adds its menu bar above the client area
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// TWindowCase. A failing case is then shown by its name instead of as raw bytes.
void PrintTo(const TWindowCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScreenshotTest : public ::testing::TestWithParam<TWindowCase> {};

std::string CaseName(const ::testing::TestParamInfo<TWindowCase>& info)
{
    // gtest takes only letters, digits and underscores in a test's name, so "main-window" becomes
    // main_window. The case itself keeps the hyphen, because it also names the PNG.
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// At namespace scope because the makers capture nothing, and so that it outlasts the dialog that
// is built on it.
TBaseDoorlock RefusingDoorlock;

} // namespace

TEST_P(ScreenshotTest, RendersAtItsSizeWithEveryControlInside)
{
    const TWindowCase& c = GetParam();
    TTestHome home;
    // A port that was free a moment ago, so that a window that listens does not depend on the
    // default port being unused on this machine.
    home.SysOption->DoorlockPortNo = FreeTcpPort();
    TDoorlockRecordManager store(home.File("Client.db"));
    // Set before make is called: the maker of the door-lock test dialog dereferences this global.
    DoorlockRecords = &store;
    InterfaceKind = 1;
    std::unique_ptr<QWidget> window = c.make(home);
    window->show();
    ASSERT_TRUE(WaitFor([&] { return window->isVisible(); }));
    // Layouts are settled by posted events.
    QApplication::sendPostedEvents();
    // The first call delivers what was queued, this one handles what that delivery set off.
    // Without them the sizes and positions below could be those from before the layout ran.
    QApplication::processEvents();
    if (c.growsInHeight) {
        // The menu bar's height varies with style and font, so only a lower bound is fixed: the
        // main window must be exactly 857 wide but may be taller than 442.
        EXPECT_EQ(window->width(), c.size.width());
        EXPECT_GE(window->height(), c.size.height());
    } else {
        EXPECT_EQ(window->size(), c.size);
    }
    // Compared with an empty list rather than tested for emptiness, so that a failure prints each
    // offending control with its place and size.
    EXPECT_EQ(ControlsOutside(window.get()), std::vector<std::string>());
    const QImage image = SaveScreenshot(window.get(), QString::fromLatin1(c.name) + QStringLiteral(".png"));
    // The image counts device pixels and the window logical ones: at a ratio of 2, a 306x140
    // window gives a 612x280 image.
    EXPECT_EQ(image.size(), window->size() * window->devicePixelRatio());
    // Text and pictures were drawn, not just the background.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    // Sampling every second pixel both ways looks at about a quarter of the picture; at least nine
    // different colours have to turn up there.
    EXPECT_GT(colours.size(), 8u);
    // The window goes first, so that nothing it does while closing finds the global null. The
    // store and then the home, declared before it, are destroyed after it.
    window.reset();
    DoorlockRecords = nullptr;
}

// The makers are stored here and called later, since no home exists yet when this list is built.
INSTANTIATE_TEST_SUITE_P(
    Windows, ScreenshotTest,
    ::testing::Values(TWindowCase{"main-window",
                                  [](TTestHome& home) -> std::unique_ptr<QWidget> {
                                      auto form = std::make_unique<TMainForm>(*home.SysOption);
                                      return form;
                                  },
                                  {857, 442},
                                  true},
                      TWindowCase{"password-prompt",
                                  [](TTestHome& home) -> std::unique_ptr<QWidget> {
                                      return std::make_unique<TCheckPasswordForm>(*home.SysOption, nullptr);
                                  },
                                  {306, 140},
                                  false},
                      TWindowCase{"change-password-dialog",
                                  [](TTestHome& home) -> std::unique_ptr<QWidget> {
                                      return std::make_unique<TChangePasswordForm>(*home.SysOption, nullptr);
                                  },
                                  {346, 163},
                                  false},
                      TWindowCase{"encoder-settings-dialog",
                                  [](TTestHome& home) -> std::unique_ptr<QWidget> {
                                      // Filled in before the form is built from Option, so that
                                      // the picture shows values. The PinCode is 22 hexadecimal
                                      // digits, 11 bytes.
                                      home.Option->PortName = "COM3";
                                      home.Option->PinCode = "0102030405060708090A0B";
                                      home.Option->Sector = 1;
                                      return std::make_unique<TOptionForm>(*home.Option);
                                  },
                                  {355, 234},
                                  false},
                      TWindowCase{"about-box",
                                  [](TTestHome&) -> std::unique_ptr<QWidget> {
                                      return std::make_unique<TAboutForm>(1);
                                  },
                                  {413, 262},
                                  false},
                      TWindowCase{"doorlock-test-dialog",
                                  [](TTestHome& home) -> std::unique_ptr<QWidget> {
                                      return std::make_unique<TDoorlockTestForm>(
                                          RefusingDoorlock, *DoorlockRecords, *home.SysOption);
                                  },
                                  {599, 394},
                                  false}),
    CaseName);

TEST(AboutBox, NamesTheInterfaceOfTheKind)
{
    // Each caption is the title with "关于 " in front. The texts are UTF-8, hence fromUtf8 below and
    // not fromLatin1.
    const std::tuple<int32_t, const char*, const char*> kinds[] = {
        {1, "关于 CorvaneXentra门锁接口", "CorvaneXentra门锁接口"},
        {2, "关于 CorvaneXentra公安接口", "CorvaneXentra公安接口"},
        {3, "关于 CorvaneXentra会员卡接口", "CorvaneXentra会员卡接口"},
        {4, "关于 CorvaneXentra手牌接口", "CorvaneXentra手牌接口"}};
    for (const auto& [kind, caption, title] : kinds) {
        TAboutForm box(kind);
        EXPECT_EQ(box.windowTitle(), QString::fromUtf8(caption));
        EXPECT_EQ(Control<QLabel>(&box, "lblAppTitle")->text(), QString::fromUtf8(title));
        EXPECT_EQ(Control<QLabel>(&box, "lblVersion")->text(), QStringLiteral("版本 1.0.0.0"));
    }
}
