#pragma once
// The application object of the windowed run and the one way the windows
// show a message box. An error that escapes an event handler is caught in
// notify and shown in the standard error box; the window then goes on.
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

class TWindowApplication : public QApplication {
public:
    TWindowApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
