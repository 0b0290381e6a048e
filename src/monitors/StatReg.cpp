/*
 * Shows the status register through the shared word monitor and adds a button that clears it. The
 * constructor builds the controls before arranging them and starts the timer last. Refresh and
 * clear both use the Address taken at showing.
 */
#include "monitors/StatReg.h"

#include "qxproto/QxModule.h"
#include "ui_StatReg.h"

#include <QTimer>

TForm15::TForm15(QWidget* parent) : TWordMonitor(parent), ui(new Ui::TForm15) {
    ui->setupUi(this);
    ArrangeWordMonitor(QSize(400, 276), ui->StatusBar1, qxproto::StatusPeriodMs,
                       {ui->Panel1, ui->Panel2, ui->Panel3, ui->Panel4});
    connect(ui->Button1, &QPushButton::clicked, this, &TForm15::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TForm15::Button2Click);
    FormCreate();
    Timer1->start();
}

TForm15::~TForm15() {
    delete ui;
}

void TForm15::Button2Click() {
    // Without a record the click does nothing; a closed connection shows its text.
    if (!Data || !ConnectionReady())
        return;
    const WordRead r = ClearStatusWord(TargetOf(*Data, Address));
    // A successful clear shows nothing: the next refresh shows the register as it now is.
    if (!r.ok())
        ShowDriverText(r.text);
}
