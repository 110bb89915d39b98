#pragma once
// Driving the real windows under the offscreen platform: message boxes are
// recorded instead of shown, and a modal dialog is answered by a script run
// from inside its own modal loop.
#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <ostream>

// Readable failure messages for Qt's texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

class TOption;
class TSysOption;
class TLogFile;

// A folder of its own for one test, with Option.ini and the log in it, and
// the process-wide Option, SysOption and LogFile pointed at instances there
// while it lives.
class TTestHome {
public:
    TTestHome();
    ~TTestHome();
    TTestHome(const TTestHome&) = delete;
    TTestHome& operator=(const TTestHome&) = delete;

    std::string File(const std::string& name) const;
    // The whole log written so far (empty when there is none).
    std::string LogText() const;

    QTemporaryDir Folder;
    std::unique_ptr<TOption> Option;
    std::unique_ptr<TSysOption> SysOption;
    std::unique_ptr<TLogFile> LogFile;
};

struct TRecordedBox {
    QMessageBox::Icon Icon;
    QString Caption;
    QString Text;
};

// Records every message box while it lives, then restores the real ones.
class TBoxRecorder {
public:
    TBoxRecorder();
    ~TBoxRecorder();
    TBoxRecorder(const TBoxRecorder&) = delete;
    TBoxRecorder& operator=(const TBoxRecorder&) = delete;

    std::vector<TRecordedBox> Boxes;
};

// While it lives, runs script with the dialog once a modal dialog named
// objectName is up, from inside that dialog's modal loop. A dialog the
// script leaves open is rejected 20 s later and the test fails, so that a
// broken script cannot hang the run.
class TModalAnswer {
public:
    TModalAnswer(const QString& objectName, std::function<void(QWidget*)> script);
    ~TModalAnswer();
    TModalAnswer(const TModalAnswer&) = delete;
    TModalAnswer& operator=(const TModalAnswer&) = delete;
    // Whether the dialog came up and the script ran.
    bool Ran() const { return ran_; }

private:
    void Poll();

    QString objectName_;
    std::function<void(QWidget*)> script_;
    std::unique_ptr<QTimer> poll_;
    bool ran_ = false;
};

// The child control of the designed name; the test fails when there is none.
template <typename T> T* Control(QWidget* window, const char* name)
{
    T* control = window->findChild<T*>(QString::fromLatin1(name));
    if (!control)
        throw std::runtime_error(std::string("no control named ") + name);
    return control;
}

void TypeInto(QWidget* window, const char* editName, const QString& text);
// A mouse click delivered through the application, as a user's click is, so
// that an error raised by the button's handler reaches the error box.
void Click(QWidget* window, const char* buttonName);
// Sends a key press to the widget that has the focus in window.
void PressKey(QWidget* window, Qt::Key key);

// Waits until condition holds, processing events; false after the deadline.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

// A TCP port on 127.0.0.1 that nothing listens on at the moment.
int FreeTcpPort();
// Connects to 127.0.0.1:port, sends request and its NUL, and reads the reply
// up to its NUL; empty when nothing came back within 10 s.
std::string Exchange(int port, const std::string& request);
// Whether a door-lock listener on port answers a read-card request.
bool Serves(int port);

// The visible child controls of window that reach outside its client area.
std::vector<std::string> ControlsOutside(QWidget* window);
// Renders window offscreen into fileName (a PNG) in the working folder, and
// also into LOCKGATE_SCREENSHOT_DIR when that is set.
QImage SaveScreenshot(QWidget* window, const QString& fileName);
