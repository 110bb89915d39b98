// The one standard error box: an error raised inside any event handler is
// shown with its text, and event delivery goes on afterwards.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QEvent>
#include <QMessageBox>

#include <functional>

#include "LockgateErrorUnit.h"
#include "WindowTestSupport.h"

namespace {

const QEvent::Type Poke = static_cast<QEvent::Type>(QEvent::User + 1);

class TThrowingReceiver : public QObject {
public:
    explicit TThrowingReceiver(std::function<void()> raise) : raise_(std::move(raise)) {}
    bool event(QEvent* e) override
    {
        if (e->type() != Poke)
            return QObject::event(e);
        ++Delivered;
        raise_();
        return true;
    }
    int Delivered = 0;

private:
    std::function<void()> raise_;
};

} // namespace

TEST(ErrorBox, AnErrorEscapingAnEventHandlerIsShownAndDeliveryGoesOn)
{
    const std::pair<std::function<void()>, QString> cases[] = {
        {[] { throw ELockgateError("Unable to write to /x/Option.ini"); },
         QStringLiteral("Unable to write to /x/Option.ini")},
        {[] { throw std::runtime_error("'1a' is not a valid integer value"); },
         QStringLiteral("'1a' is not a valid integer value")},
        {[] { throw 42; }, QStringLiteral("未知错误")}};
    for (const auto& [raise, text] : cases) {
        TBoxRecorder boxes;
        TThrowingReceiver receiver(raise);
        QEvent first(Poke);
        QApplication::sendEvent(&receiver, &first);
        ASSERT_EQ(boxes.Boxes.size(), 1u);
        EXPECT_EQ(boxes.Boxes[0].Caption, QStringLiteral("错误"));
        EXPECT_EQ(boxes.Boxes[0].Icon, QMessageBox::Critical);
        EXPECT_EQ(boxes.Boxes[0].Text, text);
        QEvent second(Poke);
        QApplication::sendEvent(&receiver, &second);
        EXPECT_EQ(receiver.Delivered, 2);
        EXPECT_EQ(boxes.Boxes.size(), 2u);
    }
}

// Qt's own texts follow the window's language: the standard OK button of a
// message box reads "确定", as the program's own buttons do.
TEST(StandardButtons, SpeakTheLanguageOfTheWindows)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("错误"), QStringLiteral("x"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
}
