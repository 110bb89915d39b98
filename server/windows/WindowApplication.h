#pragma once
// The application object of the windowed run, the one way the windows show
// a message box, and the one way an error raised by a window's handler
// reaches the standard error box.
#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <exception>
#include <functional>
#include <string>

// Every message box of the windows passes through here. A test installs its
// own handler to answer the boxes without a nested modal loop.
using TMessageBoxHandler =
    std::function<void(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text)>;

void ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text);
// Installs a handler (an empty one restores the real boxes); answers the previous one.
TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler);

// The standard error box: an error icon, caption "错误" and the error's text.
void ShowErrorBox(const std::string& text);
// ShowErrorBox for an exception's text; anything else gets a fixed text.
void ShowException(std::exception_ptr error);

// Every handler of a control or an action is connected through Guarded. An
// error it raises is shown in the error box right at the handler's edge:
// the toolkit's own frames are built without exception support and would
// skip their clean-up if the error unwound through them.
template <typename THandler> auto Guarded(THandler handler)
{
    return [handler = std::move(handler)]() {
        try {
            handler();
        } catch (...) {
            ShowException(std::current_exception());
        }
    };
}

// The last line of defence: an error escaping an event handler anywhere else
// (a virtual event handler of a window) is caught in notify and shown in the
// same box; the window then goes on.
class TWindowApplication : public QApplication {
public:
    TWindowApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
