#include "HandTestFormUnit.h"
#include "ProcessWideUnit.h"

#include <QLineEdit>
#include <QPushButton>

#include <mutex>
#include <string>

#include "BaseHandUnit.h"

THandTestForm::THandTestForm(TBaseHand& device, std::function<TDateTime()> now, QWidget* owner)
    : TRoomCardTestForm("HandTestForm", "HandNoTxt", std::move(now), owner), device_(device)
{
    ConnectControls();
}

void THandTestForm::ConnectControls()
{
    connect(OpenPortBtn, &QPushButton::clicked, this, [this] {
        std::lock_guard<std::mutex> guard(HandDeviceLock());
        device_.OpenPort();
    });
    connect(beepBtn, &QPushButton::clicked, this, [this] {
        std::lock_guard<std::mutex> guard(HandDeviceLock());
        device_.Beep();
    });
    connect(ClosePortBtn, &QPushButton::clicked, this, [this] {
        std::lock_guard<std::mutex> guard(HandDeviceLock());
        device_.ClosePort();
    });
    connect(ReadCardBtn, &QPushButton::clicked, this, &THandTestForm::ReadCardBtnClick);
    // The operator sees the outcome of a write or a cancel in the device, not here.
    connect(WriteCardBtn, &QPushButton::clicked, this, [this] {
        std::string handNo;
        CallDevice(&TBaseHand::WriteCardData, handNo);
    });
    connect(EraseCardBtn, &QPushButton::clicked, this, [this] {
        std::string handNo;
        CallDevice(&TBaseHand::EraseCardData, handNo);
    });
}

bool THandTestForm::CallDevice(bool (TBaseHand::*operation)(std::string&), std::string& handNo)
{
    std::lock_guard<std::mutex> guard(HandDeviceLock());
    return (device_.*operation)(handNo);
}

void THandTestForm::ReadCardBtnClick()
{
    std::string handNo;
    CallDevice(&TBaseHand::ReadCardData, handNo);
    // Shown whatever the answer: a device that reports a number on failure shows it too.
    NumberTxt->setText(QString::fromStdString(handNo));
}

void ShowHandTestForm()
{
    THandTestForm form(*HandDevice);
    form.exec();
}
