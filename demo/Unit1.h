#pragma once
// The tool's one window: the encoder settings at the top, the five buttons,
// the data of the last card read on the left and the data of the card to make
// on the right. Every control carries its designed object name, so that tests
// and screenshots find them by it.
#include "DriverApi.h"

#include <QWidget>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
struct GuestCardRecord;

namespace demo {

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(const DriverApi& api, QWidget* parent = nullptr);

    // The handle made by the load button; null while none is held.
    DriverHandle* Handle() const { return handle_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void CreateTopControls();
    void CreateReadGroup();
    void CreateMakeGroup();
    void ConnectButtons();
    void FormCreate();

    void Button1Click(); // read a card
    void Button2Click(); // make a guest card
    void Button3Click(); // clear a card
    void Button4Click(); // load: create the driver handle
    void Button5Click(); // unload: release the driver handle

    void ShowCard(const GuestCardRecord& card);
    void ShowNoGuestCard();
    void ShowLastError();

    DriverApi api_;
    DriverHandle* handle_ = nullptr;
    bool outerSizeSet_ = false;

    QLabel* Label1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QLabel* Label6 = nullptr;
    QLineEdit* Edit7 = nullptr;
    QLabel* Label8 = nullptr;
    QLineEdit* Edit9 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QPushButton* Button3 = nullptr;
    QPushButton* Button4 = nullptr;
    QPushButton* Button5 = nullptr;

    QGroupBox* GroupBox1 = nullptr;
    QLineEdit* Edit18 = nullptr; // card kind
    QLineEdit* Edit3 = nullptr;  // building
    QLineEdit* Edit16 = nullptr; // floor
    QLineEdit* Edit17 = nullptr; // room
    QLineEdit* Edit2 = nullptr;  // start
    QLineEdit* Edit10 = nullptr; // sequence in the minute
    QLineEdit* Edit14 = nullptr; // end
    QCheckBox* CheckBox2 = nullptr;

    QGroupBox* GroupBox2 = nullptr;
    QLineEdit* Edit5 = nullptr;  // building
    QLineEdit* Edit12 = nullptr; // floor
    QLineEdit* Edit13 = nullptr; // room
    QLineEdit* Edit4 = nullptr;  // start
    QLineEdit* Edit6 = nullptr;  // sequence in the minute
    QLineEdit* Edit8 = nullptr;  // end
    QCheckBox* CheckBox1 = nullptr;
};

} // namespace demo
