/*
 * Routes message boxes and escaped exceptions into one display path. Show hands each box to the
 * installed handler, or runs a modal QMessageBox when there is none. RunGuarded and notify both
 * catch what escapes and pass it to ShowException, which picks the text for the error box.
 */
#include "DemoApplication.h"

#include "WindowHabits.h"

namespace demo {
namespace {

MessageBoxHandler& Handler()
{
    static MessageBoxHandler handler;
    return handler;
}

void Show(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text)
{
    if (Handler()) {
        Handler()(parent, icon, caption, text);
        return;
    }
    QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
    box.exec();
}

} // namespace

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler)
{
    // A moved-from std::function has an unspecified value, so the slot is assigned again at once.
    MessageBoxHandler previous = std::move(Handler());
    Handler() = std::move(handler);
    return previous;
}

void ShowMessage(QWidget* parent, const QString& text, const QString& caption)
{
    Show(parent, QMessageBox::NoIcon, caption, text);
}

void ShowErrorBox(const QString& text)
{
    Show(QApplication::activeWindow(), QMessageBox::Critical, QStringLiteral("错误"), text);
}

void ShowException(std::exception_ptr error)
{
    // Rethrowing recovers the type behind the pointer; error must not be null, which
    // rethrow_exception does not allow.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        ShowErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowErrorBox(QStringLiteral("未知错误"));
    }
}

void RunGuarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (...) {
        ShowException(std::current_exception());
    }
}

DemoApplication::DemoApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    windowhabits::InstallQtTranslation(*this);
}

bool DemoApplication::notify(QObject* receiver, QEvent* event)
{
    // The error box runs an event loop of its own, so an error raised while
    // it is up comes back through here and gets a box of its own.
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowException(std::current_exception());
        // Counts the event as handled, since the interrupted handler left no result.
        return true;
    }
}

} // namespace demo
