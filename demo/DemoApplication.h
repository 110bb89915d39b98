#pragma once
// The application object of the tool and the one way it shows a message box.
// An error that escapes a button (a number box that holds no number, a date
// the scanner cannot convert) is shown in the standard error box, and the
// window then goes on.
#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <exception>
#include <functional>

class QWidget;

namespace demo {

// Every box of the tool goes through here. A test installs its own handler
// to see the boxes and answer them without a nested modal loop.
using MessageBoxHandler =
    std::function<void(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text)>;

// Installs a handler (an empty one restores the real boxes); answers the previous one.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// A box with the text, the caption, an OK button and no icon.
void ShowMessage(QWidget* parent, const QString& text, const QString& caption);
// The standard error box: an error icon, the caption "错误" and the error's text.
void ShowErrorBox(const QString& text);
void ShowException(std::exception_ptr error);

// Runs an event handler and shows what escapes it in the standard error box.
// Every handler of the tool runs through here: the error is caught before it
// can unwind through the toolkit's frames, which are built without exception
// cleanup (a guard left behind there leaks or dangles).
void RunGuarded(const std::function<void()>& handler);

// Catches in notify whatever an unguarded handler lets escape, so that the
// tool shows it rather than ending.
class DemoApplication : public QApplication {
public:
    DemoApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace demo
