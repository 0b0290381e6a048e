/*
 * Sets up the digital-input window on top of the shared word monitor, whose timer ticks do the
 * reading.
 */
#include "monitors/OkamDIN.h"

#include "qxproto/QxModule.h"
#include "ui_OkamDIN.h"

#include <QTimer>

TForm11::TForm11(QWidget* parent) : TWordMonitor(parent), ui(new Ui::TForm11) {
    ui->setupUi(this);
    // Needs setupUi first, since the value labels are looked up by name.
    ArrangeWordMonitor(QSize(436, 282), ui->StatusBar1, qxproto::InputsPeriodMs,
                       {ui->Panel1, ui->Panel2, ui->Panel3, ui->Panel4});
    connect(ui->Button1, &QPushButton::clicked, this, &TForm11::Button1Click);
    FormCreate();
    Timer1->start();
}

TForm11::~TForm11() {
    delete ui;
}
