#pragma once
// The main window: the memo of the listener's messages, the menu and the
// toolbar of the five actions. It owns the listener, started when the window
// is made and stopped when it is released, and closes only with the
// administrator password.
#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MessageHandlerUnit.h"

class QAction;
class QPlainTextEdit;
class QStatusBar;
class QToolBar;
class TBaseDoorlock;
class TInfoMemo;
class TListener;
class TSysOption;

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // FormCreate, for the process-wide InterfaceKind; options gives the
    // listener port and the administrator password, handlers the request
    // handlers of its listener (none: it serves no request). An error of the
    // listener's start is shown in the error box and the window is made.
    explicit TMainForm(TSysOption& options, THandlerFactory handlers = {}, QWidget* parent = nullptr);
    // FormDestroy: stops the listener, then waits for its last connections.
    ~TMainForm() override;

    void StartListener();
    void StopListener();
    bool CheckAdminPassword();
    void ChangeAdminPassword();
    void ShowAboutBox();
    // Shows the window modally; returns once a close has been confirmed.
    void ShowModal();

    // The listener; null before StartListener.
    TListener* TCPServer() const { return tcpServer_.get(); }
    // A line in the memo, after what is there.
    void AppendToMemo(const std::string& line);

signals:
    void Closed();

protected:
    // FormCloseQuery: the window closes only after the password prompt said OK.
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateActions();
    void CreateMenu();
    void CreateToolBar();
    void ConnectActions();
    void FormCreate();
    void OptionActionExecute();
    void TestActionExecute();

    TSysOption& options_;
    THandlerFactory handlers_;
    std::unique_ptr<TInfoMemo> memo_;
    std::unique_ptr<TListener> tcpServer_;

    QPlainTextEdit* InfoMemo = nullptr;
    QToolBar* ToolBar = nullptr;
    QStatusBar* StatusBar = nullptr;
    QAction* ExitAction = nullptr;
    QAction* OptionAction = nullptr;
    QAction* ChangePasswordAction = nullptr;
    QAction* AboutAction = nullptr;
    QAction* TestAction = nullptr;
};

// The window while it is up; null otherwise.
extern TMainForm* MainForm;

// InterfaceKind 1 with adapter as DoorlockDevice (when given), then the main
// window made, shown modally and released, also when its run ends in an error.
// problems: the start-up problems, shown in the memo after the listener's line.
// shown: called with the window's listener once the window is made, and
// with null before the window (and its listener) goes.
void RunDoorlockInterface(TBaseDoorlock* adapter, TSysOption& options, THandlerFactory handlers = {},
                          const std::vector<std::string>& problems = {},
                          const std::function<void(const TListener*)>& shown = {});
