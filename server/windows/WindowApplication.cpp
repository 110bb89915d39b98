/*
 * Shows message boxes through one replaceable handler and turns exceptions into error boxes.
 * ShowException and ShowErrorBox both end in ShowMessageBox, so an installed handler also receives
 * the errors that notify catches.
 */
#include "WindowApplication.h"

#include "WindowHabits.h"

namespace {

TMessageBoxHandler& Handler()
{
    // Built on the first call, so it is ready even for a caller that runs during static
    // initialization.
    static TMessageBoxHandler handler;
    return handler;
}

void ShowRealBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text)
{
    QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
    box.exec();
}

} // namespace

void ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text)
{
    if (Handler())
        Handler()(parent, icon, caption, text);
    else
        ShowRealBox(parent, icon, caption, text);
}

TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler)
{
    // A moved-from std::function has an unspecified value, so the assignment below must follow
    // even when the new handler is empty.
    TMessageBoxHandler previous = std::move(Handler());
    Handler() = std::move(handler);
    return previous;
}

void ShowErrorBox(const std::string& text)
{
    ShowMessageBox(QApplication::activeWindow(), QMessageBox::Critical, QStringLiteral("错误"),
                   QString::fromStdString(text));
}

void ShowException(std::exception_ptr error)
{
    // Rethrowing is how the type behind the pointer is recovered; the pointer must not be null.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
    } catch (...) {
        ShowErrorBox("未知错误");
    }
}

TWindowApplication::TWindowApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    windowhabits::InstallQtTranslation(*this);
}

bool TWindowApplication::notify(QObject* receiver, QEvent* event)
{
    // The error box runs its own event loop, so an error raised while it is
    // up comes back through here and gets a box of its own.
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowException(std::current_exception());
        // Tells the sender that the event was handled.
        return true;
    }
}
